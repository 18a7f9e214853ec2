// The network seam on libcurl: WinINet's exchanges as the Windows back-end makes them, with the
// same bounds, the same header lines on the wire and the same error codes.
#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/curl_network.h"
#include "platform/posix/curl_transfer.h"
#include "platform/posix/posix_platform.h"
#include "platform/win_codes.h"
#include "util/text.h"
#include "velmo/build_settings.h"

namespace velmo::posix {

namespace {

// libcurl's process-wide set-up, made once before the first handle. It is never undone: an
// install worker that outlived its wait may still be in a transfer while the process exits.
void InitCurlOnce() {
  static const bool initialized = ::curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialized;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { ::curl_slist_free_all(list); }
  bool Append(const std::string& line) {
    curl_slist* grown = ::curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

bool NamesHeader(const std::string& line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) !=
        std::tolower(static_cast<unsigned char>(name[i]))) {
      return false;
    }
  }
  return true;
}

// The caller's header lines exactly as given, and empty entries that stop libcurl from adding
// its own Content-Type, Accept and Expect lines, which the Windows requests do not carry.
bool BuildHeaders(const std::u16string& headerText, HeaderList& headers) {
  std::vector<std::string> lines;
  const std::string text = Utf16ToUtf8(headerText);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  for (const std::string& line : lines) {
    if (!headers.Append(line)) return false;
  }
  for (std::string_view name : {"Content-Type", "Accept", "Expect"}) {
    bool given = false;
    for (const std::string& line : lines) given = given || NamesHeader(line, name);
    if (!given && !headers.Append(std::string(name) + ":")) return false;
  }
  return true;
}

}  // namespace

std::string PostUrl(const std::string& url, bool forceTls) {
  if (!forceTls) return url;
  CURLU* parts = ::curl_url();
  if (parts == nullptr) return {};
  std::string result;
  char* scheme = nullptr;
  char* port = nullptr;
  char* text = nullptr;
  if (::curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      ::curl_url_get(parts, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    if (std::string_view(scheme) != "http") {
      result = url;  // https already; another scheme is refused like any other
    } else if (::curl_url_get(parts, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK &&
               ::curl_url_set(parts, CURLUPART_SCHEME, "https", 0) == CURLUE_OK &&
               ::curl_url_set(parts, CURLUPART_PORT, port, 0) == CURLUE_OK &&
               ::curl_url_get(parts, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      result = text;
    }
  }
  ::curl_free(text);
  ::curl_free(port);
  ::curl_free(scheme);
  ::curl_url_cleanup(parts);
  return result;
}

namespace {

class CurlStream : public platform::UrlStream {
 public:
  explicit CurlStream(std::unique_ptr<CurlTransfer> transfer) : transfer_(std::move(transfer)) {}

  std::u16string ContentLengthText() override { return Utf8ToUtf16(transfer_->contentLength()); }

  bool Read(uint8_t* buffer, uint32_t size, uint32_t* read) override {
    *read = 0;
    if (size == 0) return true;
    CurlTransfer& transfer = *transfer_;
    if (!transfer.HasUnread()) (void)transfer.Run([&transfer] { return transfer.HasUnread(); });
    // Bytes that arrived before a failure are still handed out; the failure comes after them.
    if (transfer.HasUnread()) {
      *read = static_cast<uint32_t>(transfer.Take(buffer, size));
      return true;
    }
    return transfer.lastError() == 0;
  }

 private:
  std::unique_ptr<CurlTransfer> transfer_;
};

class CurlSession : public platform::InternetSession {
 public:
  CurlSession(const CurlSettings& settings, std::string userAgent)
      : settings_(settings), userAgent_(std::move(userAgent)) {}

  std::unique_ptr<platform::UrlStream> OpenUrl(const std::u16string& url,
                                               uint32_t* lastError) override {
    auto transfer = std::make_unique<CurlTransfer>(settings_, CurlTransfer::Body::kStream);
    CURL* easy = transfer->easy();
    if (easy == nullptr) {
      *lastError = platform::kErrorNotEnoughMemory;
      return nullptr;
    }
    const std::string target = Utf16ToUtf8(url);
    ::curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
    ::curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    ::curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    ::curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    ::curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent_.c_str());
    // Like InternetOpenUrlW, the stream is handed out once the head of the answer is in; a body
    // that then stalls or fails belongs to the reads, as it does on Windows.
    CurlTransfer& started = *transfer;
    if (!started.Run([&started] { return started.headersDone() || started.HasUnread(); }) &&
        !started.headersDone() && !started.HasUnread()) {
      *lastError = started.lastError();
      return nullptr;
    }
    return std::make_unique<CurlStream>(std::move(transfer));
  }

 private:
  CurlSettings settings_;
  std::string userAgent_;
};

class CurlNetwork : public platform::Network {
 public:
  explicit CurlNetwork(CurlSettings settings) : settings_(std::move(settings)) {}

  platform::HttpPostResult Post(const platform::HttpPost& request) override {
    platform::HttpPostResult result;
    const std::string url = PostUrl(Utf16ToUtf8(request.url), request.forceTls);
    if (url.empty()) {
      result.lastError = platform::kInternetInvalidUrl;
      return result;
    }
    CurlTransfer transfer(
        settings_, request.keepAnswer ? CurlTransfer::Body::kKeep : CurlTransfer::Body::kDrop,
        request.answerLimit);
    CURL* easy = transfer.easy();
    HeaderList headers;
    if (easy == nullptr || !BuildHeaders(request.headerText, headers)) {
      result.lastError = platform::kErrorNotEnoughMemory;
      return result;
    }
    const std::string userAgent = Utf16ToUtf8(request.userAgent);
    ::curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(easy, CURLOPT_POST, 1L);
    ::curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    ::curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    ::curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
    ::curl_easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());
    ::curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    // Counted from here, over name resolution, connection, sending and the whole answer; it ends
    // as CURLE_OPERATION_TIMEDOUT, the receive time-out's code.
    ::curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.postTimeoutMs));
    if (!transfer.Run(nullptr)) {
      result.lastError = transfer.lastError();
      return result;
    }
    result.ok = true;
    if (request.keepAnswer) result.answer = transfer.kept();
    return result;
  }

  std::unique_ptr<platform::InternetSession> OpenSession(const std::u16string& userAgent,
                                                         uint32_t*) override {
    return std::make_unique<CurlSession>(settings_, Utf16ToUtf8(userAgent));
  }

 private:
  CurlSettings settings_;
};

}  // namespace

std::unique_ptr<platform::Network> MakeCurlNetwork(const CurlSettings& settings) {
  InitCurlOnce();
  return std::make_unique<CurlNetwork>(settings);
}

std::unique_ptr<platform::Network> MakeNetwork(const PosixSettings& settings) {
  CurlSettings curl;
  curl.connectTimeoutMs = settings.connectTimeoutMs;
  curl.receiveTimeoutMs = settings.receiveTimeoutMs;
  curl.postTimeoutMs = settings.postTimeoutMs;
  // Development builds may trust a test CA instead of the system's roots.
  if constexpr (build::kDevOverrides) {
    if (const char* roots = std::getenv("SSL_CERT_FILE"); roots != nullptr && *roots != '\0') {
      curl.httpsRoots = roots;
    }
  }
  return MakeCurlNetwork(curl);
}

}  // namespace velmo::posix
