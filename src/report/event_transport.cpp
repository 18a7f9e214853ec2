#include "report/event_transport.h"

#include "check/form_post.h"
#include "util/json_escape.h"

namespace velmo {

std::u16string BuildEventBody(const EventRecord& record) {
  std::u16string pairs;
  for (const auto& [key, value] : record.fields()) {
    if (!pairs.empty()) pairs += u',';
    pairs += u'"';
    pairs += EscapeJsonText(key);
    pairs += u"\": \"";
    pairs += EscapeJsonText(value);
    pairs += u'"';
  }
  return u"{" + pairs + u"}";
}

bool PostEventBody(platform::Network& network, platform::CodePages& codePages,
                   const std::u16string& collectorHost, const std::u16string& body) {
  if (collectorHost.empty()) return false;
  const std::u16string url = u"http://" + collectorHost + u"/_store";
  if (!IsAbsoluteHttpUrl(url)) return false;
  platform::HttpPost request;
  request.url = url;
  request.userAgent = u"VelmoSetup";
  request.forceTls = false;
  request.body = codePages.ToAnsi(body, platform::CodePage::kAnsi);
  request.keepAnswer = false;
  request.answerLimit = kMaxEventAnswerBytes;
  return network.Post(request).ok;
}

bool SendEventRecord(platform::Network& network, platform::CodePages& codePages,
                     const std::u16string& collectorHost, const EventRecord& record) {
  return PostEventBody(network, codePages, collectorHost, BuildEventBody(record));
}

}  // namespace velmo
