// The built updater against a real store: a start that fails a gate leaves the store exactly as
// it was. Each case is paired with a control start that differs only in what the gate looks at
// and that does pass it (it takes the single-instance lock, a file in the store's folder, and
// writes its status record), so a case cannot pass merely because nothing would have been
// written anyway.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/posix_platform.h"
#include "test_servers.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

constexpr char kToken[] = "kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5f";
// The canary channel answers "no update" without the network, so a start that passes the gates
// stays on this machine.
constexpr char kCanary[] = "--zurevi-canary";
constexpr char kCanaryClients[] =
    "HKLM\\Software\\Tavrix\\VelmoUpdate\\Clients\\{9F06B3A8-E2C1-4A5D-8D74-1B3C6E9F20A5}";
constexpr char kLockFile[] = "TavrixVelmoUpdate.lock";
constexpr char kAsNobody[] = "setpriv --reuid=65534 --regid=65534 --clear-groups";

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What a start could change: the files of the store's folder, the machine hive's bytes and
// every key and value as velmo-reg sees them.
struct StoreState {
  std::vector<std::string> files;
  std::string machineHive;
  std::string machineDump;
  std::string usersDump;

  bool operator==(const StoreState&) const = default;
};

class StartupGatesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    do {
      folder_ = fs::temp_directory_path() / ("velmo-gates-test-" + std::to_string(random()));
    } while (!fs::create_directory(folder_));
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    registryDir_ = folder_ / "registry";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs a program of the build with the store in the temporary folder and no start delay;
  // the exit status.
  int Run(const std::string& program, const std::vector<std::string>& arguments,
          const std::string& prefix = "", std::string* out = nullptr) {
    std::string command = "timeout 120 " + prefix +
                          " env -u VELMO_DEV_COLLECTOR_HOST -u VELMO_DEV_UPDATE_HOST_STABLE"
                          " -u VELMO_DEV_UPDATE_HOST_BETA -u VELMO_DEV_UPDATE_HOST_DEV"
                          " VELMO_DEV_START_DELAY_MS=0 VELMO_REGISTRY_DIR=" +
                          test::ShellQuote(registryDir_.string()) + " " +
                          test::ShellQuote(test::TestBinFolder() + "/" + program);
    for (const auto& argument : arguments) command += " " + test::ShellQuote(argument);
    const fs::path outFile = folder_ / "out", rc = folder_ / "rc";
    command += " >" + test::ShellQuote(outFile.string()) + " 2>/dev/null; printf %d $? >" +
               test::ShellQuote(rc.string());
    if (std::system(command.c_str()) != 0) return -1;
    if (out != nullptr) *out = test::ReadFileBytes(outFile);
    return std::stoi(test::ReadFileBytes(rc));
  }

  void Reg(const std::vector<std::string>& arguments) { ASSERT_EQ(Run("velmo-reg", arguments), 0); }

  // The attempt counters the back-off gate reads, with a value beside them that no gate needs.
  void SetCounters(uint32_t failures, int64_t lastTrial) {
    Reg({"add", kCanaryClients, "/v", "pv", "/d", "1.0.0.0", "/f"});
    Reg({"add", kCanaryClients, "/v", "failures", "/t", "REG_DWORD", "/d", std::to_string(failures),
         "/f"});
    Reg({"add", kCanaryClients, "/v", "last_trial", "/t", "REG_DWORD", "/d",
         std::to_string(static_cast<uint32_t>(lastTrial)), "/f"});
    Reg({"add", "HKU\\S-1-5-21-1000\\Software", "/v", "dr", "/d", "1", "/f"});
  }

  StoreState State() {
    StoreState state;
    for (const auto& entry : fs::recursive_directory_iterator(registryDir_)) {
      state.files.push_back(fs::relative(entry.path(), registryDir_).string());
    }
    std::sort(state.files.begin(), state.files.end());
    state.machineHive = test::ReadFileBytes(registryDir_ / "HKLM.db");
    Run("velmo-reg", {"query", "HKLM", "/s", "--json"}, "", &state.machineDump);
    Run("velmo-reg", {"query", "HKU", "/s", "--json"}, "", &state.usersDump);
    return state;
  }

  bool Locked() const { return fs::exists(registryDir_ / kLockFile); }

  // Starts the updater and checks that it changed nothing.
  void ExpectStartChangesNothing(const std::vector<std::string>& arguments,
                                 const std::string& prefix = "") {
    const StoreState before = State();
    EXPECT_EQ(Run("velmo_update", arguments, prefix), 0);
    EXPECT_EQ(State(), before);
  }

  fs::path folder_;
  fs::path registryDir_;
};

