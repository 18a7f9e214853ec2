// The install worker and driver on the real POSIX back-ends against a local HTTP server.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "install_integration.h"
#include "util/text.h"

namespace velmo::install_test {
namespace {

// A byte of the test body at `offset`.
char BodyByte(size_t offset) { return static_cast<char>('a' + offset % 23); }

// An HTTP server on 127.0.0.1 and a free port, on its own thread, answering every request with
// the one answer a test sets: a head, then a generated body of which only some bytes may be sent
// before the connection is dropped.
class HttpServer {
 public:
  HttpServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_, 8);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~HttpServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // `announced` bytes in Content-Length, of which only `sent` are sent before the connection
  // is dropped (all of them when `sent` is `announced`).
  void Sized(size_t announced, size_t sent) {
    Set("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) +
            "\r\nConnection: close\r\n\r\n",
        sent, false);
  }

  // Chunks without Content-Length; `finished` false drops the connection before the last chunk.
  void Chunked(size_t size, bool finished) {
    Set("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n", size, true,
        finished);
  }

  std::u16string Url(const std::string& path) const {
    return Utf8ToUtf16("http://127.0.0.1:" + std::to_string(port_) + path);
  }

 private:
  void Set(std::string head, size_t size, bool chunked, bool finished = true) {
    std::lock_guard lock(mutex_);
    head_ = std::move(head);
    size_ = size;
    chunked_ = chunked;
    finished_ = finished;
  }

  static bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<size_t>(sent);
    }
    return true;
  }

  void Serve() {
    while (true) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string request;
      char buffer[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<size_t>(got));
      }
      std::string head;
      size_t size;
      bool chunked;
      bool finished;
      {
        std::lock_guard lock(mutex_);
        head = head_;
        size = size_;
        chunked = chunked_;
        finished = finished_;
      }
      bool ok = SendAll(fd, head);
      for (size_t offset = 0; ok && offset < size; offset += 65536) {
        std::string piece(std::min<size_t>(size - offset, 65536), '\0');
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = BodyByte(offset + i);
        if (chunked) {
          char length[32];
          std::snprintf(length, sizeof length, "%zx\r\n", piece.size());
          piece = length + piece + "\r\n";
        }
        ok = SendAll(fd, piece);
      }
      if (ok && chunked && finished) SendAll(fd, "0\r\n\r\n");
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string head_ = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  size_t size_ = 0;
  bool chunked_ = false;
  bool finished_ = true;
};

// A loopback port that nothing listens on.
uint16_t ClosedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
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
  std::function<void(HttpServer&)> serve;
};

class IncompleteDownloadTest : public testing::TestWithParam<IncompleteCase> {};

TEST_P(IncompleteDownloadTest, IsADownloadErrorWithTheFolderGoneAndOneMoreFailure) {
  PosixRig rig;
  HttpServer server;
  GetParam().serve(server);
  rig.registryStore.SetDword(platform::RootKey::kLocalMachine, rig.app->context().clientsKeyPath,
                             u"failures", 2);
  rig.app->context().downloadUrl = server.Url("/velmo.exe");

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
    testing::Values(
        IncompleteCase{"ShorterThanAnnounced", [](HttpServer& s) { s.Sized(100000, 40000); }},
        IncompleteCase{"ClosedBeforeTheLastChunk", [](HttpServer& s) { s.Chunked(30000, false); }},
        IncompleteCase{"NoContentLength", [](HttpServer& s) { s.Chunked(30000, true); }}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(InstallDownloadTest, AnUnreachableHostIsANetworkErrorWithTheWindowsCode) {
  PosixRig rig;
  rig.app->context().downloadUrl =
      Utf8ToUtf16("http://127.0.0.1:" + std::to_string(ClosedLoopbackPort()) + "/velmo.exe");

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
  HttpServer server;
  server.Sized(kSize, kSize);
  rig.app->context().downloadUrl = server.Url("/velmo.exe");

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
  HttpServer server;
  server.Sized(5000, 5000);
  {
    PosixRig rig(SelfPath(), 20);
    rig.app->context().fullInstallerUrl = server.Url("/velmo.exe");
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
  HttpServer server;
  server.Sized(5000, 5000);
  PosixRig rig(SelfPath());
  rig.app->context().diffInstallerUrl = server.Url("/velmo.exe");
  rig.app->context().fullInstallerUrl = server.Url("/velmo.exe");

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
