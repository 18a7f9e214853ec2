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
  // PEM file of the HTTPS roots to trust instead of the system's; empty: the system's.
  std::string httpsRoots;
};

std::unique_ptr<platform::Network> MakeCurlNetwork(const CurlSettings& settings);

}  // namespace velmo::posix
