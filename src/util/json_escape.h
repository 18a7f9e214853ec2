// The one JSON text escaper that the status record and the event body share.
#pragma once

#include <string>
#include <string_view>

namespace velmo {

// Escapes backspace, tab, line feed, form feed, carriage return, double quote, slash and
// backslash with a backslash and a letter (or the character itself), and the other characters
// below 0x20 as \u00xx in lower-case hexadecimal. Everything else passes unchanged, so a text
// without such characters comes back as it was.
std::u16string EscapeJsonText(std::u16string_view text);

}  // namespace velmo
