#include "app/velmo_update_app.h"
#include "report/event_record.h"
#include "report/event_transport.h"

namespace velmo {

void CVelmoUpdateApp::SendMessageEvent(const std::u16string& title, const std::u16string& msg) {
  if (context_.channelSwitch != u"--zurevi-dev" && context_.channelSwitch != u"--zurevi-canary") {
    return;
  }
  EventRecord record = MakeEventRecord(context_, registry_, platform_.system);
  record.Add(u"title", title);
  // The round trip through the thread's code page turns what it cannot hold into its default
  // character. No escaping here: the body builder escapes every value exactly once.
  platform::CodePages& pages = platform_.codePages;
  record.Add(u"msg", pages.FromAnsi(pages.ToAnsi(msg, platform::CodePage::kThreadAnsi),
                                    platform::CodePage::kThreadAnsi));
  (void)SendEventRecord(platform_.network, pages, settings_.collectorHost, record);
}

void CVelmoUpdateApp::SendInstallResultEvent(const std::u16string& updateVersion,
                                             const std::u16string& oldVersion,
                                             const InstallOutcome& outcome) {
  EventRecord record = MakeEventRecord(context_, registry_, platform_.system);
  record.Add(u"installerName", context_.installerName);
  record.Add(u"oldVersion", oldVersion);
  record.Add(u"updateVersion", updateVersion);
  record.Add(u"errorCode", outcome.ErrorCodeText());
  if (outcome.kind == static_cast<int32_t>(OutcomeKind::kInstallError)) {
    record.Add(u"exitCode", outcome.ExitCodeText());
  }
  if (std::u16string lastError = outcome.LastErrorText(platform_.system); !lastError.empty()) {
    record.Add(u"lastError", lastError);
  }
  (void)SendEventRecord(platform_.network, platform_.codePages, settings_.collectorHost, record);
}

}  // namespace velmo
