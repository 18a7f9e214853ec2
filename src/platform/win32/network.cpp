// HTTP exchanges and URL downloads over WinINet. Every handle gets the connect, send and receive
// bounds of the settings before it is used.
#include <vector>

#include "platform/win32/system_libraries.h"
#include "platform/win32/win32_platform.h"
#include "platform/win32/windows_support.h"
#include "platform/win_codes.h"

namespace velmo::win32 {
namespace {

// The context value given to the connection and the request.
constexpr DWORD_PTR kContext = 1;
constexpr DWORD kReadChunk = 4096;
// A kept answer longer than this is a failed exchange; nothing larger is held in memory.

// WinINet's connect tries per exchange ("INTERNET_OPTION_CONNECT_RETRIES" in WinINet's Option
// Flags, learn.microsoft.com/windows/win32/wininet/option-flags): one per address of the host,
// in the order the name resolves, each with the whole connect bound, 5 by default. A single try
// fails the exchange whenever the first address refuses and a later one would answer: a host with
// an IPv6 and an IPv4 address on a network without IPv6, or a name that gives ::1 before
// 127.0.0.1 to a server that listens on IPv4 only. Five tries, WinINet's own default, reach every
// address of such hosts; the total bound of the exchange keeps the tries together bounded.
constexpr uint32_t kConnectTries = 5;

// WinINet's calls. Only reached once Post or OpenSession found the library loaded.
const WinInetCalls& Net() { return *WinInet(); }

class Bounds {
 public:
  explicit Bounds(const Win32Settings& settings) : settings_(settings) {}

  // A failed setting leaves WinINet's own bound in place; the exchange still goes on.
  void Apply(HINTERNET handle) const {
    Set(handle, INTERNET_OPTION_CONNECT_RETRIES, kConnectTries);
    Set(handle, INTERNET_OPTION_CONNECT_TIMEOUT, settings_.connectTimeoutMs);
    Set(handle, INTERNET_OPTION_SEND_TIMEOUT, settings_.sendTimeoutMs);
    Set(handle, INTERNET_OPTION_RECEIVE_TIMEOUT, settings_.receiveTimeoutMs);
    if (settings_.onInternetHandle) settings_.onInternetHandle(handle);
  }

 private:
  static void Set(HINTERNET handle, DWORD option, uint32_t number) {
    DWORD value = number;
    Net().InternetSetOptionW(handle, option, &value, sizeof value);
  }

  Win32Settings settings_;
};

struct UrlParts {
  std::wstring host;
  std::wstring object;  // path with any query
  INTERNET_PORT port = 0;
  bool secure = false;
};

bool CrackUrl(const std::u16string& url, UrlParts* parts) {
  URL_COMPONENTSW components{};
  components.dwStructSize = sizeof components;
  // Non-zero lengths with null pointers ask for pointers into the URL itself.
  components.dwSchemeLength = 1;
  components.dwHostNameLength = 1;
  components.dwUrlPathLength = 1;
  components.dwExtraInfoLength = 1;
  if (!Net().InternetCrackUrlW(Wide(url), static_cast<DWORD>(url.size()), 0, &components)) {
    return false;
  }
  if (components.nScheme != INTERNET_SCHEME_HTTP && components.nScheme != INTERNET_SCHEME_HTTPS) {
    ::SetLastError(ERROR_INTERNET_UNRECOGNIZED_SCHEME);
    return false;
  }
  if (components.dwHostNameLength == 0) {
    ::SetLastError(ERROR_INTERNET_INVALID_URL);
    return false;
  }
  parts->host.assign(components.lpszHostName, components.dwHostNameLength);
  parts->object.assign(components.lpszUrlPath, components.dwUrlPathLength);
  parts->object.append(components.lpszExtraInfo, components.dwExtraInfoLength);
  if (parts->object.empty()) parts->object = L"/";
  parts->port = components.nPort;
  parts->secure = components.nScheme == INTERNET_SCHEME_HTTPS;
  return true;
}

platform::HttpPostResult Failed() {
  platform::HttpPostResult result;
  result.lastError = static_cast<uint32_t>(::GetLastError());
  if (result.lastError == 0) result.lastError = platform::kInternetInternalError;
  return result;
}

class Win32UrlStream : public platform::UrlStream {
 public:
  Win32UrlStream(UniqueInternet url, std::shared_ptr<UniqueInternet> session)
      : url_(std::move(url)), session_(std::move(session)) {}

  // The URL handle is closed before the session it came from.
  ~Win32UrlStream() override { url_.reset(); }

  std::u16string ContentLengthText() override {
    wchar_t header[256] = {};
    DWORD size = sizeof header;
    Net().HttpQueryInfoW(url_.get(), HTTP_QUERY_CONTENT_LENGTH, header, &size, nullptr);
    header[255] = L'\0';
    return FromWide(header);
  }

  bool Read(uint8_t* buffer, uint32_t size, uint32_t* read) override {
    DWORD got = 0;
    if (!Net().InternetReadFile(url_.get(), buffer, size, &got)) {
      *read = 0;
      return false;
    }
    *read = got;
    return true;
  }

