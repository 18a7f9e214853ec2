// The application object: one update run per process, from the start-up gates to the end of the
// last install attempt.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "app/settings.h"
#include "app/update_context.h"
#include "check/check_result.h"
#include "platform/platform.h"
#include "report/install_outcome.h"
#include "state/registry_store.h"

namespace velmo {

// The user-facing failure messages ERROR00 to ERROR04.
enum class MessageCode : uint8_t { kError00, kError01, kError02, kError03, kError04 };

// Which installer an attempt uses; the numbers are those the run passes.
enum class InstallerKind : int32_t { kDiff = 0, kFull = 1 };

struct ActivityFields {
  std::u16string rd;
  std::u16string ad;
  std::u16string pingFreshness;
};

class CVelmoUpdateApp {
 public:
  CVelmoUpdateApp(platform::Platform& platform, RunSettings settings);
  CVelmoUpdateApp(const CVelmoUpdateApp&) = delete;
  CVelmoUpdateApp& operator=(const CVelmoUpdateApp&) = delete;
  ~CVelmoUpdateApp();

  // The whole run: gates, update run, clean-up. Always returns false (no message loop follows).
  bool InitInstance(std::span<const std::u16string> arguments);

  // The update run between the last gate and the clean-up.
  void RunUpdate();

  // Status record, message and attempt counters.
  void SetUpdateStatus(std::u16string status, int32_t progress, std::u16string version,
                       InstallOutcome outcome);
  void RecordFailedAttempt();
  void ReportFailure(InstallOutcome outcome, MessageCode code, bool counted);

  // Activity and roll-call data.
  ActivityFields GetActivityFields();
  void RecordActivityDay(const std::u16string& day, const std::u16string& rdSent,
                         const std::u16string& adSent);
  std::u16string GetDidRun();
  std::u16string GetLastRollcallDate();
  std::u16string GetLastActiveDate();
  std::u16string GetPingFreshness();
  void WriteXAUDataInRegistry(const std::u16string& day, bool writeRollCall, bool writeActivity);

  // The update check.
  CheckUpdateResult CheckUpdate();
  CheckUpdateResult EvaluateCheckAnswer(const std::u16string& answer, const std::u16string& rdSent,
                                        const std::u16string& adSent);
  std::u16string GetCheckUpdateUrl() const;
  std::u16string GetOsVersionText();
  bool IsGlobalVersion();

  // The install pipeline.
  bool DownloadAndExecuteInstaller(InstallerKind kind);
  uint32_t InstallWorker();
  uint32_t RunDownloadedInstaller(const std::u16string& attemptFolder,
                                  const std::u16string& installerFile);

  // Events.
  void SendMessageEvent(const std::u16string& title, const std::u16string& msg);
  void SendInstallResultEvent(const std::u16string& updateVersion, const std::u16string& oldVersion,
                              const InstallOutcome& outcome);

  UpdateContext& context() { return context_; }
  const UpdateContext& context() const { return context_; }
  const RunSettings& settings() const { return settings_; }
  platform::Platform& platform() { return platform_; }
  RegistryStore& registry() { return registry_; }

 private:
  bool IsBackOffActive();

  platform::Platform& platform_;
  RunSettings settings_;
  RegistryStore registry_;
  UpdateContext context_;
};

// One start of the program: the whole run on `platform`, then its end. A worker that outlived
// the install driver's wait is never waited for: while one still runs, `endProcessNow` ends the
// process at once (it does not return in the program), before the application object or any
// service is torn down.
void RunProgram(platform::Platform& platform, RunSettings settings,
                std::span<const std::u16string> arguments,
                const std::function<void()>& endProcessNow);

}  // namespace velmo
