// What the file system, launcher and thread suites take from the host's back-ends. One source per
// host defines these (posix/ or win32/, picked by CMake), so the suites name no back-end but the
// fake and include no header of the operating system.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "host_backends.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/threads.h"

namespace velmo::contract {

enum class LinkTarget : uint8_t { kFolder, kFile };

// One file system under test, with what the interface itself does not offer: a scratch folder,
// reading a file back, and making links.
class FilesBackend {
 public:
  virtual ~FilesBackend() = default;
  virtual platform::FileSystem& files() = 0;
  // A fresh, empty folder of this test, without a separator at its end; it goes with everything
  // in it when the back-end is destroyed.
  virtual std::u16string Scratch() = 0;
  // The whole content of a file, or nothing when it cannot be read.
  virtual std::optional<std::string> Content(const std::u16string& path) = 0;
  // Makes `link` a link to `target` (which need not exist), of the kind a link to a folder or a
  // file has on this system. Empty when it was made, or why it cannot be made here.
  virtual std::string MakeLink(const std::u16string& link, const std::u16string& target,
                               LinkTarget kind) = 0;
};

using HostFiles = HostBackend<FilesBackend>;
HostFiles HostFilesBackend();

// How a program from ProcessBackend::Program was started, as the program itself saw it.
struct ChildRun {
  std::vector<std::u16string> arguments;  // without the program's own name
  std::u16string folder;                  // its working folder
};

// One launcher under test, with programs for it to start.
class ProcessBackend {
 public:
  virtual ~ProcessBackend() = default;
  virtual platform::ProcessLauncher& launcher() = 0;
  // A fresh folder to run in, with a blank in its name, removed when the back-end is destroyed.
  virtual std::u16string Folder() = 0;
  // A program whose next start records how it was started and ends with `exitCode` (at most 255,
  // so that every system can carry it).
  virtual std::u16string Program(uint32_t exitCode) = 0;
  // A path where no program is: starting it fails.
  virtual std::u16string MissingProgram() = 0;
  // The starts of the programs from Program, in order.
  virtual std::vector<ChildRun> Runs() = 0;
  // Whether two spellings name the same folder on this system.
  virtual bool SameFolder(const std::u16string& one, const std::u16string& other) = 0;
};

using HostProcesses = HostBackend<ProcessBackend>;
HostProcesses HostProcessBackend();

using HostThreads = HostBackend<platform::ThreadFactory>;
HostThreads HostThreadBackend();

}  // namespace velmo::contract
