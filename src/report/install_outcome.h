// The outcome record that goes with every status record and install-result event, and the
// English texts that name it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/system.h"

namespace velmo {

// The numbers are part of the wire format: they must never change.
enum class OutcomeKind : int32_t {
  kSuccess = 0,
  kNetworkError = 1,
  kTempPathError = 2,
  kTempDirError = 3,
  kTempFileError = 4,
  kDownloadError = 5,
  kVerifyError = 6,
  kInstallError = 7,
  kCheckError = 8,
};

struct InstallOutcome {
  int32_t kind = 0;  // an OutcomeKind; other values name nothing
  uint32_t exitCode = 0;
  std::u16string detail;
  uint32_t lastError = 0;

  InstallOutcome() = default;
  InstallOutcome(OutcomeKind k, uint32_t exit = 0, std::u16string text = {}, uint32_t error = 0)
      : kind(static_cast<int32_t>(k)), exitCode(exit), detail(std::move(text)), lastError(error) {}

  // The sentence that names `kind` (with `detail` for a refused signature).
  std::u16string ErrorCodeText() const;
  // The symbolic name of the installer's exit code.
  std::u16string ExitCodeText() const;
  // The system's message text for `lastError` with the code appended; empty for 0.
  std::u16string LastErrorText(platform::SystemInfo& system) const;
};

}  // namespace velmo
