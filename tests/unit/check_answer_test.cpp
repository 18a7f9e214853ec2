#include <gtest/gtest.h>

#include <string>

#include "check/version.h"
#include "check_test_support.h"

namespace velmo {
namespace {

using test::AppHarness;

constexpr char16_t kKept[] = u"<kept>";

struct AnswerCase {
  const char* name;
  std::string answer;  // UTF-8, as the service sends it
  std::u16string installed;
  CheckUpdateResult result;
  std::u16string updateVersion = kKept;
  std::u16string fullUrl = kKept;
  std::u16string diffUrl = kKept;
  std::u16string elapsedDays = kKept;
  bool writeBack = false;
};

std::string Answer(const std::string& members) {
  return R"({"response": 1, "message": {"@status": "ok", )" + members + "}}";
}

class EvaluateCheckAnswerTest : public testing::TestWithParam<AnswerCase> {};

TEST_P(EvaluateCheckAnswerTest, Decides) {
  const AnswerCase& c = GetParam();
  AppHarness h(u"");
  UpdateContext& context = h.context();
  context.updateVersion = context.fullInstallerUrl = context.diffInstallerUrl =
      context.elapsedDays = kKept;
  context.currentVersion = c.installed;

  EXPECT_EQ(h.app->EvaluateCheckAnswer(Utf8ToUtf16(c.answer), u"-1", u"-2"), c.result);
  EXPECT_EQ(context.updateVersion, c.updateVersion);
  EXPECT_EQ(context.fullInstallerUrl, c.fullUrl);
  EXPECT_EQ(context.diffInstallerUrl, c.diffUrl);
  EXPECT_EQ(context.elapsedDays, c.elapsedDays);
  bool written = false;
  const std::u16string day = h.Machine(h.stateKey(), u"DayOfLastRollCall", &written);
  EXPECT_EQ(written, c.writeBack);
  if (c.writeBack) {
    EXPECT_EQ(day, c.elapsedDays);
  }
}

using R = CheckUpdateResult;
const std::string kOffer = R"("@version": "2.0.0.0", "@url": "https://d.test/full.exe")";
const std::string kDiff = R"(, "@diff_installer_url": "https://d.test/diff.exe")";
const std::u16string kFull = u"https://d.test/full.exe";
const std::u16string kDiffUrl = u"https://d.test/diff.exe";

INSTANTIATE_TEST_SUITE_P(
    Answers, EvaluateCheckAnswerTest,
    testing::Values(
        // Unusable answers: nothing is stored.
        AnswerCase{"Empty", "", u"1.0.0.0", R::Failure},
        AnswerCase{"NotJson", "<html>502 Bad Gateway</html>", u"1.0.0.0", R::Failure},
        AnswerCase{"EmptyObject", "{}", u"1.0.0.0", R::Failure},
        AnswerCase{"Array", "[" + Answer(kOffer) + "]", u"1.0.0.0", R::Failure},
        AnswerCase{"MessageNumber", R"({"message": 5})", u"1.0.0.0", R::Failure},
        AnswerCase{"TooDeep", std::string(5000, '['), u"1.0.0.0", R::Failure},
        AnswerCase{"NoVersion", Answer(R"("@url": "u", "@elapsed_days": 19000)"), u"1.0.0.0",
                   R::Failure},
        AnswerCase{"VersionNumber", Answer(R"("@version": 2, "@url": "u")"), u"1.0.0.0",
                   R::Failure},
        // "@version" is stored before "@url" is looked at; the later fields keep their values.
        AnswerCase{"NoUrl", Answer(R"("@version": "2.0.0.0", "@elapsed_days": 19000)"), u"1.0.0.0",
                   R::Failure, u"2.0.0.0"},
        // An empty version still records the day before failing.
        AnswerCase{"EmptyVersion", Answer(R"("@version": "", "@url": "u", "@elapsed_days": 19000)"),
                   u"1.0.0.0", R::Failure, u"", u"u", u"", u"19000", true},
        AnswerCase{"EmptyUrl", Answer(R"("@version": "2.0.0.0", "@url": "")"), u"1.0.0.0",
                   R::Failure, u"2.0.0.0", u"", u"", u""},
        // Installer choice.
        AnswerCase{"OnlyFull", Answer(kOffer), u"1.9.9.9", R::OnlyFullInstallerAvaliable,
                   u"2.0.0.0", kFull, u"", u""},
        AnswerCase{"Both", Answer(kOffer + kDiff), u"1.9.9.9", R::BothInstallersAvailable,
                   u"2.0.0.0", kFull, kDiffUrl, u""},
        AnswerCase{"DiffNull", Answer(kOffer + R"(, "@diff_installer_url": null)"), u"1.9.9.9",
                   R::OnlyFullInstallerAvaliable, u"2.0.0.0", kFull, u"", u""},
        AnswerCase{"DiffNumber", Answer(kOffer + R"(, "@diff_installer_url": 7)"), u"1.9.9.9",
                   R::OnlyFullInstallerAvaliable, u"2.0.0.0", kFull, u"", u""},
        // Version comparison.
        AnswerCase{"SameVersion", Answer(kOffer), u"2.0.0.0", R::NoUpdate, u"2.0.0.0", kFull, u"",
                   u""},
        AnswerCase{"OlderOffer", Answer(kOffer), u"2.0.0.1", R::NoUpdate, u"2.0.0.0", kFull, u"",
                   u""},
        AnswerCase{"NumericNotText", Answer(R"("@version": "1.9.0.0", "@url": "u")"), u"1.10.0.0",
                   R::NoUpdate, u"1.9.0.0", u"u", u"", u""},
        AnswerCase{"NothingInstalled", Answer(R"("@version": "0.0.0.1", "@url": "u")"), u"0.0.0.0",
                   R::OnlyFullInstallerAvaliable, u"0.0.0.1", u"u", u"", u""},
        // The day number: only a JSON integer counts, and it is stored whatever the version.
        AnswerCase{"DayInteger", Answer(kOffer + R"(, "@elapsed_days": 19000)"), u"2.0.0.0",
                   R::NoUpdate, u"2.0.0.0", kFull, u"", u"19000", true},
        AnswerCase{"DayNegative", Answer(kOffer + R"(, "@elapsed_days": -3)"), u"1.0.0.0",
                   R::OnlyFullInstallerAvaliable, u"2.0.0.0", kFull, u"", u"-3", true},
        AnswerCase{"DayUnsigned", Answer(kOffer + R"(, "@elapsed_days": 18446744073709551615)"),
                   u"1.0.0.0", R::OnlyFullInstallerAvaliable, u"2.0.0.0", kFull, u"",
                   u"18446744073709551615", true},
        AnswerCase{"DayString", Answer(kOffer + R"(, "@elapsed_days": "19000")"), u"1.0.0.0",
                   R::OnlyFullInstallerAvaliable, u"2.0.0.0", kFull, u"", u""},
        AnswerCase{"DayReal", Answer(kOffer + R"(, "@elapsed_days": 19000.0)"), u"1.0.0.0",
                   R::OnlyFullInstallerAvaliable, u"2.0.0.0", kFull, u"", u""},
        AnswerCase{"DayExponent", Answer(kOffer + R"(, "@elapsed_days": 19e3)"), u"1.0.0.0",
                   R::OnlyFullInstallerAvaliable, u"2.0.0.0", kFull, u"", u""},
        // What the default reader accepts beyond strict JSON.
        AnswerCase{"Comments", "// service v2\n" + Answer(kOffer + "/* none */"), u"1.0.0.0",
                   R::OnlyFullInstallerAvaliable, u"2.0.0.0", kFull, u"", u""},
        AnswerCase{"NonAsciiUrl", Answer(R"("@version": "2.0.0.0", "@url": "https://d.test/é")"),
                   u"1.0.0.0", R::OnlyFullInstallerAvaliable, u"2.0.0.0", u"https://d.test/?", u"",
                   u""}),
    [](const testing::TestParamInfo<AnswerCase>& param) { return param.param.name; });

TEST(EvaluateCheckAnswerTest, DayWriteBackUsesTheSentFields) {
  AppHarness h(u"");
  h.context().currentVersion = u"2.0.0.0";
  h.fake.registry.SetString(platform::RootKey::kLocalMachine, h.stateKey(), u"DayOfLastRollCall",
                            u"19000");
  // Same day as sent for "rd", browser not run: nothing at all is written.
  EXPECT_EQ(h.app->EvaluateCheckAnswer(Utf8ToUtf16(Answer(kOffer + R"(, "@elapsed_days": 19000)")),
                                       u"19000", u"-2"),
            CheckUpdateResult::NoUpdate);
  EXPECT_TRUE(h.fake.registry.Writes().empty());
}

struct VersionCase {
  std::u16string text;
  VersionNumbers numbers;
};

class ScanVersionTest : public testing::TestWithParam<VersionCase> {};

TEST_P(ScanVersionTest, ReadsLikeTheScanFormatWithDefinedGaps) {
  EXPECT_EQ(ScanVersion(GetParam().text), GetParam().numbers);
}

constexpr int32_t kMax = 2147483647;
constexpr int32_t kMin = -2147483647 - 1;

INSTANTIATE_TEST_SUITE_P(
    Texts, ScanVersionTest,
    testing::Values(VersionCase{u"2.5.10.3", {2, 5, 10, 3}},
                    VersionCase{u"  +2.-5. 10.\t3", {2, -5, 10, 3}},
                    VersionCase{u"2.5.10.3.9-beta", {2, 5, 10, 3}}, VersionCase{u"", {0, 0, 0, 0}},
                    VersionCase{u"2", {2, 0, 0, 0}}, VersionCase{u"2.5", {2, 5, 0, 0}},
                    VersionCase{u"2.x.1.1", {2, 0, 0, 0}}, VersionCase{u"2 .5.1.1", {2, 0, 0, 0}},
                    VersionCase{u"-.1.1.1", {0, 0, 0, 0}}, VersionCase{u"2.5b.1.1", {2, 5, 0, 0}},
                    VersionCase{u"v2.5.1.1", {0, 0, 0, 0}},
                    VersionCase{u"2147483647.2147483648.-2147483648.-2147483649",
                                {kMax, kMax, kMin, kMin}},
                    VersionCase{u"99999999999999999999999.1", {kMax, 1, 0, 0}},
                    VersionCase{u"0002.00.0.1", {2, 0, 0, 1}}));

TEST(ScanVersionTest, FirstDifferenceDecides) {
  EXPECT_TRUE(IsNewerVersion({2, 5, 11, 0}, {2, 5, 10, 3}));
  EXPECT_FALSE(IsNewerVersion({2, 5, 10, 3}, {2, 5, 10, 3}));
  EXPECT_FALSE(IsNewerVersion({2, 4, 99, 99}, {2, 5, 0, 0}));
  EXPECT_TRUE(IsNewerVersion({0, 0, 0, 1}, {0, 0, 0, 0}));
  EXPECT_TRUE(IsNewerVersion({1, 0, 0, 0}, {-1, 9, 9, 9}));
}

}  // namespace
}  // namespace velmo
