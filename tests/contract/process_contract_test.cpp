// The installer launcher and the worker threads behave the same on every back-end where the
// install attempt depends on them: a program started in its folder with its arguments gives back
// its exit code, a start that fails says so, and the bounded wait for the worker gives up in time
// and later finds the exit code.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host_files.h"
#include "platform/fake/process.h"
#include "util/text.h"

namespace velmo {
namespace {

using contract::ChildRun;
using contract::HostProcesses;
using contract::HostThreads;
using contract::ProcessBackend;

// The fake starts nothing: a queued exit stands for a program that ends with it, and a queued
// failure for one that cannot start. Its record of each start gives the arguments split at
// blanks, as a program sees a command line without quotes.
class FakeProcessBackend : public ProcessBackend {
 public:
  platform::ProcessLauncher& launcher() override { return launcher_; }
  std::u16string Folder() override { return u"C:\\Temp\\work dir"; }
  std::u16string Program(uint32_t exitCode) override {
    launcher_.QueueExit(exitCode);
    starts_.push_back(true);
    return u"C:\\Temp\\work dir\\velmo_install.exe";
  }
  std::u16string MissingProgram() override {
    launcher_.QueueExit(std::nullopt);
    starts_.push_back(false);
    return u"C:\\Temp\\work dir\\missing.exe";
  }
  std::vector<ChildRun> Runs() override {
    std::vector<ChildRun> runs;
    const std::vector<fake::ProcessRun> recorded = launcher_.Runs();
    for (size_t i = 0; i < recorded.size() && i < starts_.size(); ++i) {
      if (!starts_[i]) continue;
      ChildRun run{{}, recorded[i].directory};
      std::u16string word;
      for (const char16_t c : recorded[i].arguments + u" ") {
        if (c != u' ') {
          word.push_back(c);
        } else if (!word.empty()) {
          run.arguments.push_back(word);
          word.clear();
        }
      }
      runs.push_back(run);
    }
    return runs;
  }
  bool SameFolder(const std::u16string& one, const std::u16string& other) override {
    return one == other;
  }

