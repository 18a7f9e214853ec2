// Authenticode verification on OpenSSL, answering as Windows' trust provider does for the
// generic verify action with whole-chain revocation checking.
#include <ctime>

#include "platform/posix/authenticode_chain.h"
#include "platform/posix/authenticode_verify.h"
#include "platform/posix/posix_platform.h"
#include "util/text.h"

namespace velmo::posix {
namespace {

class PosixTrustState : public platform::TrustState {
 public:
  explicit PosixTrustState(authenticode::Verdict verdict) : verdict_(std::move(verdict)) {}
  uint32_t Result() const override { return verdict_.result; }
  uint32_t LastError() const override { return verdict_.lastError; }
  uint32_t SecondarySignatureCount() const override { return verdict_.secondaryCount; }
  uint32_t SignerNameLength() override {
    if (!verdict_.signerName) return 0;
    return static_cast<uint32_t>(verdict_.signerName->size() + 1);
  }
  std::optional<std::u16string> SignerName(uint32_t length) override {
    // A buffer too small for the name and its terminator fails, as the Windows call does.
    if (!verdict_.signerName || length < verdict_.signerName->size() + 1) return std::nullopt;
    return verdict_.signerName;
  }

 private:
  authenticode::Verdict verdict_;
};

class PosixTrustVerifier : public platform::TrustVerifier {
 public:
  PosixTrustVerifier(const PosixSettings& settings, platform::Network& network)
      : chains_(settings.trustStore, network, settings.crlFiles) {}

  std::unique_ptr<platform::TrustState> Verify(const std::u16string& path, uint32_t index,
                                               platform::SignatureMode mode) override {
    return std::make_unique<PosixTrustState>(authenticode::VerifyFile(
        Utf16ToUtf8(path), index, mode == platform::SignatureMode::kCountSecondary, chains_,
        std::time(nullptr), &digests_));
  }
  void Close(std::unique_ptr<platform::TrustState> state) override { state.reset(); }

 private:
  authenticode::ChainVerifier chains_;
  // Index 0 reads the file once for all of its signatures; the other indexes use these digests.
  authenticode::ImageDigestCache digests_;
};

}  // namespace

bool IsCrlFile(const std::string& path) {
  std::vector<X509_CRL*> crls;
  const bool found = authenticode::ReadCrlFile(path, &crls);
  for (X509_CRL* crl : crls) X509_CRL_free(crl);
  return found;
}

std::unique_ptr<platform::TrustVerifier> MakeTrustVerifier(const PosixSettings& settings,
                                                           platform::Network& network) {
  return std::make_unique<PosixTrustVerifier>(settings, network);
}

}  // namespace velmo::posix
