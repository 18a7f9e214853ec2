// The Windows system message texts for the error codes this back-end produces.
#pragma once

#include <cstdint>

#include "platform/system.h"

namespace velmo::posix {

platform::SystemMessage FormatSystemMessage(uint32_t code, uint32_t capacity);

}  // namespace velmo::posix
