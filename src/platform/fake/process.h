// Fakes of the installer launcher, worker threads and trust verifier.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/simulation.h"
#include "platform/process.h"
#include "platform/threads.h"
#include "platform/trust.h"

namespace velmo::fake {

struct ProcessRun {
  std::u16string file;
  std::u16string arguments;
  std::u16string directory;
};

class FakeProcessLauncher : public platform::ProcessLauncher {
 public:
  bool RunAndWait(const std::u16string& file, const std::u16string& arguments,
                  const std::u16string& directory, uint32_t* exitCode) override;
  // Exit codes of the next runs; nullopt: the run cannot be started. When empty, runs exit 0.
  // On a simulated clock a run takes `runMs`.
  void QueueExit(std::optional<uint32_t> exitCode, uint32_t runMs = 0);
  std::vector<ProcessRun> Runs() const;

  // When set, runs are counted, journaled and given their planned faults: a failed one cannot be
  // started; a hang is an installer that runs that much longer before it exits as queued.
  Simulation* simulation = nullptr;

 private:
  struct Exit {
    std::optional<uint32_t> code;
    uint32_t runMs = 0;
  };
  mutable std::mutex mutex_;
  std::deque<Exit> exits_;
  std::vector<ProcessRun> runs_;
};

// Runs work on real threads (so the thread sanitizer sees the real sharing), with switches for
// a thread that cannot be created and a wait that runs out.
class FakeThreadFactory : public platform::ThreadFactory {
 public:
  ~FakeThreadFactory() override;
  std::unique_ptr<platform::WorkerThread> Start(std::function<uint32_t()> work) override;
  bool AnyRunning() override;

  bool failStart = false;
  // The wait reports a timeout (the work still runs to its end in the background).
  bool timeOut = false;
  std::vector<uint32_t> waits;  // the bounds the core asked for

  // When set, each thread runs in its turn on the simulated clock (see Simulation) and the
  // wait is a wait on that clock. A failed start gives no thread; a failed wait gives up at once,
  // as a wait that fails does, and leaves the thread running.
  Simulation* simulation = nullptr;

 private:
  struct Shared;
  std::unique_ptr<platform::WorkerThread> StartSimulated(std::function<uint32_t()> work);
  std::mutex mutex_;
  std::vector<std::shared_ptr<Shared>> started_;
};

struct TrustAnswer {
  uint32_t result = 0;
  uint32_t lastError = 0;
  uint32_t secondaryCount = 0;
  uint32_t nameLength = 0;  // 0: the length query fails; default: the name's length + 1
  std::optional<std::u16string> name = u"TAVRIX Corp.";
  bool useDefaultLength = true;
};

class FakeTrustVerifier : public platform::TrustVerifier {
 public:
  std::unique_ptr<platform::TrustState> Verify(const std::u16string& path, uint32_t index,
                                               platform::SignatureMode mode) override;
  void Close(std::unique_ptr<platform::TrustState> state) override;

  std::map<uint32_t, TrustAnswer> answers;  // by index; missing: a trusted "TAVRIX Corp."
  int verifyCalls = 0;
  int closeCalls = 0;
  // States handed out and not yet closed.
  int openStates = 0;
  std::vector<std::pair<uint32_t, platform::SignatureMode>> calls;
  std::vector<std::u16string> paths;  // the path of every verify call

  // When set, calls are counted, journaled and given their planned faults: a failed verify call
  // answers with the planned result code, a failed name query fails; hangs pass and go on.
  Simulation* simulation = nullptr;
};

}  // namespace velmo::fake
