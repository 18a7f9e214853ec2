// Placeholder until the signature check lands: refuses every file.
#include "install/signature_check.h"

namespace velmo {

bool VerifyInstallerSignature(SignatureServices services, SignatureCheck& check) {
  return VerifySignatureAt(services, check, 0);
}

bool VerifySignatureAt(SignatureServices, SignatureCheck& check, uint32_t) {
  check.messages += u"Not signed. Index: 0 FileSize: 0";
  return false;
}

bool CheckSignerPublisher(SignatureCheck&, platform::TrustState&) { return false; }

uint32_t GetFileSizeForMessage(platform::FileSystem&, const std::u16string&) { return 0; }

}  // namespace velmo
