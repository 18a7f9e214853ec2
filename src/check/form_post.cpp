#include "check/form_post.h"

#include <algorithm>
#include <cstdint>

#include "util/text.h"

namespace velmo {

namespace {

constexpr size_t kPieceBytes = 2046;

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// How many bytes at the end of `piece` begin a UTF-8 character that is not complete yet.
size_t IncompleteTail(std::string_view piece) {
  const size_t lookBack = std::min<size_t>(3, piece.size());
  for (size_t back = 1; back <= lookBack; ++back) {
    const auto byte = static_cast<unsigned char>(piece[piece.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: keep looking for the lead
    size_t length = 1;
    if ((byte & 0xE0) == 0xC0) {
      length = 2;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
    }
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

bool IsAbsoluteHttpUrl(std::u16string_view url) {
  size_t start = 0;
  if (StartsWithNoCase(url, u"http://")) {
    start = 7;
  } else if (StartsWithNoCase(url, u"https://")) {
    start = 8;
  } else {
    return false;
  }
  const size_t end = url.find_first_of(u"/?#", start);
  std::u16string_view authority =
      url.substr(start, end == std::u16string_view::npos ? std::u16string_view::npos : end - start);
  // User names and passwords in the URL have no place in our exchanges.
  if (authority.find(u'@') != std::u16string_view::npos) return false;
  std::u16string_view host = authority;
  if (!authority.empty() && authority.front() == u'[') {
    const size_t close = authority.find(u']');
    if (close == std::u16string_view::npos) return false;
    host = authority.substr(0, close + 1);
    authority.remove_prefix(close + 1);
    if (!authority.empty() && authority.front() != u':') return false;
  } else {
    const size_t colon = authority.find(u':');
    host = authority.substr(0, colon);
    authority =
        colon == std::u16string_view::npos ? std::u16string_view{} : authority.substr(colon);
  }
  if (host.empty()) return false;
  for (char16_t c : host) {
    if (c <= u' ' || c >= 0x7F) return false;
  }
  if (authority.empty()) return true;  // no explicit port: the scheme's default
  authority.remove_prefix(1);
  if (authority.empty() || authority.size() > 5) return false;
  uint32_t port = 0;
  for (char16_t c : authority) {
    if (c < u'0' || c > u'9') return false;
    port = port * 10 + static_cast<uint32_t>(c - u'0');
  }
  return port >= 1 && port <= 65535;
}

std::u16string DecodeFormAnswer(std::string_view bytes) {
  std::u16string text;
  std::string piece;
  piece.reserve(kPieceBytes);
  // Decodes the piece up to its first NUL byte; when `carry`, an unfinished character at its
  // end stays behind to begin the next piece.
  auto flush = [&](bool carry) {
    const size_t keep = carry ? IncompleteTail(piece) : 0;
    std::string_view done(piece.data(), piece.size() - keep);
    done = done.substr(0, done.find('\0'));
    text += Utf8ToUtf16(done);
    piece.erase(0, piece.size() - keep);
  };
  for (char byte : bytes) {
    if (byte == '\r') continue;
    piece.push_back(byte);
    if (byte == '\n') {
      flush(false);
    } else if (piece.size() == kPieceBytes) {
      flush(true);
    }
  }
  if (!piece.empty()) flush(false);
  return text;
}

bool HttpFormPost(platform::Network& network, platform::CodePages& codePages,
                  const std::u16string& url, const std::u16string& extraHeaders,
                  const std::u16string& body, std::u16string& answer) {
  if (!IsAbsoluteHttpUrl(url)) return false;
  platform::HttpPost request;
  request.url = url;
  request.userAgent = u"velmo_update";
  request.forceTls = true;
  request.headerText = u"Content-Type: application/x-www-form-urlencoded\r\n" + extraHeaders;
  request.body = codePages.ToAnsi(body, platform::CodePage::kAnsi);
  request.keepAnswer = true;
  request.answerLimit = kMaxFormAnswerBytes;
  const platform::HttpPostResult result = network.Post(request);
  if (!result.ok || result.answer.size() > kMaxFormAnswerBytes) return false;
  answer = DecodeFormAnswer(result.answer);
  return true;
}

}  // namespace velmo
