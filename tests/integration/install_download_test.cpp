// The install worker and driver on the real POSIX back-ends against a local HTTP server.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "install_integration.h"
#include "test_servers.h"
#include "util/text.h"

namespace velmo::install_test {
namespace {

using test::LoopbackServer;
using test::Reply;
using test::ScriptedAnswer;

// `size` bytes of a test body.
std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

// `announced` bytes in Content-Length, of which only `sent` are sent before the connection is
// dropped (all of them when `sent` is `announced`).
ScriptedAnswer Sized(size_t announced, size_t sent) {
  return Reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) +
               "\r\nConnection: close\r\n\r\n" + Body(sent));
}

// Chunks without Content-Length; `finished` false drops the connection before the last chunk.
ScriptedAnswer Chunked(size_t size, bool finished) {
  std::string bytes = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  for (size_t offset = 0; offset < size; offset += 65536) {
    const size_t piece = std::min<size_t>(size - offset, 65536);
    char length[32];
    std::snprintf(length, sizeof length, "%zx\r\n", piece);
    bytes += length + Body(piece) + "\r\n";
  }
  if (finished) bytes += "0\r\n\r\n";
  return Reply(std::move(bytes));
}

std::u16string Url(const LoopbackServer& server, const std::string& path) {
  return Utf8ToUtf16("http://" + server.HostPort() + path);
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

const std::string kDownloadFailed =
    "status={ \"status\": \"failed\", \"progress\": 0, \"version\": \"2.0.0.0\", \"error_code\": "
    "\"Failed to download TAVRIX Velmo installer binary file.\" }";

struct IncompleteCase {
  const char* name;
  ScriptedAnswer (*answer)();
};

class IncompleteDownloadTest : public testing::TestWithParam<IncompleteCase> {};

TEST_P(IncompleteDownloadTest, IsADownloadErrorWithTheFolderGoneAndOneMoreFailure) {
  PosixRig rig;
  LoopbackServer server;
  server.Script({GetParam().answer()});
  rig.registryStore.SetDword(platform::RootKey::kLocalMachine, rig.app->context().clientsKeyPath,
                             u"failures", 2);
  rig.app->context().downloadUrl = Url(server, "/velmo.exe");

  EXPECT_EQ(rig.app->InstallWorker(), 3u);

  EXPECT_FALSE(Exists(rig.Folder()));
  const std::vector<std::string> statuses = rig.journal.With("status=");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2], StatusText("installing", 50));
  EXPECT_EQ(statuses.back(), kDownloadFailed);
  EXPECT_EQ(rig.journal.With("failures="), std::vector<std::string>{"failures=3"});
  EXPECT_EQ(rig.journal.With("message="), std::vector<std::string>{FailureMessage(4)});
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, IncompleteDownloadTest,
    testing::Values(IncompleteCase{"ShorterThanAnnounced", [] { return Sized(100000, 40000); }},
                    IncompleteCase{"ClosedBeforeTheLastChunk",
                                   [] { return Chunked(30000, false); }},
                    IncompleteCase{"NoContentLength", [] { return Chunked(30000, true); }}),
    [](const auto& param) { return std::string(param.param.name); });

