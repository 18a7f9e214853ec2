// The English Windows system message texts, exactly as the system returns them (line break
// included), for every Windows error code that the POSIX back-ends report.
#include "platform/posix/system_messages.h"

#include <string_view>

#include "platform/win_codes.h"

namespace velmo::posix {

namespace {

struct Message {
  uint32_t code;
  std::u16string_view text;
};

constexpr Message kMessages[] = {
    {platform::kErrorFileNotFound, u"The system cannot find the file specified.\r\n"},
    {platform::kErrorAccessDenied, u"Access is denied.\r\n"},
    {platform::kErrorInvalidHandle, u"The handle is invalid.\r\n"},
    {platform::kErrorNotEnoughMemory,
     u"Not enough memory resources are available to process this command.\r\n"},
    {platform::kErrorInvalidParameter, u"The parameter is incorrect.\r\n"},
    {platform::kErrorInsufficientBuffer,
     u"The data area passed to a system call is too small.\r\n"},
    {platform::kErrorAlreadyExists, u"Cannot create a file when that file already exists.\r\n"},
    {platform::kErrorMoreData, u"More data is available.\r\n"},
    {platform::kErrorNoMoreItems, u"No more data is available.\r\n"},
    {platform::kErrorMrMidNotFound,
     u"The system cannot find message text for message number 0x%1 in the message file for "
     u"%2.\r\n"},
    {platform::kInternetTimeout, u"The operation timed out\r\n"},
    {platform::kInternetInternalError,
     u"An internal error occurred in the Microsoft Internet extensions\r\n"},
    {platform::kInternetInvalidUrl, u"The URL is invalid\r\n"},
    {platform::kInternetUnrecognizedScheme, u"The URL does not use a recognized protocol\r\n"},
    {platform::kInternetNameNotResolved, u"The server name or address could not be resolved\r\n"},
    {platform::kInternetOperationCancelled,
     u"The operation was canceled, usually because the handle on which the request was operating "
     u"was closed before the operation completed\r\n"},
    {platform::kInternetCannotConnect,
     u"A connection with the server could not be established\r\n"},
    {platform::kInternetConnectionAborted,
     u"The connection with the server was terminated abnormally\r\n"},
    {platform::kInternetConnectionReset, u"The connection with the server was reset\r\n"},
    {platform::kInternetCertDateInvalid,
     u"SSL certificate date that was received from the server is bad. The certificate is "
     u"expired.\r\n"},
    {platform::kInternetCertCnInvalid,
     u"SSL certificate common name (host name field) is incorrect - for example, if you entered "
     u"www.server.com and the common name on the certificate says www.different.com.\r\n"},
    {platform::kInternetInvalidCa,
     u"The function is unfamiliar with the Certificate Authority that generated the server's "
     u"certificate.\r\n"},
    {platform::kHttpInvalidServerResponse,
     u"The server returned an invalid or unrecognized response\r\n"},
    {platform::kInternetSecurityChannelError,
     u"The application experienced an internal error loading the SSL libraries.\r\n"},
};

}  // namespace

platform::SystemMessage FormatSystemMessage(uint32_t code, uint32_t capacity) {
  platform::SystemMessage message;
  for (const Message& entry : kMessages) {
    if (entry.code != code) continue;
    if (entry.text.size() + 1 > capacity) {
      message.error = platform::kErrorInsufficientBuffer;
    } else {
      message.text = std::u16string(entry.text);
      message.length = static_cast<uint32_t>(entry.text.size());
    }
    return message;
  }
  message.error = platform::kErrorMrMidNotFound;
  return message;
}

}  // namespace velmo::posix
