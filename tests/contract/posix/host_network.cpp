// The libcurl back-end under the network contract suite, made as the program makes it, and the
// plain-HTTP loopback server of the integration tests.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "host_network.h"
#include "platform/posix/posix_platform.h"
#include "test_servers.h"

namespace velmo::contract {
namespace {

class PosixServer : public LoopbackHttpServer {
 public:
  explicit PosixServer(std::vector<test::ScriptedAnswer> script) {
    server_.Script(std::move(script));
  }
  bool ok() const { return server_.ok(); }
  uint16_t port() const override { return server_.port(); }
  std::vector<ReceivedRequest> Requests() override {
    std::vector<ReceivedRequest> requests;
    for (const test::RecordedRequest& request : server_.Requests()) {
      requests.push_back({request.requestLine, request.headerLines, request.body});
    }
    return requests;
  }

 private:
  test::LoopbackServer server_;  // plain HTTP
};

std::unique_ptr<LoopbackHttpServer> Serve(std::vector<test::ScriptedAnswer> script) {
  auto server = std::make_unique<PosixServer>(std::move(script));
  if (!server->ok()) {
    ADD_FAILURE() << "the loopback server could not start";
    return nullptr;
  }
  return server;
}

}  // namespace

HostNetwork HostNetworkBackend() {
  return {"posix",
          [] {
            posix::PosixSettings settings;
            settings.connectTimeoutMs = 2000;
            settings.receiveTimeoutMs = 1000;
            return posix::MakeNetwork(settings);
          },
          [](std::vector<std::string> answers) {
            std::vector<test::ScriptedAnswer> script;
            for (std::string& answer : answers) script.push_back(test::Reply(std::move(answer)));
            return Serve(std::move(script));
          },
          [](std::string bytes) { return Serve({test::Hang(std::move(bytes))}); },
          test::UnusedLoopbackPort};
}

}  // namespace velmo::contract
