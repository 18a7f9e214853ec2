// The one header of the program that includes <windows.h>. It trims what <windows.h> brings in,
// keeps its min and max macros out, and holds the small owners of the handles the back-end opens
// and the text helpers between the program's UTF-16 strings and the W functions.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <sddl.h>
#include <wincrypt.h>
#include <wininet.h>
#include <wintrust.h>
#include <softpub.h>
#include <aclapi.h>
// clang-format on

#include <string>
#include <utility>

namespace velmo::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the W functions take UTF-16 text");

// The program's UTF-16 text as the W functions take it. The pointer lives as long as the string.
inline const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline wchar_t* Wide(char16_t* text) { return reinterpret_cast<wchar_t*>(text); }
inline std::u16string FromWide(const wchar_t* text, size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}
inline std::u16string FromWide(const wchar_t* text) {
  return text == nullptr ? std::u16string() : FromWide(text, ::wcslen(text));
}

// Owns one handle and closes it with `Close`; `Invalid` is the value that means "no handle".
template <typename Handle, BOOL(WINAPI* Close)(Handle)>
class UniqueWin32 {
 public:
  UniqueWin32() = default;
  explicit UniqueWin32(Handle handle) : handle_(handle) {}
  UniqueWin32(const UniqueWin32&) = delete;
  UniqueWin32& operator=(const UniqueWin32&) = delete;
  UniqueWin32(UniqueWin32&& other) noexcept : handle_(std::exchange(other.handle_, Handle())) {}
  UniqueWin32& operator=(UniqueWin32&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, Handle()));
    return *this;
  }
  ~UniqueWin32() { reset(); }

  Handle get() const { return handle_; }
  explicit operator bool() const { return handle_ != Handle(); }
  Handle release() { return std::exchange(handle_, Handle()); }
  void reset(Handle handle = Handle()) {
    if (handle_ != Handle()) Close(handle_);
    handle_ = handle;
  }

 private:
  Handle handle_ = Handle();
};

// Kernel handles. CreateFileW reports failure as INVALID_HANDLE_VALUE, the rest as NULL; both
// are stored as "no handle".
class UniqueHandle : public UniqueWin32<HANDLE, ::CloseHandle> {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle)
      : UniqueWin32(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
};

// Closes a WinINet handle through the library loaded from the system folder
// (system_libraries.h); the program does not import WinINet.
BOOL WINAPI CloseInternetHandle(HINTERNET handle);

// Internet handles of WinINet (session, connection, request, URL).
using UniqueInternet = UniqueWin32<HINTERNET, CloseInternetHandle>;

// Registry keys. RegCloseKey returns a status rather than a BOOL, so it gets its own owner.
class UniqueKey {
 public:
  UniqueKey() = default;
  explicit UniqueKey(HKEY key) : key_(key) {}
  UniqueKey(const UniqueKey&) = delete;
  UniqueKey& operator=(const UniqueKey&) = delete;
  ~UniqueKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  HKEY* receive() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

// Memory that a Windows function allocated with LocalAlloc.
class UniqueLocal {
 public:
  UniqueLocal() = default;
  UniqueLocal(const UniqueLocal&) = delete;
  UniqueLocal& operator=(const UniqueLocal&) = delete;
  ~UniqueLocal() {
    if (memory_ != nullptr) ::LocalFree(memory_);
  }
  void* get() const { return memory_; }
  void** receive() { return &memory_; }

 private:
  void* memory_ = nullptr;
};

}  // namespace velmo::win32
