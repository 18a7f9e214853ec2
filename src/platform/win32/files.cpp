// Files and folders of the install worker. The attempt folder gets a protected ACL for SYSTEM
// and Administrators only and is held open from its creation to its removal; the installer file
// is created exclusively in it and, once written, stays pinned by a read handle that denies
// writers and deleters until the file is deleted.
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

UniqueHandle PinnedFiles::Take(const std::u16string& path) {
  const std::u16string key = Key(path);
  std::lock_guard lock(mutex_);
  const auto found = handles_.find(key);
  if (found == handles_.end()) return UniqueHandle();
  UniqueHandle handle = std::move(found->second);
  handles_.erase(found);
  return handle;
}

void PinnedFiles::Unpin(const std::u16string& path) { Take(path); }

void PinnedFiles::UnpinBelow(const std::u16string& folder) {
  std::u16string prefix = Key(folder);
  if (prefix.empty() || prefix.back() != u'\\') prefix.push_back(u'\\');
  std::lock_guard lock(mutex_);
  for (auto it = handles_.begin(); it != handles_.end();) {
    it = it->first.starts_with(prefix) ? handles_.erase(it) : std::next(it);
  }
}

// GetFinalPathNameByHandleW (Windows Vista and later) reports the path of the open object itself,
// so a junction re-pointed after the open cannot send a later use elsewhere.
std::u16string FinalPath(HANDLE handle) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  DWORD length = ::GetFinalPathNameByHandleW(handle, buffer.data(),
                                             static_cast<DWORD>(buffer.size()), VOLUME_NAME_DOS);
  if (length >= buffer.size()) {
    buffer.resize(length + 1);
    length = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                         VOLUME_NAME_DOS);
  }
  if (length == 0 || length >= buffer.size()) return {};
  std::u16string path = FromWide(buffer.data(), length);
  constexpr std::u16string_view kUnc = u"\\\\?\\UNC\\";
  constexpr std::u16string_view kLocal = u"\\\\?\\";
  std::u16string plain;
  if (path.starts_with(kUnc)) {
    plain = u"\\\\" + path.substr(kUnc.size());
  } else if (path.starts_with(kLocal) && path.size() > kLocal.size() + 1 &&
             path[kLocal.size() + 1] == u':') {
    plain = path.substr(kLocal.size());
  }
  return !plain.empty() && plain.size() < MAX_PATH ? plain : path;
}

std::shared_ptr<PinnedFiles> MakePinnedFiles() { return std::make_shared<PinnedFiles>(); }

