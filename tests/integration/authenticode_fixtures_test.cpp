// The POSIX trust back-end and the signature check against signing fixtures made with openssl
// and osslsigncode: one table of files and what Windows' trust provider and the check report.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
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

TEST(VelmoVerifyTest, RefusesUnusableArguments) {
  const char* bin = std::getenv("VELMO_TEST_BIN");
  const std::string tool =
      std::string(bin != nullptr ? bin : VELMO_BINARY_DIR "/bin") + "/velmo-verify";
  for (const std::string arguments : {"", "a b", "''"}) {
    EXPECT_EQ(test::RunCommand("'" + tool + "' " + arguments + " 2>/dev/null", nullptr), 2)
        << arguments;
  }
}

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
