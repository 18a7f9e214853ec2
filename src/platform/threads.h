// Worker threads for install attempts, with a bounded wait for their end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace velmo::platform {

class WorkerThread {
 public:
  virtual ~WorkerThread() = default;
  // Waits at most `milliseconds` for the thread to end; its exit code when it ended in time.
  virtual std::optional<uint32_t> WaitFor(uint32_t milliseconds) = 0;
};

class ThreadFactory {
 public:
  // Waits for every thread it started: what a thread uses stays valid until it ends. The program
  // never gets here with a worker still running (see AnyRunning).
  virtual ~ThreadFactory() = default;
  // Starts `work` on a new thread; null when no thread can be created. Dropping the returned
  // object lets the thread run on to its end.
  virtual std::unique_ptr<WorkerThread> Start(std::function<uint32_t()> work) = 0;
  // True while the work of a thread it started has not returned: an install worker that outlived
  // its wait. The program then ends its process rather than waiting for it.
  virtual bool AnyRunning() = 0;
};

}  // namespace velmo::platform
