// The Win32 file system, launcher and threads under the contract suites, made as the program
// makes them. The launcher's program is this test program itself: started with the child
// variables set, it records its arguments and working folder and exits before any test runs.
#include "host_files.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "folder_link.h"
#include "platform/win32/win32_platform.h"
#include "platform/win32/windows_support.h"
#include "scratch_folder.h"
#include "under_wine.h"

// The interface was declared above before <windows.h> could rename its members; its calls here
// must keep their names (the system's calls are spelt with their W in this file).
#undef CreateDirectory
#undef CreateFile

namespace velmo::contract {
namespace {

using win32::FromWide;
using win32::UniqueHandle;
using win32::Wide;
using win32::test::MakeJunction;
using win32::test::UnderWine;

constexpr wchar_t kChildExitVariable[] = L"VELMO_CONTRACT_CHILD_EXIT";
constexpr wchar_t kChildRecordVariable[] = L"VELMO_CONTRACT_CHILD_RECORD";

std::wstring Variable(const wchar_t* name) {
  wchar_t value[MAX_PATH * 2] = {};
  const DWORD length = ::GetEnvironmentVariableW(name, value, MAX_PATH * 2);
  return length == 0 || length >= MAX_PATH * 2 ? std::wstring() : std::wstring(value, length);
}

// One line per start, in UTF-16: the working folder and every argument, each ended by a NUL.
[[maybe_unused]] const bool kRanAsChild = [] {
  const std::wstring code = Variable(kChildExitVariable);
  if (code.empty()) return false;
  const std::wstring record = Variable(kChildRecordVariable);
  if (!record.empty()) {
    wchar_t folder[MAX_PATH] = {};
    const DWORD length = ::GetCurrentDirectoryW(MAX_PATH, folder);
    std::wstring line(folder, length);
    line.push_back(L'\0');
    int count = 0;
    if (wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
      for (int i = 1; i < count; ++i) line += std::wstring(arguments[i]) + L'\0';
      ::LocalFree(arguments);
    }
    line.push_back(L'\n');
    if (FILE* out = ::_wfopen(record.c_str(), L"ab")) {
      std::fwrite(line.data(), sizeof(wchar_t), line.size(), out);
      std::fclose(out);
    }
  }
  ::ExitProcess(static_cast<UINT>(std::wcstoul(code.c_str(), nullptr, 10)));
  return true;
}();

// The scratch folders of this host's files and launcher.
class ScratchFolder : public win32::test::ScratchFolder {
 public:
  ScratchFolder() : win32::test::ScratchFolder(L"velmo-contract-") {}
};

std::u16string U16(const std::wstring& text) { return FromWide(text.c_str(), text.size()); }

class Win32Files : public FilesBackend {
 public:
  // The file system goes first: its pins would keep the scratch folder's files.
  ~Win32Files() override { files_.reset(); }
  platform::FileSystem& files() override { return *files_; }
  std::u16string Scratch() override { return U16(scratch_.path()); }

  // Shared with every kind of handle, so the pin of a written installer does not refuse it.
  std::optional<std::string> Content(const std::u16string& path) override {
    UniqueHandle file(::CreateFileW(Wide(path), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return std::nullopt;
    std::string content;
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got != 0) {
      content.append(buffer, got);
    }
    return content;
  }

  // A symbolic link; for a folder, a junction where no usable symbolic link can be made.
  std::string MakeLink(const std::u16string& link, const std::u16string& target,
                       LinkTarget kind) override {
    const DWORD flags = kind == LinkTarget::kFolder ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    std::string why = UnderWine() ? "Wine: " : "";
    if (::CreateSymbolicLinkW(Wide(link), Wide(target),
                              flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) ||
        ::CreateSymbolicLinkW(Wide(link), Wide(target), flags)) {
      const std::string problem = NotAReparsePoint(link);
      if (problem.empty()) return {};
      why += "CreateSymbolicLinkW reports success, but " + problem;
      ::RemoveDirectoryW(Wide(link));
      ::DeleteFileW(Wide(link));
    } else {
      why += "CreateSymbolicLinkW fails (error " + std::to_string(::GetLastError()) + ")";
    }
    if (kind != LinkTarget::kFolder) return why;
    DWORD error = 0;
    if (!MakeJunction(Wide(link), Wide(target), &error)) {
      return why + "; making a junction with FSCTL_SET_REPARSE_POINT fails (error " +
             std::to_string(error) + ")";
    }
    const std::string problem = NotAReparsePoint(link);
    if (problem.empty()) return {};
    return why + "; a junction is made, but " + problem;
  }

 private:
  // Empty when the link is there as a reparse point, or what the system reports instead.
  static std::string NotAReparsePoint(const std::u16string& link) {
    const DWORD attributes = ::GetFileAttributesW(Wide(link));
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return "GetFileAttributesW does not find the link (error " +
             std::to_string(::GetLastError()) + ")";
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      return "the link does not carry FILE_ATTRIBUTE_REPARSE_POINT (attributes " +
             std::to_string(attributes) + ")";
    }
    return {};
  }

