// HTTP exchanges and URL downloads. The back-ends move bytes; every rule about what is sent and
// how answers are read and decoded lives in the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace velmo::platform {

// One POST request over a new session and connection, closed before the call returns.
struct HttpPost {
  std::u16string url;         // absolute http or https URL
  std::u16string userAgent;   // "velmo_update" or "VelmoSetup"
  bool forceTls = false;      // TLS whatever the URL's scheme says (INTERNET_FLAG_SECURE)
  std::u16string headerText;  // complete header lines, each ending in "\r\n"; empty adds none
  std::string body;           // body bytes as sent (already in the ANSI code page)
  // Keep the answer body (true) or read it to its end and drop it (false).
  bool keepAnswer = true;
  // An answer longer than this many bytes, kept or dropped, fails the exchange as an invalid
  // server response (reading stops there).
  size_t answerLimit = size_t{1} << 20;
};

// The whole of a POST, from its first step to the last byte of the answer, is bounded by the
// back-end's POST bound; running out fails it with the receive time-out's code (12002).
struct HttpPostResult {
  // True when the request was sent and the answer body read to its end, whatever the status.
  bool ok = false;
  // Windows/WinINet error code of the failure (12007 name not resolved, 12029 refused, ...).
  uint32_t lastError = 0;
  std::string answer;  // raw answer body bytes (only when keepAnswer and ok)
};

// A URL opened for reading the response body (InternetOpenUrlW).
class UrlStream {
 public:
  virtual ~UrlStream() = default;
  // HttpQueryInfoW(HTTP_QUERY_CONTENT_LENGTH): the header's text, empty when absent.
  virtual std::u16string ContentLengthText() = 0;
  // InternetReadFile: true with *read bytes (0 at the end of the body); false on failure.
  virtual bool Read(uint8_t* buffer, uint32_t size, uint32_t* read) = 0;
};

// An internet session (InternetOpenW), used to open one URL.
class InternetSession {
 public:
  virtual ~InternetSession() = default;
  // InternetOpenUrlW with INTERNET_FLAG_NO_CACHE_WRITE. Null with *lastError set on failure.
  virtual std::unique_ptr<UrlStream> OpenUrl(const std::u16string& url, uint32_t* lastError) = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  virtual HttpPostResult Post(const HttpPost& request) = 0;
  // Null with *lastError set when no session can be opened.
  virtual std::unique_ptr<InternetSession> OpenSession(const std::u16string& userAgent,
                                                       uint32_t* lastError) = 0;
};

}  // namespace velmo::platform
