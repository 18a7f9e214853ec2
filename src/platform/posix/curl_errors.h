// The one place where libcurl's failures become the Windows/WinINet codes that reach reports.
#pragma once

#include <curl/curl.h>

#include <cstdint>

namespace velmo::posix {

// `osErrno` is CURLINFO_OS_ERRNO and `verifyResult` CURLINFO_SSL_VERIFYRESULT of the failed
// transfer (0 when unknown).
uint32_t WinInetCodeFor(CURLcode code, long osErrno, long verifyResult);

}  // namespace velmo::posix
