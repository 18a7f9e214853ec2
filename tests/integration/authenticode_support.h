// Shared by the Authenticode integration tests: the signing fixtures, made once per test run by
// fixtures/make_signing_fixtures.sh, and a loopback HTTP server that serves their CRLs by path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "platform/network.h"

namespace velmo::test {

// The CRL distribution points of the fixtures name this base, where nothing listens; tests reach
// their CrlServer instead, in process by rewriting the URL at the network seam and in child
// processes as an HTTP proxy, so the fixtures can be made once and kept between test programs.
inline constexpr char kFixtureCrlBase[] = "http://127.0.0.1:9/crl";

// Serves the files of one folder over plain HTTP on 127.0.0.1 and a free port: GET /crl/NAME
// (or, as a proxy, GET http://ANY/crl/NAME) answers the file NAME, anything else 404. With a
// timestamp command, POST /ts answers what the command prints for the request body on its
// standard input.
class CrlServer {
 public:
  explicit CrlServer(std::string folder, std::string timestampCommand = {});
  ~CrlServer();
  CrlServer(const CrlServer&) = delete;
  CrlServer& operator=(const CrlServer&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  std::string BaseUrl() const;   // "http://127.0.0.1:PORT/crl"
  std::string ProxyUrl() const;  // "http://127.0.0.1:PORT"
  std::string TimestampUrl() const { return ProxyUrl() + "/ts"; }
  int Requests() const { return requests_.load(); }

 private:
  void Serve();

  std::string Answer(const std::string& request);

  std::string folder_;
  std::string timestampCommand_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// The fixtures in the build folder, made on first use by the first test program that needs
// them (others wait) and kept while the script is unchanged; and this program's CRL server.
struct SigningFixtures {
  std::string dir;         // OUTDIR of the script
  std::string trustStore;  // dir + "/trust-store.pem"
  std::string File(const std::string& name) const { return dir + "/files/" + name + ".exe"; }
  CrlServer* server = nullptr;
  bool ok = false;
};
const SigningFixtures& Fixtures();

// Passes every call to `inner`, with URLs under kFixtureCrlBase moved to `base`.
class RewritingNetwork : public platform::Network {
 public:
  RewritingNetwork(platform::Network& inner, std::string base)
      : inner_(inner), base_(std::move(base)) {}
  platform::HttpPostResult Post(const platform::HttpPost& request) override {
    return inner_.Post(request);
  }
  std::unique_ptr<platform::InternetSession> OpenSession(const std::u16string& userAgent,
                                                         uint32_t* lastError) override;
  int opened = 0;  // URLs opened

 private:
  platform::Network& inner_;
  std::string base_;
};

// Runs a command through the shell; its exit status, and its standard output in *output.
int RunCommand(const std::string& command, std::string* output);

}  // namespace velmo::test
