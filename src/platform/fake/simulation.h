// Whole update runs on the fake back-end, on a simulated clock and under planned faults.
//
// Attached to the fake services (FakePlatform::Attach), a Simulation
//  - keeps one simulated clock for every thread: a call that would take time (a sleep, a stalled
//    exchange, an installer at work) blocks its thread until the clock reaches its end, and the
//    clock moves only when every thread waits, straight to the earliest end;
//  - lets one thread run at a time and hands over only where a thread waits, in a fixed order, so
//    a run with the same plan makes the same calls in the same order every time;
//  - counts the calls of each service and makes the planned ones fail or hang;
//  - keeps a journal of every call with its simulated time and the thread that made it.
// Without one attached, every fake behaves as it always has.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace velmo::fake {

enum class Service : uint8_t {
  kRegistry,
  kNetwork,
  kFiles,
  kProcesses,
  kTrust,
  kClock,
  kRandom,
  kSystem,
  kThreads,
};
inline constexpr size_t kServiceCount = 9;
const char* ServiceName(Service service);

enum class FaultKind : uint8_t { kNone, kFail, kHang };

// A fault for one call. What failing means is the call's own (an error code returned, a null
// object, a wall clock that jumps); a hang lasts `hangMs` of simulated time, after which a call
// with a bound of its own (an exchange) fails as its bound says and any other call goes on.
struct PlannedFault {
  Service service = Service::kRegistry;
  uint32_t call = 0;  // 1-based, counted among the calls of `service`
  FaultKind kind = FaultKind::kFail;
  uint32_t error = 0;
  uint32_t hangMs = 0;
};

struct JournalEntry {
  uint64_t timeMs = 0;
  int thread = 0;  // 0 the main thread, then the workers in the order they were started
  Service service = Service::kRegistry;
  uint32_t call = 0;           // number among the calls of `service`
  const char* operation = "";  // "SetValue", "Post", ...
  std::u16string subject;      // key path and value name, URL, file path
  std::string data;            // bytes written or sent, or the text a call gave
  uint32_t code = 0;           // a number the call took or gave (an error, an exit code ...)
  uint32_t extra = 0;          // a second one (a value's type, a signature index, a thread)
  bool ok = true;
  FaultKind fault = FaultKind::kNone;
  // False while the call is under way, and for good when the process ended in it.
  bool returned = false;
};

class Simulation {
 public:
  Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;
  ~Simulation();

  void PlanFault(const PlannedFault& fault);

  // One call of a fake service: counted, journaled (until the process ended) and given its
  // fault. The fake notes the call's result through Finish before it returns.
  struct Call {
    size_t entry = kNoEntry;
    FaultKind fault = FaultKind::kNone;
    uint32_t error = 0;
    uint32_t hangMs = 0;
  };
  static constexpr size_t kNoEntry = static_cast<size_t>(-1);
  // The failure code of every call made after the process ended (ERROR_INVALID_HANDLE).
  static constexpr uint32_t kProcessEnded = 6;
  // A quiet call (one of many alike, such as the tick counter of a pause) is journaled only when
  // it is given a fault.
  Call Begin(Service service, const char* operation, std::u16string subject = {},
             std::string data = {}, bool quiet = false);
  // Sets the result of a journaled call; a call made after the end is not journaled.
  template <typename Update>
  void Finish(const Call& call, Update update) {
    if (call.entry == kNoEntry) return;
    std::lock_guard lock(mutex_);
    update(journal_[call.entry]);
  }

  // Simulated milliseconds since the simulation began.
  uint64_t NowMs() const;
  // The calling thread waits `milliseconds` of simulated time.
  void Pass(uint64_t milliseconds);

  // Threads. AddThread is called by the starting thread and gives the new thread's number; the
  // new thread calls EnterThread first and LeaveThread when its work has returned.
  int AddThread();
  void EnterThread(int thread);
  void LeaveThread(int thread);
  // Waits at most `milliseconds` for the thread's end; true when it ended in that time.
  bool AwaitThread(int thread, uint64_t milliseconds);
  // The number of the calling thread.
  int CurrentThread() const;
  // Threads whose work has not returned.
  std::vector<int> UnfinishedThreads() const;

  // The process ends, as the program ends it when the run is over: the threads still at work are
  // let go one after the other and run to their end without waiting. Nothing they do from now on
  // is journaled or takes effect: every call but the clock's fails (with kProcessEnded). Returns
  // when they have all returned.
  void EndProcess();
  bool Ended() const;

  std::vector<JournalEntry> Journal() const;

 private:
  enum class State : uint8_t { kRunnable, kSleeping, kAwaiting, kDone };
  struct Thread {
    State state = State::kRunnable;
    uint64_t wakeMs = 0;  // end of a sleep, or the bound of an await
    int target = 0;       // the thread awaited; -1: every other thread
    bool timedOut = false;
  };

  // With the lock held, by the thread that stops running: gives the turn to the first runnable
  // thread, moving the clock on when none is.
  void HandOff();
  void WaitForTurn(std::unique_lock<std::mutex>& lock, int self);
  bool AllOthersDone(int self) const;

  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::vector<Thread> threads_;
  int holder_ = 0;
  uint64_t nowMs_ = 0;
  bool ended_ = false;
  std::vector<PlannedFault> faults_;
  uint32_t calls_[kServiceCount] = {};
  std::vector<JournalEntry> journal_;
};

// One call of a fake service as seen by the simulation, if one is attached: counted and journaled
// when made, given its planned fault, and its result noted. Without a simulation it does nothing.
class SimulatedCall {
 public:
  SimulatedCall(Simulation* simulation, Service service, const char* operation,
                std::u16string subject = {}, std::string data = {}, bool quiet = false)
      : simulation_(simulation) {
    if (simulation_ != nullptr) {
      call_ = simulation_->Begin(service, operation, std::move(subject), std::move(data), quiet);
    }
  }
  SimulatedCall(const SimulatedCall&) = delete;
  SimulatedCall& operator=(const SimulatedCall&) = delete;
  ~SimulatedCall() {
    if (simulation_ != nullptr) {
      simulation_->Finish(call_, [](JournalEntry& entry) { entry.returned = true; });
    }
  }
  bool Fails() const { return call_.fault == FaultKind::kFail; }
  bool Hangs() const { return call_.fault == FaultKind::kHang; }
  uint32_t Error() const { return call_.error; }
  uint32_t HangMs() const { return call_.hangMs; }
  // Lets a planned hang pass on the simulated clock.
  void Hang() {
    if (Hangs()) simulation_->Pass(call_.hangMs);
  }
  // The call takes this long (nothing without a simulation).
  void Pass(uint64_t milliseconds) {
    if (simulation_ != nullptr) simulation_->Pass(milliseconds);
  }
  void Done(bool ok, uint32_t code = 0, uint32_t extra = 0) {
    if (simulation_ == nullptr) return;
    simulation_->Finish(call_, [&](JournalEntry& entry) {
      entry.ok = ok;
      entry.code = code;
      entry.extra = extra;
    });
  }
  void Note(std::string data) {
    if (simulation_ == nullptr) return;
    simulation_->Finish(call_, [&](JournalEntry& entry) { entry.data = std::move(data); });
  }

 private:
  Simulation* simulation_;
  Simulation::Call call_;
};

}  // namespace velmo::fake
