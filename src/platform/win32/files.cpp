// Files and folders of the install worker. The attempt folder gets a protected ACL for SYSTEM
// and Administrators only; the installer file is created exclusively and, once written, stays
// pinned by a read handle that denies writers and deleters until the file is deleted.
#include <vector>

#include "platform/win32/pinned_files.h"
#include "platform/win32/win32_platform.h"
#include "platform/win32/windows_support.h"

namespace velmo::win32 {

std::u16string PinnedFiles::Key(const std::u16string& path) {
  std::u16string key = path;
  const DWORD needed = ::GetFullPathNameW(Wide(path), 0, nullptr, nullptr);
  if (needed > 0) {
    std::u16string full(needed, u'\0');
    const DWORD length = ::GetFullPathNameW(Wide(path), needed, Wide(full.data()), nullptr);
    if (length > 0 && length < needed) key = full.substr(0, length);
  }
  if (!key.empty()) ::CharUpperBuffW(Wide(key.data()), static_cast<DWORD>(key.size()));
  return key;
}

void PinnedFiles::Pin(const std::u16string& path, UniqueHandle handle) {
  const std::u16string key = Key(path);
  std::lock_guard lock(mutex_);
  handles_[key] = std::move(handle);
}

HANDLE PinnedFiles::Find(const std::u16string& path) const {
  const std::u16string key = Key(path);
  std::lock_guard lock(mutex_);
  const auto found = handles_.find(key);
  return found == handles_.end() ? nullptr : found->second.get();
}

void PinnedFiles::Unpin(const std::u16string& path) {
  const std::u16string key = Key(path);
  std::lock_guard lock(mutex_);
  handles_.erase(key);
}

void PinnedFiles::UnpinBelow(const std::u16string& folder) {
  std::u16string prefix = Key(folder);
  if (prefix.empty() || prefix.back() != u'\\') prefix.push_back(u'\\');
  std::lock_guard lock(mutex_);
  for (auto it = handles_.begin(); it != handles_.end();) {
    it = it->first.starts_with(prefix) ? handles_.erase(it) : std::next(it);
  }
}

std::shared_ptr<PinnedFiles> MakePinnedFiles() { return std::make_shared<PinnedFiles>(); }

namespace {

// Full control for SYSTEM and the Administrators group, inherited by everything inside, and no
// entry inherited from the temporary folder above.
constexpr wchar_t kAttemptFolderAcl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

constexpr size_t kWriteBuffer = 64 * 1024;

class Win32OutputFile : public platform::OutputFile {
 public:
  Win32OutputFile(std::u16string path, UniqueHandle handle, std::shared_ptr<PinnedFiles> pins)
      : path_(std::move(path)), handle_(std::move(handle)), pins_(std::move(pins)) {
    buffer_.reserve(kWriteBuffer);
  }
  ~Win32OutputFile() override {
    Flush();
    handle_.reset();
  }

  void Write(const uint8_t* data, uint32_t size) override {
    if (!handle_) return;
    if (buffer_.size() + size > kWriteBuffer) Flush();
    if (size >= kWriteBuffer) {
      WriteAll(data, size);
    } else {
      buffer_.insert(buffer_.end(), data, data + size);
    }
  }

  // The write handle is replaced by the pinning read handle; from here on nobody can open the
  // file for writing or deleting it until the updater itself deletes it.
  void Close() override {
    if (!handle_) return;
    Flush();
    handle_.reset();
    UniqueHandle pin(::CreateFileW(Wide(path_), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (pin) pins_->Pin(path_, std::move(pin));
  }

 private:
  void Flush() {
    if (!buffer_.empty()) WriteAll(buffer_.data(), buffer_.size());
    buffer_.clear();
  }

  // Write errors are not reported: the download's completeness check and the signature check
  // decide about the file.
  void WriteAll(const uint8_t* data, size_t size) {
    while (size > 0 && handle_) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(size > 0x40000000u ? 0x40000000u : size);
      if (!::WriteFile(handle_.get(), data, chunk, &written, nullptr) || written == 0) return;
      data += written;
      size -= written;
    }
  }

  std::u16string path_;
  UniqueHandle handle_;
  std::shared_ptr<PinnedFiles> pins_;
  std::vector<uint8_t> buffer_;
};

class Win32FileSystem : public platform::FileSystem {
 public:
  explicit Win32FileSystem(std::shared_ptr<PinnedFiles> pins) : pins_(std::move(pins)) {}

