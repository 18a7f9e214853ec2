#include "state/update_status.h"

#include <gtest/gtest.h>

#include "check_test_support.h"

namespace velmo {
namespace {

using test::AppHarness;

struct RecordCase {
  const char* name;
  UpdateStatus record;
  std::u16string text;
};

class StatusRecordTest : public testing::TestWithParam<RecordCase> {};

TEST_P(StatusRecordTest, FormatsAndStaysValidJson) {
  const RecordCase& c = GetParam();
  const std::u16string text = StatusRecordText(c.record);
  EXPECT_EQ(text, c.text);

  // Whatever the texts hold, the browser can parse the record back to them.
  Json::Value parsed;
  ASSERT_TRUE(Json::Reader().parse(Utf16ToUtf8(text), parsed));
  EXPECT_EQ(parsed["status"].asString(), Utf16ToUtf8(c.record.status));
  EXPECT_EQ(parsed["progress"].asInt(), c.record.progress);
  EXPECT_EQ(parsed["version"].asString(), Utf16ToUtf8(c.record.version));
  const bool failure = c.record.outcome.kind != 0;
  EXPECT_EQ(parsed.isMember("error_code"), failure);
  if (failure) {
    EXPECT_EQ(parsed["error_code"].asString(), Utf16ToUtf8(c.record.outcome.ErrorCodeText()));
  }
  EXPECT_EQ(parsed.isMember("exit_code"), c.record.outcome.kind == 7);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, StatusRecordTest,
    testing::Values(
        RecordCase{"Checking",
                   {u"checking", 0, u"", {}},
                   uR"({ "status": "checking", "progress": 0, "version": "" })"},
        RecordCase{"Installing",
                   {u"installing", 37, u"2.0.1.5", {}},
                   uR"({ "status": "installing", "progress": 37, "version": "2.0.1.5" })"},
        RecordCase{"NegativeProgress",
                   {u"downloading ", -1, u"", {}},
                   uR"({ "status": "downloading ", "progress": -1, "version": "" })"},
        RecordCase{
            "CheckError",
            {u"failed", 0, u"", InstallOutcome(OutcomeKind::kCheckError)},
            uR"({ "status": "failed", "progress": 0, "version": "", "error_code": "Failed to check update." })"},
        RecordCase{
            "InstallError",
            {u"failed", 0, u"2.0.1.5", InstallOutcome(OutcomeKind::kInstallError, 3)},
            uR"({ "status": "failed", "progress": 0, "version": "2.0.1.5", "error_code": "Failed to install TAVRIX Velmo.", "exit_code": "EXISTING_VERSION_LAUNCHED" })"},
        // A kind outside the table names nothing but still takes the four-field form.
        RecordCase{"UnknownKind",
                   {u"failed", 0, u"", InstallOutcome(static_cast<OutcomeKind>(9))},
                   uR"({ "status": "failed", "progress": 0, "version": "", "error_code": "" })"},
        // Texts from outside (the verifier's explanation, the offered version) are escaped.
        RecordCase{
            "Escaped",
            {u"failed", 0, u"1\"2\\3",
             InstallOutcome(OutcomeKind::kVerifyError, 0, u"C:/x \"y\"\r\n\x01")},
            uR"x({ "status": "failed", "progress": 0, "version": "1\"2\\3", "error_code": "Failed to verify TAVRIX certificate. (C:\/x \"y\"\r\n\u0001)" })x"},
        // Control characters without a short form, up to the last one, in lower-case hex.
        RecordCase{
            "ControlCharacters",
            {u"failed", 0, u"", InstallOutcome(OutcomeKind::kVerifyError, 0, u"\x01\x0B\x1F")},
            uR"x({ "status": "failed", "progress": 0, "version": "", "error_code": "Failed to verify TAVRIX certificate. (\u0001\u000b\u001f)" })x"}),
    [](const testing::TestParamInfo<RecordCase>& param) { return param.param.name; });

TEST(MessageTextTest, FailureMessagesAreThreeLinesOf46Characters) {
  const std::u16string lines =
      u"\n업데이트 진행에 문제가 있습니다.\n다음에 다시 시도하시기 바랍니다.";
  const MessageCode codes[] = {MessageCode::kError00, MessageCode::kError01, MessageCode::kError02,
                               MessageCode::kError03, MessageCode::kError04};
  for (int i = 0; i < 5; ++i) {
    const std::u16string text = FailureMessageText(codes[i]);
    EXPECT_EQ(text, u"ERROR0" + std::u16string(1, static_cast<char16_t>(u'0' + i)) + u":" + lines);
    EXPECT_EQ(text.size(), 46U);
  }
  EXPECT_EQ(kSuccessMessage,
            u"Tavrix Velmo\uC774 \uC5C5\uB370\uC774\uD2B8 \uB418\uC5C8\uC2B5\uB2C8\uB2E4.");
}

TEST(SetUpdateStatusTest, WritesStatusAndTracesAllButInstalling) {
  AppHarness h;
  h.app->SetUpdateStatus(u"downloading ", 0, u"2.0.0.0", {});
  h.app->SetUpdateStatus(u"installing", 12, u"2.0.0.0", {});
  EXPECT_EQ(h.Machine(h.clientsKey(), u"status"),
            uR"({ "status": "installing", "progress": 12, "version": "2.0.0.0" })");
  h.app->SetUpdateStatus(u"updated", 100, u"2.0.0.0", {});

  EXPECT_EQ(h.network.Journal(),
            (std::vector<std::string>{"write status", "event SetUpdateStatus", "write status",
                                      "write status", "event SetUpdateStatus"}));
  ASSERT_EQ(h.network.Events().size(), 2U);
  EXPECT_EQ(h.network.Event(0).Field("msg"),
            R"({ "status": "downloading ", "progress": 0, "version": "2.0.0.0" })");
}

struct CounterCase {
  const char* name;
  bool failuresStored;
  uint32_t failuresBefore;
  int64_t now;
  uint32_t failuresAfter;
  uint32_t lastTrial;
};

class RecordFailedAttemptTest : public testing::TestWithParam<CounterCase> {};

TEST_P(RecordFailedAttemptTest, CountsAndStampsTime) {
  const CounterCase& c = GetParam();
  AppHarness h;
  if (c.failuresStored) {
    h.fake.registry.SetDword(platform::RootKey::kLocalMachine, h.clientsKey(), u"failures",
                             c.failuresBefore);
  }
  h.fake.clock.SetNow(c.now);
  h.app->RecordFailedAttempt();
  EXPECT_EQ(
      h.app->registry().ReadDword(platform::RootKey::kLocalMachine, h.clientsKey(), u"failures"),
      c.failuresAfter);
  EXPECT_EQ(
      h.app->registry().ReadDword(platform::RootKey::kLocalMachine, h.clientsKey(), u"last_trial"),
      c.lastTrial);
  EXPECT_EQ(h.network.Journal(), (std::vector<std::string>{"write failures", "write last_trial"}));
}

INSTANTIATE_TEST_SUITE_P(
    Counters, RecordFailedAttemptTest,
    testing::Values(CounterCase{"Absent", false, 0, 1765000000, 1, 1765000000},
                    CounterCase{"Third", true, 3, 1765000000, 4, 1765000000},
                    CounterCase{"Wraps", true, 4294967295U, 1765000000, 0, 1765000000},
                    CounterCase{"LowBitsOfTime", true, 0, 0x1'2345'6789, 1, 0x2345'6789U},
                    CounterCase{"PastYear2106", true, 7, int64_t{5} << 32, 8, 0}),
    [](const testing::TestParamInfo<CounterCase>& param) { return param.param.name; });

TEST(RecordFailedAttemptTest, UnreadableCountStartsAtZero) {
  AppHarness h;
  // A text is longer than the four bytes the number read takes.
  h.fake.registry.SetString(platform::RootKey::kLocalMachine, h.clientsKey(), u"failures", u"12");
  h.app->RecordFailedAttempt();
  EXPECT_EQ(
      h.app->registry().ReadDword(platform::RootKey::kLocalMachine, h.clientsKey(), u"failures"),
      1U);
}

TEST(ReportFailureTest, FailedCheckLeavesRecordMessageAndCounters) {
  AppHarness h;
  h.fake.registry.SetDword(platform::RootKey::kLocalMachine, h.clientsKey(), u"failures", 2);
  h.fake.registry.SetDword(platform::RootKey::kLocalMachine, h.clientsKey(), u"last_trial", 777);
  h.context().currentVersion = u"1.2.3.4";
  h.context().progress = 40;

  h.app->ReportFailure(InstallOutcome(OutcomeKind::kCheckError), MessageCode::kError01, false);

  EXPECT_EQ(
      h.Machine(h.clientsKey(), u"status"),
      uR"({ "status": "failed", "progress": 0, "version": "", "error_code": "Failed to check update." })");
  EXPECT_EQ(h.Machine(h.clientsKey(), u"message"), FailureMessageText(MessageCode::kError01));
  EXPECT_EQ(
      h.app->registry().ReadDword(platform::RootKey::kLocalMachine, h.clientsKey(), u"failures"),
      2U);
  EXPECT_EQ(
      h.app->registry().ReadDword(platform::RootKey::kLocalMachine, h.clientsKey(), u"last_trial"),
      777U);
  EXPECT_EQ(h.context().progress, 40);
  EXPECT_EQ(h.network.Journal(),
            (std::vector<std::string>{"write status", "event SetUpdateStatus", "write message",
                                      "event install-result Failed to check update."}));
  const test::SentEvent result = h.network.Event(-1);
  EXPECT_EQ(result.Field("oldVersion"), "1.2.3.4");
  EXPECT_EQ(result.Field("updateVersion"), "");
  EXPECT_EQ(result.Field("installerName"), "");
}

TEST(ReportFailureTest, CountedFailureCountsBeforeTheEvent) {
  AppHarness h(u"");
  h.context().updateVersion = u"2.0.0.0";
  h.app->ReportFailure(InstallOutcome(OutcomeKind::kInstallError, 3), MessageCode::kError03, true);

  EXPECT_EQ(h.Machine(h.clientsKey(), u"message"), FailureMessageText(MessageCode::kError03));
  EXPECT_EQ(
      h.app->registry().ReadDword(platform::RootKey::kLocalMachine, h.clientsKey(), u"failures"),
      1U);
  // The stable channel sends no message event, but the install result goes out on every channel.
  EXPECT_EQ(h.network.Journal(),
            (std::vector<std::string>{"write status", "write message", "write failures",
                                      "write last_trial",
                                      "event install-result Failed to install TAVRIX Velmo."}));
  EXPECT_EQ(h.network.Event(-1).Field("exitCode"), "EXISTING_VERSION_LAUNCHED");
}

}  // namespace
}  // namespace velmo
