// Judging the update service's answer: a JSON object whose member "message" holds "@version",
// "@url" and optionally "@diff_installer_url" and "@elapsed_days".
#include <json/reader.h>
#include <json/value.h>

#include <exception>

#include "app/velmo_update_app.h"
#include "check/version.h"
#include "util/text.h"

namespace velmo {

namespace {

using platform::CodePage;

// Reads the answer members into the context in their fixed order. False as soon as the answer
// cannot be used; the fields not reached by then keep what they held.
bool ReadAnswerMembers(const std::string& document, platform::CodePages& codePages,
                       UpdateContext& context) {
  Json::Reader reader;
  Json::Value root;
  if (!reader.parse(document, root)) return false;
  if (!root.isObject()) return false;
  const Json::Value& message = static_cast<const Json::Value&>(root)["message"];
  if (!message.isObject()) return false;

  auto text = [&](const Json::Value& value) {
    return codePages.FromAnsi(value.asString(), CodePage::kThreadAnsi);
  };
  const Json::Value& version = message["@version"];
  if (!version.isString()) return false;
  context.updateVersion = text(version);
  const Json::Value& url = message["@url"];
  if (!url.isString()) return false;
  context.fullInstallerUrl = text(url);
  const Json::Value& diffUrl = message["@diff_installer_url"];
  context.diffInstallerUrl = diffUrl.isString() ? text(diffUrl) : std::u16string();
  // Only a JSON integer counts: the reader gives 5.0 or 5e0 as a real (which isInt() would still
  // accept) and "5" as a string.
  const Json::Value& days = message["@elapsed_days"];
  if (days.type() == Json::intValue) {
    context.elapsedDays = DecimalText(static_cast<int64_t>(days.asLargestInt()));
  } else if (days.type() == Json::uintValue) {
    context.elapsedDays = DecimalText(static_cast<uint64_t>(days.asLargestUInt()));
  } else {
    context.elapsedDays.clear();
  }
  return true;
}

}  // namespace

CheckUpdateResult CVelmoUpdateApp::EvaluateCheckAnswer(const std::u16string& answer,
                                                       const std::u16string& rdSent,
                                                       const std::u16string& adSent) {
  if (answer.empty()) return CheckUpdateResult::Failure;
  bool usable = false;
  try {
    usable = ReadAnswerMembers(platform_.codePages.ToAnsi(answer, CodePage::kThreadAnsi),
                               platform_.codePages, context_);
  } catch (const std::exception&) {
    // The reader throws on some inputs (nesting beyond its depth limit); such an answer is as
    // unusable as malformed JSON.
    usable = false;
  }
  if (!usable) return CheckUpdateResult::Failure;

  // The service's day is kept even when the rest of the answer turns out unusable below.
  if (!context_.elapsedDays.empty()) RecordActivityDay(context_.elapsedDays, rdSent, adSent);

  if (context_.updateVersion.empty() || context_.fullInstallerUrl.empty()) {
    return CheckUpdateResult::Failure;
  }
  if (!IsNewerVersion(ScanVersion(context_.updateVersion), ScanVersion(context_.currentVersion))) {
    return CheckUpdateResult::NoUpdate;
  }
  return context_.diffInstallerUrl.empty() ? CheckUpdateResult::OnlyFullInstallerAvaliable
                                           : CheckUpdateResult::BothInstallersAvailable;
}

}  // namespace velmo