  bool GetTempPath(std::u16string* path) override {
    wchar_t buffer[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH, buffer);
    // A path longer than the buffer is reported by its needed size; it counts as a failure.
    if (length == 0 || length > MAX_PATH) return false;
    *path = FromWide(buffer, length);
    return true;
  }

  bool CreateDirectory(const std::u16string& path) override {
    UniqueLocal descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            kAttemptFolderAcl, SDDL_REVISION_1,
            reinterpret_cast<PSECURITY_DESCRIPTOR*>(descriptor.receive()), nullptr)) {
      return false;
    }
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor.get();
    attributes.bInheritHandle = FALSE;
    return ::CreateDirectoryW(Wide(path), &attributes) != FALSE;
  }

  std::unique_ptr<platform::OutputFile> CreateFile(const std::u16string& path) override {
    UniqueHandle handle(::CreateFileW(Wide(path), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle) return nullptr;
    return std::make_unique<Win32OutputFile>(path, std::move(handle), pins_);
  }

  platform::PathKind GetPathKind(const std::u16string& path) override {
    const DWORD attributes = ::GetFileAttributesW(Wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) return platform::PathKind::kNone;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return platform::PathKind::kLink;
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return platform::PathKind::kDirectory;
    return platform::PathKind::kFile;
  }

  std::vector<std::u16string> ListDirectory(const std::u16string& path) override {
    std::u16string prefix = path;
    if (prefix.empty() || prefix.back() != u'\\') prefix.push_back(u'\\');
    const std::u16string pattern = prefix + u"*.*";
    std::vector<std::u16string> entries;
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(Wide(pattern), &found);
    if (search == INVALID_HANDLE_VALUE) return entries;
    do {
      const std::u16string name = FromWide(found.cFileName);
      if (name != u"." && name != u"..") entries.push_back(prefix + name);
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return entries;
  }

  // A link to a folder (junction or directory symbolic link) is removed as a folder entry; its
  // target is never entered.
  void DeleteFile(const std::u16string& path) override {
    pins_->Unpin(path);
    const DWORD attributes = ::GetFileAttributesW(Wide(path));
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      ::RemoveDirectoryW(Wide(path));
      return;
    }
    ::DeleteFileW(Wide(path));
  }

  void RemoveDirectory(const std::u16string& path) override {
    pins_->UnpinBelow(path);
    ::RemoveDirectoryW(Wide(path));
  }

  // A pinned file is measured through its pin, since the pin denies the unshared open.
  bool GetFileSize(const std::u16string& path, uint64_t* size) override {
    LARGE_INTEGER value{};
    if (HANDLE pinned = pins_->Find(path); pinned != nullptr) {
      if (!::GetFileSizeEx(pinned, &value)) return false;
      *size = static_cast<uint64_t>(value.QuadPart);
      return true;
    }
    UniqueHandle file(::CreateFileW(Wide(path), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file || !::GetFileSizeEx(file.get(), &value)) return false;
    *size = static_cast<uint64_t>(value.QuadPart);
    return true;
  }

  char16_t PathSeparator() const override { return u'\\'; }

 private:
  std::shared_ptr<PinnedFiles> pins_;
};

}  // namespace

std::unique_ptr<platform::FileSystem> MakeFileSystem(std::shared_ptr<PinnedFiles> pins) {
  return std::make_unique<Win32FileSystem>(std::move(pins));
}

}  // namespace velmo::win32
