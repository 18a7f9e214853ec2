// velmo-verify [--json] [--crl FILE]... FILE: checks a file's Authenticode signatures as the
// updater does, and prints the decision, what the trust provider reported for each signature the
// check asked about, and the explanation the updater would report. Exit status: 0 accepted,
// 1 refused, 2 unusable arguments.
#include <json/json.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/signature_check.h"
#include "platform/posix/posix_platform.h"
#include "report/install_outcome.h"
#include "util/text.h"

namespace {

using velmo::Utf16ToUtf8;

// --help also exits with kExitAccepted.
constexpr int kExitAccepted = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: velmo-verify [--json] [--crl FILE]... FILE\n"
    "\n"
    "Checks every Authenticode signature of FILE as the updater checks a downloaded installer,\n"
    "with the publishers it accepts, and prints the decision, what the trust provider answered\n"
    "for each signature the check asked about, and the explanation the updater would report.\n"
    "\n"
    "  --crl FILE  a CRL (DER or PEM, several in one PEM file) to use before fetching any from\n"
    "              the certificates' distribution points; may be given more than once\n"
    "  --json      one JSON object on standard output: decision, explanation, and per index\n"
    "              the result code, the last error and the signer name\n"
    "  --help      this text\n"
    "\n"
    "The roots are read from VELMO_TRUST_STORE. Exit status: 0 accepted, 1 refused,\n"
    "2 unusable arguments.\n";

struct Arguments {
  std::string file;
  std::vector<std::string> crlFiles;
  bool json = false;
  bool help = false;
};

// Returns nullopt for any argument that fits no branch, including a repeated --json, an unknown
// option and a second file; kUsage then goes to stderr.
std::optional<Arguments> ParseArguments(int argc, char** argv) {
  Arguments arguments;
  bool haveFile = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--help") {
      arguments.help = true;
    } else if (argument == "--json" && !arguments.json) {
      arguments.json = true;
    } else if (argument == "--crl" && i + 1 < argc && argv[i + 1][0] != '\0') {
      arguments.crlFiles.emplace_back(argv[++i]);
    } else if (!argument.empty() && argument.rfind("--", 0) != 0 && !haveFile) {
      arguments.file = argv[i];
      haveFile = true;
    } else {
      return std::nullopt;
    }
  }
  // --help alone is enough; without it a file is required.
  if (!haveFile && !arguments.help) return std::nullopt;
  return arguments;
}

// What the trust provider answered for one signature.
struct IndexAnswer {
  // index is the one passed to Verify; result and lastError are copied straight from the returned
  // state.
  uint32_t index = 0;
  uint32_t result = 0;
  uint32_t lastError = 0;
  std::optional<std::string> signer;
};

// Passes every call to the trust provider through and records its answers, so the lines the tool
// prints are the updater's own verification and no second one.
class ObservingTrustVerifier : public velmo::platform::TrustVerifier {
 public:
  // Holds a reference, so inner must outlive this object.
  explicit ObservingTrustVerifier(velmo::platform::TrustVerifier& inner) : inner_(inner) {}

  std::unique_ptr<velmo::platform::TrustState> Verify(
      const std::u16string& path, uint32_t index, velmo::platform::SignatureMode mode) override {
    std::unique_ptr<velmo::platform::TrustState> state = inner_.Verify(path, index, mode);
    IndexAnswer answer{index, state->Result(), state->LastError(), std::nullopt};
    // The name is asked of the state as the check asks it; the queries change nothing in it.
    if (const uint32_t length = state->SignerNameLength(); length != 0) {
      if (auto name = state->SignerName(length)) {
        // The name is cut at its first NUL, so a length that counts a terminator leaves no NUL in
        // the output.
        if (const size_t end = name->find(u'\0'); end != std::u16string::npos) name->resize(end);
        answer.signer = Utf16ToUtf8(*name);
      }
    }
    // One entry per Verify call, in call order, so an index the check asks twice appears twice.
    answers_.push_back(std::move(answer));
    return state;
  }
  // Close only forwards; the recorded answers are kept.
  void Close(std::unique_ptr<velmo::platform::TrustState> state) override {
    inner_.Close(std::move(state));
  }
  const std::vector<IndexAnswer>& answers() const { return answers_; }

 private:
  velmo::platform::TrustVerifier& inner_;
  std::vector<IndexAnswer> answers_;
};

