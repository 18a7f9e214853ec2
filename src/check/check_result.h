// The result of the update check.
#pragma once

#include <cstdint>

namespace velmo {

// The numbers are part of the wire format of the events: they must never change.
enum class CheckUpdateResult : int32_t {
  Failure = 0,
  BothInstallersAvailable = 1,
  OnlyFullInstallerAvaliable = 2,
  NoUpdate = 3,
};

}  // namespace velmo
