// velmo-verify FILE: checks a file's Authenticode signatures as the updater does, and prints the
// decision, what the trust provider reported for each signature, and the explanation the updater
// would report. Exit status: 0 accepted, 1 refused, 2 unusable arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "install/signature_check.h"
#include "platform/posix/posix_platform.h"
#include "report/install_outcome.h"
#include "util/text.h"

namespace {

using velmo::Utf16ToUtf8;

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// What the provider says about one signature, as the updater would ask it.
void PrintIndex(velmo::platform::TrustVerifier& trust, const std::u16string& path, uint32_t index,
                uint32_t* secondaryCount) {
  auto state = trust.Verify(path, index,
                            index == 0 ? velmo::platform::SignatureMode::kCountSecondary
                                       : velmo::platform::SignatureMode::kVerifySpecific);
  std::string name = "(no signer name)";
  if (const uint32_t length = state->SignerNameLength(); length != 0) {
    if (auto text = state->SignerName(length)) name = "\"" + Utf16ToUtf8(*text) + "\"";
  }
  std::printf("Signature %u: result %s, last error %s, signer %s\n", index,
              Hex(state->Result()).c_str(), Hex(state->LastError()).c_str(), name.c_str());
  if (index == 0) *secondaryCount = state->SecondarySignatureCount();
  trust.Close(std::move(state));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0' || std::string(argv[1]) == "--help") {
    std::fprintf(stderr, "usage: velmo-verify FILE\n");
    return 2;
  }
  const velmo::posix::PosixSettings settings =
      velmo::posix::LoadPosixSettings([](const char* name) { return std::getenv(name); }, true);
  auto network = velmo::posix::MakeNetwork(settings);
  auto files = velmo::posix::MakeFileSystem(settings);
  auto trust = velmo::posix::MakeTrustVerifier(settings, *network);
  const std::u16string path = velmo::Utf8ToUtf16(argv[1]);

  std::printf("File: %s\nTrust store: %s\n", argv[1], settings.trustStore.c_str());
  uint32_t secondaryCount = 0;
  PrintIndex(*trust, path, 0, &secondaryCount);
  for (uint32_t index = 1; index <= secondaryCount && index != 0; ++index) {
    PrintIndex(*trust, path, index, &secondaryCount);
  }

  // The updater's own check, with the publishers the install worker accepts.
  std::u16string messages;
  velmo::SignatureCheck check{path, {u"TAVRIX Corp.", u"TAVRIX Corporation"}, messages};
  const bool accepted = velmo::VerifyInstallerSignature({*trust, *files}, check);
  std::printf("Decision: %s\n", accepted ? "accepted" : "refused");
  if (!accepted) {
    const velmo::InstallOutcome outcome(velmo::OutcomeKind::kVerifyError, 0, messages);
    std::printf("Explanation: %s\n", Utf16ToUtf8(outcome.ErrorCodeText()).c_str());
  }
  return accepted ? 0 : 1;
}
