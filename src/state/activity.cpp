// The activity fields of the check request ("rd", "ad", "pingFreshness") and the write-back of
// the day number that the update service answers with. The updater never computes days: it only
// stores the service's number and compares texts for equality.
#include "app/launch_context.h"
#include "app/velmo_update_app.h"
#include "util/text.h"

namespace velmo {

namespace {

using platform::RootKey;

// Marker texts of the request fields.
constexpr std::u16string_view kNotRecorded = u"-1";
constexpr std::u16string_view kNotRunSince = u"-2";

}  // namespace

ActivityFields CVelmoUpdateApp::GetActivityFields() {
  const std::u16string didRun = GetDidRun();
  ActivityFields fields;
  fields.rd = GetLastRollcallDate();
  fields.ad = GetLastActiveDate();
  fields.pingFreshness = GetPingFreshness();
  if (fields.rd == kNotRunSince) fields.rd = kNotRecorded;
  if (didRun != u"1") {
    fields.ad = kNotRunSince;
  } else if (fields.ad == kNotRunSince) {
    fields.ad = kNotRecorded;
  }
  return fields;
}

std::u16string CVelmoUpdateApp::GetDidRun() {
  return registry_.FindUserFlag(context_.clientStateKeyPath, kDidRunValue) == u"1" ? u"1" : u"0";
}

namespace {

// A stored day that is not plain digits is traced but still sent as it is.
std::u16string ReadStoredDay(CVelmoUpdateApp& app, std::u16string_view valueName,
                             const std::u16string& eventTitle) {
  std::u16string day = app.registry().ReadString(RootKey::kLocalMachine,
                                                 app.context().clientStateKeyPath, valueName);
  if (!IsAllDigits(day)) app.SendMessageEvent(eventTitle, day);
  if (day.empty()) return std::u16string(kNotRunSince);
  return day;
}

}  // namespace

std::u16string CVelmoUpdateApp::GetLastRollcallDate() {
  return ReadStoredDay(*this, kDayOfLastRollCallValue, u"GetLastRollcallDate");
}

std::u16string CVelmoUpdateApp::GetLastActiveDate() {
  return ReadStoredDay(*this, kDayOfLastActivityValue, u"GetLastActiveDate");
}

// When no GUID can be made, nothing is written: a stored token is kept rather than replaced by a
// predictable one, and an absent token is sent empty and made by a later run.
std::u16string CVelmoUpdateApp::GetPingFreshness() {
  std::u16string freshness = registry_.ReadString(RootKey::kLocalMachine,
                                                  context_.clientStateKeyPath, kPingFreshnessValue);
  if (freshness.empty()) {
    platform::Guid guid;
    if (platform_.random.CreateGuid(&guid)) {
      freshness = GuidText(guid);
      registry_.WriteString(RootKey::kLocalMachine, context_.clientStateKeyPath,
                            kPingFreshnessValue, freshness);
    }
  }
  return freshness;
}

void CVelmoUpdateApp::RecordActivityDay(const std::u16string& day, const std::u16string& rdSent,
                                        const std::u16string& adSent) {
  const bool writeRollCall = rdSent != day;
  const bool writeActivity = adSent != kNotRunSince && adSent != day;
  WriteXAUDataInRegistry(day, writeRollCall, writeActivity);
}

void CVelmoUpdateApp::WriteXAUDataInRegistry(const std::u16string& day, bool writeRollCall,
                                             bool writeActivity) {
  // A negative day is odd enough to trace, but the service's number is stored all the same.
  if (!IsAllDigits(day)) SendMessageEvent(u"WriteXAUDataInRegistry", day);
  const std::u16string& keyPath = context_.clientStateKeyPath;
  if (writeRollCall) {
    registry_.WriteString(RootKey::kLocalMachine, keyPath, kDayOfLastRollCallValue, day);
  }
  if (writeActivity) {
    registry_.WriteString(RootKey::kLocalMachine, keyPath, kDayOfLastActivityValue, day);
    registry_.ResetUserValues(keyPath, kDidRunValue);
  }
  if (writeRollCall || writeActivity) {
    platform::Guid guid;
    if (platform_.random.CreateGuid(&guid)) {
      registry_.WriteString(RootKey::kLocalMachine, keyPath, kPingFreshnessValue, GuidText(guid));
    }
  }
}

}  // namespace velmo
