// What the contract suites take from the back-ends of the host they are built for. One source per
// host defines these (posix/ or win32/, picked by CMake), so the suites themselves name no
// back-end but the fake, and include no header of the operating system.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace velmo::contract {

// Windows registry behaviours that a back-end may be unable to show where it runs.
enum class RegistryCheck : uint8_t {
  kUsersRootRefusesNewKeys,  // nothing is created directly under HKEY_USERS
  kSubkeysSortUpperCased,    // enumeration compares names upper-cased: '_' after the letters
};

// One registry back-end under test, with the out-of-band step of loading a user hive.
class RegistryBackend {
 public:
  virtual ~RegistryBackend() = default;
  virtual platform::Registry& registry() = 0;
  virtual void AddUserHive(const std::u16string& name) = 0;
  // Why `check` cannot be made on this back-end here, or empty when it can.
  virtual std::string SkipReason(RegistryCheck /*check*/) const { return {}; }
};

// A back-end of the host as a test parameter: its name and how to make one.
template <class Service>
struct HostBackend {
  const char* name;  // the test parameter's name
  std::unique_ptr<Service> (*make)();
};
template <class Service>
void PrintTo(const HostBackend<Service>& host, std::ostream* out) {
  *out << host.name;
}

// A registry that starts empty and touches nothing of the machine's; null (with the failure
// reported) when it cannot be set up.
using HostRegistry = HostBackend<RegistryBackend>;
HostRegistry HostRegistryBackend();

// Conversions that depend on the code page, each checked in the direction it is listed under,
// for the process's page and the thread's.
struct CodePageExpectations {
  struct ToAnsi {
    std::u16string text;
    std::string bytes;
  };
  struct FromAnsi {
    std::string bytes;
    std::u16string text;
  };
  std::vector<ToAnsi> toAnsi{};
  std::vector<FromAnsi> fromAnsi{};
  // Why the cases do not apply on this machine (another page is in use), or empty.
  std::string skip{};
};

struct HostCodePages {
  const char* name;  // the test parameter's name
  std::unique_ptr<platform::CodePages> (*make)();
  CodePageExpectations (*expectations)();
};
HostCodePages HostCodePageBackend();
inline void PrintTo(const HostCodePages& host, std::ostream* out) { *out << host.name; }

// The host's system information, for its message lookup.
using HostSystem = HostBackend<platform::SystemInfo>;
HostSystem HostSystemBackend();

}  // namespace velmo::contract
