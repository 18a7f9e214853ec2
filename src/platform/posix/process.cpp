// Starting the installer and waiting for it, and the install worker's threads, on Linux.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/posix/posix_platform.h"
#include "util/text.h"

extern char** environ;

namespace velmo::posix {
namespace {

// A process ended by a signal has no exit status; report it the way shells do (128 + signal),
// which is never 0 and so always a failed run.
constexpr uint32_t kSignalExitBase = 128;

// The command line split at runs of blanks, as Windows' own splitting gives the arguments of a
// line without quotes; no shell ever sees it.
std::vector<std::string> SplitArguments(const std::u16string& commandLine) {
  std::vector<std::string> arguments;
  std::u16string current;
  for (char16_t c : commandLine) {
    if (c == u' ' || c == u'\t') {
      if (!current.empty()) arguments.push_back(Utf16ToUtf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) arguments.push_back(Utf16ToUtf8(current));
  return arguments;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }

  // Working folder, standard input and output on /dev/null, no inherited descriptors beyond
  // standard error, default signal mask.
  bool Prepare(const std::string& directory) {
    sigset_t empty;
    sigemptyset(&empty);
    return posix_spawn_file_actions_addchdir_np(&actions_, directory.c_str()) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
           posix_spawnattr_setsigmask(&attributes_, &empty) == 0 &&
           posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK) == 0;
  }

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

class PosixLauncher : public platform::ProcessLauncher {
 public:
  explicit PosixLauncher(std::string launcher) : launcher_(std::move(launcher)) {}

  bool RunAndWait(const std::u16string& file, const std::u16string& arguments,
                  const std::u16string& directory, uint32_t* exitCode) override {
    std::vector<std::string> argv;
    if (!launcher_.empty()) argv.push_back(launcher_);
    argv.push_back(Utf16ToUtf8(file));
    for (std::string& argument : SplitArguments(arguments)) argv.push_back(std::move(argument));
    std::vector<char*> pointers;
    for (std::string& argument : argv) pointers.push_back(argument.data());
    pointers.push_back(nullptr);

    SpawnSetup setup;
    if (!setup.Prepare(Utf16ToUtf8(directory))) return false;
    pid_t pid = 0;
    // The launcher is a build setting and may be a bare program name; the installer is always
    // started by its full path, never looked up.
    const int error = launcher_.empty()
                          ? posix_spawn(&pid, pointers[0], setup.actions(), setup.attributes(),
                                        pointers.data(), environ)
                          : posix_spawnp(&pid, pointers[0], setup.actions(), setup.attributes(),
                                         pointers.data(), environ);
    if (error != 0) return false;

    int status = 0;
    pid_t waited;
    do {
      waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) return false;
    if (WIFEXITED(status)) {
      *exitCode = static_cast<uint32_t>(WEXITSTATUS(status));
    } else if (WIFSIGNALED(status)) {
      *exitCode = kSignalExitBase + static_cast<uint32_t>(WTERMSIG(status));
    } else {
      return false;
    }
    return true;
  }

 private:
  std::string launcher_;
};

// What a worker and its waiter share: the exit code, set once when the work has returned.
struct WorkerState {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<uint32_t> exitCode;
};

class PosixWorkerThread : public platform::WorkerThread {
 public:
  explicit PosixWorkerThread(std::shared_ptr<WorkerState> state) : state_(std::move(state)) {}

  std::optional<uint32_t> WaitFor(uint32_t milliseconds) override {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [&] { return state_->exitCode.has_value(); });
    return state_->exitCode;
  }

 private:
  std::shared_ptr<WorkerState> state_;
};

// Threads are never detached. The program ends its process while a worker is still running
// (AnyRunning), so the join on destruction only ever meets threads whose work has returned, or
// the threads of a test.
class PosixThreadFactory : public platform::ThreadFactory {
 public:
  ~PosixThreadFactory() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& thread : threads) thread.join();
  }

  std::unique_ptr<platform::WorkerThread> Start(std::function<uint32_t()> work) override {
    auto state = std::make_shared<WorkerState>();
    try {
      std::lock_guard lock(mutex_);
      // Room first, so a thread once started always has its place to be joined from.
      threads_.reserve(threads_.size() + 1);
      states_.reserve(states_.size() + 1);
      threads_.emplace_back([state, work = std::move(work)]() mutable {
        const uint32_t exitCode = work();
        // Whatever the work owns goes now, on its own thread, before the waiter is told.
        work = nullptr;
        std::lock_guard stateLock(state->mutex);
        state->exitCode = exitCode;
        state->ended.notify_all();
      });
      states_.push_back(state);
    } catch (const std::exception&) {
      return nullptr;  // no thread could be created
    }
    return std::make_unique<PosixWorkerThread>(std::move(state));
  }

  bool AnyRunning() override {
    std::lock_guard lock(mutex_);
    for (const std::shared_ptr<WorkerState>& state : states_) {
      std::lock_guard stateLock(state->mutex);
      if (!state->exitCode) return true;
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  std::vector<std::shared_ptr<WorkerState>> states_;
};

}  // namespace

std::unique_ptr<platform::ProcessLauncher> MakeProcessLauncher(const PosixSettings& settings) {
  return std::make_unique<PosixLauncher>(settings.installerLauncher);
}

std::unique_ptr<platform::ThreadFactory> MakeThreadFactory() {
  return std::make_unique<PosixThreadFactory>();
}

}  // namespace velmo::posix
