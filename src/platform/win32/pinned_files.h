// Handles that keep the attempt folder and the downloaded installer the updater's own from their
// creation until the updater removes them. The folder's handle denies delete sharing, so nobody
// can rename it away or delete it; the installer's read handle denies write and delete sharing,
// so neither another process nor a rename can swap the file between the signature check and the
// installer's start.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/win32/windows_support.h"

namespace velmo::win32 {

class PinnedFiles {
 public:
  void Pin(const std::u16string& path, UniqueHandle handle);
  // The pinned handle of the path, or null. It stays valid until Unpin or Take of the same path,
  // which only the thread that uses the file or folder calls.
  HANDLE Find(const std::u16string& path) const;
  // Hands the pin of the path over to the caller (null when there is none).
  UniqueHandle Take(const std::u16string& path);
  void Unpin(const std::u16string& path);
  // Releases every pin below `folder`, not the folder's own.
  void UnpinBelow(const std::u16string& folder);

 private:
  // Windows compares paths without regard to case and resolves "." and ".." segments, so two
  // spellings of one path find the same pin.
  static std::u16string Key(const std::u16string& path);

  mutable std::mutex mutex_;
  std::map<std::u16string, UniqueHandle> handles_;
};

// The path the system reaches the open file or folder by, with every link in it resolved, in the
// plain drive or UNC form where that fits in MAX_PATH (some programs mishandle "\\?\" as their
// working folder); empty on failure.
std::u16string FinalPath(HANDLE handle);

}  // namespace velmo::win32
