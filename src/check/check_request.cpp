// The request half of the update check: inputs from the registry, the form body, the endpoint of
// the channel and the exchange. The answer is judged in check_answer.cpp.
#include "app/launch_context.h"
#include "app/velmo_update_app.h"
#include "util/text.h"

namespace velmo {

namespace {

using platform::CodePage;
using platform::RootKey;

constexpr std::u16string_view kCheckPath = u"/version/update/check_update";
constexpr std::u16string_view kPolicyKeyPath = u"SOFTWARE\\Policies\\Tavrix\\Tavrix Velmo";
constexpr std::u16string_view kEnrollmentTokenValue = u"CloudManagementEnrollmentToken";

// A form value as it goes on the wire: what would change the form's structure ('%', '&', '=',
// '+', blank) or is not printable ASCII becomes %XX of its ANSI byte. GUIDs, digits, dots, minus
// signs and "x86" pass byte for byte.
std::u16string FormValue(platform::CodePages& codePages, const std::u16string& value) {
  static constexpr char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string out;
  for (const char c : codePages.ToAnsi(value, CodePage::kAnsi)) {
    const auto byte = static_cast<unsigned char>(c);
    const bool escape = byte < 0x20 || byte >= 0x7F || byte == '%' || byte == '&' || byte == '=' ||
                        byte == '+' || byte == ' ';
    if (escape) {
      out.push_back(u'%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    } else {
      out.push_back(byte);
    }
  }
  return out;
}

// Stand-in for the shared form POST until it is on this branch.
bool PostCheckForm(platform::Network& network, platform::CodePages& codePages,
                   const std::u16string& url, const std::u16string& extraHeaders,
                   const std::u16string& body, std::u16string& answer) {
  platform::HttpPost request;
  request.url = url;
  request.userAgent = u"velmo_update";
  request.forceTls = true;
  request.headerText = u"Content-Type: application/x-www-form-urlencoded\r\n" + extraHeaders;
  request.body = codePages.ToAnsi(body, CodePage::kAnsi);
  const platform::HttpPostResult result = network.Post(request);
  if (!result.ok) return false;
  answer = Utf8ToUtf16(result.answer);
  return true;
}

}  // namespace

CheckUpdateResult CVelmoUpdateApp::CheckUpdate() {
  if (context_.channelSwitch == kCanarySwitch) return CheckUpdateResult::NoUpdate;

  // Spreads the browsers' checks over a minute instead of letting them arrive together.
  if (settings_.startDelayModulusMs != 0) {
    uint32_t random = 0;
    if (platform_.random.Random32(&random)) {
      platform_.clock.Sleep(random % settings_.startDelayModulusMs);
    }
  }

  context_.currentVersion =
      registry_.ReadString(RootKey::kLocalMachine, context_.clientsKeyPath, u"pv");
  if (context_.currentVersion.empty()) context_.currentVersion = u"0.0.0.0";
  context_.arch =
      registry_.ReadString(RootKey::kLocalMachine, context_.clientStateMediumKeyPath, u"arch");
  if (context_.arch.empty()) context_.arch = u"x86";
  const std::u16string url = GetCheckUpdateUrl();
  const std::u16string token =
      registry_.ReadString(RootKey::kLocalMachine, kPolicyKeyPath, kEnrollmentTokenValue);
  const std::u16string osVersion = GetOsVersionText();
  const std::u16string clientId =
      registry_.ReadString(RootKey::kLocalMachine, context_.clientStateMediumKeyPath, u"clientid");

  std::u16string extraHeaders;
  if (!token.empty()) extraHeaders = u"Enrollment-Token: " + token + u"\r\n";

  platform::CodePages& codePages = platform_.codePages;
  std::u16string body = u"clientid=" + FormValue(codePages, clientId);
  body += u"&os=win&arch=" + FormValue(codePages, context_.arch);
  body += u"&version=" + FormValue(codePages, context_.currentVersion);
  body += u"&osVersion=" + FormValue(codePages, osVersion);
  if (IsGlobalVersion()) body += u"&code=global";
  const ActivityFields activity = GetActivityFields();
  body += u"&rd=" + FormValue(codePages, activity.rd);
  body += u"&ad=" + FormValue(codePages, activity.ad);
  body += u"&pingFreshness=" + FormValue(codePages, activity.pingFreshness);

  // The body is traced; the header with the token never is.
  SendMessageEvent(u"Checking update", body);
  std::u16string answer;
  // A failed exchange leaves the answer empty, which the decision turns into a failure.
  PostCheckForm(platform_.network, codePages, url, extraHeaders, body, answer);
  SendMessageEvent(u"Check update result", answer);
  return EvaluateCheckAnswer(answer, activity.rd, activity.ad);
}

std::u16string CVelmoUpdateApp::GetCheckUpdateUrl() const {
  const std::u16string* host = &settings_.updateHostStable;
  if (context_.channelSwitch == kBetaSwitch) {
    host = &settings_.updateHostBeta;
  } else if (context_.channelSwitch == kDevSwitch) {
    host = &settings_.updateHostDev;
  }
  return u"https://" + *host + std::u16string(kCheckPath);
}

std::u16string CVelmoUpdateApp::GetOsVersionText() {
  const platform::OsVersion version = platform_.system.GetOsVersion();
  return DecimalText(uint64_t{version.major}) + u"." + DecimalText(uint64_t{version.minor}) + u"." +
         DecimalText(uint64_t{version.build});
}

bool CVelmoUpdateApp::IsGlobalVersion() {
  return registry_.ReadDword(RootKey::kLocalMachine, context_.clientStateMediumKeyPath,
                             u"global") != 0;
}

}  // namespace velmo
