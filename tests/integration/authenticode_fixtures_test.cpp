// The POSIX trust back-end and the signature check against signing fixtures made with openssl
// and osslsigncode: one table of files and what Windows' trust provider and the check report.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <vector>

#include "authenticode_support.h"
#include "install/signature_check.h"
#include "platform/fake/files.h"
#include "platform/posix/authenticode_chain.h"
#include "platform/posix/authenticode_verify.h"
#include "platform/posix/posix_platform.h"
#include "platform/win_codes.h"
#include "test_servers.h"
#include "util/text.h"

namespace velmo {
namespace {

using test::Fixtures;

struct IndexExpectation {
  uint32_t result;
  uint32_t lastError;
  std::optional<std::u16string> name;  // nullopt: no signer certificate was reached
};

struct FixtureCase {
  const char* file;
  std::vector<IndexExpectation> indexes;  // 0, then every secondary signature
  bool accepted;
  std::u16string message;   // "%size%" stands for the file's size
  bool osslsigncodeJudges;  // its digest, signature and timestamp checks decide this file
};

constexpr uint32_t kNoSig = platform::kTrustENoSignature;
const std::u16string kCorp = u"TAVRIX Corp.";
const std::u16string kCorporation = u"TAVRIX Corporation";

IndexExpectation Good(std::u16string name) { return {0, 0, std::move(name)}; }
IndexExpectation Bad(uint32_t code, std::optional<std::u16string> name = std::nullopt) {
  return {code, code, std::move(name)};
}

std::u16string Refused(const char* what, uint32_t index = 0) {
  return AsciiToUtf16(what) + u" Index: " + DecimalText(uint64_t{index}) + u" FileSize: %size%";
}
std::u16string Policy(const char* code, uint32_t index = 0) {
  return u"Disallowed by the admin policy. Error: 0x" + AsciiToUtf16(code) + u"." +
         Refused("", index);
}

const FixtureCase kCases[] = {
    {"accepted", {Good(kCorp)}, true, u"", true},
    {"corporation", {Good(kCorporation)}, true, u"", true},
    {"lower-case",
     {Good(u"tavrix corp.")},
     false,
     Refused("Failed to find valid publisher in certificate."),
     true},
    {"no-full-stop",
     {Good(u"TAVRIX Corp")},
     false,
     Refused("Failed to find valid publisher in certificate."),
     true},
    {"other-publisher",
     {Good(u"Other Vendor Ltd.")},
     false,
     Refused("Failed to find valid publisher in certificate."),
     true},
    {"nested-good", {Good(kCorp), Good(kCorporation), Good(kCorp)}, true, u"", true},
    {"nested-other-at-2",
     {Good(kCorp), Good(kCorporation), Good(u"Other Vendor Ltd.")},
     false,
     Refused("Failed to find valid publisher in certificate.", 2),
     true},
    {"nested-revoked",
     {Good(kCorp), Bad(platform::kCertERevoked, kCorp)},
     false,
     Policy("800b010c", 1),
     true},
    {"unsigned", {Bad(kNoSig)}, false, Refused("Not signed."), true},
    {"empty", {Bad(platform::kTrustESubjectFormUnknown)}, false, Policy("800b0003"), true},
    {"text", {Bad(platform::kTrustESubjectFormUnknown)}, false, Policy("800b0003"), true},
    {"tampered-code", {Bad(platform::kTrustEBadDigest)}, false, Policy("80096010"), true},
    {"tampered-signature",
     {{kNoSig, posix::authenticode::kNteBadSignature, kCorp}},
     false,
     Refused("Invalid signature."),
     true},
    {"untrusted-root",
     {Bad(platform::kCertEUntrustedRoot, kCorp)},
     false,
     Policy("800b0109"),
     true},
    {"wrong-usage", {Bad(platform::kCertEWrongUsage, kCorp)}, false, Policy("800b0110"), false},
    {"expired", {Bad(platform::kCertEExpired, kCorp)}, false, Policy("800b0101"), true},
    {"expired-timestamped", {Good(kCorp)}, true, u"", true},
    {"old-timestamp", {Good(kCorp)}, true, u"", true},
    {"expired-timestamp-late",
     {Bad(platform::kCertEExpired, kCorp)},
     false,
     Policy("800b0101"),
     true},
    {"revoked", {Bad(platform::kCertERevoked, kCorp)}, false, Policy("800b010c"), true},
    // The whole chain is checked; osslsigncode checks the leaf's CRL only.
    {"revoked-intermediate",
     {Bad(platform::kCertERevoked, kCorp)},
     false,
     Policy("800b010c"),
     false},
    // osslsigncode accepts a signer without a distribution point unchecked.
    {"no-cdp", {Bad(platform::kCertERevocationFailure, kCorp)}, false, Policy("800b010e"), false},
    {"bytes-after-table", {Bad(kNoSig)}, false, Refused("Not signed."), true},
    // Stricter than Windows' default, and than osslsigncode: content hidden inside the table.
    {"bytes-inside-table",
     {{kNoSig, posix::authenticode::kCryptEBadMsg, std::nullopt}},
     false,
     Refused("Invalid signature."),
     false},
};

// The real file sizes, for the messages.
class DiskSizes : public fake::FakeFileSystem {
 public:
  bool GetFileSize(const std::u16string& path, uint64_t* size) override {
    std::ifstream file(Utf16ToUtf8(path), std::ios::binary | std::ios::ate);
    if (!file) return false;
    *size = static_cast<uint64_t>(file.tellg());
    return true;
  }
};

class AuthenticodeFixtureTest : public testing::TestWithParam<FixtureCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(Fixtures().ok) << "the signing fixtures could not be made"; }
};

