#include "check/version.h"

#include <algorithm>
#include <limits>

namespace velmo {

namespace {

bool IsScanSpace(char16_t c) {
  return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

}  // namespace

VersionNumbers ScanVersion(std::u16string_view text) {
  // Past this magnitude every number saturates, so accumulating further cannot change the result.
  constexpr int64_t kCap = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  VersionNumbers numbers{};
  size_t pos = 0;
  for (size_t index = 0; index < numbers.size(); ++index) {
    if (index > 0) {
      if (pos >= text.size() || text[pos] != u'.') break;
      ++pos;
    }
    while (pos < text.size() && IsScanSpace(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == u'+' || text[pos] == u'-')) {
      negative = text[pos] == u'-';
      ++pos;
    }
    if (pos >= text.size() || !IsDigit(text[pos])) break;
    int64_t magnitude = 0;
    while (pos < text.size() && IsDigit(text[pos])) {
      magnitude = std::min(kCap, magnitude * 10 + (text[pos] - u'0'));
      ++pos;
    }
    const int64_t value = negative ? -magnitude : magnitude;
    numbers[index] = static_cast<int32_t>(std::clamp<int64_t>(
        value, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  }
  return numbers;
}

bool IsNewerVersion(const VersionNumbers& offered, const VersionNumbers& installed) {
  for (size_t i = 0; i < offered.size(); ++i) {
    if (offered[i] != installed[i]) return offered[i] > installed[i];
  }
  return false;
}

}  // namespace velmo
