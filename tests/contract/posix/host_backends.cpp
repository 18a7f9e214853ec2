// The POSIX back-ends under the contract suites: the SQLite registry in a fresh folder, and the
// code pages of the process locale, which the test process leaves at "C" (ASCII).
#include "host_backends.h"

#include <clocale>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/posix_platform.h"
#include "platform/posix/sqlite_registry.h"
#include "platform/win_codes.h"

namespace velmo::contract {
namespace {

std::filesystem::path MakeTempFolder() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto folder = base / ("velmo-contract-" + std::to_string(random()));
    if (std::filesystem::create_directory(folder)) return folder;
  }
}

class SqliteBackend : public RegistryBackend {
 public:
  SqliteBackend()
      : folder_(MakeTempFolder()),
        registry_(std::make_unique<posix::SqliteRegistry>((folder_ / "registry").string())) {}
  ~SqliteBackend() override {
    registry_.reset();
    std::filesystem::remove_all(folder_);
  }
  platform::Registry& registry() override { return *registry_; }
  void AddUserHive(const std::u16string& name) override {
    ASSERT_EQ(registry_->CreateUserHive(name), platform::kErrorSuccess);
  }

 private:
  std::filesystem::path folder_;
  std::unique_ptr<posix::SqliteRegistry> registry_;
};

// The "C" locale's code set is ASCII: nothing above 0x7F passes either way.
CodePageExpectations CLocalePage() {
  return {.toAnsi = {{u"caf\xE9", "caf?"}},
          .fromAnsi = {{"x\x80y\xFF", u"x?y?"}, {"caf\xE9", u"caf?"}}};
}

// With a UTF-8 locale the POSIX page is UTF-8: every character passes, and only what UTF-8
// cannot carry (a lone surrogate, a broken sequence) becomes '?'.
TEST(PosixCodePageTest, FollowsTheCodeSetOfTheLocale) {
  const std::string previous = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  auto pages = posix::MakeCodePages();
  EXPECT_EQ(pages->ToAnsi(u"caf\xE9 \xD55C", platform::CodePage::kAnsi),
            "caf\xC3\xA9 \xED\x95\x9C");
  EXPECT_EQ(pages->ToAnsi(u"\xD83D\xDE00", platform::CodePage::kThreadAnsi), "\xF0\x9F\x98\x80");
  EXPECT_EQ(pages->ToAnsi(u"a\xD800z", platform::CodePage::kAnsi), "a?z");
  EXPECT_EQ(pages->FromAnsi("\xED\x95\x9C!", platform::CodePage::kAnsi), u"\xD55C!");
  EXPECT_EQ(pages->FromAnsi("a\xFFz\xE2\x82", platform::CodePage::kThreadAnsi), u"a?z?");
  std::setlocale(LC_CTYPE, previous.c_str());
}

}  // namespace

HostRegistry HostRegistryBackend() {
  return {"Sqlite",
          []() -> std::unique_ptr<RegistryBackend> { return std::make_unique<SqliteBackend>(); }};
}

HostSystem HostSystemBackend() {
  return {"posix", [] { return posix::MakeSystemInfo(posix::PosixSettings{}); }};
}

HostCodePages HostCodePageBackend() {
  return {"posix", [] { return posix::MakeCodePages(); }, CLocalePage};
}

}  // namespace velmo::contract
