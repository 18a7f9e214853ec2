// Files and folders the install worker needs: the temporary folder, the private attempt folder,
// the installer file, its size, and removal.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmo::platform {

enum class PathKind : uint8_t { kNone, kFile, kDirectory, kLink };

// A file open for writing (stream mode "wb+"). Writes may be buffered by the back-end; Close
// flushes. Write errors are not reported, as the download does not examine them.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  virtual void Write(const uint8_t* data, uint32_t size) = 0;
  // False when the written file cannot be kept unchanged for its later use (on Windows: the
  // handle that pins it could not be opened on the very file written); the file then counts as
  // not created, and nothing may check or start it.
  virtual bool Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // GetTempPathW: the temporary folder, ending with the path separator. False on failure.
  virtual bool GetTempPath(std::u16string* path) = 0;
  // CreateDirectoryW: creates a folder that only the updater may use; false when it exists.
  virtual bool CreateDirectory(const std::u16string& path) = 0;
  // Creates a new file exclusively (no existing file or link is followed or reused).
  virtual std::unique_ptr<OutputFile> CreateFile(const std::u16string& path) = 0;
  // What is at the path, without following a final symbolic link or reparse point.
  virtual PathKind GetPathKind(const std::u16string& path) = 0;
  // Full paths of a folder's entries, without "." and "..", in enumeration order.
  virtual std::vector<std::u16string> ListDirectory(const std::u16string& path) = 0;
  // DeleteFileW (a link is removed itself) and RemoveDirectoryW; results are not reported.
  virtual void DeleteFile(const std::u16string& path) = 0;
  virtual void RemoveDirectory(const std::u16string& path) = 0;
  // Size of the file opened for reading without sharing; false when it cannot be opened or read.
  virtual bool GetFileSize(const std::u16string& path, uint64_t* size) = 0;
  // The separator between a folder and its entries ('\\' on Windows, '/' on POSIX).
  virtual char16_t PathSeparator() const = 0;
};

}  // namespace velmo::platform
