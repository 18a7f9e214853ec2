// The libcurl back-end of the network seam. Tests build it directly with short bounds and a
// test CA; the program builds it through MakeNetwork.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/network.h"

namespace velmo::posix {

struct CurlSettings {
  uint32_t connectTimeoutMs = 60000;
  // An exchange fails when this long passes without a received byte once connected.
  uint32_t receiveTimeoutMs = 30000;
  // A POST fails when it has not ended this long after it began, however its bytes come in
  // (libcurl's own total time-out). Downloads are not bounded by it.
  uint32_t postTimeoutMs = 300000;
  // PEM file of the HTTPS roots to trust instead of the system's; empty: the system's.
  std::string httpsRoots;
};

std::unique_ptr<platform::Network> MakeCurlNetwork(const CurlSettings& settings);

// The URL that libcurl is given for a POST of `url`. Forced TLS speaks TLS to an http URL's own
// host and port, explicit or the scheme's default (80), as WinINet's INTERNET_FLAG_SECURE does;
// libcurl would take 443 for the same URL with the https scheme and no port. Other URLs are given
// unchanged. Empty when the URL cannot be parsed.
std::string PostUrl(const std::string& url, bool forceTls);

}  // namespace velmo::posix
