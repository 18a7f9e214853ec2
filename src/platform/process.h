// Starting the installer and waiting for it, and the pause between failed runs.
#pragma once

#include <cstdint>
#include <string>

namespace velmo::platform {

class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Starts `file` hidden, without a shell, with the command line `arguments` and the working
  // folder `directory`, then waits without limit for it to end. True with its exit code, false
  // when it could not be started or its exit code could not be read.
  virtual bool RunAndWait(const std::u16string& file, const std::u16string& arguments,
                          const std::u16string& directory, uint32_t* exitCode) = 0;
};

}  // namespace velmo::platform
