// Whether the tests run under Wine (its ntdll names its version), so that a test of a behaviour
// Wine lacks can say so in its skip message.
#pragma once

#include "platform/win32/windows_support.h"

namespace velmo::win32::test {

inline bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace velmo::win32::test
