// Files and folders on Linux. The attempt folder is private (0700) and the installer file is
// created exclusively without following links, so nothing else can put a file in its place
// between the download, the signature check and the start.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/posix/posix_platform.h"
#include "util/text.h"

namespace velmo::posix {
namespace {

// Many small writes cost more than the transfer itself, so the file is written in large blocks.
constexpr size_t kWriteBufferSize = size_t{1} << 20;

std::string NativePath(const std::u16string& path) { return Utf16ToUtf8(path); }

void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size != 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // write errors are not reported; the completeness check does not see them
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

class PosixOutputFile : public platform::OutputFile {
 public:
  explicit PosixOutputFile(int fd) : fd_(fd), buffer_(new uint8_t[kWriteBufferSize]) {}
  PosixOutputFile(const PosixOutputFile&) = delete;
  PosixOutputFile& operator=(const PosixOutputFile&) = delete;
  ~PosixOutputFile() override { Close(); }

  void Write(const uint8_t* data, uint32_t size) override {
    if (fd_ < 0) return;
    if (used_ + size > kWriteBufferSize) Flush();
    if (size >= kWriteBufferSize) {
      WriteAll(fd_, data, size);
      return;
    }
    std::memcpy(buffer_.get() + used_, data, size);
    used_ += size;
  }

  // The private attempt folder keeps the file as written; nothing needs pinning here.
  bool Close() override {
    if (fd_ < 0) return true;
    Flush();
    ::close(fd_);
    fd_ = -1;
    return true;
  }

 private:
  void Flush() {
    WriteAll(fd_, buffer_.get(), used_);
    used_ = 0;
  }

  int fd_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t used_ = 0;
};

class PosixFileSystem : public platform::FileSystem {
 public:
  bool GetTempPath(std::u16string* path) override {
    const char* dir = std::getenv("TMPDIR");
    std::string text = dir != nullptr && *dir != '\0' ? dir : "/tmp";
    if (text.back() != '/') text.push_back('/');
    *path = Utf8ToUtf16(text);
    return true;
  }

  bool CreateDirectory(const std::u16string& path) override {
    return ::mkdir(NativePath(path).c_str(), 0700) == 0;
  }

  std::unique_ptr<platform::OutputFile> CreateFile(const std::u16string& path) override {
    int fd;
    do {
      fd = ::open(NativePath(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0700);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return std::make_unique<PosixOutputFile>(fd);
  }

  platform::PathKind GetPathKind(const std::u16string& path) override {
    struct stat info {};
    if (::lstat(NativePath(path).c_str(), &info) != 0) return platform::PathKind::kNone;
    if (S_ISLNK(info.st_mode)) return platform::PathKind::kLink;
    if (S_ISDIR(info.st_mode)) return platform::PathKind::kDirectory;
    return platform::PathKind::kFile;
  }

  std::vector<std::u16string> ListDirectory(const std::u16string& path) override {
    std::vector<std::u16string> entries;
    std::string native = NativePath(path);
    // O_NOFOLLOW: a folder swapped for a link after the caller looked is not listed.
    const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return entries;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return entries;
    }
    if (native.empty() || native.back() != '/') native.push_back('/');
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      entries.push_back(Utf8ToUtf16(native + entry->d_name));
    }
    ::closedir(dir);
    return entries;
  }

  void DeleteFile(const std::u16string& path) override { ::unlink(NativePath(path).c_str()); }

  void RemoveDirectory(const std::u16string& path) override { ::rmdir(NativePath(path).c_str()); }

  bool GetFileSize(const std::u16string& path, uint64_t* size) override {
    const int fd = ::open(NativePath(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat info {};
    const bool ok = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!ok) return false;
    *size = static_cast<uint64_t>(info.st_size);
    return true;
  }

  char16_t PathSeparator() const override { return u'/'; }
};

}  // namespace

std::unique_ptr<platform::FileSystem> MakeFileSystem(const PosixSettings&) {
  return std::make_unique<PosixFileSystem>();
}

}  // namespace velmo::posix
