#include "install/signature_check.h"

#include <gtest/gtest.h>

#include "platform/fake/files.h"
#include "platform/fake/process.h"
#include "platform/win_codes.h"

namespace velmo {
namespace {

using platform::SignatureMode;

const std::u16string kPath = u"C:\\Temp\\{A}\\velmo_install.exe";

class SignatureCheckTest : public testing::Test {
 protected:
  SignatureCheckTest() { files.AddFile(kPath, std::string(1234, 'x')); }

  bool Verify() {
    SignatureCheck check{kPath, {u"TAVRIX Corp.", u"TAVRIX Corporation"}, messages};
    const bool answer = VerifyInstallerSignature({trust, files}, check);
    secondaryCount = check.secondarySignatureCount;
    return answer;
  }

  fake::FakeTrustVerifier trust;
  fake::FakeFileSystem files;
  std::u16string messages;
  uint32_t secondaryCount = 0;
};

struct OneSignatureCase {
  const char* name;
  fake::TrustAnswer answer;
  bool accepted;
  std::u16string message;
};

fake::TrustAnswer Result(uint32_t result, uint32_t lastError = 0) {
  fake::TrustAnswer answer;
  answer.result = result;
  answer.lastError = lastError;
  return answer;
}

fake::TrustAnswer Named(std::optional<std::u16string> name) {
  fake::TrustAnswer answer;
  answer.name = std::move(name);
  return answer;
}

fake::TrustAnswer LengthFails() {
  fake::TrustAnswer answer;
  answer.useDefaultLength = false;
  answer.nameLength = 0;
  return answer;
}

fake::TrustAnswer NameFails() {
  fake::TrustAnswer answer;
  answer.useDefaultLength = false;
  answer.nameLength = 13;
  answer.name = std::nullopt;
  return answer;
}

const OneSignatureCase kOneSignatureCases[] = {
    {"Accepted", Named(u"TAVRIX Corp."), true, u""},
    {"OtherAcceptedName", Named(u"TAVRIX Corporation"), true, u""},
    {"NameEndsAtTerminator", Named(std::u16string(u"TAVRIX Corp.\0junk", 17)), true, u""},
    {"LowerCase", Named(u"tavrix corp."), false,
     u"Failed to find valid publisher in certificate. Index: 0 FileSize: 1234"},
    {"NoFullStop", Named(u"TAVRIX Corp"), false,
     u"Failed to find valid publisher in certificate. Index: 0 FileSize: 1234"},
    {"TrailingBlank", Named(u"TAVRIX Corp. "), false,
     u"Failed to find valid publisher in certificate. Index: 0 FileSize: 1234"},
    {"LengthFails", LengthFails(), false,
     u"Failed to get the length of the publisher name. Index: 0 FileSize: 1234"},
    {"NameFails", NameFails(), false, u"Failed to get the publisher name. Index: 0 FileSize: 1234"},
    {"NotSigned", Result(platform::kTrustENoSignature, platform::kTrustENoSignature), false,
     u"Not signed. Index: 0 FileSize: 1234"},
    {"NotSignedSubjectForm",
     Result(platform::kTrustENoSignature, platform::kTrustESubjectFormUnknown), false,
     u"Not signed. Index: 0 FileSize: 1234"},
    {"NotSignedProvider", Result(platform::kTrustENoSignature, platform::kTrustEProviderUnknown),
     false, u"Not signed. Index: 0 FileSize: 1234"},
    {"InvalidSignature", Result(platform::kTrustENoSignature, 0x80092009), false,
     u"Invalid signature. Index: 0 FileSize: 1234"},
    {"ExplicitDistrust", Result(platform::kTrustEExplicitDistrust), false,
     u"Disallowed by the admin or user. Index: 0 FileSize: 1234"},
    {"SubjectNotTrusted", Result(platform::kTrustESubjectNotTrusted), false,
     u"Disallowed by the user. Index: 0 FileSize: 1234"},
    {"SecuritySettings", Result(platform::kCryptESecuritySettings), false,
     u"Disallowed by the admin. Index: 0 FileSize: 1234"},
    {"Revoked", Result(platform::kCertERevoked), false,
     u"Disallowed by the admin policy. Error: 0x800b010c. Index: 0 FileSize: 1234"},
    {"BadDigest", Result(platform::kTrustEBadDigest), false,
     u"Disallowed by the admin policy. Error: 0x80096010. Index: 0 FileSize: 1234"},
    {"SmallCodeHasNoLeadingZeros", Result(0x5), false,
     u"Disallowed by the admin policy. Error: 0x5. Index: 0 FileSize: 1234"},
};

class OneSignatureTest : public SignatureCheckTest,
                         public testing::WithParamInterface<OneSignatureCase> {};

TEST_P(OneSignatureTest, DecidesByResultAndName) {
  const OneSignatureCase& c = GetParam();
  trust.answers[0] = c.answer;
  EXPECT_EQ(Verify(), c.accepted);
  EXPECT_EQ(messages, c.message);
  ASSERT_EQ(trust.calls.size(), 1u);
  EXPECT_EQ(trust.calls[0], std::make_pair(0u, SignatureMode::kCountSecondary));
  EXPECT_EQ(trust.paths[0], kPath);
  EXPECT_EQ(trust.closeCalls, 1);
  EXPECT_EQ(trust.openStates, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, OneSignatureTest, testing::ValuesIn(kOneSignatureCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(SignatureCheckTest, VerifiesEverySecondarySignatureAndStopsAtTheFirstRefusal) {
  trust.answers[0].secondaryCount = 3;
  trust.answers[2].name = u"Other Corp.";
  EXPECT_FALSE(Verify());
  EXPECT_EQ(secondaryCount, 3u);
  const std::vector<std::pair<uint32_t, SignatureMode>> expected = {
      {0, SignatureMode::kCountSecondary},
      {1, SignatureMode::kVerifySpecific},
      {2, SignatureMode::kVerifySpecific}};
  EXPECT_EQ(trust.calls, expected);
  EXPECT_EQ(trust.closeCalls, 3);
  EXPECT_EQ(trust.openStates, 0);
  EXPECT_EQ(messages, u"Failed to find valid publisher in certificate. Index: 2 FileSize: 1234");
}

TEST_F(SignatureCheckTest, AcceptsWhenEverySignatureIsGood) {
  trust.answers[0].secondaryCount = 2;
  EXPECT_TRUE(Verify());
  EXPECT_EQ(trust.verifyCalls, 3);
  EXPECT_EQ(trust.closeCalls, 3);
  EXPECT_TRUE(messages.empty());
}

// Only a verified primary signature gives the count; a refused one leaves it at 0.
TEST_F(SignatureCheckTest, RefusedPrimaryDoesNotCountSecondaries) {
  trust.answers[0] = Result(platform::kCertERevoked);
  trust.answers[0].secondaryCount = 2;
  EXPECT_FALSE(Verify());
  EXPECT_EQ(secondaryCount, 0u);
  EXPECT_EQ(trust.verifyCalls, 1);
}

// A secondary signature reports no count of its own; the primary's count decides the loop.
TEST_F(SignatureCheckTest, SecondaryCountComesFromIndexZeroOnly) {
  trust.answers[0].secondaryCount = 1;
  trust.answers[1].secondaryCount = 5;
  EXPECT_TRUE(Verify());
  EXPECT_EQ(secondaryCount, 1u);
  EXPECT_EQ(trust.verifyCalls, 2);
}

TEST_F(SignatureCheckTest, AppendsToExistingMessages) {
  messages = u"before.";
  trust.answers[0] = Result(platform::kTrustENoSignature, platform::kTrustENoSignature);
  EXPECT_FALSE(Verify());
  EXPECT_EQ(messages, u"before.Not signed. Index: 0 FileSize: 1234");
}

TEST_F(SignatureCheckTest, UnreadableFileGivesSizeZero) {
  trust.answers[0] = Result(platform::kTrustENoSignature, platform::kTrustENoSignature);
  std::u16string text;
  SignatureCheck check{u"C:\\missing.exe", {u"TAVRIX Corp."}, text};
  EXPECT_FALSE(VerifyInstallerSignature({trust, files}, check));
  EXPECT_EQ(text, u"Not signed. Index: 0 FileSize: 0");
}

// A file system that reports one fixed size, for sizes no in-memory file can have.
class SizedFileSystem : public fake::FakeFileSystem {
 public:
  explicit SizedFileSystem(uint64_t size) : size_(size) {}
  bool GetFileSize(const std::u16string&, uint64_t* size) override {
    *size = size_;
    return true;
  }

 private:
  uint64_t size_;
};

TEST(GetFileSizeForMessageTest, ClampsAtFourGibibytes) {
  const std::pair<uint64_t, uint32_t> cases[] = {{0, 0},
                                                 {4294967295ull, 4294967295u},
                                                 {4294967296ull, 4294967295u},
                                                 {10000000000ull, 4294967295u}};
  for (const auto& [size, expected] : cases) {
    SizedFileSystem files(size);
    EXPECT_EQ(GetFileSizeForMessage(files, u"x"), expected) << size;
  }
}

}  // namespace
}  // namespace velmo
