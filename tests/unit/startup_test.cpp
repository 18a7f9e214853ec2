// The start-up gates: elevation, launch token, back-off and single instance.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/velmo_update_app.h"
#include "platform/fake/fake_platform.h"
#include "platform/win_codes.h"
#include "velmo/build_settings.h"

namespace velmo {
namespace {

using platform::RootKey;

constexpr char16_t kLaunchToken[] = u"kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5f";
// The canary channel never asks the network, so the run after the gates stays local.
const std::u16string kCanaryClients =
    u"Software\\Tavrix\\VelmoUpdate\\Clients\\{9F06B3A8-E2C1-4A5D-8D74-1B3C6E9F20A5}";
constexpr int64_t kNow = 1'765'000'000;

std::vector<std::u16string> CanaryArguments() {
  return {u"velmo_update", kLaunchToken, u"--zurevi-canary"};
}

// One start of the updater on the fake back-end.
struct Start {
  fake::FakePlatform fakes;
  platform::Platform view = fakes.View();

  Start() { fakes.clock.SetNow(kNow); }

  void Run(const std::vector<std::u16string>& arguments) {
    RunSettings settings;
    settings.launchToken = kLaunchToken;
    settings.startDelayModulusMs = 0;
    CVelmoUpdateApp app(view, settings);
    EXPECT_FALSE(app.InitInstance(arguments));
    EXPECT_EQ(fakes.registry.OpenKeyCount(), 0u);
  }

