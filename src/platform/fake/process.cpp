#include "platform/fake/process.h"

#include <condition_variable>
#include <thread>

namespace velmo::fake {

bool FakeProcessLauncher::RunAndWait(const std::u16string& file, const std::u16string& arguments,
                                     const std::u16string& directory, uint32_t* exitCode) {
  std::lock_guard lock(mutex_);
  runs_.push_back({file, arguments, directory});
  std::optional<uint32_t> exit = 0u;
  if (!exits_.empty()) {
    exit = exits_.front();
    exits_.pop_front();
  }
  if (!exit) return false;
  *exitCode = *exit;
  return true;
}

void FakeProcessLauncher::QueueExit(std::optional<uint32_t> exitCode) {
  std::lock_guard lock(mutex_);
  exits_.push_back(exitCode);
}

std::vector<ProcessRun> FakeProcessLauncher::Runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

struct FakeThreadFactory::Shared {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<uint32_t> exitCode;
  std::thread thread;
};

namespace {

class FakeWorker : public platform::WorkerThread {
 public:
  FakeWorker(std::shared_ptr<void> keep, std::mutex& mutex, std::condition_variable& done,
             std::optional<uint32_t>& exitCode, bool timeOut, std::vector<uint32_t>& waits)
      : keep_(std::move(keep)),
        mutex_(mutex),
        done_(done),
        exitCode_(exitCode),
        timeOut_(timeOut),
        waits_(waits) {}
  std::optional<uint32_t> WaitFor(uint32_t milliseconds) override {
    waits_.push_back(milliseconds);
    if (timeOut_) return std::nullopt;
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return exitCode_.has_value(); });
    return exitCode_;
  }

 private:
  std::shared_ptr<void> keep_;
  std::mutex& mutex_;
  std::condition_variable& done_;
  std::optional<uint32_t>& exitCode_;
  bool timeOut_;
  std::vector<uint32_t>& waits_;
};

}  // namespace

FakeThreadFactory::~FakeThreadFactory() {
  for (auto& shared : started_) {
    if (shared->thread.joinable()) shared->thread.join();
  }
}

std::unique_ptr<platform::WorkerThread> FakeThreadFactory::Start(std::function<uint32_t()> work) {
  if (failStart) return nullptr;
  auto shared = std::make_shared<Shared>();
  shared->thread = std::thread([shared, work = std::move(work)] {
    const uint32_t code = work();
    std::lock_guard lock(shared->mutex);
    shared->exitCode = code;
    shared->done.notify_all();
  });
  {
    std::lock_guard lock(mutex_);
    started_.push_back(shared);
  }
  return std::make_unique<FakeWorker>(shared, shared->mutex, shared->done, shared->exitCode,
                                      timeOut, waits);
}

bool FakeThreadFactory::AnyRunning() {
  std::lock_guard lock(mutex_);
  for (const auto& shared : started_) {
    std::lock_guard sharedLock(shared->mutex);
    if (!shared->exitCode) return true;
  }
  return false;
}

namespace {

class FakeTrustState : public platform::TrustState {
 public:
  explicit FakeTrustState(TrustAnswer answer) : answer_(std::move(answer)) {}
  uint32_t Result() const override { return answer_.result; }
  uint32_t LastError() const override { return answer_.lastError; }
  uint32_t SecondarySignatureCount() const override { return answer_.secondaryCount; }
  uint32_t SignerNameLength() override {
    if (!answer_.useDefaultLength) return answer_.nameLength;
    return answer_.name ? static_cast<uint32_t>(answer_.name->size() + 1) : 0;
  }
  std::optional<std::u16string> SignerName(uint32_t) override { return answer_.name; }

 private:
  TrustAnswer answer_;
};

}  // namespace

std::unique_ptr<platform::TrustState> FakeTrustVerifier::Verify(const std::u16string& path,
                                                                uint32_t index,
                                                                platform::SignatureMode mode) {
  ++verifyCalls;
  ++openStates;
  calls.emplace_back(index, mode);
  paths.push_back(path);
  auto it = answers.find(index);
  return std::make_unique<FakeTrustState>(it == answers.end() ? TrustAnswer{} : it->second);
}

void FakeTrustVerifier::Close(std::unique_ptr<platform::TrustState> state) {
  ++closeCalls;
  if (state) --openStates;
}

}  // namespace velmo::fake
