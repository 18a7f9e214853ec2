// Read handles that keep a downloaded installer unchanged from its last write until it is
// deleted: they deny write and delete sharing, so neither another process nor a rename can swap
// the file between the signature check and the installer's start.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/win32/windows_support.h"

namespace velmo::win32 {

class PinnedFiles {
 public:
  void Pin(const std::u16string& path, UniqueHandle handle);
  // The pinned handle of the path, or null. It stays valid until Unpin of the same path, which
  // only the thread that uses the file calls.
  HANDLE Find(const std::u16string& path) const;
  void Unpin(const std::u16string& path);
  // Releases every pin of a file inside `folder`.
  void UnpinBelow(const std::u16string& folder);

 private:
  // Windows compares paths without regard to case and resolves "." and ".." segments, so two
  // spellings of one path find the same pin.
  static std::u16string Key(const std::u16string& path);

  mutable std::mutex mutex_;
  std::map<std::u16string, UniqueHandle> handles_;
};

}  // namespace velmo::win32