TEST_P(AuthenticodeFixtureTest, ReportsAsWindowsAndTheCheckDecides) {
  const FixtureCase& c = GetParam();
  const std::string path = Fixtures().File(c.file);
  posix::PosixSettings settings =
      posix::LoadPosixSettings([](const char*) { return nullptr; }, false);
  settings.trustStore = Fixtures().trustStore;
  std::unique_ptr<platform::Network> inner = posix::MakeNetwork(settings);
  test::RewritingNetwork network(*inner, Fixtures().server->BaseUrl());
  std::unique_ptr<platform::TrustVerifier> verifier = posix::MakeTrustVerifier(settings, network);

  for (uint32_t index = 0; index < c.indexes.size(); ++index) {
    SCOPED_TRACE("index " + std::to_string(index));
    const IndexExpectation& expected = c.indexes[index];
    auto state = verifier->Verify(Utf8ToUtf16(path), index,
                                  index == 0 ? platform::SignatureMode::kCountSecondary
                                             : platform::SignatureMode::kVerifySpecific);
    EXPECT_EQ(state->Result(), expected.result) << std::hex << state->Result();
    EXPECT_EQ(state->LastError(), expected.lastError) << std::hex << state->LastError();
    if (index == 0) {
      EXPECT_EQ(state->SecondarySignatureCount(), c.indexes.size() - 1);
    }
    const uint32_t length = state->SignerNameLength();
    if (expected.name) {
      EXPECT_EQ(length, expected.name->size() + 1);
      EXPECT_EQ(state->SignerName(length), expected.name);
    } else {
      EXPECT_EQ(length, 0u);
    }
    verifier->Close(std::move(state));
  }

  std::u16string messages;
  SignatureCheck check{Utf8ToUtf16(path), {kCorp, kCorporation}, messages};
  DiskSizes files;
  EXPECT_EQ(VerifyInstallerSignature({*verifier, files}, check), c.accepted);
  std::u16string expectedMessage = c.message;
  if (const size_t at = expectedMessage.find(u"%size%"); at != std::u16string::npos) {
    uint64_t size = 0;
    ASSERT_TRUE(files.GetFileSize(Utf8ToUtf16(path), &size));
    expectedMessage.replace(at, 6, DecimalText(size));
  }
  EXPECT_EQ(Utf16ToUtf8(messages), Utf16ToUtf8(expectedMessage));
}

