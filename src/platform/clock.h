// Time: the wall clock, the tick counter, sleeping and the worker thread's message queue.
#pragma once

#include <cstdint>

namespace velmo::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since 1970-01-01 UTC (_time64).
  virtual int64_t Now() = 0;
  // Milliseconds tick counter, wrapping at 2^32 (GetTickCount).
  virtual uint32_t TickCount() = 0;
  // Sleep.
  virtual void Sleep(uint32_t milliseconds) = 0;
  // Takes every waiting message from the calling thread's queue and dispatches it. The back-end
  // may block briefly when the queue is empty, so a pause loop does not spin.
  virtual void DrainMessages() = 0;
};

}  // namespace velmo::platform
