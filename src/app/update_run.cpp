#include "app/velmo_update_app.h"

namespace velmo {

namespace {

std::u16string_view ResultText(CheckUpdateResult result) {
  switch (result) {
    case CheckUpdateResult::Failure:
      return u"CheckUpdateResult::Failure";
    case CheckUpdateResult::BothInstallersAvailable:
      return u"CheckUpdateResult::BothInstallersAvailable";
    case CheckUpdateResult::OnlyFullInstallerAvaliable:
      return u"CheckUpdateResult::OnlyFullInstallerAvaliable";
    case CheckUpdateResult::NoUpdate:
      return u"CheckUpdateResult::NoUpdate";
  }
  return u"";
}

}  // namespace

void CVelmoUpdateApp::RunUpdate() {
  SetUpdateStatus(u"checking", 0, context_.updateVersion, InstallOutcome());
  const CheckUpdateResult result = CheckUpdate();
  SendMessageEvent(u"CheckUpdateResult", std::u16string(ResultText(result)));
  switch (result) {
    case CheckUpdateResult::Failure:
      ReportFailure(InstallOutcome(OutcomeKind::kCheckError), MessageCode::kError01, false);
      break;
    case CheckUpdateResult::BothInstallersAvailable:
      // A failed diff attempt is followed by exactly one full attempt.
      if (!DownloadAndExecuteInstaller(InstallerKind::kDiff)) {
        DownloadAndExecuteInstaller(InstallerKind::kFull);
      }
      break;
    case CheckUpdateResult::OnlyFullInstallerAvaliable:
      DownloadAndExecuteInstaller(InstallerKind::kFull);
      break;
    case CheckUpdateResult::NoUpdate:
      SetUpdateStatus(u"none", 0, context_.updateVersion, InstallOutcome());
      break;
  }
}

}  // namespace velmo
