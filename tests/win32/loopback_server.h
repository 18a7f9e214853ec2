// A one-connection HTTP server on 127.0.0.1 for the Win32 network tests: it takes one request,
// keeps its bytes and sends a canned answer. Waits are bounded so a missing request fails the
// test instead of hanging it.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "platform/win32/windows_support.h"

namespace velmo::win32::test {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::string answer);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool ok() const { return listener_ != INVALID_SOCKET; }
  uint16_t port() const { return port_; }
  // The request as received (head and body); empty when none arrived in time.
  std::string TakeRequest();

 private:
  void Serve();

  std::string answer_;
  SOCKET listener_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
uint16_t UnusedLoopbackPort();

}  // namespace velmo::win32::test