TEST_F(StartupGatesTest, PassingStartTakesTheLockAndExitsWithZero) {
  SetCounters(3, Now() - 100);
  ASSERT_FALSE(Locked());
  const StoreState before = State();
  EXPECT_EQ(Run("velmo_update", {kToken, kCanary}), 0);
  EXPECT_TRUE(Locked());
  EXPECT_NE(State().machineDump, before.machineDump);
}

TEST_F(StartupGatesTest, MissingOrWrongTokenWritesNothing) {
  SetCounters(0, 0);
  const std::vector<std::vector<std::string>> starts{
      {},
      {"kq7vN2xR9pL4mT8wZ3cY6hJ1sD5f", kCanary},
      {"kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5f ", kCanary},
      {kCanary, kToken},
  };
  for (const auto& arguments : starts) {
    SCOPED_TRACE(arguments.empty() ? std::string("no arguments") : arguments.front());
    ExpectStartChangesNothing(arguments);
    EXPECT_FALSE(Locked());
  }
  // Control: the same store with the right token.
  EXPECT_EQ(Run("velmo_update", {kToken, kCanary}), 0);
  EXPECT_TRUE(Locked());
}

TEST_F(StartupGatesTest, BackOffAfterFourFailuresWritesNothing) {
  SetCounters(4, Now() - 100);
  ExpectStartChangesNothing({kToken, kCanary});
  EXPECT_FALSE(Locked());
  // Control: one failure fewer lets the run go on.
  SetCounters(3, Now() - 100);
  EXPECT_EQ(Run("velmo_update", {kToken, kCanary}), 0);
  EXPECT_TRUE(Locked());
}

TEST_F(StartupGatesTest, StartWhileAnotherProcessHoldsTheLockWritesNothing) {
  SetCounters(0, 0);
  posix::PosixSettings settings;
  settings.registryDir = registryDir_.string();
  auto holder = posix::MakeSystemInfo(settings);
  ASSERT_EQ(holder->AcquireInstanceLock(), platform::InstanceLock::kAcquired);
  // The start must not wait for the lock: the timeout around it would end it with 124.
  ExpectStartChangesNothing({kToken, kCanary});
  // Control: once the lock is free, the same start runs and writes its status record.
  holder.reset();
  const StoreState before = State();
  EXPECT_EQ(Run("velmo_update", {kToken, kCanary}), 0);
  EXPECT_NE(State().machineDump, before.machineDump);
}

TEST_F(StartupGatesTest, StartWithoutRootWritesNothing) {
  if (std::system((std::string(kAsNobody) + " true 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "setpriv cannot switch to user 65534 here";
  }
  SetCounters(0, 0);
  // The folder lets anyone make files, so only the elevation gate keeps the lock file away.
  fs::permissions(registryDir_, fs::perms::all);
  const fs::path probe = registryDir_ / "probe";
  ASSERT_EQ(
      std::system((std::string(kAsNobody) + " touch " + test::ShellQuote(probe.string())).c_str()),
      0);
  fs::remove(probe);

  ExpectStartChangesNothing({kToken, kCanary}, kAsNobody);
  EXPECT_FALSE(Locked());
}

}  // namespace
}  // namespace velmo