// osslsigncode judges digests, signatures and timestamps independently of this code; where it
// can judge a file, it must come to the same verdict at every index.
TEST_P(AuthenticodeFixtureTest, AgreesWithOsslsigncode) {
  const FixtureCase& c = GetParam();
  if (!c.osslsigncodeJudges) GTEST_SKIP() << "osslsigncode does not judge this file";
  const std::string dir = Fixtures().dir;
  // Tests of this table run in parallel processes: each joins the CRLs into a file of its own.
  const test::TempFolder scratch;
  const std::string crls = scratch.path() + "/crls.pem";
  ASSERT_EQ(test::RunCommand(
                "cat '" + dir + "/pki/root.crl.pem' '" + dir + "/pki/int.crl.pem' >'" + crls + "'",
                nullptr),
            0);
  for (uint32_t index = 0; index < c.indexes.size(); ++index) {
    std::string output;
    test::RunCommand("osslsigncode verify -CAfile '" + Fixtures().trustStore + "' -CRLfile '" +
                         crls + "' -TSA-CAfile '" + Fixtures().trustStore + "' -TSA-CRLfile '" +
                         crls + "' -ignore-cdp -index " + std::to_string(index) + " -in '" +
                         Fixtures().File(c.file) + "' 2>&1",
                     &output);
    const bool theirs = output.find("\nSucceeded") != std::string::npos;
    EXPECT_EQ(theirs, c.indexes[index].result == 0) << c.file << " index " << index << "\n"
                                                    << output;
  }
}

// velmo-verify decides as the updater does and prints the updater's explanation. It reaches the
// CRL server as its HTTP proxy, as a person's proxy setting would route it.
TEST_P(AuthenticodeFixtureTest, VelmoVerifyDecidesAsTheUpdater) {
  const FixtureCase& c = GetParam();
  const char* bin = std::getenv("VELMO_TEST_BIN");
  const std::string tool =
      std::string(bin != nullptr ? bin : VELMO_BINARY_DIR "/bin") + "/velmo-verify";
  std::string output;
  const int status = test::RunCommand(
      "env -u NO_PROXY -u no_proxy -u HTTP_PROXY VELMO_TRUST_STORE='" + Fixtures().trustStore +
          "' http_proxy='" + Fixtures().server->ProxyUrl() + "' '" + tool + "' '" +
          Fixtures().File(c.file) + "'",
      &output);
  EXPECT_EQ(status, c.accepted ? 0 : 1) << output;
  if (c.accepted) {
    EXPECT_NE(output.find("\nDecision: accepted\n"), std::string::npos) << output;
    return;
  }
  std::u16string message = c.message;
  if (const size_t at = message.find(u"%size%"); at != std::u16string::npos) {
    uint64_t size = 0;
    ASSERT_TRUE(DiskSizes().GetFileSize(Utf8ToUtf16(Fixtures().File(c.file)), &size));
    message.replace(at, 6, DecimalText(size));
  }
  EXPECT_NE(output.find("\nDecision: refused\nExplanation: Failed to verify TAVRIX certificate. (" +
                        Utf16ToUtf8(message) + ")\n"),
            std::string::npos)
      << output;
}

std::string VerifyTool() {
  const char* bin = std::getenv("VELMO_TEST_BIN");
  return std::string(bin != nullptr ? bin : VELMO_BINARY_DIR "/bin") + "/velmo-verify";
}

// Runs velmo-verify with no proxy, so the fixtures' distribution points (where nothing listens)
// cannot be reached: only CRLs given with --crl are known.
int RunOffline(const std::string& arguments, std::string* output) {
  return test::RunCommand("env -u http_proxy -u HTTP_PROXY VELMO_TRUST_STORE='" +
                              Fixtures().trustStore + "' '" + VerifyTool() + "' " + arguments,
                          output);
}

// Runs velmo-verify with `server` as its HTTP proxy, which then answers for every distribution
// point.
int RunThrough(const test::CrlServer& server, const std::string& arguments, std::string* output) {
  return test::RunCommand("env -u NO_PROXY -u no_proxy -u HTTP_PROXY VELMO_TRUST_STORE='" +
                              Fixtures().trustStore + "' http_proxy='" + server.ProxyUrl() + "' '" +
                              VerifyTool() + "' " + arguments,
                          output);
}

