// The event body and its delivery to the log-collection service.
#pragma once

#include <cstddef>
#include <string>

#include "platform/codepage.h"
#include "platform/network.h"
#include "report/event_record.h"

namespace velmo {

// The most of a collector's answer that is read (and dropped); a longer answer fails the event.
// No collector answer is ever used and a real one is a few bytes (an error page of a proxy a few
// KiB), so 64 KiB is plenty, and an answer without end stops there instead of holding the thread.
inline constexpr size_t kMaxEventAnswerBytes = size_t{64} << 10;

// The record as one flat JSON object: {"key": "value",...} in the record's order. Every key and
// value goes through the shared JSON escaper once, so the body is always valid JSON.
std::u16string BuildEventBody(const EventRecord& record);

// Posts the body to "http://HOST/_store" with the user agent "VelmoSetup" and no header line of
// ours; the answer is read and dropped, up to kMaxEventAnswerBytes. True when the exchange took
// place, whatever the status.
// An empty host (the default build) means no event leaves the machine: false, nothing sent.
bool PostEventBody(platform::Network& network, platform::CodePages& codePages,
                   const std::u16string& collectorHost, const std::u16string& body);

bool SendEventRecord(platform::Network& network, platform::CodePages& codePages,
                     const std::u16string& collectorHost, const EventRecord& record);

}  // namespace velmo