// An error page with a correct Content-Length is a complete download; the signature check then
// refuses it as the trust provider refuses a file that is no program. Not counted.
TEST(InstallDownloadTest, AnErrorPageIsDownloadedWholeAndRefusedByTheSignatureCheck) {
  PosixRig rig({}, 60000, true);
  LoopbackServer server;
  const std::string page = "<html><body><h1>404 Not Found</h1></body></html>\n";
  server.Script({Reply("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                       std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page)});
  rig.registryStore.SetDword(platform::RootKey::kLocalMachine, rig.app->context().clientsKeyPath,
                             u"failures", 2);
  rig.app->context().downloadUrl = Url(server, "/velmo.exe");

  EXPECT_EQ(rig.app->InstallWorker(), 3u);

  const std::vector<std::string> statuses = rig.journal.With("status=");
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[statuses.size() - 2], StatusText("installing", 50));
  EXPECT_EQ(statuses.back(),
            "status={ \"status\": \"failed\", \"progress\": 0, \"version\": \"2.0.0.0\", "
            "\"error_code\": \"Failed to verify TAVRIX certificate. (Disallowed by the admin "
            "policy. Error: 0x800b0003. Index: 0 FileSize: " +
                std::to_string(page.size()) + ")\" }");
  EXPECT_EQ(rig.journal.With("message="), std::vector<std::string>{FailureMessage(2)});
  EXPECT_TRUE(rig.journal.With("failures=").empty());
  EXPECT_FALSE(Exists(rig.Folder()));
}

TEST(InstallDownloadTest, AnUnreachableHostIsANetworkErrorWithTheWindowsCode) {
  PosixRig rig;
  rig.app->context().downloadUrl =
      Utf8ToUtf16("http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/velmo.exe");

  EXPECT_EQ(rig.app->InstallWorker(), 2u);

  EXPECT_EQ(rig.journal.With("status="),
            std::vector<std::string>{"status={ \"status\": \"failed\", \"progress\": 0, "
                                     "\"version\": \"2.0.0.0\", \"error_code\": \"Check Network "
                                     "Connection...\" }"});
  EXPECT_EQ(rig.journal.With("message="), std::vector<std::string>{FailureMessage(0)});
  // The empty attempt folder stays behind.
  EXPECT_TRUE(std::filesystem::is_empty(rig.Folder()));
}

TEST(InstallDownloadTest, ALargeBodyRisesStrictlyAndReachesTheInstallerWhole) {
  constexpr size_t kSize = 8 << 20;
  TempDir records;
  const std::string record = records.path() + "/runs.txt";
  ::setenv("VELMO_INSTALL_CHILD_RECORD", record.c_str(), 1);
  ::setenv("VELMO_INSTALL_CHILD_SIZE_OF", "1", 1);
  PosixRig rig(SelfPath());
  LoopbackServer server;
  server.Script({Sized(kSize, kSize)});
  rig.app->context().downloadUrl = Url(server, "/velmo.exe");

  EXPECT_EQ(rig.app->InstallWorker(), 0u);
  ::unsetenv("VELMO_INSTALL_CHILD_RECORD");
  ::unsetenv("VELMO_INSTALL_CHILD_SIZE_OF");

  std::vector<int> progress;
  for (const std::string& entry : rig.journal.With(rig.Installing())) {
    progress.push_back(std::atoi(entry.c_str() + entry.find("\"progress\": ") + 12));
  }
  ASSERT_GE(progress.size(), 2u);
  EXPECT_LE(progress.size(), 51u);
  for (size_t i = 1; i + 1 < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]);
  EXPECT_EQ(progress.back(), 50);
  EXPECT_EQ(Last(rig.journal.With("status=")), StatusText("updated", 100));

  // The installer saw the whole file in its own folder, with the beta switches.
  std::ifstream runs(record);
  std::string line;
  ASSERT_TRUE(std::getline(runs, line));
  const std::string file = rig.Folder() + "/velmo_install.exe";
  EXPECT_EQ(line, "cwd=" + rig.Folder() + " in=/dev/null out=/dev/null argv=" + file +
                      "|--update|--verbose-logging|--zurevi-beta|--system-level size=" +
                      std::to_string(kSize));
  EXPECT_FALSE(Exists(rig.Folder()));
}

TEST(InstallDriverPosixTest, AWorkerThatOutlivesTheWaitFinishesOnItsOwn) {
  TempDir records;
  const std::string record = records.path() + "/runs.txt";
  ::setenv("VELMO_INSTALL_CHILD_RECORD", record.c_str(), 1);
  ::setenv("VELMO_INSTALL_CHILD_SLEEP_MS", "400", 1);
  LoopbackServer server;
  server.Script({Sized(5000, 5000)});
  {
    PosixRig rig(SelfPath(), 20);
    rig.app->context().fullInstallerUrl = Url(server, "/velmo.exe");
    rig.app->context().progress = 7;

    EXPECT_FALSE(rig.app->DownloadAndExecuteInstaller(InstallerKind::kFull));
    EXPECT_EQ(rig.app->context().progress, 7);

    rig.app.reset();      // the caller's object may go first
    rig.threads.reset();  // the platform joins the worker before its services go
    EXPECT_EQ(Last(rig.journal.With("status=")), StatusText("updated", 100));
    EXPECT_FALSE(Exists(rig.Folder()));
  }
  ::unsetenv("VELMO_INSTALL_CHILD_RECORD");
  ::unsetenv("VELMO_INSTALL_CHILD_SLEEP_MS");
}

TEST(InstallDriverPosixTest, AWorkerThatEndsInTimeGivesItsVerdict) {
  TempDir records;
  const std::string record = records.path() + "/runs.txt";
  ::setenv("VELMO_INSTALL_CHILD_RECORD", record.c_str(), 1);
  ::setenv("VELMO_INSTALL_CHILD_EXITS", "9,9,9", 1);
  // One download for each attempt.
  LoopbackServer server;
  server.Script({Sized(5000, 5000), Sized(5000, 5000)});
  PosixRig rig(SelfPath());
  rig.app->context().diffInstallerUrl = Url(server, "/velmo.exe");
  rig.app->context().fullInstallerUrl = Url(server, "/velmo.exe");

  EXPECT_FALSE(rig.app->DownloadAndExecuteInstaller(InstallerKind::kDiff));
  ::setenv("VELMO_INSTALL_CHILD_EXITS", "9,9,9,0", 1);  // the fourth run overall succeeds
  EXPECT_TRUE(rig.app->DownloadAndExecuteInstaller(InstallerKind::kFull));
  ::unsetenv("VELMO_INSTALL_CHILD_RECORD");
  ::unsetenv("VELMO_INSTALL_CHILD_EXITS");

  EXPECT_EQ(rig.app->context().progress, 100);
  EXPECT_FALSE(Exists(rig.Folder(1)));
  EXPECT_FALSE(Exists(rig.Folder(2)));
  EXPECT_EQ(rig.journal.With("failures="), (std::vector<std::string>{"failures=1", "failures=0"}));
}

}  // namespace
}  // namespace velmo::install_test
