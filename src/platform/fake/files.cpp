#include "platform/fake/files.h"

namespace velmo::fake {

class FakeOutputFile : public platform::OutputFile {
 public:
  FakeOutputFile(FakeFileSystem& files, std::u16string path)
      : files_(files), path_(std::move(path)) {}
  void Write(const uint8_t* data, uint32_t size) override {
    SimulatedCall call(files_.simulation, Service::kFiles, "Write", path_);
    call.Hang();
    call.Done(!call.Fails(), size);
    if (!call.Fails()) files_.Append(path_, data, size);
  }
  bool Close() override {
    SimulatedCall call(files_.simulation, Service::kFiles, "Close", path_);
    call.Hang();
    const bool kept = !files_.failClose && !call.Fails();
    call.Done(kept);
    return kept;
  }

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
  SimulatedCall call(simulation, Service::kFiles, "GetTempPath");
  call.Hang();
  const bool ok = !failTempPath && !call.Fails();
  call.Done(ok);
  if (!ok) return false;
  *path = tempPath;
  return true;
}

bool FakeFileSystem::CreateDirectory(const std::u16string& path) {
  SimulatedCall call(simulation, Service::kFiles, "CreateDirectory", path);
  call.Hang();
  const bool created = [&] {
    std::lock_guard lock(mutex_);
    log_.push_back(u"mkdir " + path);
    // Like the real systems: only beside nothing, and only in a folder that exists.
    if (failCreateDirectory || call.Fails() || directories_.count(path) != 0 ||
        files_.count(path) != 0 || !FolderExists(Parent(path))) {
      return false;
    }
    directories_[path] = true;
    return true;
  }();
  call.Done(created);
  return created;
}

std::unique_ptr<platform::OutputFile> FakeFileSystem::CreateFile(const std::u16string& path) {
  SimulatedCall call(simulation, Service::kFiles, "CreateFile", path);
  call.Hang();
  const bool created = [&] {
    std::lock_guard lock(mutex_);
    log_.push_back(u"create " + path);
    if (failCreateFile || call.Fails() || files_.count(path) != 0 ||
        directories_.count(path) != 0 || directories_.count(Parent(path)) == 0) {
      return false;
    }
    files_[path];
    return true;
  }();
  call.Done(created);
  if (!created) return nullptr;
  return std::make_unique<FakeOutputFile>(*this, path);
}

platform::PathKind FakeFileSystem::GetPathKind(const std::u16string& path) {
  SimulatedCall call(simulation, Service::kFiles, "GetPathKind", path);
  call.Hang();
  const platform::PathKind kind = [&] {
    // A failed attribute query reads as nothing there.
    if (call.Fails()) return platform::PathKind::kNone;
    std::lock_guard lock(mutex_);
    std::u16string key = path;
    while (key.size() > 1 && key.back() == u'\\') key.pop_back();
    if (files_.count(key) != 0) return platform::PathKind::kFile;
    if (directories_.count(key) != 0) return platform::PathKind::kDirectory;
    return platform::PathKind::kNone;
  }();
  call.Done(!call.Fails(), static_cast<uint32_t>(kind));
  return kind;
}

std::vector<std::u16string> FakeFileSystem::ListDirectory(const std::u16string& path) {
  SimulatedCall call(simulation, Service::kFiles, "ListDirectory", path);
  call.Hang();
  if (call.Fails()) {
    call.Done(false);
    return {};
  }
  std::vector<std::u16string> entries = ListLocked(path);
  call.Done(true, static_cast<uint32_t>(entries.size()));
  return entries;
}

std::vector<std::u16string> FakeFileSystem::ListLocked(const std::u16string& path) const {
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
  SimulatedCall call(simulation, Service::kFiles, "DeleteFile", path);
  call.Hang();
  std::lock_guard lock(mutex_);
  log_.push_back(u"delete " + path);
  const bool removed = !call.Fails() && files_.erase(path) == 1;
  call.Done(removed);
}

void FakeFileSystem::RemoveDirectory(const std::u16string& path) {
  SimulatedCall call(simulation, Service::kFiles, "RemoveDirectory", path);
  call.Hang();
  const bool removed = [&] {
    std::lock_guard lock(mutex_);
    std::u16string key = path;
    while (key.size() > 1 && key.back() == u'\\') key.pop_back();
    log_.push_back(u"rmdir " + key);
    if (call.Fails()) return false;
    for (const auto& [file, content] : files_) {
      if (Parent(file) == key) return false;  // not empty
    }
    for (const auto& [directory, unused] : directories_) {
      if (Parent(directory) == key) return false;
    }
    return directories_.erase(key) == 1;
  }();
  call.Done(removed);
}

bool FakeFileSystem::GetFileSize(const std::u16string& path, uint64_t* size) {
  SimulatedCall call(simulation, Service::kFiles, "GetFileSize", path);
  call.Hang();
  const bool known = [&] {
    if (call.Fails()) return false;
    std::lock_guard lock(mutex_);
    auto it = files_.find(path);
    if (it == files_.end()) return false;
    *size = it->second.size();
    return true;
  }();
  call.Done(known, known ? static_cast<uint32_t>(*size) : 0);
  return known;
}

std::vector<std::u16string> FakeFileSystem::Directories() const {
  std::lock_guard lock(mutex_);
  std::vector<std::u16string> folders;
  for (const auto& [directory, unused] : directories_) folders.push_back(directory);
  return folders;
}

std::vector<std::u16string> FakeFileSystem::Files() const {
  std::lock_guard lock(mutex_);
  std::vector<std::u16string> paths;
  for (const auto& [file, content] : files_) paths.push_back(file);
  return paths;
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
