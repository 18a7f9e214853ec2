// Conversions between UTF-16 and the system's ANSI code pages.
#pragma once

#include <string>

namespace velmo::platform {

enum class CodePage : uint8_t {
  kAnsi,        // CP_ACP
  kThreadAnsi,  // CP_THREAD_ACP
};

class CodePages {
 public:
  virtual ~CodePages() = default;
  // Characters without a mapping become the code page's default character ('?').
  virtual std::string ToAnsi(const std::u16string& text, CodePage page) = 0;
  virtual std::u16string FromAnsi(const std::string& bytes, CodePage page) = 0;
};

}  // namespace velmo::platform
