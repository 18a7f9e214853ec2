#include "platform/fake/files.h"

namespace velmo::fake {

class FakeOutputFile : public platform::OutputFile {
 public:
  FakeOutputFile(FakeFileSystem& files, std::u16string path)
      : files_(files), path_(std::move(path)) {}
  void Write(const uint8_t* data, uint32_t size) override { files_.Append(path_, data, size); }
  bool Close() override { return !files_.failClose; }

 private:
  FakeFileSystem& files_;
  std::u16string path_;
};

std::u16string FakeFileSystem::Parent(const std::u16string& path) const {
  std::u16string trimmed = path;
  while (!trimmed.empty() && trimmed.back() == u'\\') trimmed.pop_back();
  const auto slash = trimmed.rfind(u'\\');
  return slash == std::u16string::npos ? std::u16string() : trimmed.substr(0, slash);
}

bool FakeFileSystem::FolderExists(const std::u16string& folder) const {
  // The temporary folder is there from the start.
  std::u16string temp = tempPath;
  while (!temp.empty() && temp.back() == u'\\') temp.pop_back();
  return directories_.count(folder) != 0 || folder == temp;
}

bool FakeFileSystem::GetTempPath(std::u16string* path) {
  if (failTempPath) return false;
  *path = tempPath;
  return true;
}

bool FakeFileSystem::CreateDirectory(const std::u16string& path) {
  std::lock_guard lock(mutex_);
  log_.push_back(u"mkdir " + path);
  // Like the real systems: only beside nothing, and only in a folder that exists.
  if (failCreateDirectory || directories_.count(path) != 0 || files_.count(path) != 0 ||
      !FolderExists(Parent(path))) {
    return false;
  }
  directories_[path] = true;
  return true;
}

std::unique_ptr<platform::OutputFile> FakeFileSystem::CreateFile(const std::u16string& path) {
  {
    std::lock_guard lock(mutex_);
    log_.push_back(u"create " + path);
    if (failCreateFile || files_.count(path) != 0 || directories_.count(path) != 0 ||
        directories_.count(Parent(path)) == 0) {
      return nullptr;
    }
    files_[path];
  }
  return std::make_unique<FakeOutputFile>(*this, path);
}

platform::PathKind FakeFileSystem::GetPathKind(const std::u16string& path) {
  std::lock_guard lock(mutex_);
  std::u16string key = path;
  while (key.size() > 1 && key.back() == u'\\') key.pop_back();
  if (files_.count(key) != 0) return platform::PathKind::kFile;
  if (directories_.count(key) != 0) return platform::PathKind::kDirectory;
  return platform::PathKind::kNone;
}

std::vector<std::u16string> FakeFileSystem::ListDirectory(const std::u16string& path) {
  std::lock_guard lock(mutex_);
  std::u16string key = path;
  while (key.size() > 1 && key.back() == u'\\') key.pop_back();
  std::vector<std::u16string> entries;
  for (const auto& [file, content] : files_) {
    if (Parent(file) == key) entries.push_back(file);
  }
  for (const auto& [directory, unused] : directories_) {
    if (Parent(directory) == key) entries.push_back(directory);
  }
  return entries;
}

void FakeFileSystem::DeleteFile(const std::u16string& path) {
  std::lock_guard lock(mutex_);
  log_.push_back(u"delete " + path);
  files_.erase(path);
}

void FakeFileSystem::RemoveDirectory(const std::u16string& path) {
  std::lock_guard lock(mutex_);
  std::u16string key = path;
  while (key.size() > 1 && key.back() == u'\\') key.pop_back();
  log_.push_back(u"rmdir " + key);
  for (const auto& [file, content] : files_) {
    if (Parent(file) == key) return;  // not empty
  }
  for (const auto& [directory, unused] : directories_) {
    if (Parent(directory) == key) return;
  }
  directories_.erase(key);
}

bool FakeFileSystem::GetFileSize(const std::u16string& path, uint64_t* size) {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  *size = it->second.size();
  return true;
}

void FakeFileSystem::AddFile(const std::u16string& path, std::string content) {
  std::lock_guard lock(mutex_);
  files_[path] = std::move(content);
}

void FakeFileSystem::AddDirectory(const std::u16string& path) {
  std::lock_guard lock(mutex_);
  directories_[path] = true;
}

bool FakeFileSystem::Exists(const std::u16string& path) const {
  std::lock_guard lock(mutex_);
  return files_.count(path) != 0 || directories_.count(path) != 0;
}

std::string FakeFileSystem::Content(const std::u16string& path) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(path);
  return it == files_.end() ? std::string() : it->second;
}

std::vector<std::u16string> FakeFileSystem::Log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeFileSystem::Append(const std::u16string& path, const uint8_t* data, uint32_t size) {
  std::lock_guard lock(mutex_);
  files_[path].append(reinterpret_cast<const char*>(data), size);
}

}  // namespace velmo::fake
