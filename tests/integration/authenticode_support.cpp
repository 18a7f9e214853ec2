#include "authenticode_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/text.h"

namespace velmo::test {

CrlServer::CrlServer(std::string folder, std::string timestampCommand)
    : folder_(std::move(folder)), timestampCommand_(std::move(timestampCommand)) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe(stopPipe_) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  listenFd_ = fd;
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

CrlServer::~CrlServer() {
  if (listenFd_ < 0) return;
  const char stop = 's';
  if (write(stopPipe_[1], &stop, 1) != 1) std::abort();
  thread_.join();
  close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

std::string CrlServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/crl";
}

std::string CrlServer::ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void CrlServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++requests_;
    std::string request;
    char buffer[4096];
    size_t wanted = std::string::npos;  // head plus body, once the head is complete
    while (request.size() < wanted && request.size() < (1u << 20)) {
      pollfd wait{client, POLLIN, 0};
      if (poll(&wait, 1, 5000) <= 0) break;
      const ssize_t got = read(client, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
      const size_t head = request.find("\r\n\r\n");
      if (head != std::string::npos && wanted == std::string::npos) {
        size_t length = 0;
        for (const char* name : {"\r\nContent-Length:", "\r\ncontent-length:"}) {
          if (const size_t at = request.find(name); at != std::string::npos && at < head) {
            length = std::strtoul(request.c_str() + at + std::strlen(name), nullptr, 10);
          }
        }
        wanted = head + 4 + length;
      }
    }
    const std::string answer = Answer(request);
    for (size_t sent = 0; sent < answer.size();) {
      const ssize_t put = send(client, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<size_t>(put);
    }
    close(client);
  }
}

std::string CrlServer::Answer(const std::string& request) {
  const std::string notFound =
      "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  auto ok = [](const std::string& body, const char* type) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
  };
  if (request.rfind("POST /ts ", 0) == 0 && !timestampCommand_.empty()) {
    const size_t head = request.find("\r\n\r\n");
    if (head == std::string::npos) return notFound;
    char name[] = "/tmp/velmo-ts-request-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) return notFound;
    const std::string body = request.substr(head + 4);
    const bool written = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    close(fd);
    std::string output;
    const int status =
        written ? RunCommand(timestampCommand_ + " <'" + name + "' 2>/dev/null", &output) : -1;
    unlink(name);
    return status == 0 ? ok(output, "application/octet-stream") : notFound;
  }
  // Origin form "GET /crl/NAME" or proxy form "GET http://HOST/crl/NAME".
  std::string target;
  if (request.rfind("GET ", 0) == 0) target = request.substr(4, request.find(' ', 4) - 4);
  if (target.rfind("http://", 0) == 0) {
    const size_t path = target.find('/', 7);
    target = path == std::string::npos ? std::string() : target.substr(path);
  }
  const std::string prefix = "/crl/";
  if (target.rfind(prefix, 0) != 0) return notFound;
  const std::string file = target.substr(prefix.size());
  if (file.find('/') != std::string::npos) return notFound;
  std::ifstream stream(folder_ + "/" + file, std::ios::binary);
  if (!stream) return notFound;
  std::stringstream body;
  body << stream.rdbuf();
  return ok(body.str(), "application/pkix-crl");
}

int RunCommand(const std::string& command, std::string* output) {
  // A fresh output each time, so a check never finds what an earlier command printed.
  if (output != nullptr) output->clear();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    if (output != nullptr) output->append(buffer, got);
  }
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::string ReadWhole(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Lives until the test program ends, so every test of the program shares one set of fixtures.
struct FixtureHolder {
  SigningFixtures fixtures;
  std::unique_ptr<CrlServer> server;

  FixtureHolder() {
    const std::string root = std::string(VELMO_BINARY_DIR) + "/test-fixtures";
    const std::string script =
        std::string(VELMO_SOURCE_DIR) + "/tests/integration/fixtures/make_signing_fixtures.sh";
    const std::string responder =
        std::string(VELMO_SOURCE_DIR) + "/tests/integration/fixtures/timestamp_responder.sh";
    fixtures.dir = root + "/signing";
    fixtures.trustStore = fixtures.dir + "/trust-store.pem";
    mkdir(root.c_str(), 0755);
    // The server answers timestamp requests while the fixtures are made, and CRLs afterwards.
    server = std::make_unique<CrlServer>(fixtures.dir + "/crl",
                                         "'" + responder + "' '" + fixtures.dir + "/pki'");
    fixtures.server = server.get();
    // One maker at a time; the stamp names the scripts the fixtures were made from.
    const int lock = open((root + "/signing.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0) return;
    if (flock(lock, LOCK_EX) != 0) {
      close(lock);
      return;
    }
    const std::string stamp =
        std::to_string(std::hash<std::string>{}(ReadWhole(script) + ReadWhole(responder)));
    const std::string stampFile = fixtures.dir + "/made-from";
    bool made = ReadWhole(stampFile) == stamp;
    if (!made) {
      std::string output;
      made = RunCommand("'" + script + "' '" + fixtures.dir + "' '" + kFixtureCrlBase + "' '" +
                            server->TimestampUrl() + "' 2>&1",
                        &output) == 0;
      if (made) {
        std::ofstream(stampFile, std::ios::binary) << stamp;
      } else {
        std::fprintf(stderr, "making the signing fixtures failed:\n%s\n", output.c_str());
      }
    }
    close(lock);
    fixtures.ok = made && server->ok();
  }
};

// Opens every URL through the inner session, moved from the fixtures' base to the server's.
class RewritingSession : public platform::InternetSession {
 public:
  RewritingSession(std::unique_ptr<platform::InternetSession> inner, const std::string& base,
                   int& opened)
      : inner_(std::move(inner)), base_(base), opened_(opened) {}
  std::unique_ptr<platform::UrlStream> OpenUrl(const std::u16string& url,
                                               uint32_t* lastError) override {
    ++opened_;
    const std::u16string from = Utf8ToUtf16(kFixtureCrlBase);
    std::u16string target = url;
    if (target.rfind(from, 0) == 0) target = Utf8ToUtf16(base_) + target.substr(from.size());
    return inner_->OpenUrl(target, lastError);
  }

 private:
  std::unique_ptr<platform::InternetSession> inner_;
  const std::string& base_;
  int& opened_;
};

}  // namespace

std::unique_ptr<platform::InternetSession> RewritingNetwork::OpenSession(
    const std::u16string& userAgent, uint32_t* lastError) {
  std::unique_ptr<platform::InternetSession> session = inner_.OpenSession(userAgent, lastError);
  if (!session) return nullptr;
  return std::make_unique<RewritingSession>(std::move(session), base_, opened);
}

const SigningFixtures& Fixtures() {
  static FixtureHolder holder;
  return holder.fixtures;
}

}  // namespace velmo::test
