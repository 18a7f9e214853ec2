// The status record, the user-facing messages and the attempt counters that the browser reads
// under HKEY_LOCAL_MACHINE\<clientsKeyPath>:
//   "status"      REG_SZ    a JSON text: status word, progress, offered version and, after a
//                           failure, "error_code" (and "exit_code" for a failed installer)
//   "message"     REG_SZ    one of the message texts below
//   "failures"    REG_DWORD failed install attempts since the last successful install
//   "last_trial"  REG_DWORD low 32 bits of the time (seconds since 1970) of the last failed one
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "report/install_outcome.h"

namespace velmo {

enum class MessageCode : uint8_t;

inline constexpr std::u16string_view kStatusValue = u"status";
inline constexpr std::u16string_view kMessageValue = u"message";
inline constexpr std::u16string_view kFailuresValue = u"failures";
inline constexpr std::u16string_view kLastTrialValue = u"last_trial";

// Status words; "downloading " ends in a blank on purpose, the browser matches it as written.
inline constexpr std::u16string_view kStatusChecking = u"checking";
inline constexpr std::u16string_view kStatusNone = u"none";
inline constexpr std::u16string_view kStatusDownloading = u"downloading ";
inline constexpr std::u16string_view kStatusInstalling = u"installing";
inline constexpr std::u16string_view kStatusUpdated = u"updated";
inline constexpr std::u16string_view kStatusFailed = u"failed";

// The message written after a successful install.
inline constexpr std::u16string_view kSuccessMessage = u"Tavrix Velmo이 업데이트 되었습니다.";

// One status record as it is written into "status".
struct UpdateStatus {
  std::u16string status;
  int32_t progress = 0;
  std::u16string version;
  InstallOutcome outcome;
};

// The record's JSON text. Every text filled in is escaped, so a status word, version or outcome
// text holding quotes or control characters still gives valid JSON; plain texts come out exactly
// as the browser has always read them.
std::u16string StatusRecordText(const UpdateStatus& record);

// The three-line failure message of a message code ("ERROR0n:", then two fixed lines).
std::u16string FailureMessageText(MessageCode code);

}  // namespace velmo