 private:
  fake::FakeProcessLauncher launcher_;
  std::vector<bool> starts_;
};

std::unique_ptr<ProcessBackend> MakeFakeProcesses() {
  return std::make_unique<FakeProcessBackend>();
}

class ProcessContract : public testing::TestWithParam<HostProcesses> {
 protected:
  void SetUp() override {
    backend_ = GetParam().make();
    ASSERT_NE(backend_, nullptr);
  }
  std::unique_ptr<ProcessBackend> backend_;
};

TEST_P(ProcessContract, RunsInTheFolderWithTheArgumentsAndReturnsTheExitCode) {
  // Failed installs retry, so several runs in a row each give their own code.
  const uint32_t codes[] = {0, 9, 255};
  const std::u16string arguments = u"--update --zurevi-canary --system-level";
  for (const uint32_t code : codes) {
    SCOPED_TRACE(code);
    uint32_t exitCode = 12345;
    ASSERT_TRUE(backend_->launcher().RunAndWait(backend_->Program(code), arguments,
                                                backend_->Folder(), &exitCode));
    EXPECT_EQ(exitCode, code);
  }
  const std::vector<ChildRun> runs = backend_->Runs();
  ASSERT_EQ(runs.size(), std::size(codes));
  for (const ChildRun& run : runs) {
    EXPECT_EQ(run.arguments,
              (std::vector<std::u16string>{u"--update", u"--zurevi-canary", u"--system-level"}));
    EXPECT_TRUE(backend_->SameFolder(run.folder, backend_->Folder()))
        << Utf16ToUtf8(run.folder) << " is not " << Utf16ToUtf8(backend_->Folder());
  }
}

TEST_P(ProcessContract, AProgramThatCannotStartIsAFailedRun) {
  uint32_t exitCode = 0;
  EXPECT_FALSE(backend_->launcher().RunAndWait(backend_->MissingProgram(), u"--update",
                                               backend_->Folder(), &exitCode));
  EXPECT_TRUE(backend_->Runs().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, ProcessContract,
                         testing::Values(HostProcesses{"Fake", MakeFakeProcesses},
                                         contract::HostProcessBackend()),
                         [](const testing::TestParamInfo<HostProcesses>& param) {
                           return std::string(param.param.name);
                         });

// Long enough never to run out on a loaded machine; the waits below end as soon as the work does.
constexpr uint32_t kLongWaitMs = 60000;

std::unique_ptr<platform::ThreadFactory> MakeFakeThreads() {
  return std::make_unique<fake::FakeThreadFactory>();
}

class ThreadContract : public testing::TestWithParam<HostThreads> {};

TEST_P(ThreadContract, TheWaitGivesTheExitCodeOfTheWork) {
  auto threads = GetParam().make();
  std::vector<std::pair<uint32_t, std::unique_ptr<platform::WorkerThread>>> workers;
  for (const uint32_t code : {0u, 3u, 0xC0000005u}) {
    workers.emplace_back(code, threads->Start([code] { return code; }));
    ASSERT_NE(workers.back().second, nullptr);
  }
  for (const auto& [code, worker] : workers) {
    EXPECT_EQ(worker->WaitFor(kLongWaitMs), std::optional<uint32_t>(code));
  }
}

// The caller may give up on a worker and drop it; the thread still runs to its end, and the
// factory, which outlives every worker, keeps what it needs until then.
TEST_P(ThreadContract, ADroppedWorkerRunsToItsEnd) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ended{false};
  {
    auto threads = GetParam().make();
    auto worker = threads->Start([released, &ended] {
      released.wait();
      ended = true;
      return 0u;
    });
    ASSERT_NE(worker, nullptr);
    worker.reset();
    release.set_value();
  }
  EXPECT_TRUE(ended);
}

// The program ends its process rather than wait for a worker whose work has not returned, so the
// factory must tell one apart.
TEST_P(ThreadContract, TellsWhetherTheWorkOfAThreadHasNotReturned) {
  auto threads = GetParam().make();
  EXPECT_FALSE(threads->AnyRunning());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto worker = threads->Start([released] {
    released.wait();
    return 0u;
  });
  ASSERT_NE(worker, nullptr);
  EXPECT_TRUE(threads->AnyRunning());
  release.set_value();
  EXPECT_EQ(worker->WaitFor(kLongWaitMs), std::optional<uint32_t>(0));
  EXPECT_FALSE(threads->AnyRunning());
}

// A run starts one worker per attempt: the full attempt's worker may hang after the diff
// attempt's has ended. One still running is found wherever it stands among those that ended.
TEST_P(ThreadContract, FindsTheWorkerStillRunningAmongEndedOnes) {
  auto threads = GetParam().make();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto first = threads->Start([] { return 0u; });
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->WaitFor(kLongWaitMs), std::optional<uint32_t>(0));
  auto hung = threads->Start([released] {
    released.wait();
    return 0u;
  });
  ASSERT_NE(hung, nullptr);
  // No assertion may return from here on before the hung worker is let go.
  auto last = threads->Start([] { return 0u; });
  EXPECT_TRUE(last != nullptr && last->WaitFor(kLongWaitMs) == std::optional<uint32_t>(0));
  EXPECT_TRUE(threads->AnyRunning());
  release.set_value();
  EXPECT_EQ(hung->WaitFor(kLongWaitMs), std::optional<uint32_t>(0));
  EXPECT_FALSE(threads->AnyRunning());
}

INSTANTIATE_TEST_SUITE_P(Backends, ThreadContract,
                         testing::Values(HostThreads{"Fake", MakeFakeThreads},
                                         contract::HostThreadBackend()),
                         [](const testing::TestParamInfo<HostThreads>& param) {
                           return std::string(param.param.name);
                         });

// The fake's wait has no bound (it waits for the work, or reports a timeout when told to), so the
// bound itself is the host's only.
TEST(ThreadHostContract, ABoundedWaitGivesUpThenTheExitCodeFollows) {
  auto threads = contract::HostThreadBackend().make();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto worker = threads->Start([released] {
    released.wait();
    return 3u;
  });
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->WaitFor(0), std::nullopt);
  EXPECT_EQ(worker->WaitFor(1), std::nullopt);
  release.set_value();
  EXPECT_EQ(worker->WaitFor(kLongWaitMs), std::optional<uint32_t>(3u));
}

}  // namespace
}  // namespace velmo
