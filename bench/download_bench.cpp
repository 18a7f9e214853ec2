// Download benchmark: a 200 MB body from a local server into the attempt folder, through the
// real POSIX files and network back-ends and the install worker's own download loop, against
// `curl -s -o FILE` of the same URL from the same server. Each side runs as a child process so
// its time and peak memory (ru_maxrss) are its own; rounds alternate and the medians are shown.
//
//   download_bench [MEGABYTES] [ROUNDS]
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/velmo_update_app.h"
#include "platform/posix/posix_platform.h"
#include "platform/win_codes.h"
#include "util/text.h"

extern char** environ;

namespace {

using namespace velmo;

// Serves one fixed-size body to every connection, from one block sent again and again, so the
// server costs as little as possible next to the clients.
class BodyServer {
 public:
  explicit BodyServer(uint64_t size) : size_(size), block_(1 << 20) {
    for (size_t i = 0; i < block_.size(); ++i) block_[i] = static_cast<char>(i * 131 + 7);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~BodyServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/velmo_install.exe";
  }

 private:
  void Serve() {
    while (true) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      char request[4096];
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = ::recv(fd, request, sizeof request, 0);
        if (got <= 0) break;
        head.append(request, static_cast<size_t>(got));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size_) +
                                 "\r\nContent-Type: application/octet-stream\r\n"
                                 "Connection: close\r\n\r\n";
      bool ok = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
      for (uint64_t left = size_; ok && left != 0;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(left, block_.size()));
        const ssize_t sent = ::send(fd, block_.data(), piece, MSG_NOSIGNAL);
        ok = sent > 0;
        if (ok) left -= static_cast<uint64_t>(sent);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  uint64_t size_;
  std::vector<char> block_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The services the download does not measure: no registry, no events, a signature refusal (so
// nothing is run and the folder goes), a GUID from the process id and the clock.
class NoRegistry : public platform::Registry {
 public:
  uint32_t CreateKey(platform::RootKey, const std::u16string&, platform::RegKey*) override {
    return platform::kErrorAccessDenied;
  }
  uint32_t OpenKey(platform::RootKey, const std::u16string&, platform::KeyAccess,
                   platform::RegKey*) override {
    return platform::kErrorFileNotFound;
  }
  uint32_t SetValue(platform::RegKey, const std::u16string&, uint32_t, const uint8_t*,
                    uint32_t) override {
    return platform::kErrorInvalidHandle;
  }
  uint32_t QueryValue(platform::RegKey, const std::u16string&, uint8_t*, uint32_t*) override {
    return platform::kErrorInvalidHandle;
  }
  uint32_t QuerySubkeyCount(platform::RegKey, uint32_t*) override {
    return platform::kErrorInvalidHandle;
  }
  uint32_t EnumKey(platform::RegKey, uint32_t, char16_t*, uint32_t*) override {
    return platform::kErrorInvalidHandle;
  }
  uint32_t CloseKey(platform::RegKey) override { return platform::kErrorInvalidHandle; }
};

class Unsigned : public platform::TrustState {
 public:
  uint32_t Result() const override { return platform::kTrustENoSignature; }
  uint32_t LastError() const override { return platform::kTrustENoSignature; }
  uint32_t SecondarySignatureCount() const override { return 0; }
  uint32_t SignerNameLength() override { return 0; }
  std::optional<std::u16string> SignerName(uint32_t) override { return std::nullopt; }
};

// Reached only after a complete download, which it notes before refusing.
class RefusingTrust : public platform::TrustVerifier {
 public:
  std::unique_ptr<platform::TrustState> Verify(const std::u16string&, uint32_t,
                                               platform::SignatureMode) override {
    reached = true;
    return std::make_unique<Unsigned>();
  }
  bool reached = false;
  void Close(std::unique_ptr<platform::TrustState>) override {}
};

class QuietClock : public platform::Clock {
 public:
  int64_t Now() override { return 0; }
  uint32_t TickCount() override { return 0; }
  void Sleep(uint32_t) override {}
  void DrainMessages() override {}
};

class PidGuids : public platform::RandomSource {
 public:
  bool Random32(uint32_t* value) override {
    *value = 0;
    return true;
  }
  bool CreateGuid(platform::Guid* guid) override {
    guid->data1 = static_cast<uint32_t>(::getpid());
    guid->data2 =
        static_cast<uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    return true;
  }
};

class QuietSystem : public platform::SystemInfo {
 public:
  bool IsElevated() override { return true; }
  platform::InstanceLock AcquireInstanceLock() override {
    return platform::InstanceLock::kAcquired;
  }
  platform::OsVersion GetOsVersion() override { return {}; }
  std::u16string HostAddressText() override { return {}; }
  platform::SystemMessage FormatSystemMessage(uint32_t, uint32_t) override { return {}; }
};

class AsciiPages : public platform::CodePages {
 public:
  std::string ToAnsi(const std::u16string& text, platform::CodePage) override {
    return Utf16ToUtf8(text);
  }
  std::u16string FromAnsi(const std::string& bytes, platform::CodePage) override {
    return Utf8ToUtf16(bytes);
  }
};

// The child that downloads as the updater does. Exit status 0 when the whole body arrived, which
// is when the worker reached the signature check (refused here, so the folder goes again).
int DownloadAsUpdater(const std::string& url) {
  posix::PosixSettings settings;
  auto network = posix::MakeNetwork(settings);
  auto files = posix::MakeFileSystem(settings);
  auto processes = posix::MakeProcessLauncher(settings);
  auto threads = posix::MakeThreadFactory();
  NoRegistry registry;
  RefusingTrust trust;
  QuietClock clock;
  PidGuids random;
  QuietSystem system;
  AsciiPages codePages;
  platform::Platform view{registry, *network, *files, *processes, trust,
                          clock,    random,   system, codePages,  *threads};
  CVelmoUpdateApp app(view, RunSettings{});
  app.context().downloadUrl = Utf8ToUtf16(url);
  app.InstallWorker();
  return trust.reached ? 0 : 1;
}

struct Measure {
  double seconds = 0;
  double cpuSeconds = 0;  // user and system time of the child
  long peakKb = 0;
  int status = -1;
};

Measure RunChild(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Measure measure;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return measure;
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  measure.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  measure.peakKb = usage.ru_maxrss;
  measure.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  measure.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return measure;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string SelfPath() {
  char target[4096];
  const ssize_t size = ::readlink("/proc/self/exe", target, sizeof target);
  return size < 0 ? std::string() : std::string(target, static_cast<size_t>(size));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--download") == 0) return DownloadAsUpdater(argv[2]);

  const uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  BodyServer server(megabytes << 20);
  const std::string curlFile =
      (std::filesystem::temp_directory_path() / ("velmo-bench-curl-" + std::to_string(::getpid())))
          .string();

  std::vector<double> ours;
  std::vector<double> theirs;
  long oursPeak = 0;
  long theirsPeak = 0;
  for (int round = 0; round < rounds; ++round) {
    const Measure updater = RunChild({SelfPath(), "--download", server.Url()});
    if (updater.status != 0) {
      std::fprintf(stderr, "the updater's download failed (status %d)\n", updater.status);
      return 1;
    }
    const Measure curl = RunChild({"curl", "-s", "-o", curlFile, server.Url()});
    struct stat info {};
    if (curl.status != 0 || ::stat(curlFile.c_str(), &info) != 0 ||
        static_cast<uint64_t>(info.st_size) != megabytes << 20) {
      std::fprintf(stderr, "curl's download failed (status %d)\n", curl.status);
      return 1;
    }
    std::filesystem::remove(curlFile);
    ours.push_back(updater.seconds);
    theirs.push_back(curl.seconds);
    oursPeak = std::max(oursPeak, updater.peakKb);
    theirsPeak = std::max(theirsPeak, curl.peakKb);
    std::printf("round %d: velmo %.3f s (cpu %.3f s), curl %.3f s (cpu %.3f s)\n", round + 1,
                updater.seconds, updater.cpuSeconds, curl.seconds, curl.cpuSeconds);
  }
  const double oursMedian = Median(ours);
  const double theirsMedian = Median(theirs);
  std::printf("body %llu MB, %d rounds (medians)\n", static_cast<unsigned long long>(megabytes),
              rounds);
  std::printf("velmo download: %.3f s, peak memory %ld KB\n", oursMedian, oursPeak);
  std::printf("curl -s -o:     %.3f s, peak memory %ld KB\n", theirsMedian, theirsPeak);
  std::printf("time ratio velmo/curl: %.2f\n", oursMedian / theirsMedian);
  return 0;
}
