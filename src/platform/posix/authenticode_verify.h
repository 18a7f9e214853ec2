// Authenticode verification of one signature of a PE file, with the answers Windows' generic
// verify action gives: the file's layout, the SignedData and its digests, nested signatures by
// index, timestamps, and the signer's chain.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/authenticode_chain.h"
#include "platform/posix/authenticode_pe.h"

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

// The image digests of the file verified last, by algorithm (OpenSSL's NID), kept for the later
// index calls of the same verification. The file's identity is their key, so a file that
// changed in between is read again.
class ImageDigestCache {
 public:
  std::optional<std::vector<uint8_t>> Find(const FileIdentity& file, int algorithm) const;
  // Replaces what was kept with the digests of one pass over the file.
  void Keep(const FileIdentity& file, std::map<int, std::vector<uint8_t>> digests);
  int passes() const;  // passes over a file kept so far

 private:
  mutable std::mutex mutex_;
  bool kept_ = false;
  FileIdentity file_;
  std::map<int, std::vector<uint8_t>> digests_;
  int passes_ = 0;
};

// Verifies signature `index` (0 the primary, 1.. the nested ones in stored order) of the file.
// With `countSecondary` the nested signatures are counted into the verdict.
// The image digests come from `cache` when it holds them for this file; without a cache the file
// is read for this call alone.
Verdict VerifyFile(const std::string& path, uint32_t index, bool countSecondary,
                   ChainVerifier& chains, time_t now, ImageDigestCache* cache = nullptr);

}  // namespace velmo::posix::authenticode
