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
  virtual ~ThreadFactory() = default;
  // Starts `work` on a new thread; null when no thread can be created. Destroying the returned
  // object never ends or detaches a running thread unsafely: the back-end keeps what the thread
  // needs until it ends.
  virtual std::unique_ptr<WorkerThread> Start(std::function<uint32_t()> work) = 0;
};

}  // namespace velmo::platform
