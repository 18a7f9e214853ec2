// The image digest of a file with several algorithms (hashed side by side on threads) and the
// verdicts of a file signed with SHA-1 and, nested, SHA-256.
#include <dirent.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "authenticode_support.h"
#include "platform/posix/authenticode_chain.h"
#include "platform/posix/authenticode_pe.h"
#include "platform/posix/authenticode_verify.h"
#include "platform/posix/posix_platform.h"
#include "platform/win_codes.h"
#include "test_servers.h"

namespace velmo {
namespace {

using posix::authenticode::ImageDigests;
using posix::authenticode::InputFile;
using posix::authenticode::PeLayout;

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

int ThreadsOfThisProcess() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (const dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
  closedir(tasks);
  return count;
}

// A joined thread can stay listed in /proc/self/task for a moment: join returns when the
// kernel clears the thread's id, a little before it unlists the task. So the count is read
// until it comes down, for at most ten seconds; a thread that really outlives the call keeps
// it up for good.
int ThreadsOnceSettledTo(int expected) {
  const std::time_t deadline = std::time(nullptr) + 10;
  int count = ThreadsOfThisProcess();
  while (count > expected && std::time(nullptr) < deadline) {
    usleep(1000);
    count = ThreadsOfThisProcess();
  }
  return count;
}

std::vector<uint8_t> Digest(const EVP_MD* md, const std::string& bytes) {
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, md, nullptr), 1);
  digest.resize(length);
  return digest;
}

// Where the fixtures' PE32+ has its checksum and certificate-table entry; the table is taken to
// be the last 16 bytes of whatever file the layout is used with.
PeLayout LayoutOf(size_t fileSize) {
  PeLayout layout;
  layout.kind = posix::authenticode::PeKind::kSigned;
  layout.checksumOffset = 0x98;
  layout.securityEntryOffset = 0xE8;
  layout.certTableOffset = fileSize - 16;
  return layout;
}

// The bytes the image digest covers, cut out of the whole file at once.
std::string HashedBytes(const std::string& file) {
  std::string hashed = file.substr(0, file.size() - 16);
  hashed.erase(0xE8, 8);
  hashed.erase(0x98, 4);
  return hashed;
}

struct AlgorithmCase {
  const char* name;
  std::vector<const EVP_MD*> mds;
};

// Each digest comes back in the order asked, whichever thread hashed it, for files within one
// chunk and for files many times the size of the ring of chunks.
TEST(ImageDigestsTest, EachAlgorithmEqualsItsDigestOfTheSignedRanges) {
  const AlgorithmCase cases[] = {
      {"OneAlgorithm", {EVP_sha256()}},
      {"Sha1ThenSha256", {EVP_sha1(), EVP_sha256()}},
      {"Sha256ThenSha1", {EVP_sha256(), EVP_sha1()}},
      {"FourAlgorithms", {EVP_sha512(), EVP_sha1(), EVP_sha384(), EVP_sha256()}},
  };
  const test::TempFolder scratch;
  for (const size_t size : {size_t{4096}, size_t{3 << 20} + 4321}) {
    const std::string path = scratch.path() + "/file-" + std::to_string(size);
    const std::string bytes = RandomBytes(size, static_cast<uint32_t>(size));
    WriteFile(path, bytes);
    InputFile file;
    uint32_t error = 0;
    ASSERT_TRUE(file.Open(path, &error));
    for (const AlgorithmCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
      const auto digests = ImageDigests(file, LayoutOf(size), c.mds);
      ASSERT_TRUE(digests.has_value());
      ASSERT_EQ(digests->size(), c.mds.size());
      for (size_t i = 0; i < c.mds.size(); ++i) {
        EXPECT_EQ((*digests)[i], Digest(c.mds[i], HashedBytes(bytes))) << "algorithm " << i;
      }
    }
  }
}

// A file cut short after it was opened cannot be read to its end: no digest, and no hashing
// thread outlives the call.
TEST(ImageDigestsTest, FileCutShortWhileReadGivesNoDigestAndLeavesNoThread) {
  const test::TempFolder scratch;
  const std::string path = scratch.path() + "/cut.exe";
  const size_t size = 4 << 20;
  // The thread sanitizer's runtime starts a thread of its own when the process makes its first
  // thread; one made and joined here first keeps that one out of the counts.
  std::thread([] {}).join();
  for (const AlgorithmCase& c : {AlgorithmCase{"OneAlgorithm", {EVP_sha256()}},
                                 AlgorithmCase{"TwoAlgorithms", {EVP_sha1(), EVP_sha256()}}}) {
    SCOPED_TRACE(c.name);
    WriteFile(path, RandomBytes(size, 7));
    InputFile file;
    uint32_t error = 0;
    ASSERT_TRUE(file.Open(path, &error));
    ASSERT_EQ(truncate(path.c_str(), 1 << 20), 0);
    const int threadsBefore = ThreadsOfThisProcess();
    EXPECT_FALSE(ImageDigests(file, LayoutOf(size), c.mds).has_value());
    EXPECT_EQ(ThreadsOnceSettledTo(threadsBefore), threadsBefore);
  }
}

class DualSignedTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!test::Fixtures().ok) return;
    folder_ = new test::TempFolder;
    // Two megabytes after the fixtures' small PE, so the digest spans many chunks.
    const std::string base = folder_->path() + "/base.exe";
    WriteFile(base,
              test::ReadFileBytes(test::Fixtures().File("unsigned")) + RandomBytes(2 << 20, 25));
    const std::string pki = test::Fixtures().dir + "/pki";
    auto sign = [&](const char* digest, const std::string& in, const std::string& out,
                    const char* nest) {
      std::string output;
      return test::RunCommand("osslsigncode sign " + std::string(nest) + " -certs '" + pki +
                                  "/leaf-corp.pem' -key '" + pki + "/leaf-corp.key' -ac '" + pki +
                                  "/int.pem' -h " + digest + " -in '" + in + "' -out '" + out + "'",
                              &output) == 0;
    };
    const std::string sha1 = folder_->path() + "/sha1.exe";
    dual_ = folder_->path() + "/dual.exe";
    if (!sign("sha1", base, sha1, "") || !sign("sha256", sha1, dual_, "-nest")) dual_.clear();
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(test::Fixtures().ok);
    ASSERT_FALSE(dual_.empty()) << "could not sign the dual-signed file";
    settings_.trustStore = test::Fixtures().trustStore;
    inner_ = posix::MakeNetwork(settings_);
    network_ =
        std::make_unique<test::RewritingNetwork>(*inner_, test::Fixtures().server->BaseUrl());
  }

  // The verdicts of index 0 and 1 of `path`, as one verification asks for them.
  std::pair<uint32_t, uint32_t> Verdicts(const std::string& path) {
    posix::authenticode::ChainVerifier chains(settings_.trustStore, *network_);
    posix::authenticode::ImageDigestCache cache;
    const time_t now = std::time(nullptr);
    const auto primary = posix::authenticode::VerifyFile(path, 0, true, chains, now, &cache);
    EXPECT_EQ(primary.secondaryCount, 1u);
    const auto nested = posix::authenticode::VerifyFile(path, 1, false, chains, now, &cache);
    EXPECT_EQ(cache.passes(), 1);
    return {primary.result, nested.result};
  }

  static test::TempFolder* folder_;
  static std::string dual_;
  posix::PosixSettings settings_ =
      posix::LoadPosixSettings([](const char*) { return nullptr; }, false);
  std::unique_ptr<platform::Network> inner_;
  std::unique_ptr<test::RewritingNetwork> network_;
};

test::TempFolder* DualSignedTest::folder_ = nullptr;
std::string DualSignedTest::dual_;

// Both digests of the one pass are the ones the signing tool stored; a wrong stored digest of
// either algorithm refuses that signature alone, and a changed image byte refuses both.
TEST_F(DualSignedTest, EachSignatureIsJudgedByItsOwnAlgorithmsDigest) {
  const std::string original = test::ReadFileBytes(dual_);
  InputFile file;
  uint32_t error = 0;
  ASSERT_TRUE(file.Open(dual_, &error));
  const PeLayout layout = posix::authenticode::ParsePe(file);
  ASSERT_EQ(layout.kind, posix::authenticode::PeKind::kSigned);
  const auto digests = ImageDigests(file, layout, {EVP_sha1(), EVP_sha256()});
  ASSERT_TRUE(digests.has_value());
  std::vector<size_t> stored;
  for (const std::vector<uint8_t>& digest : *digests) {
    const size_t at =
        original.find(std::string(digest.begin(), digest.end()), layout.certTableOffset);
    ASSERT_NE(at, std::string::npos) << "a digest the signing tool did not store";
    stored.push_back(at);
  }

  EXPECT_EQ(Verdicts(dual_), std::make_pair(0u, 0u));
  const struct {
    const char* name;
    size_t flip;
    std::pair<uint32_t, uint32_t> expected;
  } cases[] = {
      {"StoredSha1Digest", stored[0], {platform::kTrustEBadDigest, 0u}},
      {"StoredSha256Digest", stored[1], {0u, platform::kTrustEBadDigest}},
      {"ImageByteAfterTheFirstMegabyte",
       (1 << 20) + 3,
       {platform::kTrustEBadDigest, platform::kTrustEBadDigest}},
  };
  const std::string changed = folder_->path() + "/changed.exe";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = original;
    bytes[c.flip] = static_cast<char>(bytes[c.flip] ^ 0x01);
    WriteFile(changed, bytes);
    EXPECT_EQ(Verdicts(changed), c.expected);
  }
}

}  // namespace
}  // namespace velmo