namespace {

// Full control for SYSTEM and the Administrators group, inherited by everything inside, and no
// entry inherited from the temporary folder above.
constexpr wchar_t kAttemptFolderAcl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

constexpr size_t kWriteBuffer = 64 * 1024;

// FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link or junction itself instead of its target,
// and FILE_FLAG_BACKUP_SEMANTICS lets the same open reach a folder: every entry below is judged
// and removed through such a handle, never through a path checked before.
constexpr DWORD kOpenEntryItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

UniqueHandle OpenEntry(const std::u16string& path, DWORD access, DWORD share) {
  return UniqueHandle(
      ::CreateFileW(Wide(path), access, share, nullptr, OPEN_EXISTING, kOpenEntryItself, nullptr));
}

bool EntryInfo(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  return ::GetFileInformationByHandle(handle, info) != FALSE;
}

bool IsReparsePoint(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}
bool IsDirectory(const BY_HANDLE_FILE_INFORMATION& info) {
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
bool SameEntry(const BY_HANDLE_FILE_INFORMATION& one, const BY_HANDLE_FILE_INFORMATION& other) {
  return one.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         one.nFileIndexHigh == other.nFileIndexHigh && one.nFileIndexLow == other.nFileIndexLow;
}

// Marks the open entry for deletion (Windows Vista and later): the entry the handle holds goes
// when its last handle closes, a link as a link, whatever the path names by then.
void DeleteThrough(HANDLE handle) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

// Removes the entry at `path` itself. A held or pinned entry is let go only for its removal, and
// removed only when the entry then found at its path is still the one that was held.
void RemoveEntry(const std::u16string& path, UniqueHandle hold) {
  BY_HANDLE_FILE_INFORMATION held{};
  if (hold && !EntryInfo(hold.get(), &held)) return;
  const bool wasHeld = static_cast<bool>(hold);
  hold.reset();
  const UniqueHandle entry = OpenEntry(path, DELETE | FILE_READ_ATTRIBUTES, kShareAll);
  BY_HANDLE_FILE_INFORMATION found{};
  if (!entry || (wasHeld && (!EntryInfo(entry.get(), &found) || !SameEntry(found, held)))) return;
  DeleteThrough(entry.get());
}

class Win32OutputFile : public platform::OutputFile {
 public:
  Win32OutputFile(std::u16string path, std::u16string finalPath,
                  const BY_HANDLE_FILE_INFORMATION& identity, UniqueHandle handle,
                  std::shared_ptr<PinnedFiles> pins)
      : path_(std::move(path)),
        finalPath_(std::move(finalPath)),
        identity_(identity),
        handle_(std::move(handle)),
        pins_(std::move(pins)) {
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
  // file for writing or deleting it until the updater itself deletes it. The image loader must
  // not find a writer, so the pin cannot be the write handle itself; it is opened by the final
  // path of the write handle and must find the very file written, or the file is not kept.
  bool Close() override {
    if (!handle_) return pinned_;
    Flush();
    handle_.reset();
    // Read access only: an installer that reads itself (a self-extracting one does) opens its
    // file without delete sharing, which a pin with DELETE access would refuse.
    UniqueHandle pin(::CreateFileW(Wide(finalPath_), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!pin || !EntryInfo(pin.get(), &info) || IsDirectory(info) || IsReparsePoint(info) ||
        !SameEntry(info, identity_)) {
      return false;
    }
    pins_->Pin(path_, std::move(pin));
    pinned_ = true;
    return true;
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
  std::u16string finalPath_;
  BY_HANDLE_FILE_INFORMATION identity_;
  UniqueHandle handle_;
  std::shared_ptr<PinnedFiles> pins_;
  std::vector<uint8_t> buffer_;
  bool pinned_ = false;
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

  // The new folder is held open until it is removed, without delete sharing: nobody can rename
  // it away and put another in its place (nor rename any folder above it, which Windows refuses
  // while something below is open). A folder that cannot be held, or that turns out to be a
  // link, is a folder that could not be created. Wine shows the refused rename and delete of the
  // held folder itself; the refusal for the folders above, the ACL, and links planted by another
  // user only a real Windows shows.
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
    if (!::CreateDirectoryW(Wide(path), &attributes)) return false;
    // No DELETE access of its own: a process's working folder is opened without delete sharing,
    // so a holder with that access would keep the installer from opening it.
    UniqueHandle folder = OpenEntry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!folder || !EntryInfo(folder.get(), &info) || !IsDirectory(info) || IsReparsePoint(info)) {
      return false;
    }
    pins_->Pin(path, std::move(folder));
    return true;
  }

  // Inside a held folder the file is made by the folder's final path, so it lands in the folder
  // that is held whatever the path's folders name by now.
  std::unique_ptr<platform::OutputFile> CreateFile(const std::u16string& path) override {
    std::u16string target = path;
    if (const size_t slash = path.rfind(u'\\'); slash != std::u16string::npos) {
      if (HANDLE folder = pins_->Find(path.substr(0, slash)); folder != nullptr) {
        const std::u16string folderPath = FinalPath(folder);
        if (folderPath.empty()) return nullptr;
        target = folderPath + path.substr(slash);
      }
    }
    UniqueHandle handle(::CreateFileW(Wide(target), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                      nullptr));
    if (!handle) return nullptr;
    BY_HANDLE_FILE_INFORMATION identity{};
    const std::u16string finalPath = FinalPath(handle.get());
    if (finalPath.empty() || !EntryInfo(handle.get(), &identity)) {
      DeleteThrough(handle.get());
      return nullptr;
    }
    return std::make_unique<Win32OutputFile>(path, finalPath, identity, std::move(handle), pins_);
  }

  platform::PathKind GetPathKind(const std::u16string& path) override {
    const UniqueHandle entry = OpenEntry(path, FILE_READ_ATTRIBUTES, kShareAll);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!entry || !EntryInfo(entry.get(), &info)) return platform::PathKind::kNone;
    if (IsReparsePoint(info)) return platform::PathKind::kLink;
    if (IsDirectory(info)) return platform::PathKind::kDirectory;
    return platform::PathKind::kFile;
  }

  // Listed through a handle on the folder itself (GetFileInformationByHandleEx, Windows Vista
  // and later): a link put where the folder was is never entered.
  std::vector<std::u16string> ListDirectory(const std::u16string& path) override {
    std::vector<std::u16string> entries;
    const UniqueHandle folder =
        OpenEntry(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, kShareAll);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!folder || !EntryInfo(folder.get(), &info) || !IsDirectory(info) || IsReparsePoint(info)) {
      return entries;
    }
    std::u16string prefix = path;
    if (prefix.empty() || prefix.back() != u'\\') prefix.push_back(u'\\');
    std::vector<uint64_t> buffer(8192);  // the entries need 8-byte alignment
    const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(uint64_t));
    while (::GetFileInformationByHandleEx(folder.get(), FileIdBothDirectoryInfo, buffer.data(),
                                          bytes)) {
      const auto* base = reinterpret_cast<const uint8_t*>(buffer.data());
      for (size_t offset = 0;;) {
        const auto* found = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + offset);
        const std::u16string name =
            FromWide(found->FileName, found->FileNameLength / sizeof(wchar_t));
        if (name != u"." && name != u"..") entries.push_back(prefix + name);
        if (found->NextEntryOffset == 0) break;
        offset += found->NextEntryOffset;
      }
    }
    return entries;
  }

  // The entry itself is removed, whatever it is: a link to a folder (junction or directory
  // symbolic link) goes as a link and its target is never entered.
  void DeleteFile(const std::u16string& path) override { RemoveEntry(path, pins_->Take(path)); }

  void RemoveDirectory(const std::u16string& path) override {
    pins_->UnpinBelow(path);
    RemoveEntry(path, pins_->Take(path));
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
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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
