#include "state/update_status.h"

#include "app/velmo_update_app.h"
#include "util/json_escape.h"
#include "util/text.h"

namespace velmo {

std::u16string StatusRecordText(const UpdateStatus& record) {
  std::u16string text = u"{ \"status\": \"";
  text += EscapeJsonText(record.status);
  text += u"\", \"progress\": ";
  text += DecimalText(static_cast<int64_t>(record.progress));
  text += u", \"version\": \"";
  text += EscapeJsonText(record.version);
  text += u"\"";
  const auto kind = static_cast<OutcomeKind>(record.outcome.kind);
  if (kind != OutcomeKind::kSuccess) {
    text += u", \"error_code\": \"";
    text += EscapeJsonText(record.outcome.ErrorCodeText());
    text += u"\"";
    if (kind == OutcomeKind::kInstallError) {
      text += u", \"exit_code\": \"";
      text += EscapeJsonText(record.outcome.ExitCodeText());
      text += u"\"";
    }
  }
  text += u" }";
  return text;
}

std::u16string FailureMessageText(MessageCode code) {
  std::u16string text = u"ERROR0";
  text.push_back(static_cast<char16_t>(u'0' + static_cast<uint8_t>(code)));
  text += u":\n업데이트 진행에 문제가 있습니다.\n다음에 다시 시도하시기 바랍니다.";
  return text;
}

void CVelmoUpdateApp::SetUpdateStatus(std::u16string status, int32_t progress,
                                      std::u16string version, InstallOutcome outcome) {
  // Download progress would flood the collector; every other record is traced.
  const bool traced = status != kStatusInstalling;
  const std::u16string text =
      StatusRecordText({std::move(status), progress, std::move(version), std::move(outcome)});
  registry_.WriteString(platform::RootKey::kLocalMachine, context_.clientsKeyPath, kStatusValue,
                        text);
  if (traced) SendMessageEvent(u"SetUpdateStatus", text);
}

void CVelmoUpdateApp::RecordFailedAttempt() {
  const uint32_t failures = registry_.ReadDword(platform::RootKey::kLocalMachine,
                                                context_.clientsKeyPath, kFailuresValue);
  // Unsigned arithmetic: after 4294967295 the count starts again at 0, which reopens the gate.
  registry_.WriteDword(context_.clientsKeyPath, kFailuresValue, failures + 1U);
  const int64_t now = platform_.clock.Now();
  registry_.WriteDword(context_.clientsKeyPath, kLastTrialValue,
                       static_cast<uint32_t>(static_cast<uint64_t>(now) & 0xFFFFFFFFU));
}

void CVelmoUpdateApp::ReportFailure(InstallOutcome outcome, MessageCode code, bool counted) {
  SetUpdateStatus(std::u16string(kStatusFailed), 0, context_.updateVersion, outcome);
  registry_.WriteString(platform::RootKey::kLocalMachine, context_.clientsKeyPath, kMessageValue,
                        FailureMessageText(code));
  if (counted) RecordFailedAttempt();
  SendInstallResultEvent(context_.updateVersion, context_.currentVersion, outcome);
}

}  // namespace velmo
