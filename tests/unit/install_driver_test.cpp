#include <algorithm>
#include <functional>

#include "install_fixture.h"

namespace velmo::install_test {
namespace {

constexpr char kEndTitle[] = "\"title\": \"End of DownloadAndExecuteInstaller\"";

class InstallDriverTest : public InstallTest {
 protected:
  InstallDriverTest() { UseChannel(u"--zurevi-dev"); }  // message events leave on dev

  // The msg of the last "End of DownloadAndExecuteInstaller" event.
  std::string EndMessage() const {
    std::string found;
    for (const std::string& entry : journal.With("event ")) {
      if (entry.find(kEndTitle) == std::string::npos) continue;
      found = entry.find("\"msg\": \"success\"") != std::string::npos   ? "success"
              : entry.find("\"msg\": \"failure\"") != std::string::npos ? "failure"
                                                                        : "?";
    }
    return found;
  }
};

struct WorkerCase {
  const char* name;
  std::function<void(InstallTest&)> arrange;
  bool success;
};

class DriverVerdictTest : public InstallDriverTest,
                          public testing::WithParamInterface<WorkerCase> {};

TEST_P(DriverVerdictTest, TurnsTheWorkerExitCodeIntoTheVerdict) {
  GetParam().arrange(*this);
  EXPECT_EQ(app->DownloadAndExecuteInstaller(InstallerKind::kDiff), GetParam().success);
  EXPECT_EQ(EndMessage(), GetParam().success ? "success" : "failure");
  EXPECT_EQ(threads.waits, std::vector<uint32_t>{5000});
}

INSTANTIATE_TEST_SUITE_P(
    ExitCodes, DriverVerdictTest,
    testing::Values(
        WorkerCase{"Success", [](InstallTest& test) { test.Serve(kDiffUrl, 4096); }, true},
        WorkerCase{"NoTempPath",
                   [](InstallTest& test) {
                     test.Serve(kDiffUrl, 4096);
                     test.fake.files.failTempPath = true;
                   },
                   false},
        // An empty diff URL still starts the worker, which cannot open it.
        WorkerCase{"EmptyUrl",
                   [](InstallTest& test) { test.app->context().diffInstallerUrl.clear(); }, false},
        WorkerCase{"InstallerFails",
                   [](InstallTest& test) {
                     test.Serve(kDiffUrl, 4096);
                     for (uint32_t code : {5u, 7u, 9u}) test.fake.processes.QueueExit(code);
                   },
                   false}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(InstallDriverTest, BeginsWithTheEventAndTheDownloadingRecord) {
  Serve(kFullUrl, 4096);
  ASSERT_TRUE(app->DownloadAndExecuteInstaller(InstallerKind::kFull));
  const std::vector<std::string> entries = journal.Entries();
  ASSERT_GE(entries.size(), 3u);
  EXPECT_NE(entries[0].find("\"title\": \"Begin of DownloadAndExecuteInstaller\""),
            std::string::npos);
  EXPECT_NE(entries[0].find("\"msg\": \"full installer\""), std::string::npos);
  EXPECT_EQ(entries[1], StatusText("downloading ", 0));
  EXPECT_EQ(app->context().installerName, u"full installer");
  EXPECT_EQ(app->context().downloadUrl, kFullUrl);
  EXPECT_EQ(app->context().progress, 100);  // taken back from the worker that ended in time
}

TEST_F(InstallDriverTest, AWaitThatRunsOutIsAFailureAndLeavesTheContextAlone) {
  Serve(kDiffUrl, 4096);
  app->context().progress = 7;
  threads.timeOut = true;
  EXPECT_FALSE(app->DownloadAndExecuteInstaller(InstallerKind::kDiff));
  EXPECT_EQ(EndMessage(), "failure");
  // The abandoned worker has its own context; nothing it writes reaches the caller's.
  EXPECT_EQ(app->context().progress, 7);
  EXPECT_EQ(threads.waits, std::vector<uint32_t>{5000});
}

TEST_F(InstallDriverTest, AThreadThatCannotBeCreatedFailsWithoutWaiting) {
  Serve(kDiffUrl, 4096);
  threads.failStart = true;
  EXPECT_FALSE(app->DownloadAndExecuteInstaller(InstallerKind::kDiff));
  EXPECT_TRUE(threads.waits.empty());
  EXPECT_TRUE(fake.files.Log().empty());
  EXPECT_EQ(Last(journal.With("status=")), StatusText("downloading ", 0));
  EXPECT_EQ(EndMessage(), "failure");
}

TEST_F(InstallDriverTest, ASecondAttemptHasItsOwnFolderAndCarriesTheProgressOn) {
  fake.network.SetUrl(kDiffUrl, fake::FakeUrl{Body(4096), u"8192"});  // incomplete
  Serve(kFullUrl, 204800);
  ASSERT_FALSE(app->DownloadAndExecuteInstaller(InstallerKind::kDiff));
  EXPECT_EQ(app->context().progress, 50);
  ASSERT_TRUE(app->DownloadAndExecuteInstaller(InstallerKind::kFull));
  EXPECT_EQ(app->context().installerName, u"full installer");
  EXPECT_EQ(fake.network.OpenedUrls(), (std::vector<std::u16string>{kDiffUrl, kFullUrl}));
  const std::vector<std::u16string> log = fake.files.Log();
  EXPECT_EQ(log[0], u"mkdir " + std::u16string(kFirstFolder));
  EXPECT_NE(std::find(log.begin(), log.end(), u"mkdir " + std::u16string(kSecondFolder)),
            log.end());
  // Progress kept from the first attempt (50), so the second one reports its first 0 too.
  const std::vector<std::string> statuses = journal.With("status=");
  auto second = std::find(statuses.rbegin(), statuses.rend(), StatusText("downloading ", 0));
  ASSERT_NE(second, statuses.rend());
  const auto start = second.base() - 1;
  ASSERT_GE(statuses.end() - start, 3);
  EXPECT_EQ(start[1], StatusText("installing", 0));
  EXPECT_EQ(start[2], StatusText("installing", 1));
  EXPECT_EQ(statuses.back(), StatusText("updated", 100));
}

}  // namespace
}  // namespace velmo::install_test
