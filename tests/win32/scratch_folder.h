// A fresh folder under the temporary folder for Win32 tests, removed with everything in it at
// the end.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/windows_support.h"
// SHFileOperationW; after windows_support.h, which brings <windows.h>.
#include <shellapi.h>

namespace velmo::win32::test {

class ScratchFolder {
 public:
  explicit ScratchFolder(const wchar_t* prefix) {
    wchar_t temp[MAX_PATH + 1] = {};
    ::GetTempPathW(MAX_PATH, temp);
    GUID guid{};
    wchar_t name[64] = {};
    if (::CoCreateGuid(&guid) != S_OK || ::StringFromGUID2(guid, name, 64) == 0) {
      ADD_FAILURE() << "no GUID for the scratch folder";
      return;
    }
    path_ = std::wstring(temp) + prefix + name;
    if (!::CreateDirectoryW(path_.c_str(), nullptr)) {
      ADD_FAILURE() << "no scratch folder: error " << ::GetLastError();
    }
  }
  // A child that has just ended may still hold its working folder in here for a moment (Wine
  // signals the end of a process before it lets go of its folder), so removal is tried again.
  ~ScratchFolder() {
    if (path_.empty()) return;
    std::wstring list = path_;
    list.push_back(L'\0');  // SHFileOperationW takes a double-terminated list
    for (int attempt = 0; attempt < 40; ++attempt) {
      SHFILEOPSTRUCTW operation{};
      operation.wFunc = FO_DELETE;
      operation.pFrom = list.c_str();
      operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
      ::SHFileOperationW(&operation);
      if (::GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES) return;
      ::Sleep(50);
    }
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::wstring& path() const { return path_; }
  std::wstring Child(const std::wstring& name) const { return path_ + L"\\" + name; }

 private:
  std::wstring path_;
};

}  // namespace velmo::win32::test
