// The calls of the system DLLs that are not KnownDLLs (WinINet, the trust provider, the crypto
// API). The loader would look for an imported DLL of that kind beside the program before wmain
// runs, so the program imports none of them: each is loaded at run time from the system folder
// only, and its calls are taken from there. Wine supplies its own built-in DLLs whatever the
// search order, so only a real Windows shows that a planted DLL beside the program stays unused.
#pragma once

#include "platform/win32/windows_support.h"

namespace velmo::win32 {

// decltype names each function's type without referring to its import.
#define VELMO_SYSTEM_CALL(name) decltype(&::name) name = nullptr

struct WinInetCalls {
  VELMO_SYSTEM_CALL(InternetOpenW);
  VELMO_SYSTEM_CALL(InternetConnectW);
  VELMO_SYSTEM_CALL(InternetOpenUrlW);
  VELMO_SYSTEM_CALL(InternetCrackUrlW);
  VELMO_SYSTEM_CALL(InternetSetOptionW);
  VELMO_SYSTEM_CALL(InternetReadFile);
  VELMO_SYSTEM_CALL(InternetQueryDataAvailable);
  VELMO_SYSTEM_CALL(InternetSetStatusCallbackW);
  VELMO_SYSTEM_CALL(InternetCloseHandle);
  VELMO_SYSTEM_CALL(HttpOpenRequestW);
  VELMO_SYSTEM_CALL(HttpSendRequestW);
  VELMO_SYSTEM_CALL(HttpQueryInfoW);
};

struct TrustCalls {
  VELMO_SYSTEM_CALL(WinVerifyTrust);
  VELMO_SYSTEM_CALL(WTHelperProvDataFromStateData);
  VELMO_SYSTEM_CALL(WTHelperGetProvSignerFromChain);
  VELMO_SYSTEM_CALL(WTHelperGetProvCertFromChain);
  VELMO_SYSTEM_CALL(CertGetNameStringW);
};

#undef VELMO_SYSTEM_CALL

// Loaded once, on first use, and kept for the life of the process. Null, with the loader's error
// as the thread's last error, when a library or one of its calls is missing.
const WinInetCalls* WinInet();
const TrustCalls* Trust();

}  // namespace velmo::win32
