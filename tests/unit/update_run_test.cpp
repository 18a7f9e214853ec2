// The update run: what follows the check for each of its results.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check_test_support.h"
#include "platform/fake/network.h"

namespace velmo {
namespace {

constexpr char16_t kCheckUrl[] = u"https://dev.test/version/update/check_update";
constexpr char16_t kDiffUrl[] = u"https://dl.test/diff.exe";
constexpr char16_t kFullUrl[] = u"https://dl.test/full.exe";

struct RunCase {
  const char* name;
  std::string answer;  // empty: the check request fails
  bool diffDownloads;
  std::vector<std::string> expectedEvents;  // title, and msg where it names the step
  std::string finalStatus;
  uint32_t failures;                                      // "failures" after the run; 2 before it
  std::vector<std::optional<uint32_t>> installerExits{};  // none: every run returns 0
};

std::string Offer(bool withDiff) {
  std::string offer = R"({"message": {"@version": "2.0.0.0", "@url": "https://dl.test/full.exe")";
  if (withDiff) offer += R"(, "@diff_installer_url": "https://dl.test/diff.exe")";
  return offer + "}}";
}

class UpdateRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(UpdateRunTest, ActsOnTheCheckResult) {
  const RunCase& c = GetParam();
  test::AppHarness harness;
  harness.settings.startDelayModulusMs = 0;
  harness.Rebuild();
  harness.fake.registry.SetString(platform::RootKey::kLocalMachine, harness.clientsKey(), u"pv",
                                  u"1.0.0.0");
  harness.fake.registry.SetDword(platform::RootKey::kLocalMachine, harness.clientsKey(),
                                 u"failures", 2);
  for (const auto& exit : c.installerExits) harness.fake.processes.QueueExit(exit);
  if (!c.answer.empty()) {
    harness.fake.network.SetPostAnswer(kCheckUrl, {true, 0, c.answer});
  }
  const std::string body(4096, 'x');
  if (c.diffDownloads) harness.fake.network.SetUrl(kDiffUrl, {body, u"4096"});
  harness.fake.network.SetUrl(kFullUrl, {body, u"4096"});

  harness.app->RunUpdate();

