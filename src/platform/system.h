// Facts about the running system and the process.
#pragma once

#include <cstdint>
#include <string>

namespace velmo::platform {

struct OsVersion {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t build = 0;
};

enum class InstanceLock : uint8_t {
  kAcquired,       // this process holds it until it ends
  kAlreadyExists,  // another run holds it (ERROR_ALREADY_EXISTS)
  kFailed,         // could not be made; the run goes on
};

// A system message lookup (FormatMessageW with FROM_SYSTEM | IGNORE_INSERTS into `capacity`
// characters): the number of characters stored (0 on failure) and, on failure, its error code.
struct SystemMessage {
  uint32_t length = 0;
  std::u16string text;
  uint32_t error = 0;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // Token elevation: true only when it could be queried and is elevated.
  virtual bool IsElevated() = 0;
  // The single-instance gate; held until the process ends.
  virtual InstanceLock AcquireInstanceLock() = 0;
  // GetVersionExW; all zeros when it fails.
  virtual OsVersion GetOsVersion() = 0;
  // The first IPv4 address of the local host name in dotted decimal, empty when there is none.
  virtual std::u16string HostAddressText() = 0;
  virtual SystemMessage FormatSystemMessage(uint32_t code, uint32_t capacity) = 0;
};

}  // namespace velmo::platform
