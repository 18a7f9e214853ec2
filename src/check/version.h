// Four-number version texts ("1.2.3.4") as the update check compares them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velmo {

using VersionNumbers = std::array<int32_t, 4>;

// Reads up to four dot-separated signed decimal numbers the way the scan format "%d.%d.%d.%d"
// does: white space before each number and a sign are allowed, and reading stops at the first
// character that does not fit. Unlike that format, the result is always defined: numbers that
// were not read are 0, and a number outside the 32-bit range saturates to INT32_MIN or
// INT32_MAX, as strtol clamps.
VersionNumbers ScanVersion(std::u16string_view text);

// True when `offered` is newer than `installed`: the first differing number decides.
bool IsNewerVersion(const VersionNumbers& offered, const VersionNumbers& installed);

}  // namespace velmo
