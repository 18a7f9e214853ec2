#include "app/settings.h"

#include <charconv>
#include <cstring>

#include "util/text.h"
#include "velmo/build_settings.h"

namespace velmo {

namespace {

void OverrideText(const EnvironmentLookup& environment, const char* name, std::u16string& value) {
  if (const char* text = environment(name); text != nullptr && *text != '\0') {
    value = Utf8ToUtf16(text);
  }
}

void OverrideNumber(const EnvironmentLookup& environment, const char* name, uint32_t& value) {
  const char* text = environment(name);
  if (text == nullptr || *text == '\0') return;
  uint32_t parsed = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, error] = std::from_chars(text, end, parsed);
  if (error == std::errc() && ptr == end) value = parsed;
}

}  // namespace

RunSettings LoadRunSettings(const EnvironmentLookup& environment) {
  RunSettings settings;
  settings.launchToken = build::kLaunchToken;
  settings.updateHostStable = Utf8ToUtf16(build::kUpdateHostStable);
  settings.updateHostBeta = Utf8ToUtf16(build::kUpdateHostBeta);
  settings.updateHostDev = Utf8ToUtf16(build::kUpdateHostDev);
  settings.collectorHost = Utf8ToUtf16(build::kCollectorHost);
  if constexpr (build::kDevOverrides) {
    OverrideText(environment, "VELMO_DEV_UPDATE_HOST_STABLE", settings.updateHostStable);
    OverrideText(environment, "VELMO_DEV_UPDATE_HOST_BETA", settings.updateHostBeta);
    OverrideText(environment, "VELMO_DEV_UPDATE_HOST_DEV", settings.updateHostDev);
    OverrideText(environment, "VELMO_DEV_COLLECTOR_HOST", settings.collectorHost);
    OverrideNumber(environment, "VELMO_DEV_START_DELAY_MS", settings.startDelayModulusMs);
    OverrideNumber(environment, "VELMO_DEV_RETRY_PAUSE_MS", settings.retryPauseMs);
    OverrideNumber(environment, "VELMO_DEV_WORKER_WAIT_MS", settings.workerWaitMs);
    OverrideNumber(environment, "VELMO_DEV_CONNECT_TIMEOUT_MS", settings.connectTimeoutMs);
    OverrideNumber(environment, "VELMO_DEV_RECEIVE_TIMEOUT_MS", settings.receiveTimeoutMs);
    // 0 would mean no bound at all to libcurl; the built-in bound stays then.
    uint32_t postTimeoutMs = 0;
    OverrideNumber(environment, "VELMO_DEV_POST_TIMEOUT_MS", postTimeoutMs);
    if (postTimeoutMs != 0) settings.postTimeoutMs = postTimeoutMs;
  }
  return settings;
}

}  // namespace velmo
