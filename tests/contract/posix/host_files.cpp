// The POSIX file system, launcher and threads under the contract suites. The launcher's program
// is this test program itself: started with the child variables set, it records its arguments
// and working folder and exits before any test runs.
#include "host_files.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/posix_platform.h"
#include "util/text.h"

namespace velmo::contract {
namespace {

namespace fs = std::filesystem;

constexpr char kChildExitVariable[] = "VELMO_CONTRACT_CHILD_EXIT";
constexpr char kChildRecordVariable[] = "VELMO_CONTRACT_CHILD_RECORD";

std::string ReadAll(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// One line per start: the working folder and every argument, each ended by a NUL.
[[maybe_unused]] const bool kRanAsChild = [] {
  const char* code = std::getenv(kChildExitVariable);
  if (code == nullptr) return false;
  if (const char* record = std::getenv(kChildRecordVariable); record != nullptr) {
    std::string line = fs::current_path().string() + '\0';
    const std::string commandLine = ReadAll("/proc/self/cmdline");
    // The program's own name comes first.
    const size_t first = commandLine.find('\0');
    if (first != std::string::npos) line += commandLine.substr(first + 1);
    std::ofstream(record, std::ios::binary | std::ios::app) << line << '\n';
  }
  ::_exit(std::atoi(code));
  return true;
}();

// A fresh private folder under the system's temporary folder, removed with its contents.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = fs::temp_directory_path().string() + "/velmo-contract-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
    } else {
      ADD_FAILURE() << "no scratch folder: " << std::strerror(errno);
    }
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The installer is started directly, as the product does when no launcher is configured.
class PosixFiles : public FilesBackend {
 public:
  platform::FileSystem& files() override { return *files_; }
  std::u16string Scratch() override { return Utf8ToUtf16(scratch_.path()); }
  std::optional<std::string> Content(const std::u16string& path) override {
    std::ifstream file(Utf16ToUtf8(path), std::ios::binary);
    if (!file) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  std::string MakeLink(const std::u16string& link, const std::u16string& target,
                       LinkTarget) override {
    if (::symlink(Utf16ToUtf8(target).c_str(), Utf16ToUtf8(link).c_str()) == 0) return {};
    return std::string("symlink() failed: ") + std::strerror(errno);
  }

 private:
  TempFolder scratch_;
  std::unique_ptr<platform::FileSystem> files_ = posix::MakeFileSystem(posix::PosixSettings{});
};

class PosixProcesses : public ProcessBackend {
 public:
  PosixProcesses() {
    if (!scratch_.path().empty()) fs::create_directory(folder_);
  }
  ~PosixProcesses() override {
    ::unsetenv(kChildExitVariable);
    ::unsetenv(kChildRecordVariable);
  }
  platform::ProcessLauncher& launcher() override { return *launcher_; }
  std::u16string Folder() override { return Utf8ToUtf16(folder_); }
  std::u16string Program(uint32_t exitCode) override {
    ::setenv(kChildExitVariable, std::to_string(exitCode).c_str(), 1);
    ::setenv(kChildRecordVariable, record_.c_str(), 1);
    std::error_code error;
    return Utf8ToUtf16(fs::read_symlink("/proc/self/exe", error).string());
  }
  std::u16string MissingProgram() override { return Utf8ToUtf16(scratch_.path() + "/missing.exe"); }
  std::vector<ChildRun> Runs() override {
    std::vector<ChildRun> runs;
    std::istringstream lines(ReadAll(record_));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      ChildRun run;
      std::string field;
      if (std::getline(fields, field, '\0')) run.folder = Utf8ToUtf16(field);
      while (std::getline(fields, field, '\0')) run.arguments.push_back(Utf8ToUtf16(field));
      runs.push_back(run);
    }
    return runs;
  }
  bool SameFolder(const std::u16string& one, const std::u16string& other) override {
    std::error_code error;
    return fs::equivalent(Utf16ToUtf8(one), Utf16ToUtf8(other), error);
  }

 private:
  TempFolder scratch_;
  std::string folder_ = scratch_.path() + "/work dir";
  std::string record_ = scratch_.path() + "/record";
  std::unique_ptr<platform::ProcessLauncher> launcher_ =
      posix::MakeProcessLauncher(posix::PosixSettings{});
};

}  // namespace

HostFiles HostFilesBackend() {
  return {"Posix",
          []() -> std::unique_ptr<FilesBackend> { return std::make_unique<PosixFiles>(); }};
}

HostProcesses HostProcessBackend() {
  return {"Posix",
          []() -> std::unique_ptr<ProcessBackend> { return std::make_unique<PosixProcesses>(); }};
}

HostThreads HostThreadBackend() {
  return {"Posix", [] { return posix::MakeThreadFactory(); }};
}

}  // namespace velmo::contract
