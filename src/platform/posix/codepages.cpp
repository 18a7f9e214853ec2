// The ANSI code pages on Linux: the code set of the process locale, through iconv. Both the
// process and the thread page are that code set; '?' stands for what it cannot hold.
#include <iconv.h>
#include <langinfo.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/posix/posix_platform.h"

namespace velmo::posix {
namespace {

constexpr const char* kUtf16 = "UTF-16LE";

class Converter {
 public:
  Converter(const char* to, const char* from) : handle_(::iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) ::iconv_close(handle_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return handle_ != reinterpret_cast<iconv_t>(-1); }

  // Converts `in`; an input unit of `unitBytes` that cannot be converted becomes `replacement`
  // (already in the target encoding). False only when iconv fails otherwise.
  bool Run(const std::string& in, size_t unitBytes, const std::string& replacement,
           std::string& out) {
    char* input = const_cast<char*>(in.data());
    size_t inputLeft = in.size();
    char buffer[4096];
    while (inputLeft > 0) {
      char* output = buffer;
      size_t outputLeft = sizeof buffer;
      const size_t result = ::iconv(handle_, &input, &inputLeft, &output, &outputLeft);
      out.append(buffer, sizeof buffer - outputLeft);
      if (result != static_cast<size_t>(-1)) continue;
      if (errno == E2BIG) continue;
      if (errno != EILSEQ && errno != EINVAL) return false;
      // Skip the unit that has no mapping; an incomplete sequence at the end is one character.
      const size_t skip = errno == EINVAL
                              ? inputLeft
                              : std::min(SkipLength(input, inputLeft, unitBytes), inputLeft);
      input += skip;
      inputLeft -= skip;
      out += replacement;
    }
    char* output = buffer;
    size_t outputLeft = sizeof buffer;
    ::iconv(handle_, nullptr, nullptr, &output, &outputLeft);  // the end of a shift state
    out.append(buffer, sizeof buffer - outputLeft);
    return true;
  }

 private:
  // A surrogate pair is one character: skip both units.
  static size_t SkipLength(const char* input, size_t left, size_t unitBytes) {
    if (unitBytes != 2 || left < 4) return unitBytes;
    const auto unit = static_cast<uint16_t>(static_cast<unsigned char>(input[0]) |
                                            (static_cast<unsigned char>(input[1]) << 8));
    const auto next = static_cast<uint16_t>(static_cast<unsigned char>(input[2]) |
                                            (static_cast<unsigned char>(input[3]) << 8));
    const bool pair = unit >= 0xD800 && unit <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF;
    return pair ? 4 : 2;
  }

  iconv_t handle_;
};

std::string Utf16Bytes(const std::u16string& text) {
  std::string bytes;
  bytes.reserve(text.size() * 2);
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

class PosixCodePages : public platform::CodePages {
 public:
  std::string ToAnsi(const std::u16string& text, platform::CodePage) override {
    std::string out;
    Converter converter(::nl_langinfo(CODESET), kUtf16);
    if (!converter.ok() || !converter.Run(Utf16Bytes(text), 2, "?", out)) return AsciiOnly(text);
    return out;
  }

  std::u16string FromAnsi(const std::string& bytes, platform::CodePage) override {
    std::string out;
    Converter converter(kUtf16, ::nl_langinfo(CODESET));
    if (!converter.ok() || !converter.Run(bytes, 1, std::string("?\0", 2), out)) {
      std::u16string text;
      for (char b : bytes) text.push_back(static_cast<unsigned char>(b) < 0x80 ? b : u'?');
      return text;
    }
    std::u16string text;
    text.reserve(out.size() / 2);
    for (size_t i = 0; i + 1 < out.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(out[i]) |
                                           (static_cast<unsigned char>(out[i + 1]) << 8)));
    }
    return text;
  }

 private:
  // Without a working converter, ASCII is the one set every locale agrees on.
  static std::string AsciiOnly(const std::u16string& text) {
    std::string bytes;
    for (char16_t c : text) bytes.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return bytes;
  }
};

}  // namespace

std::unique_ptr<platform::CodePages> MakeCodePages() { return std::make_unique<PosixCodePages>(); }

}  // namespace velmo::posix
