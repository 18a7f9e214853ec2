#include <functional>

#include "install_fixture.h"

namespace velmo::install_test {
namespace {

const std::u16string kInstallerFile = std::u16string(kFirstFolder) + u"\\velmo_install.exe";

// Everything but the "installing" records and the events, in order.
std::vector<std::string> Reports(const Journal& journal) {
  std::vector<std::string> found;
  for (const std::string& entry : journal.Entries()) {
    if (entry.rfind("event ", 0) == 0) continue;
    if (entry.find("\"status\": \"installing\"") != std::string::npos) continue;
    found.push_back(entry);
  }
  return found;
}

struct ExitRow {
  const char* name;
  std::function<void(InstallTest&)> arrange;
  uint32_t exitCode;
  std::vector<std::string> reports;
  bool folderLeft;
  std::string eventPart;  // a piece of the install-result event
};

class WorkerExitTest : public InstallTest, public testing::WithParamInterface<ExitRow> {};

TEST_P(WorkerExitTest, ReportsTheFailedStep) {
  const ExitRow& row = GetParam();
  app->context().downloadUrl = kDiffUrl;
  app->context().installerName = u"diff installer";
  Serve(kDiffUrl, 4096);
  row.arrange(*this);

  EXPECT_EQ(app->InstallWorker(), row.exitCode);
  EXPECT_EQ(Reports(journal), row.reports);
  EXPECT_EQ(fake.files.Exists(kFirstFolder), row.folderLeft);
  const std::vector<std::string> events = journal.With("event ");
  ASSERT_EQ(events.size(), 1u);  // beta: only the install-result event leaves
  EXPECT_EQ(journal.Entries().back(), events.back());
  EXPECT_NE(events.back().find(row.eventPart), std::string::npos) << events.back();
}

const std::string kTempPath = "Failed to get temporary directory path for installation.";
const std::string kTempDir = "Failed to create temporary directory for installation.";
const std::string kNetwork = "Check Network Connection...";
const std::string kTempFile =
    "Failed to create temporary file for TAVRIX Velmo installer binary file.";
const std::string kDownload = "Failed to download TAVRIX Velmo installer binary file.";

INSTANTIATE_TEST_SUITE_P(
    Steps, WorkerExitTest,
    testing::Values(
        ExitRow{"TempPath",
                [](InstallTest& test) { test.fake.files.failTempPath = true; },
                1,
                {FailedText(kTempPath), FailureMessage(0)},
                false,
                "\"errorCode\": \"" + kTempPath + "\""},
        // Without a GUID the folder has no name: reported like a folder that cannot be made.
        ExitRow{"NoGuid",
                [](InstallTest& test) { test.fake.random.FailGuid(true); },
                1,
                {FailedText(kTempDir), FailureMessage(0)},
                false,
                kTempDir},
        ExitRow{"Folder",
                [](InstallTest& test) { test.fake.files.failCreateDirectory = true; },
                1,
                {FailedText(kTempDir), FailureMessage(0)},
                false,
                kTempDir},
        ExitRow{"Session",
                [](InstallTest& test) {
                  test.fake.network.FailSession(platform::kInternetCannotConnect);
                },
                2,
                {FailedText(kNetwork), FailureMessage(0)},
                true,
                "\"lastError\": \"A connection with the server could not be established "
                "(0x2EFD)\""},
        ExitRow{"Url",
                [](InstallTest& test) {
                  test.fake.network.SetUrl(
                      kDiffUrl, fake::FakeUrl{{}, {}, platform::kInternetNameNotResolved});
                },
                2,
                {FailedText(kNetwork), FailureMessage(0)},
                true,
                "\"lastError\": \"The server name or address could not be resolved (0x2EE7)\""},
        ExitRow{"File",
                [](InstallTest& test) { test.fake.files.failCreateFile = true; },
                3,
                {FailedText(kTempFile), FailureMessage(1)},
                true,
                kTempFile},
        // A written file that cannot be pinned against change is never checked or started.
        ExitRow{"Pin",
                [](InstallTest& test) { test.fake.files.failClose = true; },
                3,
                {FailedText(kTempFile), FailureMessage(1)},
                true,
                kTempFile},
        ExitRow{"CutShort",
                [](InstallTest& test) {
                  test.fake.network.SetUrl(kDiffUrl, fake::FakeUrl{Body(4096), u"4096", 0, 3000});
                },
                3,
                {"rmdir " + Utf16ToUtf8(kFirstFolder), FailedText(kDownload), FailureMessage(4),
                 "failures=1", "last_trial=1765000000"},
                false,
                kDownload},
        ExitRow{"NoContentLength",
                [](InstallTest& test) {
                  test.fake.network.SetUrl(kDiffUrl, fake::FakeUrl{Body(4096), u""});
                },
                3,
                {"rmdir " + Utf16ToUtf8(kFirstFolder), FailedText(kDownload), FailureMessage(4),
                 "failures=1", "last_trial=1765000000"},
                false,
                kDownload},
        // Every byte announced has arrived, but an empty installer is no download.
        ExitRow{"ZeroContentLengthEmptyBody",
                [](InstallTest& test) {
                  test.fake.network.SetUrl(kDiffUrl, fake::FakeUrl{"", u"0"});
                },
                3,
                {"rmdir " + Utf16ToUtf8(kFirstFolder), FailedText(kDownload), FailureMessage(4),
                 "failures=1", "last_trial=1765000000"},
                false,
                kDownload}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(InstallTest, WorkerCountsOnFromStoredFailures) {
  fake.registry.SetDword(platform::RootKey::kLocalMachine, app->context().clientsKeyPath,
                         u"failures", 2);
  app->context().downloadUrl = kDiffUrl;
  fake.network.SetUrl(kDiffUrl, fake::FakeUrl{Body(100), u"200"});
  EXPECT_EQ(app->InstallWorker(), 3u);
  EXPECT_EQ(journal.With("failures="), std::vector<std::string>{"failures=3"});
}

TEST_F(InstallTest, WorkerDownloadsIntoTheAttemptFolderAndRunsTheInstallerThere) {
  app->context().downloadUrl = kDiffUrl;
  Serve(kDiffUrl, 5000);
  EXPECT_EQ(app->InstallWorker(), 0u);
  const std::vector<fake::ProcessRun> runs = fake.processes.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].file, kInstallerFile);
  EXPECT_EQ(runs[0].directory, kFirstFolder);
  EXPECT_EQ(fake.files.Log(),
            (std::vector<std::u16string>{u"mkdir " + std::u16string(kFirstFolder),
                                         u"create " + kInstallerFile, u"delete " + kInstallerFile,
                                         u"rmdir " + std::u16string(kFirstFolder)}));
  EXPECT_EQ(fake.network.OpenedUrls(), std::vector<std::u16string>{kDiffUrl});
}

struct ProgressCase {
  const char* name;
  std::u16string contentLength;  // header text; empty: none
  size_t bodySize;
  int32_t startProgress;
  std::vector<int> records;  // "installing" progress values, in order
  uint32_t exitCode;
  uint64_t bytesRead;  // body bytes the worker took from the network
};

class WorkerProgressTest : public InstallTest, public testing::WithParamInterface<ProgressCase> {};

TEST_P(WorkerProgressTest, WritesARecordWhenTheIntegerProgressChanges) {
  const ProgressCase& c = GetParam();
  app->context().downloadUrl = kDiffUrl;
  app->context().progress = c.startProgress;
  fake.network.SetUrl(kDiffUrl, fake::FakeUrl{Body(c.bodySize), c.contentLength});
  EXPECT_EQ(app->InstallWorker(), c.exitCode);
  std::vector<std::string> expected;
  for (int progress : c.records) expected.push_back(StatusText("installing", progress));
  std::vector<std::string> records;
  for (const std::string& entry : journal.With("status=")) {
    if (entry.find("\"installing\"") != std::string::npos) records.push_back(entry);
  }
  EXPECT_EQ(records, expected);
  EXPECT_EQ(fake.network.BytesRead(), c.bytesRead);
  // A complete download is started as read, and only that.
  const std::vector<std::string> started = processes.Started();
  ASSERT_EQ(started.size(), c.exitCode == 0 ? 1u : 0u);
  if (!started.empty()) {
    EXPECT_EQ(started[0].size(), c.bytesRead);
    EXPECT_TRUE(started[0] == Body(c.bodySize).substr(0, static_cast<size_t>(c.bytesRead)))
        << "not the bytes read";
  }
}

std::vector<int> OneToFifty() {
  std::vector<int> values;
  for (int i = 1; i <= 50; ++i) values.push_back(i);
  values.push_back(50);  // the record after the last read
  return values;
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, WorkerProgressTest,
    testing::Values(
        ProgressCase{"ExactLength", u"204800", 204800, 0, OneToFifty(), 0, 204800},
        ProgressCase{"HalfGives25", u"8192", 4096, 0, {12, 25, 50}, 3, 4096},
        ProgressCase{"LeadingBlankSignAndTail", u" \t+4096 bytes", 4096, 0, {25, 50, 50}, 0, 4096},
        // Without a usable length the download can only be incomplete: nothing is read.
        ProgressCase{"NoContentLength", u"", 4096, 0, {50}, 3, 0},
        ProgressCase{"NoContentLengthAfterEarlierAttempt", u"", 4096, 50, {50}, 3, 0},
        ProgressCase{"NotANumber", u"abc", 4096, 0, {50}, 3, 0},
        ProgressCase{"Negative", u"-4096", 4096, 0, {50}, 3, 0},
        ProgressCase{"Huge", u"99999999999999999999999", 4096, 0, {50}, 3, 0},
        // The messages of the signature check cannot name a size from 4 GiB on.
        ProgressCase{"FourGiB", u"4294967296", 4096, 0, {50}, 3, 0},
        ProgressCase{"JustBelowFourGiB", u"4294967295", 4096, 0, {50}, 3, 4096},
        // Nothing past the announced length is read; what was announced is the whole body, also
        // when it ends inside a read.
        ProgressCase{"MoreThanAnnounced", u"2048", 4096, 0, {50, 50}, 0, 2048},
        ProgressCase{
            "MoreThanAnnouncedEndingInsideARead", u"3000", 4096, 0, {34, 50, 50}, 0, 3000}),
    [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace velmo::install_test
