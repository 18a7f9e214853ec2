// The publisher signature check of a downloaded installer: every signature of the file must be
// valid and made by an accepted publisher.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/files.h"
#include "platform/trust.h"

namespace velmo {

struct SignatureCheck {
  std::u16string filePath;
  std::set<std::u16string> allowedPublishers;
  std::u16string& messages;  // explanations are appended here, never cleared
  uint32_t secondarySignatureCount = 0;
};

struct SignatureServices {
  platform::TrustVerifier& trust;
  platform::FileSystem& files;
};

// True only when the primary and every secondary signature verify and name an accepted publisher.
bool VerifyInstallerSignature(SignatureServices services, SignatureCheck& check);
// Verifies one signature; index 0 also fills `secondarySignatureCount`.
bool VerifySignatureAt(SignatureServices services, SignatureCheck& check, uint32_t index);
// Looks the signer's simple display name up in `allowedPublishers`.
bool CheckSignerPublisher(SignatureCheck& check, platform::TrustState& state);
// The file's size for messages: 0 when it cannot be read, 4294967295 from 4 GiB up.
uint32_t GetFileSizeForMessage(platform::FileSystem& files, const std::u16string& path);

}  // namespace velmo
