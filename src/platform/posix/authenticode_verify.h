// Authenticode verification of one signature of a PE file, with the answers Windows' generic
// verify action gives: the file's layout, the SignedData and its digests, nested signatures by
// index, timestamps, and the signer's chain.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "platform/posix/authenticode_chain.h"

namespace velmo::posix::authenticode {

// Codes Windows reports for a signature that cannot be used; they reach the reports unchanged.
inline constexpr uint32_t kTrustENoSignerCert = 0x80096002;
inline constexpr uint32_t kCryptEAsn1BadTag = 0x8009310B;
inline constexpr uint32_t kCryptEBadMsg = 0x8009200D;
inline constexpr uint32_t kCryptENoSigner = 0x8009200E;
inline constexpr uint32_t kCryptEHashValue = 0x80091007;
inline constexpr uint32_t kNteBadSignature = 0x80090006;
inline constexpr uint32_t kNteBadAlgid = 0x80090008;

struct Verdict {
  uint32_t result = 0;     // 0 when trusted
  uint32_t lastError = 0;  // what GetLastError gives after the call
  uint32_t secondaryCount = 0;
  std::optional<std::u16string> signerName;  // when the signer's certificate was found
};

// Verifies signature `index` (0 the primary, 1.. the nested ones in stored order) of the file.
// With `countSecondary` the nested signatures are counted into the verdict.
Verdict VerifyFile(const std::string& path, uint32_t index, bool countSecondary,
                   ChainVerifier& chains, time_t now);

}  // namespace velmo::posix::authenticode
