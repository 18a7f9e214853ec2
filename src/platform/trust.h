// Authenticode verification of one signature of a file, with what the Windows trust provider
// reports (WinVerifyTrust with WINTRUST_ACTION_GENERIC_VERIFY_V2, whole-chain revocation).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmo::platform {

// The state of one verify call (hWVTStateData). The caller closes it with TrustVerifier::Close
// after every verify call, whatever the result.
class TrustState {
 public:
  virtual ~TrustState() = default;
  virtual uint32_t Result() const = 0;     // 0 when trusted, else an HRESULT
  virtual uint32_t LastError() const = 0;  // GetLastError right after the verify call
  // cSecondarySigs, filled when the secondary signatures were counted (index 0).
  virtual uint32_t SecondarySignatureCount() const = 0;
  // CertGetNameStringW(CERT_NAME_SIMPLE_DISPLAY_TYPE) of signer 0's certificate 0: the length
  // query (characters including the terminator, 0 on failure) and the name (nullopt on failure).
  virtual uint32_t SignerNameLength() = 0;
  virtual std::optional<std::u16string> SignerName(uint32_t length) = 0;
};

enum class SignatureMode : uint8_t {
  kCountSecondary,  // WSS_GET_SECONDARY_SIG_COUNT, used for index 0
  kVerifySpecific,  // WSS_VERIFY_SPECIFIC, used for every other index
};

class TrustVerifier {
 public:
  virtual ~TrustVerifier() = default;
  // WTD_STATEACTION_VERIFY. Never null.
  virtual std::unique_ptr<TrustState> Verify(const std::u16string& path, uint32_t index,
                                             SignatureMode mode) = 0;
  // WTD_STATEACTION_CLOSE.
  virtual void Close(std::unique_ptr<TrustState> state) = 0;
};

}  // namespace velmo::platform