TEST(VelmoVerifyTest, RefusesUnusableArguments) {
  const std::string tool = VerifyTool();
  for (const std::string arguments :
       {"", "a b", "''", "--crl", "--json", "--crl '' a", "--frobnicate a", "--json --json a"}) {
    std::string output;
    EXPECT_EQ(test::RunCommand("'" + tool + "' " + arguments + " 2>/dev/null", &output), 2)
        << arguments;
    EXPECT_EQ(output, "") << arguments;
  }
}

TEST(VelmoVerifyTest, HelpPrintsTheUsageOnStandardOutput) {
  std::string output;
  EXPECT_EQ(test::RunCommand("'" + VerifyTool() + "' --help 2>/dev/null", &output), 0);
  EXPECT_EQ(output.rfind("usage: velmo-verify [--json] [--crl FILE]... FILE\n", 0), 0u) << output;
}

// Given CRLs (DER and PEM) stand in for the distribution points on a machine without network;
// a file that is no CRL is an unusable argument.
TEST(VelmoVerifyTest, CrlFilesStandInForTheNetwork) {
  ASSERT_TRUE(Fixtures().ok);
  const std::string crls =
      "--crl '" + Fixtures().dir + "/crl/int.crl' --crl '" + Fixtures().dir + "/pki/root.crl.pem' ";
  std::string output;
  EXPECT_EQ(RunOffline("'" + Fixtures().File("accepted") + "'", &output), 1);
  EXPECT_NE(output.find("Error: 0x800b010e."), std::string::npos) << output;
  EXPECT_EQ(RunOffline(crls + "'" + Fixtures().File("accepted") + "'", &output), 0) << output;
  EXPECT_EQ(RunOffline(crls + "'" + Fixtures().File("revoked") + "'", &output), 1);
  EXPECT_NE(output.find("Error: 0x800b010c."), std::string::npos) << output;
  // Only the certificates that name a distribution point are judged by a given CRL.
  EXPECT_EQ(RunOffline(crls + "'" + Fixtures().File("no-cdp") + "'", &output), 1);
  EXPECT_NE(output.find("Error: 0x800b010e."), std::string::npos) << output;
  // One PEM file may hold several: the root's CRL, then the intermediate's, which alone knows
  // that the leaf of revoked.exe is revoked.
  const test::TempFolder scratch;
  const std::string both = scratch.path() + "/root-then-int.pem";
  std::ofstream(both) << test::ReadFileBytes(Fixtures().dir + "/pki/root.crl.pem")
                      << test::ReadFileBytes(Fixtures().dir + "/pki/int.crl.pem");
  EXPECT_EQ(RunOffline("--crl '" + both + "' '" + Fixtures().File("accepted") + "'", &output), 0)
      << output;
  EXPECT_EQ(RunOffline("--crl '" + both + "' '" + Fixtures().File("revoked") + "'", &output), 1);
  EXPECT_NE(output.find("Error: 0x800b010c."), std::string::npos) << output;
  EXPECT_EQ(RunOffline("--crl '" + Fixtures().trustStore + "' '" + Fixtures().File("accepted") +
                           "' 2>/dev/null",
                       &output),
            2);
}

// A CRL whose next update has passed says nothing about the present. int-stale.crl was issued
// before the leaf of revoked.exe was revoked, so it does not list it; taken as current it would
// let the file through. Windows' chain engine uses a CRL only while it is time-valid (the CRL
// "must be valid at the current time", says CertGetCertificateChain's documentation); with an
// out-of-date one it fetches a current CRL from the distribution point, and when it gets none
// the revocation status is offline, which WinVerifyTrust reports as CERT_E_REVOCATION_FAILURE.
// So the answer is 0x800b010e when the stale CRL is all there is, given or fetched, and revoked
// (0x800b010c) when the distribution point has the current one.
TEST(VelmoVerifyTest, AStaleCrlIsNotTakenAsCurrent) {
  ASSERT_TRUE(Fixtures().ok);
  const std::string revoked = " '" + Fixtures().File("revoked") + "'";
  const std::string stale = Fixtures().dir + "/crl/int-stale.crl";
  const std::string rootCrl = " --crl '" + Fixtures().dir + "/pki/root.crl.pem'";
  std::string output;
  EXPECT_EQ(RunOffline("--crl '" + stale + "'" + rootCrl + revoked, &output), 1) << output;
  EXPECT_NE(output.find("Error: 0x800b010e."), std::string::npos) << output;

  // The intermediate's distribution point serves the stale CRL.
  const test::TempFolder served;
  std::ofstream(served.path() + "/int.crl", std::ios::binary) << test::ReadFileBytes(stale);
  std::ofstream(served.path() + "/root.crl", std::ios::binary)
      << test::ReadFileBytes(Fixtures().dir + "/crl/root.crl");
  const test::CrlServer staleServer(served.path());
  ASSERT_TRUE(staleServer.ok());
  EXPECT_EQ(RunThrough(staleServer, revoked, &output), 1) << output;
  EXPECT_NE(output.find("Error: 0x800b010e."), std::string::npos) << output;

  EXPECT_EQ(RunThrough(*Fixtures().server, "--crl '" + stale + "'" + revoked, &output), 1);
  EXPECT_NE(output.find("Error: 0x800b010c."), std::string::npos) << output;
}

