// Placeholder until the message table lands.
#include "platform/posix/system_messages.h"

#include "platform/win_codes.h"

namespace velmo::posix {

platform::SystemMessage FormatSystemMessage(uint32_t, uint32_t) {
  platform::SystemMessage message;
  message.error = platform::kErrorMrMidNotFound;
  return message;
}

}  // namespace velmo::posix
