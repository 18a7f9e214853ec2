#include "platform/win32/system_libraries.h"

#include <string>

namespace velmo::win32 {
namespace {

// LoadLibraryExW with LOAD_LIBRARY_SEARCH_SYSTEM32 looks for the DLL and its dependencies in the
// system folder only. Windows Vista and 7 know the flag only with the update that brought
// AddDllDirectory (its presence is how Microsoft says to detect it); without it, the full path
// from GetSystemDirectoryW with LOAD_WITH_ALTERED_SEARCH_PATH has the dependencies looked for
// beside the DLL, in the system folder, first.
HMODULE LoadSystemLibrary(const wchar_t* name) {
  HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel != nullptr && ::GetProcAddress(kernel, "AddDllDirectory") != nullptr) {
    return ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  wchar_t folder[MAX_PATH] = {};
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return nullptr;
  const std::wstring path = std::wstring(folder, length) + L"\\" + name;
  return ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

template <typename Call>
bool Take(HMODULE library, const char* name, Call* call) {
  const FARPROC found = library == nullptr ? nullptr : ::GetProcAddress(library, name);
  *call = reinterpret_cast<Call>(reinterpret_cast<void (*)()>(found));
  return found != nullptr;
}

// A library's calls as loaded once, or the loader's error when one of them is missing.
template <typename Calls>
struct Loaded {
  Calls calls;
  DWORD error = ERROR_MOD_NOT_FOUND;
  bool complete = false;

  void Finish(bool found) {
    complete = found;
    if (!found && ::GetLastError() != 0) error = ::GetLastError();
  }
  const Calls* Usable() const {
    if (!complete) ::SetLastError(error);
    return complete ? &calls : nullptr;
  }
};

Loaded<WinInetCalls> LoadWinInet() {
  Loaded<WinInetCalls> loaded;
  HMODULE library = LoadSystemLibrary(L"wininet.dll");
  WinInetCalls& c = loaded.calls;
  loaded.Finish(library != nullptr && Take(library, "InternetOpenW", &c.InternetOpenW) &&
                Take(library, "InternetConnectW", &c.InternetConnectW) &&
                Take(library, "InternetOpenUrlW", &c.InternetOpenUrlW) &&
                Take(library, "InternetCrackUrlW", &c.InternetCrackUrlW) &&
                Take(library, "InternetSetOptionW", &c.InternetSetOptionW) &&
                Take(library, "InternetReadFile", &c.InternetReadFile) &&
                Take(library, "InternetQueryDataAvailable", &c.InternetQueryDataAvailable) &&
                Take(library, "InternetSetStatusCallbackW", &c.InternetSetStatusCallbackW) &&
                Take(library, "InternetCloseHandle", &c.InternetCloseHandle) &&
                Take(library, "HttpOpenRequestW", &c.HttpOpenRequestW) &&
                Take(library, "HttpSendRequestW", &c.HttpSendRequestW) &&
                Take(library, "HttpQueryInfoW", &c.HttpQueryInfoW));
  return loaded;
}

Loaded<TrustCalls> LoadTrust() {
  Loaded<TrustCalls> loaded;
  HMODULE trust = LoadSystemLibrary(L"wintrust.dll");
  HMODULE crypto = trust == nullptr ? nullptr : LoadSystemLibrary(L"crypt32.dll");
  TrustCalls& c = loaded.calls;
  loaded.Finish(crypto != nullptr && Take(trust, "WinVerifyTrust", &c.WinVerifyTrust) &&
                Take(trust, "WTHelperProvDataFromStateData", &c.WTHelperProvDataFromStateData) &&
                Take(trust, "WTHelperGetProvSignerFromChain", &c.WTHelperGetProvSignerFromChain) &&
                Take(trust, "WTHelperGetProvCertFromChain", &c.WTHelperGetProvCertFromChain) &&
                Take(crypto, "CertGetNameStringW", &c.CertGetNameStringW));
  return loaded;
}

}  // namespace

const WinInetCalls* WinInet() {
  static const Loaded<WinInetCalls> loaded = LoadWinInet();
  return loaded.Usable();
}

const TrustCalls* Trust() {
  static const Loaded<TrustCalls> loaded = LoadTrust();
  return loaded.Usable();
}

BOOL WINAPI CloseInternetHandle(HINTERNET handle) {
  const WinInetCalls* calls = WinInet();
  return calls == nullptr ? FALSE : calls->InternetCloseHandle(handle);
}

}  // namespace velmo::win32
