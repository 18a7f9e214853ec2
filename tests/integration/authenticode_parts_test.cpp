// The parts of the POSIX trust back-end on their own: malformed PE layouts, CRL availability and
// reuse, and the simple display name rule.
#include <fcntl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>

#include "authenticode_support.h"
#include "platform/posix/authenticode_chain.h"
#include "platform/posix/authenticode_name.h"
#include "platform/posix/authenticode_verify.h"
#include "platform/posix/posix_platform.h"
#include "platform/win_codes.h"
#include "test_servers.h"

namespace velmo {
namespace {

using posix::authenticode::ChainVerifier;
using posix::authenticode::VerifyFile;
using test::Fixtures;

void Put32(std::string& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

class AuthenticodePartsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Fixtures().ok);
    settings_.trustStore = Fixtures().trustStore;
    inner_ = posix::MakeNetwork(settings_);
    network_ = std::make_unique<test::RewritingNetwork>(*inner_, Fixtures().server->BaseUrl());
  }

  posix::PosixSettings settings_ =
      posix::LoadPosixSettings([](const char*) { return nullptr; }, false);
  std::unique_ptr<platform::Network> inner_;
  std::unique_ptr<test::RewritingNetwork> network_;
};

struct LayoutCase {
  const char* name;
  std::function<void(std::string&)> change;
  uint32_t result;
  uint32_t lastError;
};

// Offsets of the fixtures' PE32+: e_lfanew 0x40, so the certificate-table entry is at 0xE8 and
// the number of directories at 0xC4; the table itself starts at 0x400.
const LayoutCase kLayoutCases[] = {
    {"HeaderPointsPastTheEnd", [](std::string& b) { Put32(b, 0x3C, 0x7FFFFFF0); },
     platform::kTrustESubjectFormUnknown, platform::kTrustESubjectFormUnknown},
    {"CutInsideTheHeaders", [](std::string& b) { b.resize(0xE0); },
     platform::kTrustESubjectFormUnknown, platform::kTrustESubjectFormUnknown},
    {"UnknownOptionalHeader", [](std::string& b) { b[0x58] = 0x0C; },
     platform::kTrustESubjectFormUnknown, platform::kTrustESubjectFormUnknown},
    {"TooFewDirectories", [](std::string& b) { Put32(b, 0xC4, 4); }, platform::kTrustENoSignature,
     platform::kTrustENoSignature},
    {"TableOffsetPastTheEnd", [](std::string& b) { Put32(b, 0xE8, 0xFFFFFFF0); },
     platform::kTrustENoSignature, platform::kTrustENoSignature},
    {"TableSizeWraps", [](std::string& b) { Put32(b, 0xEC, 0xFFFFFFF8); },
     platform::kTrustENoSignature, platform::kTrustENoSignature},
    {"TableInsideTheHeaders",
     [](std::string& b) {
       Put32(b, 0xEC, static_cast<uint32_t>(b.size() - 0x10));
       Put32(b, 0xE8, 0x10);
     },
     platform::kTrustENoSignature, platform::kTrustENoSignature},
    {"EntryLongerThanTheTable", [](std::string& b) { Put32(b, 0x400, 0x7FFFFFFF); },
     platform::kTrustENoSignature, platform::kTrustENoSignature},
    {"EntryOfAnotherRevision", [](std::string& b) { b[0x405] = 0x01; },
     platform::kTrustENoSignature, platform::kTrustENoSignature},
    {"CheckSumIsNotHashed", [](std::string& b) { Put32(b, 0x98, 0x12345678); }, 0, 0},
    {"GarbageInsteadOfDer", [](std::string& b) { b[0x408] = 0x05; }, platform::kTrustENoSignature,
     posix::authenticode::kCryptEAsn1BadTag},
};

TEST_F(AuthenticodePartsTest, RefusesMalformedLayoutsWithoutReadingPastTheFile) {
  const std::string original = test::ReadFileBytes(Fixtures().File("accepted"));
  ASSERT_GT(original.size(), 0x500u);
  const std::string path = Fixtures().dir + "/layout-case.exe";
  ChainVerifier chains(settings_.trustStore, *network_);
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(c.name);
    std::string bytes = original;
    c.change(bytes);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    const auto verdict = VerifyFile(path, 0, true, chains, std::time(nullptr));
    EXPECT_EQ(verdict.result, c.result) << std::hex << verdict.result;
    EXPECT_EQ(verdict.lastError, c.lastError) << std::hex << verdict.lastError;
  }
  std::remove(path.c_str());
}

