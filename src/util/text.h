// Small text helpers shared by the core: UTF-8/UTF-16 conversion, number formatting and GUID
// text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/random.h"

namespace velmo {

// Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);
// Lone surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// Widens ASCII text (bytes above 0x7F are taken as Latin-1).
std::u16string AsciiToUtf16(std::string_view text);

std::u16string DecimalText(uint64_t value);
std::u16string DecimalText(int64_t value);
// Upper-case hexadecimal without leading zeros ("%lX").
std::u16string HexUpperText(uint32_t value);
// Lower-case hexadecimal without leading zeros ("%x").
std::u16string HexLowerText(uint32_t value);

// Registry form: 38 characters, braces, upper-case groups of 8-4-4-4-12.
std::u16string GuidText(const platform::Guid& guid);

}  // namespace velmo
