#include "install/signature_check.h"

#include <memory>

#include "platform/win_codes.h"
#include "util/text.h"

namespace velmo {

namespace {

// " Index: N FileSize: N", the tail every refusal carries.
std::u16string IndexAndSize(platform::FileSystem& files, const SignatureCheck& check,
                            uint32_t index) {
  return u" Index: " + DecimalText(uint64_t{index}) + u" FileSize: " +
         DecimalText(uint64_t{GetFileSizeForMessage(files, check.filePath)});
}

bool IsNotSignedError(uint32_t lastError) {
  return lastError == platform::kTrustENoSignature ||
         lastError == platform::kTrustESubjectFormUnknown ||
         lastError == platform::kTrustEProviderUnknown;
}

}  // namespace

bool VerifyInstallerSignature(SignatureServices services, SignatureCheck& check) {
  if (!VerifySignatureAt(services, check, 0)) return false;
  // The count is read again on every pass: only index 0 sets it.
  for (uint32_t index = 1; index <= check.secondarySignatureCount; ++index) {
    if (!VerifySignatureAt(services, check, index)) return false;
    if (index == UINT32_MAX) break;
  }
  return true;
}

bool VerifySignatureAt(SignatureServices services, SignatureCheck& check, uint32_t index) {
  const platform::SignatureMode mode = index == 0 ? platform::SignatureMode::kCountSecondary
                                                  : platform::SignatureMode::kVerifySpecific;
  std::unique_ptr<platform::TrustState> state = services.trust.Verify(check.filePath, index, mode);
  const uint32_t result = state->Result();
  const uint32_t lastError = state->LastError();

  bool accepted = false;
  switch (result) {
    case platform::kErrorSuccess:
      if (CheckSignerPublisher(check, *state)) {
        accepted = true;
        if (index == 0) check.secondarySignatureCount = state->SecondarySignatureCount();
      } else {
        check.messages += IndexAndSize(services.files, check, index);
      }
      break;
    case platform::kTrustENoSignature:
      check.messages += IsNotSignedError(lastError) ? u"Not signed." : u"Invalid signature.";
      check.messages += IndexAndSize(services.files, check, index);
      break;
    case platform::kTrustEExplicitDistrust:
      check.messages +=
          u"Disallowed by the admin or user." + IndexAndSize(services.files, check, index);
      break;
    case platform::kTrustESubjectNotTrusted:
      check.messages += u"Disallowed by the user." + IndexAndSize(services.files, check, index);
      break;
    case platform::kCryptESecuritySettings:
      check.messages += u"Disallowed by the admin." + IndexAndSize(services.files, check, index);
      break;
    default:
      check.messages += u"Disallowed by the admin policy. Error: 0x" + HexLowerText(result) + u"." +
                        IndexAndSize(services.files, check, index);
      break;
  }

  services.trust.Close(std::move(state));
  return accepted;
}

bool CheckSignerPublisher(SignatureCheck& check, platform::TrustState& state) {
  const uint32_t length = state.SignerNameLength();
  if (length == 0) {
    check.messages += u"Failed to get the length of the publisher name.";
    return false;
  }
  std::optional<std::u16string> name = state.SignerName(length);
  if (!name) {
    check.messages += u"Failed to get the publisher name.";
    return false;
  }
  // The name ends at its first terminator, as a C string read from the buffer would.
  if (const size_t end = name->find(u'\0'); end != std::u16string::npos) name->resize(end);
  if (check.allowedPublishers.count(*name) == 0) {
    check.messages += u"Failed to find valid publisher in certificate.";
    return false;
  }
  return true;
}

uint32_t GetFileSizeForMessage(platform::FileSystem& files, const std::u16string& path) {
  uint64_t size = 0;
  if (!files.GetFileSize(path, &size)) return 0;
  return size < (uint64_t{1} << 32) ? static_cast<uint32_t>(size) : UINT32_MAX;
}

}  // namespace velmo
