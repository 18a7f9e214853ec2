// The settings of one run: the build settings, and in development builds the overrides read
// from the environment.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace velmo {

struct RunSettings {
  std::u16string launchToken;
  // host[:port] of each channel's update service and of the log-collection service.
  std::u16string updateHostStable;
  std::u16string updateHostBeta;
  std::u16string updateHostDev;
  std::u16string collectorHost;          // empty: no event leaves the machine
  uint32_t startDelayModulusMs = 60000;  // 0: no start delay
  uint32_t retryPauseMs = 2000;
  uint32_t workerWaitMs = 1200000;
  uint32_t connectTimeoutMs = 60000;
  uint32_t receiveTimeoutMs = 30000;
  // The whole of one POST (the check, and every event), from its first step to the last byte of
  // the answer; the connect and receive bounds only bound one wait each, so an answer that drips
  // a byte now and then would otherwise hold the thread for ever. Five minutes: a legitimate
  // exchange never comes near it (the whole 60 s connect bound, then the largest answer taken,
  // 1 MiB, at dial-up speed, about 5 KB/s, is some 270 s), and no server or network path can keep
  // one exchange longer. Installer downloads are not bounded by it.
  uint32_t postTimeoutMs = 300000;
};

using EnvironmentLookup = std::function<const char*(const char* name)>;

// The build settings, with the development overrides applied when this build has them.
RunSettings LoadRunSettings(const EnvironmentLookup& environment);

}  // namespace velmo
