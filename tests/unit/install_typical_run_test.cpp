// The road of a typical run from the start of the diff attempt: beta channel, diff installer
// offered and successful.
#include "install_fixture.h"

namespace velmo::install_test {
namespace {

TEST_F(InstallTest, TypicalDiffAttemptOnBeta) {
  Serve(kDiffUrl, 204800);  // 100 reads: every integer progress from 1 to 50 once

  ASSERT_TRUE(app->DownloadAndExecuteInstaller(InstallerKind::kDiff));

  std::vector<std::string> expected{StatusText("downloading ", 0)};
  for (int progress = 1; progress <= 50; ++progress) {
    expected.push_back(StatusText("installing", progress));
  }
  expected.push_back(StatusText("installing", 50));
  expected.push_back("run --update --verbose-logging --zurevi-beta --system-level");
  expected.push_back("rmdir " + Utf16ToUtf8(kFirstFolder));
  expected.push_back(StatusText("updated", 100));
  expected.push_back("message=Tavrix Velmo이 업데이트 되었습니다.");
  expected.push_back("failures=0");
  expected.push_back("last_trial=0");
  // On beta the install-result event is the only event that leaves the machine.
  expected.push_back(
      "event {\"arch\": \"x86\",\"channel\": \"beta\",\"errorCode\": \"Installation has been "
      "succeeded.\",\"host\": \"192.0.2.10\",\"installerName\": \"diff installer\","
      "\"logSource\": \"Velmo Updater\",\"logType\": \"kesto2-app\",\"oldVersion\": \"1.0.0.0\","
      "\"projectName\": \"velmo_installer\",\"projectVersion\": \"1.0.0.0\",\"updateVersion\": "
      "\"2.0.0.0\"}");
  EXPECT_EQ(journal.Entries(), expected);

  const std::vector<fake::ProcessRun> runs = fake.processes.Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].file, std::u16string(kFirstFolder) + u"\\velmo_install.exe");
  EXPECT_EQ(runs[0].directory, kFirstFolder);
  EXPECT_EQ(fake.trust.verifyCalls, 1);
  EXPECT_EQ(app->context().progress, 100);
}

}  // namespace
}  // namespace velmo::install_test