// The file is named as given, whatever its path holds: the output stays one JSON object.
TEST(VelmoVerifyTest, JsonNamesAPathWithQuotesBackslashesAndNonAsciiLetters) {
  ASSERT_TRUE(Fixtures().ok);
  const test::TempFolder scratch;
  const std::string file = scratch.path() + "/say \"hi\" \\ to Zo\xc3\xab.exe";
  std::ofstream(file, std::ios::binary) << test::ReadFileBytes(Fixtures().File("unsigned"));
  std::string output;
  EXPECT_EQ(RunOffline("--json " + test::ShellQuote(file), &output), 1);
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  Json::Value report;
  std::string errors;
  std::istringstream in(output);
  ASSERT_TRUE(Json::parseFromStream(builder, in, &report, &errors)) << errors << output;
  ASSERT_TRUE(report.isObject()) << output;
  EXPECT_EQ(report["file"].asString(), file) << output;
  EXPECT_EQ(report["decision"].asString(), "refused") << output;
}

// The JSON form: the decision, the explanation and what the check asked of each index, which
// stops at the first refused one.
TEST(VelmoVerifyTest, JsonReportsEveryIndexTheCheckAsked) {
  ASSERT_TRUE(Fixtures().ok);
  const std::string crls =
      "--crl '" + Fixtures().dir + "/crl/int.crl' --crl '" + Fixtures().dir + "/pki/root.crl.pem' ";
  const std::string file = Fixtures().File("nested-other-at-2");
  std::string output;
  EXPECT_EQ(RunOffline("--json " + crls + "'" + file + "'", &output), 1);
  uint64_t size = 0;
  ASSERT_TRUE(DiskSizes().GetFileSize(Utf8ToUtf16(file), &size));
  EXPECT_EQ(output,
            "{\"file\": \"" + file +
                "\", \"decision\": \"refused\", \"explanation\": \"Failed to verify TAVRIX "
                "certificate. (Failed to find valid publisher in certificate. Index: 2 FileSize: " +
                std::to_string(size) +
                ")\", \"signatures\": ["
                "{\"index\": 0, \"result\": \"0x00000000\", \"lastError\": \"0x00000000\", "
                "\"signer\": \"TAVRIX Corp.\"}, "
                "{\"index\": 1, \"result\": \"0x00000000\", \"lastError\": \"0x00000000\", "
                "\"signer\": \"TAVRIX Corporation\"}, "
                "{\"index\": 2, \"result\": \"0x00000000\", \"lastError\": \"0x00000000\", "
                "\"signer\": \"Other Vendor Ltd.\"}]}\n");
  EXPECT_EQ(RunOffline("--json '" + Fixtures().File("unsigned") + "'", &output), 1);
  EXPECT_NE(output.find("\"signatures\": [{\"index\": 0, \"result\": \"0x800b0100\", "
                        "\"lastError\": \"0x800b0100\", \"signer\": null}]}"),
            std::string::npos)
      << output;
}