TEST_F(AuthenticodePartsTest, FilesThatCannotBeOpenedGiveTheWindowsError) {
  ChainVerifier chains(settings_.trustStore, *network_);
  const auto missing = VerifyFile(Fixtures().dir + "/no-such-file.exe", 0, true, chains, 0);
  EXPECT_EQ(missing.result, 0x80070002u);
  EXPECT_EQ(missing.lastError, platform::kErrorFileNotFound);
  const auto folder = VerifyFile(Fixtures().dir, 0, true, chains, 0);
  EXPECT_EQ(folder.result, 0x80070005u);
  EXPECT_EQ(folder.lastError, platform::kErrorAccessDenied);
  // A FIFO with no writer would block a plain open; it is refused at once.
  const std::string fifo = Fixtures().dir + "/fifo-" + std::to_string(getpid()) + ".exe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const auto pipe = VerifyFile(fifo, 0, true, chains, 0);
  std::remove(fifo.c_str());
  EXPECT_EQ(pipe.lastError, platform::kErrorAccessDenied);
}

TEST_F(AuthenticodePartsTest, IndexBeyondTheSecondarySignaturesIsNotSigned) {
  ChainVerifier chains(settings_.trustStore, *network_);
  const auto verdict =
      VerifyFile(Fixtures().File("nested-good"), 3, false, chains, std::time(nullptr));
  EXPECT_EQ(verdict.result, platform::kTrustENoSignature);
  EXPECT_EQ(verdict.lastError, platform::kTrustENoSignature);
}