  bool PassedGates() const { return fakes.system.lockCalls == 1; }
  // The update run's first step writes the status record.
  bool RunStarted() const {
    return fakes.registry.Find(RootKey::kLocalMachine, kCanaryClients, u"status") != nullptr;
  }
};

TEST(StartupTest, NotElevatedTouchesNothing) {
  Start start;
  start.fakes.system.elevated = false;
  start.Run(CanaryArguments());
  EXPECT_EQ(start.fakes.registry.CallCount(), 0u);
  EXPECT_EQ(start.fakes.system.lockCalls, 0);
  EXPECT_TRUE(start.fakes.network.Posts().empty());
}

TEST(StartupTest, MissingOrWrongTokenEndsBeforeAnyRegistryAccess) {
  const std::vector<std::vector<std::u16string>> starts{
      {},
      {u"velmo_update"},
      {u"velmo_update", u"kq7vN2xR9pL4mT8wZ3cY6hJ1sD5f"},
      {u"velmo_update", u"kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5"},
      {u"velmo_update", u"--zurevi-canary", kLaunchToken},
  };
  for (const auto& arguments : starts) {
    Start start;
    start.Run(arguments);
    EXPECT_EQ(start.fakes.registry.CallCount(), 0u) << arguments.size();
    EXPECT_EQ(start.fakes.system.lockCalls, 0);
  }
}

struct BackOffCase {
  const char* label;
  std::optional<uint32_t> failures;
  std::optional<int64_t> lastTrialAgo;  // seconds before now; negative: in the future
  bool runs;
  std::optional<std::vector<uint8_t>> rawFailures = std::nullopt;  // stored instead of a number
  bool lastTrialZero = false;
};

class BackOffTest : public testing::TestWithParam<BackOffCase> {};

TEST_P(BackOffTest, DecidesFromFailuresAndLastTrial) {
  const BackOffCase& c = GetParam();
  Start start;
  auto& registry = start.fakes.registry;
  if (c.failures)
    registry.SetDword(RootKey::kLocalMachine, kCanaryClients, u"failures", *c.failures);
  if (c.rawFailures) {
    registry.SetRaw(RootKey::kLocalMachine, kCanaryClients, u"failures", platform::kRegDword,
                    *c.rawFailures);
  }
  if (c.lastTrialAgo) {
    registry.SetDword(RootKey::kLocalMachine, kCanaryClients, u"last_trial",
                      static_cast<uint32_t>(kNow - *c.lastTrialAgo));
  }
  if (c.lastTrialZero) registry.SetDword(RootKey::kLocalMachine, kCanaryClients, u"last_trial", 0);

  start.Run(CanaryArguments());

  EXPECT_EQ(start.PassedGates(), c.runs);
  EXPECT_EQ(start.RunStarted(), c.runs);
  if (!c.runs) {
    EXPECT_TRUE(registry.Writes().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Counters, BackOffTest,
    testing::Values(BackOffCase{"four_failures_100s_ago", 4, 100, false},
                    BackOffCase{"ten_failures_just_under_a_day_ago", 10, 86399, false},
                    BackOffCase{"three_failures_100s_ago", 3, 100, true},
                    BackOffCase{"four_failures_a_day_ago", 4, 86400, true},
                    BackOffCase{"ten_failures_last_trial_zero", 10, std::nullopt, true,
                                std::nullopt, true},
                    BackOffCase{"ten_failures_no_last_trial", 10, std::nullopt, true},
                    BackOffCase{"ten_failures_last_trial_in_future", 10, -100, true},
                    BackOffCase{"ten_failures_last_trial_now", 10, 0, true},
                    BackOffCase{"no_counters", std::nullopt, std::nullopt, true},
                    BackOffCase{"failures_longer_than_4_bytes", std::nullopt, 100, true,
                                std::vector<uint8_t>{4, 0, 0, 0, 0}},
                    BackOffCase{"failures_shorter_than_4_bytes", std::nullopt, 100, false,
                                std::vector<uint8_t>{4, 0}}),
    [](const testing::TestParamInfo<BackOffCase>& param) { return param.param.label; });

TEST(StartupTest, ClockBeforeTheEpochPassesTheBackOff) {
  Start start;
  start.fakes.registry.SetDword(RootKey::kLocalMachine, kCanaryClients, u"failures", 4);
  start.fakes.registry.SetDword(RootKey::kLocalMachine, kCanaryClients, u"last_trial", 1);
  start.fakes.clock.SetNow(-5);
  start.Run(CanaryArguments());
  EXPECT_TRUE(start.PassedGates());
}

TEST(StartupTest, UnreadableCountersPassTheBackOff) {
  Start start;
  start.fakes.registry.SetDword(RootKey::kLocalMachine, kCanaryClients, u"failures", 4);
  start.fakes.registry.SetDword(RootKey::kLocalMachine, kCanaryClients, u"last_trial",
                                static_cast<uint32_t>(kNow - 100));
  start.fakes.registry.FailOpenKey(platform::kErrorAccessDenied);
  start.Run(CanaryArguments());
  EXPECT_TRUE(start.PassedGates());
}

// Whatever the update run writes, a start that finds the lock held writes none of it, and a
// lock that merely could not be made lets the run go on as usual.
TEST(StartupTest, SingleInstanceGate) {
  Start control;
  control.Run(CanaryArguments());
  ASSERT_TRUE(control.PassedGates());
  ASSERT_TRUE(control.RunStarted());
  ASSERT_FALSE(control.fakes.registry.Writes().empty());

  Start held;
  held.fakes.system.lock = platform::InstanceLock::kAlreadyExists;
  held.Run(CanaryArguments());
  EXPECT_EQ(held.fakes.system.lockCalls, 1);
  EXPECT_TRUE(held.fakes.registry.Writes().empty());
  EXPECT_TRUE(held.fakes.network.Posts().empty());

  Start failed;
  failed.fakes.system.lock = platform::InstanceLock::kFailed;
  failed.Run(CanaryArguments());
  EXPECT_EQ(failed.fakes.system.lockCalls, 1);
  EXPECT_EQ(failed.fakes.registry.Writes(), control.fakes.registry.Writes());
}

// The waits and bounds of a run: built in, and in development builds each overridable. The
// defaults are written out here, not taken from the code, so a changed default shows.
TEST(RunSettingsTest, BuiltInDefaultsAndTheirDevelopmentOverrides) {
  struct Case {
    const char* variable;
    uint32_t RunSettings::*field;
    uint32_t builtIn;
  };
  const Case cases[] = {
      {"VELMO_DEV_START_DELAY_MS", &RunSettings::startDelayModulusMs, 60000},  // below a minute
      {"VELMO_DEV_RETRY_PAUSE_MS", &RunSettings::retryPauseMs, 2000},
      {"VELMO_DEV_WORKER_WAIT_MS", &RunSettings::workerWaitMs, 1200000},  // 20 minutes
      {"VELMO_DEV_CONNECT_TIMEOUT_MS", &RunSettings::connectTimeoutMs, 60000},
      {"VELMO_DEV_RECEIVE_TIMEOUT_MS", &RunSettings::receiveTimeoutMs, 30000},
      {"VELMO_DEV_POST_TIMEOUT_MS", &RunSettings::postTimeoutMs, 300000},  // 5 minutes
  };
  const RunSettings defaults = LoadRunSettings([](const char*) { return nullptr; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_EQ(defaults.*c.field, c.builtIn);
    const RunSettings overridden = LoadRunSettings([&c](const char* name) -> const char* {
      return std::string(name) == c.variable ? "7" : nullptr;
    });
    EXPECT_EQ(overridden.*c.field, build::kDevOverrides ? 7u : c.builtIn);
  }
  // A POST bound of 0 would be none at all: the built-in one stays.
  const RunSettings zero = LoadRunSettings([](const char* name) -> const char* {
    return std::string(name) == "VELMO_DEV_POST_TIMEOUT_MS" ? "0" : nullptr;
  });
  EXPECT_EQ(zero.postTimeoutMs, 300000u);
}

}  // namespace
}  // namespace velmo
