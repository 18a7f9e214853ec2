#include "platform/posix/curl_errors.h"

#include <openssl/x509_vfy.h>

#include <cerrno>

#include "platform/win_codes.h"

namespace velmo::posix {

namespace {

uint32_t CertificateCode(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return platform::kInternetCertCnInvalid;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return platform::kInternetCertDateInvalid;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return platform::kInternetInvalidCa;
    default:
      return platform::kInternetSecurityChannelError;
  }
}

}  // namespace

uint32_t WinInetCodeFor(CURLcode code, long osErrno, long verifyResult) {
  switch (code) {
    case CURLE_OK:
      return platform::kErrorSuccess;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return platform::kInternetNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return osErrno == ETIMEDOUT ? platform::kInternetTimeout : platform::kInternetCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return platform::kInternetTimeout;
    case CURLE_URL_MALFORMAT:
      return platform::kInternetInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return platform::kInternetUnrecognizedScheme;
    case CURLE_PEER_FAILED_VERIFICATION:
      return CertificateCode(verifyResult);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return verifyResult != X509_V_OK ? CertificateCode(verifyResult)
                                       : platform::kInternetSecurityChannelError;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return (osErrno == ECONNRESET || osErrno == EPIPE) ? platform::kInternetConnectionReset
                                                         : platform::kInternetConnectionAborted;
    case CURLE_PARTIAL_FILE:
      return platform::kInternetConnectionAborted;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_TOO_MANY_REDIRECTS:
      return platform::kHttpInvalidServerResponse;
    case CURLE_ABORTED_BY_CALLBACK:
      return platform::kInternetOperationCancelled;
    case CURLE_OUT_OF_MEMORY:
      return platform::kErrorNotEnoughMemory;
    default:
      return platform::kInternetInternalError;
  }
}

}  // namespace velmo::posix
