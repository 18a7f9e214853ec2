// Placeholder until this service lands; every call fails.
#include "platform/posix/posix_platform.h"
#include "platform/win_codes.h"

namespace velmo::posix {
namespace {

class StubRegistry : public platform::Registry {
 public:
  uint32_t CreateKey(platform::RootKey, const std::u16string&, platform::RegKey*) override {
    return platform::kErrorAccessDenied;
  }
  uint32_t OpenKey(platform::RootKey, const std::u16string&, platform::KeyAccess,
                   platform::RegKey*) override {
    return platform::kErrorFileNotFound;
  }
  uint32_t SetValue(platform::RegKey, const std::u16string&, uint32_t, const uint8_t*,
                    uint32_t) override {
    return platform::kErrorInvalidHandle;
  }
  uint32_t QueryValue(platform::RegKey, const std::u16string&, uint8_t*, uint32_t*) override {
    return platform::kErrorInvalidHandle;
  }
  uint32_t QuerySubkeyCount(platform::RegKey, uint32_t*) override {
    return platform::kErrorInvalidHandle;
  }
  uint32_t EnumKey(platform::RegKey, uint32_t, char16_t*, uint32_t*) override {
    return platform::kErrorInvalidHandle;
  }
  uint32_t CloseKey(platform::RegKey) override { return platform::kErrorInvalidHandle; }
};
}  // namespace

std::unique_ptr<platform::Registry> MakeRegistry(const PosixSettings&) {
  return std::make_unique<StubRegistry>();
}

}  // namespace velmo::posix