 private:
  UniqueInternet url_;
  std::shared_ptr<UniqueInternet> session_;
};

class Win32Session : public platform::InternetSession {
 public:
  Win32Session(UniqueInternet session, const Bounds& bounds)
      : session_(std::make_shared<UniqueInternet>(std::move(session))), bounds_(bounds) {}

  std::unique_ptr<platform::UrlStream> OpenUrl(const std::u16string& url,
                                               uint32_t* lastError) override {
    // Only http and https URLs are opened here; WinINet's own redirects stay within HTTP.
    UrlParts parts;
    if (!CrackUrl(url, &parts)) {
      *lastError = static_cast<uint32_t>(::GetLastError());
      return nullptr;
    }
    UniqueInternet handle(Net().InternetOpenUrlW(session_->get(), Wide(url), nullptr, 0,
                                                 INTERNET_FLAG_NO_CACHE_WRITE, 0));
    if (!handle) {
      *lastError = static_cast<uint32_t>(::GetLastError());
      return nullptr;
    }
    bounds_.Apply(handle.get());
    return std::make_unique<Win32UrlStream>(std::move(handle), session_);
  }

 private:
  std::shared_ptr<UniqueInternet> session_;
  Bounds bounds_;
};

class Win32Network : public platform::Network {
 public:
  explicit Win32Network(const Win32Settings& settings) : bounds_(settings) {}

  platform::HttpPostResult Post(const platform::HttpPost& request) override {
    if (WinInet() == nullptr) return Failed();
    UrlParts parts;
    if (!CrackUrl(request.url, &parts)) return Failed();

    UniqueInternet session(Net().InternetOpenW(Wide(request.userAgent),
                                               INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!session) return Failed();
    bounds_.Apply(session.get());

    UniqueInternet connection(Net().InternetConnectW(session.get(), parts.host.c_str(), parts.port,
                                                     nullptr, nullptr, INTERNET_SERVICE_HTTP, 0,
                                                     kContext));
    if (!connection) return Failed();
    bounds_.Apply(connection.get());

    DWORD flags = INTERNET_FLAG_EXISTING_CONNECT;
    if (request.forceTls) {
      flags = INTERNET_FLAG_SECURE;
    } else if (parts.secure) {
      flags |= INTERNET_FLAG_SECURE;
    }
    UniqueInternet file(Net().HttpOpenRequestW(connection.get(), L"POST", parts.object.c_str(),
                                               L"HTTP/1.0", nullptr, nullptr, flags, kContext));
    if (!file) return Failed();
    bounds_.Apply(file.get());

    const DWORD headerLength = static_cast<DWORD>(request.headerText.size());
    if (!Net().HttpSendRequestW(file.get(), headerLength == 0 ? nullptr : Wide(request.headerText),
                                headerLength, const_cast<char*>(request.body.data()),
                                static_cast<DWORD>(request.body.size()))) {
      return Failed();
    }

    platform::HttpPostResult result;
    std::vector<uint8_t> chunk(kReadChunk);
    for (;;) {
      DWORD got = 0;
      if (!Net().InternetReadFile(file.get(), chunk.data(), kReadChunk, &got)) return Failed();
      if (got == 0) break;
      if (!request.keepAnswer) continue;
      if (result.answer.size() + got > request.answerLimit) {
        // Failed like the other back-ends: an answer larger than any the service sends.
        platform::HttpPostResult tooLong;
        tooLong.lastError = platform::kHttpInvalidServerResponse;
        return tooLong;
      }
      result.answer.append(chunk.begin(), chunk.begin() + got);
    }
    result.ok = true;
    return result;
  }

  std::unique_ptr<platform::InternetSession> OpenSession(const std::u16string& userAgent,
                                                         uint32_t* lastError) override {
    if (WinInet() == nullptr) {
      *lastError = static_cast<uint32_t>(::GetLastError());
      return nullptr;
    }
    UniqueInternet session(
        Net().InternetOpenW(Wide(userAgent), INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0));
    if (!session) {
      *lastError = static_cast<uint32_t>(::GetLastError());
      return nullptr;
    }
    bounds_.Apply(session.get());
    return std::make_unique<Win32Session>(std::move(session), bounds_);
  }

 private:
  Bounds bounds_;
};

}  // namespace

bool ResolvePostTarget(const std::u16string& url, bool forceTls, PostTarget* target) {
  UrlParts parts;
  if (!CrackUrl(url, &parts)) return false;
  target->host = FromWide(parts.host.c_str(), parts.host.size());
  target->port = parts.port;
  // INTERNET_FLAG_SECURE changes the protocol, never the port the connection was made to.
  target->tls = forceTls || parts.secure;
  return true;
}

std::unique_ptr<platform::Network> MakeNetwork(const Win32Settings& settings) {
  return std::make_unique<Win32Network>(settings);
}

}  // namespace velmo::win32
