// Placeholder until this service lands; every call fails.
#include "platform/posix/posix_platform.h"
#include "platform/win_codes.h"

namespace velmo::posix {
namespace {

class StubState : public platform::TrustState {
 public:
  uint32_t Result() const override { return platform::kTrustEProviderUnknown; }
  uint32_t LastError() const override { return platform::kTrustEProviderUnknown; }
  uint32_t SecondarySignatureCount() const override { return 0; }
  uint32_t SignerNameLength() override { return 0; }
  std::optional<std::u16string> SignerName(uint32_t) override { return std::nullopt; }
};
class StubTrust : public platform::TrustVerifier {
 public:
  std::unique_ptr<platform::TrustState> Verify(const std::u16string&, uint32_t,
                                               platform::SignatureMode) override {
    return std::make_unique<StubState>();
  }
  void Close(std::unique_ptr<platform::TrustState>) override {}
};
}  // namespace

std::unique_ptr<platform::TrustVerifier> MakeTrustVerifier(const PosixSettings&,
                                                           platform::Network&) {
  return std::make_unique<StubTrust>();
}

}  // namespace velmo::posix