// Files signed by other signing tools: Debian's signed boot files, which scripts/install-deps.sh
// fetches into build/deps/debian-signed. Their chains end at a root the trust store lacks, so an
// untouched file's answer is the chain's; it comes after the image digest and the signer's
// signature have verified.
struct DebianCase {
  const char* file;
  const char* package;  // where it comes from, for the skip message
};

const DebianCase kDebianCases[] = {
    {"fbx64.efi.signed", "shim-helpers-amd64-signed"},
    {"mmx64.efi.signed", "shim-helpers-amd64-signed"},
    {"grubx64.efi.signed", "grub-efi-amd64-signed"},
};

uint16_t Le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) |
                               (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t Le32(const std::string& b, size_t at) {
  return Le16(b, at) | (static_cast<uint32_t>(Le16(b, at + 2)) << 16);
}

// The offset of a byte in the middle of the first code section's raw data; 0 when none.
size_t CodeByteOffset(const std::string& pe) {
  if (pe.size() < 0x40) return 0;
  const size_t header = Le32(pe, 0x3C);
  if (header + 24 > pe.size()) return 0;
  const size_t sections = header + 24 + Le16(pe, header + 20);
  for (size_t i = 0; i < Le16(pe, header + 6); ++i) {
    const size_t entry = sections + i * 40;
    if (entry + 40 > pe.size()) return 0;
    const uint32_t rawSize = Le32(pe, entry + 16);
    const uint32_t rawOffset = Le32(pe, entry + 20);
    const bool code = (Le32(pe, entry + 36) & 0x20) != 0;  // IMAGE_SCN_CNT_CODE
    if (code && rawSize != 0 && uint64_t{rawOffset} + rawSize <= pe.size()) {
      return rawOffset + rawSize / 2;
    }
  }
  return 0;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DebianSignedFileTest : public testing::TestWithParam<DebianCase> {
 protected:
  void SetUp() override {
    path_ = std::string(VELMO_SOURCE_DIR) + "/build/deps/debian-signed/" + GetParam().file;
    if (!std::ifstream(path_)) {
      GTEST_SKIP() << path_ << " is missing: " << GetParam().package
                   << " could not be downloaded (scripts/install-deps.sh fetches it)";
    }
    ASSERT_TRUE(Fixtures().ok) << "the signing fixtures could not be made";
    settings_.trustStore = Fixtures().trustStore;
    inner_ = posix::MakeNetwork(settings_);
    network_ = std::make_unique<test::RewritingNetwork>(*inner_, Fixtures().server->BaseUrl());
    verifier_ = posix::MakeTrustVerifier(settings_, *network_);
  }

  struct Answer {
    uint32_t result;
    uint32_t lastError;
    uint32_t secondaryCount;
    std::optional<std::u16string> name;
  };
  Answer Verify(const std::string& file, uint32_t index) {
    auto state = verifier_->Verify(Utf8ToUtf16(file), index,
                                   index == 0 ? platform::SignatureMode::kCountSecondary
                                              : platform::SignatureMode::kVerifySpecific);
    Answer answer{state->Result(), state->LastError(), state->SecondarySignatureCount(),
                  std::nullopt};
    if (const uint32_t length = state->SignerNameLength(); length != 0) {
      answer.name = state->SignerName(length);
    }
    verifier_->Close(std::move(state));
    return answer;
  }

  std::string path_;
  posix::PosixSettings settings_ =
      posix::LoadPosixSettings([](const char*) { return nullptr; }, false);
  std::unique_ptr<platform::Network> inner_;
  std::unique_ptr<test::RewritingNetwork> network_;
  std::unique_ptr<platform::TrustVerifier> verifier_;
};

// The leaf's common name as openssl reads it (the file's signature carries the leaf alone).
std::string LeafCommonName(const std::string& file, const std::string& scratch) {
  std::string output;
  test::RunCommand("osslsigncode extract-signature -in '" + file + "' -out '" + scratch +
                       "/sig.der' >/dev/null 2>&1 && openssl pkcs7 -inform DER -in '" + scratch +
                       "/sig.der' -print_certs | openssl x509 -noout -subject -nameopt multiline",
                   &output);
  const size_t at = output.find("commonName");
  if (at == std::string::npos) return {};
  const size_t value = output.find("= ", at);
  const size_t end = output.find('\n', at);
  return value == std::string::npos ? std::string() : output.substr(value + 2, end - value - 2);
}

TEST_P(DebianSignedFileTest, DigestAndSignatureVerifyAndTheNameIsTheLeafs) {
  const test::TempFolder scratch;
  const Answer answer = Verify(path_, 0);
  EXPECT_EQ(answer.result, platform::kCertEChaining) << std::hex << answer.result;
  EXPECT_EQ(answer.lastError, platform::kCertEChaining) << std::hex << answer.lastError;
  EXPECT_EQ(answer.secondaryCount, 0u);
  const std::string leaf = LeafCommonName(path_, scratch.path());
  ASSERT_FALSE(leaf.empty());
  EXPECT_EQ(answer.name, Utf8ToUtf16(leaf));
  // osslsigncode computes the same image digest as the one signed.
  std::string output;
  test::RunCommand("osslsigncode verify -in '" + path_ + "' 2>&1", &output);
  const size_t current = output.find("Current message digest    : ");
  const size_t calculated = output.find("Calculated message digest : ");
  ASSERT_NE(current, std::string::npos) << output;
  ASSERT_NE(calculated, std::string::npos) << output;
  EXPECT_EQ(output.substr(current + 28, 64), output.substr(calculated + 28, 64));
}

TEST_P(DebianSignedFileTest, OneChangedCodeByteBreaksTheDigest) {
  const test::TempFolder scratch;
  std::string bytes = ReadWhole(path_);
  const size_t at = CodeByteOffset(bytes);
  ASSERT_NE(at, 0u) << "no code section";
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  const std::string copy = scratch.path() + "/changed.efi";
  std::ofstream(copy, std::ios::binary) << bytes;
  const Answer answer = Verify(copy, 0);
  EXPECT_EQ(answer.result, platform::kTrustEBadDigest) << std::hex << answer.result;
  EXPECT_EQ(answer.name, std::nullopt);
}

// A second signature of ours nested into the file: each index is judged on its own, and the
// updater's check stops at the first, whose chain it cannot trust.
TEST_P(DebianSignedFileTest, NestedSignatureOfOursIsJudgedPerIndex) {
  const test::TempFolder scratch;
  const std::string pki = Fixtures().dir + "/pki";
  const std::string nested = scratch.path() + "/nested.efi";
  std::string output;
  ASSERT_EQ(test::RunCommand("osslsigncode sign -nest -certs '" + pki + "/leaf-corp.pem' -key '" +
                                 pki + "/leaf-corp.key' -ac '" + pki + "/int.pem' -h sha256 -in '" +
                                 path_ + "' -out '" + nested + "' 2>&1",
                             &output),
            0)
      << output;
  const Answer primary = Verify(nested, 0);
  EXPECT_EQ(primary.result, platform::kCertEChaining) << std::hex << primary.result;
  EXPECT_EQ(primary.secondaryCount, 1u);
  EXPECT_EQ(primary.name, Utf8ToUtf16(LeafCommonName(path_, scratch.path())));
  const Answer ours = Verify(nested, 1);
  EXPECT_EQ(ours.result, 0u) << std::hex << ours.result;
  EXPECT_EQ(ours.name, kCorp);

  std::u16string messages;
  SignatureCheck check{Utf8ToUtf16(nested), {kCorp, kCorporation}, messages};
  DiskSizes files;
  EXPECT_FALSE(VerifyInstallerSignature({*verifier_, files}, check));
  uint64_t size = 0;
  ASSERT_TRUE(files.GetFileSize(Utf8ToUtf16(nested), &size));
  EXPECT_EQ(Utf16ToUtf8(messages),
            "Disallowed by the admin policy. Error: 0x800b010a. Index: 0 FileSize: " +
                std::to_string(size));
}

INSTANTIATE_TEST_SUITE_P(Debian, DebianSignedFileTest, testing::ValuesIn(kDebianCases),
                         [](const auto& param) {
                           std::string name = param.param.file;
                           name.resize(name.find('.'));
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Fixtures, AuthenticodeFixtureTest, testing::ValuesIn(kCases),
                         [](const auto& param) {
                           std::string name = param.param.file;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace velmo