// One pass over the file serves every index of a verification (nested-good carries SHA-256 and
// SHA-512 signatures); a file changed between two index calls is read again. A rewrite in place
// may keep the size and put the modification time back (as a copying tool does): then only the
// change time tells.
TEST_F(AuthenticodePartsTest, ReadsTheFileOncePerVerificationAndAgainWhenItChanged) {
  ChainVerifier chains(settings_.trustStore, *network_);
  for (const bool timesPutBack : {false, true}) {
    SCOPED_TRACE(timesPutBack ? "modification time put back" : "modification time moved");
    const test::TempFolder scratch;
    const std::string file = scratch.path() + "/nested.exe";
    {
      std::ifstream in(Fixtures().File("nested-good"), std::ios::binary);
      std::ofstream out(file, std::ios::binary);
      out << in.rdbuf();
    }
    posix::authenticode::ImageDigestCache cache;
    const time_t now = std::time(nullptr);
    const auto primary = VerifyFile(file, 0, true, chains, now, &cache);
    EXPECT_EQ(primary.result, 0u);
    EXPECT_EQ(primary.secondaryCount, 2u);
    EXPECT_EQ(VerifyFile(file, 1, false, chains, now, &cache).result, 0u);
    EXPECT_EQ(VerifyFile(file, 2, false, chains, now, &cache).result, 0u);
    EXPECT_EQ(cache.passes(), 1);

    struct stat before {};
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    // One code byte changed in place, the size kept.
    {
      std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
      io.seekp(0x200);
      io.put('\x90');
    }
    if (timesPutBack) {
      // Setting the times moves the change time to the kernel's clock, whose tick is coarse:
      // repeat until it has left the time the copy got, as any later write would.
      const struct timespec times[2] = {before.st_atim, before.st_mtim};
      struct stat after {};
      do {
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        ASSERT_EQ(stat(file.c_str(), &after), 0);
      } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
               after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
      ASSERT_EQ(after.st_size, before.st_size);
      ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      ASSERT_EQ(after.st_ino, before.st_ino);
    } else {
      // Its times move as any write moves them (set here, as two writes within one clock tick
      // could share a time).
      const struct timespec times[2] = {{now + 60, 0}, {now + 60, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    EXPECT_EQ(VerifyFile(file, 1, false, chains, now, &cache).result, platform::kTrustEBadDigest);
    EXPECT_EQ(VerifyFile(file, 2, false, chains, now, &cache).result, platform::kTrustEBadDigest);
    EXPECT_EQ(cache.passes(), 2);
  }
}

// Each CRL is fetched once per verifier; one that cannot be had makes revocation unknown.
TEST_F(AuthenticodePartsTest, FetchesEachCrlOncePerVerifierAndFailsWithoutIt) {
  {
    ChainVerifier chains(settings_.trustStore, *network_);
    const std::string file = Fixtures().File("accepted");
    EXPECT_EQ(VerifyFile(file, 0, true, chains, std::time(nullptr)).result, 0u);
    EXPECT_EQ(network_->opened, 2);  // the intermediate's CRL and the root's
    EXPECT_EQ(VerifyFile(file, 0, true, chains, std::time(nullptr)).result, 0u);
    EXPECT_EQ(network_->opened, 2);
  }
  test::RewritingNetwork missing(*inner_, Fixtures().server->BaseUrl() + "/missing");
  ChainVerifier chains(settings_.trustStore, missing);
  const auto verdict = VerifyFile(Fixtures().File("accepted"), 0, true, chains, std::time(nullptr));
  EXPECT_EQ(verdict.result, platform::kCertERevocationFailure);
}

// Judged in 2035, after both code-signing leaves of these files expired: a valid timestamp of
// either form from within the leaf's validity keeps the signature good.
TEST_F(AuthenticodePartsTest, TimestampsOfBothFormsOutliveTheSigner) {
  ChainVerifier chains(settings_.trustStore, *network_);
  const time_t in2035 = 2051222400;
  EXPECT_EQ(VerifyFile(Fixtures().File("old-timestamp"), 0, true, chains, in2035).result, 0u);
  EXPECT_EQ(VerifyFile(Fixtures().File("short-lived"), 0, true, chains, in2035).result,
            platform::kCertEExpired);
  EXPECT_EQ(VerifyFile(Fixtures().File("expired-timestamped"), 0, true, chains, in2035).result, 0u);
}

// An unreadable trust store trusts nothing: the chain reaches no root at all.
TEST_F(AuthenticodePartsTest, MissingTrustStoreTrustsNoRoot) {
  ChainVerifier chains(Fixtures().dir + "/no-such-store.pem", *network_);
  const auto verdict = VerifyFile(Fixtures().File("accepted"), 0, true, chains, std::time(nullptr));
  EXPECT_EQ(verdict.result, platform::kCertEChaining);
  EXPECT_EQ(network_->opened, 0);
}

struct NameCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> subject;  // in encoded order
  const char* alternativeEmail;
  std::u16string expected;
};

const NameCase kNameCases[] = {
    {"CommonNameFirst", {{"O", "Org"}, {"CN", "Common"}, {"CN", "Second"}}, nullptr, u"Common"},
    {"ThenUnit", {{"O", "Org"}, {"OU", "Unit"}}, nullptr, u"Unit"},
    {"ThenOrganization", {{"C", "KR"}, {"O", "Org"}}, nullptr, u"Org"},
    {"ThenEmail", {{"C", "KR"}, {"emailAddress", "a@b.example"}}, nullptr, u"a@b.example"},
    {"ThenAlternativeEmail", {{"C", "KR"}}, "alt@b.example", u"alt@b.example"},
    {"ThenFirstAttribute", {{"C", "KR"}, {"L", "Seoul"}}, nullptr, u"KR"},
    {"NotTrimmed", {{"CN", " TAVRIX Corp. "}}, nullptr, u" TAVRIX Corp. "},
    {"Utf8",
     {{"CN", "\xed\x83\x80\xeb\xb8\x8c\xeb\xa6\xad\xec\x8a\xa4"}},
     nullptr,
     u"\ud0c0\ube0c\ub9ad\uc2a4"},
    {"Empty", {}, nullptr, u""},
};

TEST(SimpleDisplayNameTest, FollowsTheAttributeOrder) {
  for (const NameCase& c : kNameCases) {
    SCOPED_TRACE(c.name);
    X509* cert = X509_new();
    ASSERT_NE(cert, nullptr);
    X509_NAME* name = X509_get_subject_name(cert);
    for (const auto& [field, value] : c.subject) {
      ASSERT_EQ(
          X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value), -1, -1, 0),
          1);
    }
    if (c.alternativeEmail != nullptr) {
      X509_EXTENSION* extension =
          X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name,
                              (std::string("email:") + c.alternativeEmail).c_str());
      ASSERT_NE(extension, nullptr);
      X509_add_ext(cert, extension, -1);
      X509_EXTENSION_free(extension);
    }
    EXPECT_EQ(posix::authenticode::SimpleDisplayName(cert), c.expected);
    X509_free(cert);
  }
}

}  // namespace
}  // namespace velmo
