// Placeholder until this service lands; every call fails.
#include "platform/posix/posix_platform.h"
#include "platform/win_codes.h"

namespace velmo::posix {
namespace {

class StubNetwork : public platform::Network {
 public:
  platform::HttpPostResult Post(const platform::HttpPost&) override {
    return {false, platform::kInternetInternalError, {}};
  }
  std::unique_ptr<platform::InternetSession> OpenSession(const std::u16string&,
                                                         uint32_t* lastError) override {
    *lastError = platform::kInternetInternalError;
    return nullptr;
  }
};
}  // namespace

std::unique_ptr<platform::Network> MakeNetwork(const PosixSettings&) {
  return std::make_unique<StubNetwork>();
}

}  // namespace velmo::posix
