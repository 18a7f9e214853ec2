// The install driver: one install attempt on a worker thread of its own, with a bounded wait.
//
// A worker that outlives the wait is abandoned, never stopped by the driver: it may still write
// status records, registry values and events while the run goes on. To keep that safe the worker
// never touches the caller's application object. It runs on an application object of its own,
// built on the same platform and settings, holding a copy of the context taken after
// `installerName` and `downloadUrl` are set; the thread's function owns that object, so it lives
// exactly as long as the worker needs it. The only thing taken back is the worker's `progress`,
// and only after the worker ended within the wait (the thread factory makes its end visible to
// the waiting thread). A later attempt therefore shares no memory with an abandoned worker.
//
// When the run is over and such a worker is still running (its installer hangs, or its download
// still waits), the program ends its process instead of waiting for it (see the program entry).
// That stops the worker wherever it is, and this is safe: every registry write is whole or not
// made at all (a store write is one transaction; a registry write on Windows is atomic), events
// are sent whole or not at all, and a record the worker had not yet written is simply missing,
// as after a power cut. The attempt folder may stay behind, as when removal fails. The installer
// process is left running: cutting an installer short can break the installed browser. And the
// single-instance lock goes with the process, so a hung installer cannot stop every later update.
#include <memory>
#include <optional>

#include "app/velmo_update_app.h"
#include "state/update_status.h"

namespace velmo {

namespace {

// The thread entry: the worker's exit code is the thread's exit code.
uint32_t InstallWorkerProc(CVelmoUpdateApp& app) { return app.InstallWorker(); }

}  // namespace

bool CVelmoUpdateApp::DownloadAndExecuteInstaller(InstallerKind kind) {
  const bool diff = kind == InstallerKind::kDiff;
  context_.installerName = diff ? u"diff installer" : u"full installer";
  SendMessageEvent(u"Begin of DownloadAndExecuteInstaller", context_.installerName);
  SetUpdateStatus(std::u16string(kStatusDownloading), 0, context_.updateVersion, InstallOutcome());
  context_.downloadUrl = diff ? context_.diffInstallerUrl : context_.fullInstallerUrl;

  auto worker = std::make_shared<CVelmoUpdateApp>(platform_, settings_);
  worker->context_ = context_;

  bool success = false;
  // A thread that cannot be created is a failed attempt; there is nothing to wait for.
  if (std::unique_ptr<platform::WorkerThread> thread =
          platform_.threads.Start([worker] { return InstallWorkerProc(*worker); })) {
    const std::optional<uint32_t> exitCode = thread->WaitFor(settings_.workerWaitMs);
    if (exitCode) {
      context_.progress = worker->context_.progress;
      success = *exitCode == 0;
    }
  }

  SendMessageEvent(u"End of DownloadAndExecuteInstaller", success ? u"success" : u"failure");
  return success;
}

}  // namespace velmo