  std::vector<std::string> steps;
  for (const test::SentEvent& event : harness.network.Events()) {
    const std::string title = event.Field("title");
    if (title == "CheckUpdateResult" || title == "Begin of DownloadAndExecuteInstaller" ||
        title == "End of DownloadAndExecuteInstaller") {
      steps.push_back(title + ": " + event.Field("msg"));
    } else if (title == "SetUpdateStatus") {
      steps.push_back(title);
    }
  }
  EXPECT_EQ(steps, c.expectedEvents);
  EXPECT_EQ(Utf16ToUtf8(harness.Machine(harness.clientsKey(), u"status")), c.finalStatus);
  const fake::RegValue* failures = harness.fake.registry.Find(platform::RootKey::kLocalMachine,
                                                              harness.clientsKey(), u"failures");
  ASSERT_NE(failures, nullptr);
  EXPECT_EQ(failures->data, (std::vector<uint8_t>{static_cast<uint8_t>(c.failures), 0, 0, 0}));
}

const std::string kChecking = "SetUpdateStatus";

INSTANTIATE_TEST_SUITE_P(
    Results, UpdateRunTest,
    testing::Values(
        RunCase{"NoUpdate",
                R"({"message": {"@version": "1.0.0.0", "@url": "https://dl.test/full.exe"}})",
                false,
                {kChecking, "CheckUpdateResult: CheckUpdateResult::NoUpdate", "SetUpdateStatus"},
                R"({ "status": "none", "progress": 0, "version": "1.0.0.0" })",
                2},
        RunCase{"Failure",
                "",
                false,
                {kChecking, "CheckUpdateResult: CheckUpdateResult::Failure", "SetUpdateStatus"},
                R"({ "status": "failed", "progress": 0, "version": "", "error_code": )"
                R"("Failed to check update." })",
                2},
        RunCase{"DiffSucceeds",
                Offer(true),
                true,
                {kChecking, "CheckUpdateResult: CheckUpdateResult::BothInstallersAvailable",
                 "Begin of DownloadAndExecuteInstaller: diff installer", "SetUpdateStatus",
                 "SetUpdateStatus", "End of DownloadAndExecuteInstaller: success"},
                R"({ "status": "updated", "progress": 100, "version": "2.0.0.0" })",
                0},
        // The diff installer cannot be downloaded (its URL does not open): not counted.
        RunCase{"DiffFailsThenFull",
                Offer(true),
                false,
                {kChecking, "CheckUpdateResult: CheckUpdateResult::BothInstallersAvailable",
                 "Begin of DownloadAndExecuteInstaller: diff installer", "SetUpdateStatus",
                 "SetUpdateStatus", "End of DownloadAndExecuteInstaller: failure",
                 "Begin of DownloadAndExecuteInstaller: full installer", "SetUpdateStatus",
                 "SetUpdateStatus", "End of DownloadAndExecuteInstaller: success"},
                R"({ "status": "updated", "progress": 100, "version": "2.0.0.0" })",
                0},
        // Then the full installer fails in every run: the run ends normally, and only that
        // attempt is counted.
        RunCase{"BothFail",
                Offer(true),
                false,
                {kChecking, "CheckUpdateResult: CheckUpdateResult::BothInstallersAvailable",
                 "Begin of DownloadAndExecuteInstaller: diff installer", "SetUpdateStatus",
                 "SetUpdateStatus", "End of DownloadAndExecuteInstaller: failure",
                 "Begin of DownloadAndExecuteInstaller: full installer", "SetUpdateStatus",
                 "SetUpdateStatus", "End of DownloadAndExecuteInstaller: failure"},
                R"({ "status": "failed", "progress": 0, "version": "2.0.0.0", "error_code": )"
                R"("Failed to install TAVRIX Velmo.", "exit_code": "INSTALL_FAILED" })",
                3,
                {7u, 7u, 7u}},
        RunCase{"OnlyFull",
                Offer(false),
                false,
                {kChecking, "CheckUpdateResult: CheckUpdateResult::OnlyFullInstallerAvaliable",
                 "Begin of DownloadAndExecuteInstaller: full installer", "SetUpdateStatus",
                 "SetUpdateStatus", "End of DownloadAndExecuteInstaller: success"},
                R"({ "status": "updated", "progress": 100, "version": "2.0.0.0" })",
                0}),
    [](const testing::TestParamInfo<RunCase>& param) { return std::string(param.param.name); });

TEST(UpdateRunTest, FailedCheckLeavesTheCountersAlone) {
  test::AppHarness harness;
  harness.settings.startDelayModulusMs = 0;
  harness.Rebuild();
  harness.fake.registry.SetDword(platform::RootKey::kLocalMachine, harness.clientsKey(),
                                 u"failures", 2);
  harness.app->RunUpdate();
  EXPECT_EQ(Utf16ToUtf8(harness.Machine(harness.clientsKey(), u"message")).substr(0, 8),
            "ERROR01:");
  const fake::RegValue* failures = harness.fake.registry.Find(platform::RootKey::kLocalMachine,
                                                              harness.clientsKey(), u"failures");
  ASSERT_NE(failures, nullptr);
  EXPECT_EQ(failures->data, (std::vector<uint8_t>{2, 0, 0, 0}));
  EXPECT_EQ(harness.fake.registry.Find(platform::RootKey::kLocalMachine, harness.clientsKey(),
                                       u"last_trial"),
            nullptr);
}

// An installer that, when told to, hangs until the test lets it go.
class HangingInstaller : public platform::ProcessLauncher {
 public:
  explicit HangingInstaller(bool hangs) : hangs_(hangs) {}
  bool RunAndWait(const std::u16string&, const std::u16string&, const std::u16string&,
                  uint32_t* exitCode) override {
    if (hangs_) released_.wait();
    *exitCode = 0;
    return true;
  }
  void Release() { release_.set_value(); }

 private:
  bool hangs_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// One start of the program ends its process at once exactly when the install worker still runs
// after the run: a hung installer must not hold the process, and with it the single-instance
// lock, until it ends.
TEST(ProgramEndTest, EndsTheProcessAtOnceExactlyWhenAWorkerStillRuns) {
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "the installer hangs past the wait" : "the installer ends in time");
    HangingInstaller installer(hangs);
    fake::FakePlatform fake;
    auto threads = std::make_unique<fake::FakeThreadFactory>();
    platform::Platform view{fake.registry, fake.network, fake.files,  installer,      fake.trust,
                            fake.clock,    fake.random,  fake.system, fake.codePages, *threads};
    RunSettings settings;
    settings.launchToken = u"kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5f";
    settings.updateHostDev = u"dev.test";
    settings.startDelayModulusMs = 0;
    fake.network.SetPostAnswer(kCheckUrl, {true, 0, Offer(false)});
    fake.network.SetUrl(kFullUrl, {std::string(4096, 'x'), u"4096"});
    // The fake's wait for the worker runs out at once instead of after the bound.
    threads->timeOut = hangs;
    int ends = 0;
    const std::vector<std::u16string> arguments{u"velmo_update", settings.launchToken,
                                                u"--zurevi-dev"};
    RunProgram(view, settings, arguments, [&ends] { ++ends; });
    EXPECT_EQ(threads->waits.size(), 1u);  // the run got as far as one install attempt
    EXPECT_EQ(ends, hangs ? 1 : 0);
    installer.Release();
    // The worker keeps the view: it ends (the factory joins it) before the view goes.
    threads.reset();
  }
}

}  // namespace
}  // namespace velmo
