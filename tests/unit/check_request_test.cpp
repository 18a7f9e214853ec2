#include <gtest/gtest.h>

#include <optional>

#include "check_test_support.h"

namespace velmo {
namespace {

using platform::RootKey;
using test::AppHarness;

constexpr char16_t kClientId[] = u"{5C1E7A20-88B4-4F0D-A3C9-2E6B0D4F7A11}";
constexpr char16_t kToken[] = u"0f8e7d6c-enrol";
constexpr char16_t kPolicyKey[] = u"SOFTWARE\\Policies\\Tavrix\\Tavrix Velmo";
constexpr char16_t kContentType[] = u"Content-Type: application/x-www-form-urlencoded\r\n";
const std::string kAnswer =
    R"({"message": {"@version": "2.0.0.0", "@url": "https://d.test/f.exe", )"
    R"("@diff_installer_url": "https://d.test/d.exe", "@elapsed_days": 19000}})";

std::u16string FirstGuid() {
  return GuidText({0xA0B1C2D1, 0x1234, 0x4ABC, {0x8D, 0xEF, 1, 2, 3, 4, 5, 6}});
}

void StoreInputs(AppHarness& h) {
  auto& registry = h.fake.registry;
  registry.SetString(RootKey::kLocalMachine, h.clientsKey(), u"pv", u"1.2.3.4");
  registry.SetString(RootKey::kLocalMachine, h.mediumKey(), u"arch", u"x64");
  registry.SetString(RootKey::kLocalMachine, h.mediumKey(), u"clientid", kClientId);
  registry.SetDword(RootKey::kLocalMachine, h.mediumKey(), u"global", 1);
  registry.SetString(RootKey::kLocalMachine, kPolicyKey, u"CloudManagementEnrollmentToken", kToken);
}

struct ChannelCase {
  std::u16string channelSwitch;
  std::u16string url;
};

class CheckRequestTest : public testing::TestWithParam<ChannelCase> {};

TEST_P(CheckRequestTest, PostsTheFormToTheChannelsEndpoint) {
  AppHarness h(GetParam().channelSwitch);
  StoreInputs(h);
  h.fake.network.SetPostAnswer(GetParam().url, {true, 0, kAnswer});

  EXPECT_EQ(h.app->CheckUpdate(), CheckUpdateResult::BothInstallersAvailable);
  const std::vector<platform::HttpPost> posts = h.fake.network.Posts();
  const auto check = std::find_if(posts.begin(), posts.end(), [](const platform::HttpPost& post) {
    return post.url != test::kCollectorUrl;
  });
  ASSERT_NE(check, posts.end());
  EXPECT_EQ(check->url, GetParam().url);
  EXPECT_EQ(check->userAgent, u"velmo_update");
  EXPECT_TRUE(check->forceTls);
  EXPECT_EQ(check->headerText,
            kContentType + std::u16string(u"Enrollment-Token: ") + kToken + u"\r\n");
  EXPECT_EQ(check->body, "clientid=" + Utf16ToUtf8(kClientId) +
                             "&os=win&arch=x64&version=1.2.3.4&osVersion=10.0.19045&code=global"
                             "&rd=-1&ad=-2&pingFreshness=" +
                             Utf16ToUtf8(FirstGuid()));
  EXPECT_EQ(h.context().currentVersion, u"1.2.3.4");
  EXPECT_EQ(h.context().arch, u"x64");
}

INSTANTIATE_TEST_SUITE_P(
    Channels, CheckRequestTest,
    testing::Values(ChannelCase{u"", u"https://stable.test/version/update/check_update"},
                    ChannelCase{u"--zurevi-beta", u"https://beta.test/version/update/check_update"},
                    ChannelCase{u"--zurevi-dev", u"https://dev.test/version/update/check_update"},
                    ChannelCase{u"--zurevi-stable",
                                u"https://stable.test/version/update/check_update"}));

TEST(CheckRequestTest, MissingInputsFallBack) {
  AppHarness h(u"");
  h.fake.system.osVersion = {};
  EXPECT_EQ(h.app->CheckUpdate(), CheckUpdateResult::Failure);
  const std::vector<platform::HttpPost> posts = h.fake.network.Posts();
  ASSERT_EQ(posts.size(), 1U);
  EXPECT_EQ(posts[0].headerText, kContentType);
  EXPECT_EQ(posts[0].body,
            "clientid=&os=win&arch=x86&version=0.0.0.0&osVersion=0.0.0&rd=-1&ad=-2&pingFreshness=" +
                Utf16ToUtf8(FirstGuid()));
  EXPECT_EQ(h.context().currentVersion, u"0.0.0.0");
  EXPECT_EQ(h.context().arch, u"x86");
}

// Characters that would split the form or are not printable ASCII go as %XX of their ANSI byte.
class Latin1CodePages : public platform::CodePages {
 public:
  std::string ToAnsi(const std::u16string& text, platform::CodePage) override {
    std::string bytes;
    for (char16_t c : text) bytes.push_back(static_cast<char>(c < 0x100 ? c : u'?'));
    return bytes;
  }
  std::u16string FromAnsi(const std::string& bytes, platform::CodePage) override {
    std::u16string text;
    for (char b : bytes) text.push_back(static_cast<unsigned char>(b));
    return text;
  }
};

TEST(CheckRequestTest, FormValuesCannotChangeTheFormsStructure) {
  Latin1CodePages latin1;
  AppHarness h(u"", &latin1);
  h.fake.registry.SetString(RootKey::kLocalMachine, h.mediumKey(), u"clientid",
                            u"a&b=c d%e+f\x01\x7F\u00E9\u4E2D");
  h.fake.registry.SetString(RootKey::kLocalMachine, h.clientsKey(), u"pv", u"1.2.3.4-rc");
  h.fake.registry.SetString(RootKey::kLocalMachine, h.stateKey(), u"DayOfLastRollCall", u"1&x=1");
  EXPECT_EQ(h.app->CheckUpdate(), CheckUpdateResult::Failure);
  EXPECT_EQ(h.fake.network.Posts().at(0).body,
            "clientid=a%26b%3Dc%20d%25e%2Bf%01%7F%E9?&os=win&arch=x86&version=1.2.3.4-rc"
            "&osVersion=10.0.19045&rd=1%26x%3D1&ad=-2&pingFreshness=" +
                Utf16ToUtf8(FirstGuid()));
  // The stored texts themselves are kept as read.
  EXPECT_EQ(h.context().currentVersion, u"1.2.3.4-rc");
}

struct GlobalCase {
  const char* name;
  std::optional<uint32_t> dword;
  std::u16string text;  // stored as REG_SZ when not empty
  bool global;
};

class IsGlobalVersionTest : public testing::TestWithParam<GlobalCase> {};

TEST_P(IsGlobalVersionTest, ReadsFourBytesOfAnyType) {
  const GlobalCase& c = GetParam();
  AppHarness h(u"");
  if (c.dword) h.fake.registry.SetDword(RootKey::kLocalMachine, h.mediumKey(), u"global", *c.dword);
  if (!c.text.empty()) {
    h.fake.registry.SetString(RootKey::kLocalMachine, h.mediumKey(), u"global", c.text);
  }
  EXPECT_EQ(h.app->IsGlobalVersion(), c.global);
}

INSTANTIATE_TEST_SUITE_P(
    Values, IsGlobalVersionTest,
    testing::Values(GlobalCase{"Absent", std::nullopt, u"", false},
                    GlobalCase{"Zero", 0U, u"", false}, GlobalCase{"One", 1U, u"", true},
                    GlobalCase{"High", 0x80000000U, u"", true},
                    // "1" and its terminator are exactly four bytes, and nonzero.
                    GlobalCase{"ShortText", std::nullopt, u"1", true},
                    GlobalCase{"LongText", std::nullopt, u"10", false}),
    [](const testing::TestParamInfo<GlobalCase>& param) { return param.param.name; });

TEST(CheckRequestTest, CanaryReturnsBeforeAnythingElse) {
  AppHarness h(u"--zurevi-canary");
  StoreInputs(h);
  h.context().currentVersion = u"<kept>";
  h.context().arch = u"<kept>";
  h.fake.random.QueueRandom(12345);

  EXPECT_EQ(h.app->CheckUpdate(), CheckUpdateResult::NoUpdate);
  EXPECT_TRUE(h.fake.network.Posts().empty());
  EXPECT_TRUE(h.fake.clock.Sleeps().empty());
  EXPECT_TRUE(h.fake.registry.Writes().empty());
  EXPECT_EQ(h.context().currentVersion, u"<kept>");
  EXPECT_EQ(h.context().arch, u"<kept>");
  uint32_t next = 0;
  ASSERT_TRUE(h.fake.random.Random32(&next));
  EXPECT_EQ(next, 12345U);  // no number was drawn
}

struct DelayCase {
  const char* name;
  uint32_t random;
  bool randomFails;
  uint32_t modulus;
  std::vector<uint32_t> sleeps;
};

class StartDelayTest : public testing::TestWithParam<DelayCase> {};

TEST_P(StartDelayTest, WaitsThroughTheClock) {
  const DelayCase& c = GetParam();
  AppHarness h(u"");
  h.settings.startDelayModulusMs = c.modulus;
  h.Rebuild();
  h.fake.random.QueueRandom(c.random);
  h.fake.random.FailRandom(c.randomFails);
  h.app->CheckUpdate();
  EXPECT_EQ(h.fake.clock.Sleeps(), c.sleeps);
}

INSTANTIATE_TEST_SUITE_P(Delays, StartDelayTest,
                         testing::Values(DelayCase{"Minute", 4294967295U, false, 60000, {47295}},
                                         DelayCase{"Zero", 120000, false, 60000, {0}},
                                         DelayCase{"ShortSetting", 1234567, false, 10, {7}},
                                         DelayCase{"NoDelaySetting", 1234567, false, 0, {}},
                                         DelayCase{"NoRandom", 1234567, true, 60000, {}}),
                         [](const testing::TestParamInfo<DelayCase>& param) {
                           return param.param.name;
                         });

TEST(CheckRequestTest, TracesRequestAndAnswerButNeverTheToken) {
  AppHarness h(u"--zurevi-dev");
  StoreInputs(h);
  h.fake.network.SetPostAnswer(u"https://dev.test/version/update/check_update", {true, 0, kAnswer});
  EXPECT_EQ(h.app->CheckUpdate(), CheckUpdateResult::BothInstallersAvailable);

  EXPECT_EQ(h.network.Journal(),
            (std::vector<std::string>{"write ping_freshness", "event Checking update",
                                      "POST https://dev.test/version/update/check_update",
                                      "event Check update result", "write DayOfLastRollCall",
                                      "write ping_freshness"}));
  EXPECT_EQ(h.network.Events().size(), 2U);
  EXPECT_EQ(h.network.Event(0).Field("msg"), h.fake.network.Posts().at(1).body);
  EXPECT_EQ(h.network.Event(1).Field("msg"), kAnswer);
  for (const platform::HttpPost& post : h.fake.network.Posts()) {
    if (post.url == test::kCollectorUrl) {
      EXPECT_EQ(post.body.find(Utf16ToUtf8(kToken)), std::string::npos);
    }
  }
  EXPECT_EQ(h.context().updateVersion, u"2.0.0.0");
  EXPECT_EQ(h.context().elapsedDays, u"19000");
}

TEST(CheckRequestTest, FailedExchangeIsTracedWithAnEmptyAnswer) {
  AppHarness h(u"--zurevi-dev");
  EXPECT_EQ(h.app->CheckUpdate(), CheckUpdateResult::Failure);
  EXPECT_EQ(h.network.Events().size(), 2U);
  EXPECT_EQ(h.network.Event(1).Field("title"), "Check update result");
  EXPECT_EQ(h.network.Event(1).Field("msg"), "");
}

TEST(CheckRequestTest, OsVersionTextIsThreeUnsignedNumbers) {
  AppHarness h(u"");
  h.fake.system.osVersion = {10, 0, 22631};
  EXPECT_EQ(h.app->GetOsVersionText(), u"10.0.22631");
  h.fake.system.osVersion = {4294967295U, 1, 0};
  EXPECT_EQ(h.app->GetOsVersionText(), u"4294967295.1.0");
}

}  // namespace
}  // namespace velmo
