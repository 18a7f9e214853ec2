#include "platform/fake/simulation.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace velmo::fake {

namespace {

// The number of the thread running on this system thread; the main thread is 0.
thread_local int tCurrentThread = 0;

}  // namespace

const char* ServiceName(Service service) {
  switch (service) {
    case Service::kRegistry:
      return "registry";
    case Service::kNetwork:
      return "network";
    case Service::kFiles:
      return "files";
    case Service::kProcesses:
      return "processes";
    case Service::kTrust:
      return "trust";
    case Service::kClock:
      return "clock";
    case Service::kRandom:
      return "random";
    case Service::kSystem:
      return "system";
    case Service::kThreads:
      return "threads";
  }
  return "?";
}

Simulation::Simulation() : threads_(1) {}

Simulation::~Simulation() = default;

void Simulation::PlanFault(const PlannedFault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(fault);
}

Simulation::Call Simulation::Begin(Service service, const char* operation, std::u16string subject,
                                   std::string data, bool quiet) {
  std::lock_guard lock(mutex_);
  Call call;
  // A process that has ended does nothing more: every call of its threads fails and changes
  // nothing (only time still moves, so that loops over it end).
  if (ended_) {
    if (service != Service::kClock) {
      call.fault = FaultKind::kFail;
      call.error = kProcessEnded;
    }
    return call;
  }
  const uint32_t number = ++calls_[static_cast<size_t>(service)];
  for (const PlannedFault& fault : faults_) {
    if (fault.service == service && fault.call == number) {
      call.fault = fault.kind;
      call.error = fault.error;
      call.hangMs = fault.hangMs;
      break;
    }
  }
  if (quiet && call.fault == FaultKind::kNone) return call;
  JournalEntry entry;
  entry.timeMs = nowMs_;
  entry.thread = tCurrentThread;
  entry.service = service;
  entry.call = number;
  entry.operation = operation;
  entry.subject = std::move(subject);
  entry.data = std::move(data);
  entry.fault = call.fault;
  call.entry = journal_.size();
  journal_.push_back(std::move(entry));
  return call;
}

uint64_t Simulation::NowMs() const {
  std::lock_guard lock(mutex_);
  return nowMs_;
}

void Simulation::Pass(uint64_t milliseconds) {
  std::unique_lock lock(mutex_);
  // After the end nothing waits; the clock still moves, so that loops over it end.
  if (ended_) {
    nowMs_ += milliseconds;
    return;
  }
  const int self = tCurrentThread;
  Thread& thread = threads_[static_cast<size_t>(self)];
  thread.state = State::kSleeping;
  thread.wakeMs = nowMs_ + milliseconds;
  HandOff();
  WaitForTurn(lock, self);
}

int Simulation::AddThread() {
  std::lock_guard lock(mutex_);
  threads_.emplace_back();
  return static_cast<int>(threads_.size() - 1);
}

void Simulation::EnterThread(int thread) {
  std::unique_lock lock(mutex_);
  tCurrentThread = thread;
  WaitForTurn(lock, thread);
}

void Simulation::LeaveThread(int thread) {
  std::lock_guard lock(mutex_);
  threads_[static_cast<size_t>(thread)].state = State::kDone;
  for (size_t i = 0; i < threads_.size(); ++i) {
    Thread& other = threads_[i];
    if (other.state != State::kAwaiting) continue;
    if (other.target == thread || (other.target == -1 && AllOthersDone(static_cast<int>(i)))) {
      other.state = State::kRunnable;
    }
  }
  HandOff();
}

bool Simulation::AwaitThread(int thread, uint64_t milliseconds) {
  std::unique_lock lock(mutex_);
  if (threads_[static_cast<size_t>(thread)].state == State::kDone) return true;
  if (ended_) return false;
  const int self = tCurrentThread;
  Thread& waiter = threads_[static_cast<size_t>(self)];
  waiter.state = State::kAwaiting;
  waiter.target = thread;
  waiter.wakeMs = nowMs_ + milliseconds;
  waiter.timedOut = false;
  HandOff();
  WaitForTurn(lock, self);
  return !threads_[static_cast<size_t>(self)].timedOut;
}

int Simulation::CurrentThread() const { return tCurrentThread; }

std::vector<int> Simulation::UnfinishedThreads() const {
  std::lock_guard lock(mutex_);
  std::vector<int> unfinished;
  for (size_t i = 1; i < threads_.size(); ++i) {
    if (threads_[i].state != State::kDone) unfinished.push_back(static_cast<int>(i));
  }
  return unfinished;
}

void Simulation::EndProcess() {
  std::unique_lock lock(mutex_);
  ended_ = true;
  const int self = tCurrentThread;
  if (AllOthersDone(self)) return;
  for (Thread& thread : threads_) {
    if (thread.state == State::kSleeping || thread.state == State::kAwaiting) {
      thread.state = State::kRunnable;
    }
  }
  Thread& waiter = threads_[static_cast<size_t>(self)];
  waiter.state = State::kAwaiting;
  waiter.target = -1;
  waiter.wakeMs = std::numeric_limits<uint64_t>::max();
  HandOff();
  WaitForTurn(lock, self);
}

bool Simulation::Ended() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::vector<JournalEntry> Simulation::Journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

void Simulation::HandOff() {
  for (;;) {
    for (size_t i = 0; i < threads_.size(); ++i) {
      if (threads_[i].state == State::kRunnable) {
        holder_ = static_cast<int>(i);
        turn_.notify_all();
        return;
      }
    }
    uint64_t next = std::numeric_limits<uint64_t>::max();
    for (const Thread& thread : threads_) {
      if (thread.state == State::kSleeping || thread.state == State::kAwaiting) {
        next = std::min(next, thread.wakeMs);
      }
    }
    if (next == std::numeric_limits<uint64_t>::max()) {
      // Nothing can ever run again: the run would hang for good.
      std::fprintf(stderr, "simulation: every thread waits and none can be woken\n");
      std::abort();
    }
    nowMs_ = std::max(nowMs_, next);
    for (Thread& thread : threads_) {
      if (thread.state == State::kSleeping && thread.wakeMs <= nowMs_) {
        thread.state = State::kRunnable;
      } else if (thread.state == State::kAwaiting && thread.wakeMs <= nowMs_) {
        thread.state = State::kRunnable;
        thread.timedOut = true;
      }
    }
  }
}

void Simulation::WaitForTurn(std::unique_lock<std::mutex>& lock, int self) {
  turn_.wait(lock, [&] { return holder_ == self; });
  threads_[static_cast<size_t>(self)].state = State::kRunnable;
}

bool Simulation::AllOthersDone(int self) const {
  for (size_t i = 0; i < threads_.size(); ++i) {
    if (static_cast<int>(i) != self && threads_[i].state != State::kDone) return false;
  }
  return true;
}

}  // namespace velmo::fake