// For example 5 gives "0x00000005"; ten characters and the terminator fit in the buffer.
std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Gives a quoted, escaped JSON string; the builder is set up once on first call.
std::string JsonText(const std::string& text) {
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder settings;
    settings["indentation"] = "";
    settings["emitUTF8"] = true;
    return settings;
  }();
  return Json::writeString(builder, Json::Value(text));
}

void PrintText(const std::string& file, const std::string& trustStore,
               const std::vector<IndexAnswer>& answers, bool accepted,
               const std::string& explanation) {
  std::printf("File: %s\nTrust store: %s\n", file.c_str(), trustStore.c_str());
  for (const IndexAnswer& answer : answers) {
    const std::string signer = answer.signer ? "\"" + *answer.signer + "\"" : "(no signer name)";
    std::printf("Signature %u: result %s, last error %s, signer %s\n", answer.index,
                Hex(answer.result).c_str(), Hex(answer.lastError).c_str(), signer.c_str());
  }
  std::printf("Decision: %s\n", accepted ? "accepted" : "refused");
  // The explanation is printed only for a refusal.
  if (!accepted) std::printf("Explanation: %s\n", explanation.c_str());
}

void PrintJson(const std::string& file, const std::vector<IndexAnswer>& answers, bool accepted,
               const std::string& explanation) {
  // The explanation key is always written and holds an empty string when the file is accepted.
  std::string out = "{\"file\": " + JsonText(file) +
                    ", \"decision\": " + JsonText(accepted ? "accepted" : "refused") +
                    ", \"explanation\": " + JsonText(explanation) + ", \"signatures\": [";
  for (size_t i = 0; i < answers.size(); ++i) {
    const IndexAnswer& answer = answers[i];
    if (i != 0) out += ", ";
    out += "{\"index\": " + std::to_string(answer.index) +
           ", \"result\": " + JsonText(Hex(answer.result)) +
           ", \"lastError\": " + JsonText(Hex(answer.lastError)) +
           ", \"signer\": " + (answer.signer ? JsonText(*answer.signer) : std::string("null")) +
           "}";
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<Arguments> arguments = ParseArguments(argc, argv);
  if (!arguments) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (arguments->help) {
    std::fputs(kUsage, stdout);
    return kExitAccepted;
  }
  // Every CRL is checked before any setup, and the first unreadable one ends the run with
  // kExitUsage.
  for (const std::string& crl : arguments->crlFiles) {
    if (!velmo::posix::IsCrlFile(crl)) {
      std::fprintf(stderr, "velmo-verify: %s holds no CRL that can be read\n", crl.c_str());
      return kExitUsage;
    }
  }
  velmo::posix::PosixSettings settings =
      velmo::posix::LoadPosixSettings([](const char* name) { return std::getenv(name); }, true);
  // CRLs come only from the command line, replacing any in the loaded settings.
  settings.crlFiles = arguments->crlFiles;
  auto network = velmo::posix::MakeNetwork(settings);
  auto files = velmo::posix::MakeFileSystem(settings);
  // The network must exist first, because the trust verifier receives a reference to it.
  auto trust = velmo::posix::MakeTrustVerifier(settings, *network);
  ObservingTrustVerifier observed(*trust);

  // The updater's own check, with the publishers the install worker accepts.
  std::u16string messages;
  velmo::SignatureCheck check{
      velmo::Utf8ToUtf16(arguments->file), {u"TAVRIX Corp.", u"TAVRIX Corporation"}, messages};
  // observed stands in for trust, so each Verify call made by the check is recorded as well as
  // forwarded.
  const bool accepted = velmo::VerifyInstallerSignature({observed, *files}, check);
  std::string explanation;
  if (!accepted) {
    // The explanation text comes from an outcome built as a verify error with code 0 and the
    // messages collected by the check.
    const velmo::InstallOutcome outcome(velmo::OutcomeKind::kVerifyError, 0, messages);
    explanation = Utf16ToUtf8(outcome.ErrorCodeText());
  }
  if (arguments->json) {
    PrintJson(arguments->file, observed.answers(), accepted, explanation);
  } else {
    PrintText(arguments->file, settings.trustStore, observed.answers(), accepted, explanation);
  }
  return accepted ? kExitAccepted : kExitRefused;
}