  ScratchFolder scratch_;
  std::unique_ptr<platform::FileSystem> files_ = win32::MakeFileSystem(win32::MakePinnedFiles());
};

std::u16string ThisProgram() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return FromWide(path, length);
}

// The launcher starts pinned files only, so the program is this test program copied into a held
// attempt folder through the file system that pins it, as the install worker makes the installer.
class Win32Processes : public ProcessBackend {
 public:
  Win32Processes() {
    if (!files_->CreateDirectory(Folder())) ADD_FAILURE() << "no folder to run in";
  }
  ~Win32Processes() override {
    ::SetEnvironmentVariableW(kChildExitVariable, nullptr);
    ::SetEnvironmentVariableW(kChildRecordVariable, nullptr);
  }
  platform::ProcessLauncher& launcher() override { return *launcher_; }
  std::u16string Folder() override { return U16(folder_); }
  std::u16string Program(uint32_t exitCode) override {
    ::SetEnvironmentVariableW(kChildExitVariable, std::to_wstring(exitCode).c_str());
    ::SetEnvironmentVariableW(kChildRecordVariable, record_.c_str());
    if (program_.empty()) program_ = PinnedCopyOfThisProgram();
    return program_;
  }
  // Nothing is pinned there, so nothing is started.
  std::u16string MissingProgram() override { return Folder() + u"\\missing.exe"; }
  std::vector<ChildRun> Runs() override {
    std::vector<ChildRun> runs;
    std::wstring text;
    if (FILE* in = ::_wfopen(record_.c_str(), L"rb")) {
      wchar_t buffer[1024];
      size_t got = 0;
      while ((got = std::fread(buffer, sizeof(wchar_t), 1024, in)) != 0) text.append(buffer, got);
      std::fclose(in);
    }
    size_t start = 0;
    for (size_t end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1) {
      ChildRun run;
      bool first = true;
      size_t field = start;
      for (size_t stop; (stop = text.find(L'\0', field)) < end; field = stop + 1) {
        const std::u16string value = U16(text.substr(field, stop - field));
        if (first) {
          run.folder = value;
        } else {
          run.arguments.push_back(value);
        }
        first = false;
      }
      runs.push_back(run);
    }
    return runs;
  }
  // The program runs in the folder's final path, which may be spelt otherwise (case, short
  // names): the same folder is the same file identity.
  bool SameFolder(const std::u16string& one, const std::u16string& other) override {
    BY_HANDLE_FILE_INFORMATION first{}, second{};
    return Identity(one, &first) && Identity(other, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh &&
           first.nFileIndexLow == second.nFileIndexLow;
  }

 private:
  static bool Identity(const std::u16string& folder, BY_HANDLE_FILE_INFORMATION* info) {
    UniqueHandle handle(::CreateFileW(Wide(folder), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return handle && ::GetFileInformationByHandle(handle.get(), info);
  }

  std::u16string PinnedCopyOfThisProgram() {
    const std::u16string self = ThisProgram();
    std::ifstream in(std::string(self.begin(), self.end()), std::ios::binary);
    const std::u16string path = Folder() + u"\\velmo_install.exe";
    auto file = files_->CreateFile(path);
    if (!in || file == nullptr) {
      ADD_FAILURE() << "no copy of the test program";
      return path;
    }
    // In pieces, as a download arrives: a 32-bit process need not find one free block as large
    // as this (debug) program, and under qemu it does not.
    std::vector<char> piece(64 * 1024);
    uint64_t copied = 0;
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
      file->Write(reinterpret_cast<const uint8_t*>(piece.data()),
                  static_cast<uint32_t>(in.gcount()));
      copied += static_cast<uint64_t>(in.gcount());
    }
    if (copied == 0) ADD_FAILURE() << "no copy of the test program";
    if (!file->Close()) ADD_FAILURE() << "the copy of the test program is not pinned";
    return path;
  }

  ScratchFolder scratch_;
  std::wstring folder_ = scratch_.path() + L"\\work dir";
  std::wstring record_ = scratch_.path() + L"\\record";
  std::u16string program_;
  std::shared_ptr<win32::PinnedFiles> pins_ = win32::MakePinnedFiles();
  std::unique_ptr<platform::FileSystem> files_ = win32::MakeFileSystem(pins_);
  std::unique_ptr<platform::ProcessLauncher> launcher_ = win32::MakeProcessLauncher(pins_);
};

}  // namespace

HostFiles HostFilesBackend() {
  return {"Win32",
          []() -> std::unique_ptr<FilesBackend> { return std::make_unique<Win32Files>(); }};
}

HostProcesses HostProcessBackend() {
  return {"Win32",
          []() -> std::unique_ptr<ProcessBackend> { return std::make_unique<Win32Processes>(); }};
}

HostThreads HostThreadBackend() {
  return {"Win32", [] { return win32::MakeThreadFactory(); }};
}

}  // namespace velmo::contract
