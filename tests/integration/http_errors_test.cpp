// The mapping of libcurl's failures to Windows codes (a name that does not resolve is only
// tested here, never by a real look-up), and the Windows message texts of those codes.
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/posix/curl_errors.h"
#include "platform/posix/system_messages.h"
#include "platform/win_codes.h"
#include "report/install_outcome.h"

namespace velmo {
namespace {

TEST(HttpErrorsTest, CurlFailuresMapToWinInetCodes) {
  struct Case {
    CURLcode code;
    long osErrno;
    long verifyResult;
    uint32_t expected;
  };
  const Case cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, 0, platform::kInternetNameNotResolved},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, 0, platform::kInternetNameNotResolved},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, platform::kInternetCannotConnect},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, 0, platform::kInternetTimeout},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, platform::kInternetTimeout},
      {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY,
       platform::kInternetInvalidCa},
      {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_HOSTNAME_MISMATCH,
       platform::kInternetCertCnInvalid},
      {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_HAS_EXPIRED,
       platform::kInternetCertDateInvalid},
      {CURLE_SSL_CONNECT_ERROR, 0, 0, platform::kInternetSecurityChannelError},
      {CURLE_RECV_ERROR, ECONNRESET, 0, platform::kInternetConnectionReset},
      {CURLE_SEND_ERROR, 0, 0, platform::kInternetConnectionAborted},
      {CURLE_GOT_NOTHING, 0, 0, platform::kHttpInvalidServerResponse},
      {CURLE_WEIRD_SERVER_REPLY, 0, 0, platform::kHttpInvalidServerResponse},
      {CURLE_URL_MALFORMAT, 0, 0, platform::kInternetInvalidUrl},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, 0, platform::kInternetUnrecognizedScheme},
      {CURLE_FAILED_INIT, 0, 0, platform::kInternetInternalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::curl_easy_strerror(c.code));
    EXPECT_EQ(posix::WinInetCodeFor(c.code, c.osErrno, c.verifyResult), c.expected);
  }
}

TEST(HttpErrorsTest, SystemMessagesFollowTheWindowsLookupRules) {
  const platform::SystemMessage denied = posix::FormatSystemMessage(5, 256);
  EXPECT_EQ(denied.text, u"Access is denied.\r\n");
  EXPECT_EQ(denied.length, denied.text.size());

  const platform::SystemMessage unknown = posix::FormatSystemMessage(4242, 256);
  EXPECT_EQ(unknown.length, 0u);
  EXPECT_EQ(unknown.error, platform::kErrorMrMidNotFound);

  // "Access is denied.\r\n" is 19 characters: with its terminator it needs 20.
  EXPECT_EQ(posix::FormatSystemMessage(5, 20).length, 19u);
  const platform::SystemMessage tooSmall = posix::FormatSystemMessage(5, 19);
  EXPECT_EQ(tooSmall.length, 0u);
  EXPECT_EQ(tooSmall.error, platform::kErrorInsufficientBuffer);
}

// Every code this back-end can report has a text, which then ends an outcome's "lastError".
TEST(HttpErrorsTest, EveryReportedCodeHasAMessage) {
  const uint32_t codes[] = {
      platform::kErrorFileNotFound,
      platform::kErrorAccessDenied,
      platform::kErrorNotEnoughMemory,
      platform::kErrorInvalidParameter,
      platform::kErrorInsufficientBuffer,
      platform::kErrorAlreadyExists,
      platform::kErrorMoreData,
      platform::kErrorNoMoreItems,
      platform::kInternetTimeout,
      platform::kInternetInternalError,
      platform::kInternetInvalidUrl,
      platform::kInternetUnrecognizedScheme,
      platform::kInternetNameNotResolved,
      platform::kInternetOperationCancelled,
      platform::kInternetCannotConnect,
      platform::kInternetConnectionAborted,
      platform::kInternetConnectionReset,
      platform::kInternetCertDateInvalid,
      platform::kInternetCertCnInvalid,
      platform::kInternetInvalidCa,
      platform::kHttpInvalidServerResponse,
      platform::kInternetSecurityChannelError,
  };
  for (uint32_t code : codes) {
    SCOPED_TRACE(code);
    const platform::SystemMessage message = posix::FormatSystemMessage(code, 256);
    ASSERT_GT(message.length, 2u);
    EXPECT_EQ(message.text.substr(message.text.size() - 2), u"\r\n");
  }
}

}  // namespace
}  // namespace velmo
