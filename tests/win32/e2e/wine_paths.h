// What the Windows programs of the end-to-end tests share: text conversions and the Unix form of
// the paths they record, so the tests on the Linux side compare them with paths of their own.
#pragma once

#include <windows.h>

#include <string>

namespace velmo::wine_e2e {

inline std::string Utf8(const std::wstring& text) {
  if (text.empty()) return "";
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                        nullptr, nullptr);
  return out;
}

// Wine shows the Unix root as drive Z:, so "Z:\tmp\x" is "/tmp/x"; other paths stay as they are.
inline std::string UnixForm(const std::wstring& path) {
  if (path.size() < 3 || (path[0] != L'Z' && path[0] != L'z') || path[1] != L':' ||
      path[2] != L'\\') {
    return Utf8(path);
  }
  std::string out = Utf8(path.substr(2));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// The Windows form of a Unix path given in an environment variable.
inline std::wstring WindowsForm(const char* unixPath) {
  std::wstring out = L"Z:";
  for (const char* c = unixPath; *c != '\0'; ++c) {
    out.push_back(*c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(*c)));
  }
  return out;
}

}  // namespace velmo::wine_e2e
