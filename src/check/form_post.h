// The HTTPS form POST of the update check, and the URL check that every POST of the core makes
// before anything is sent.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/codepage.h"
#include "platform/network.h"

namespace velmo {

// The longest answer the check accepts; a longer one fails the exchange.
inline constexpr size_t kMaxFormAnswerBytes = size_t{1} << 20;

// True for an absolute http or https URL (scheme in any case) that names a host, with an
// optional decimal port from 1 to 65535.
bool IsAbsoluteHttpUrl(std::u16string_view url);

// Posts `body` (converted to the ANSI code page) to `url` over TLS whatever its scheme, with the
// form content type line followed by `extraHeaders`. On success `answer` holds the answer body
// of any status, CR bytes removed, decoded from UTF-8; on failure it is left unchanged.
bool HttpFormPost(platform::Network& network, platform::CodePages& codePages,
                  const std::u16string& url, const std::u16string& extraHeaders,
                  const std::u16string& body, std::u16string& answer);

// Turns raw answer bytes into text: CR bytes are dropped; the rest is taken in pieces that end
// after an LF byte or after 2046 bytes, each decoded from UTF-8 up to its first NUL byte. A
// UTF-8 character is never split between two pieces.
std::u16string DecodeFormAnswer(std::string_view bytes);

}  // namespace velmo
