// The registry primitive. The registry rules of the updater are written against the Windows
// registry calls, so this interface mirrors them: every call returns a Windows error code
// (kErrorSuccess on success) and keys are opaque handles that must be closed.
#pragma once

#include <cstdint>
#include <string>

namespace velmo::platform {

enum class RootKey : uint8_t { kLocalMachine, kUsers };

// KEY_READ for every read, KEY_ALL_ACCESS for every write; never a 32/64-bit view flag.
enum class KeyAccess : uint8_t { kRead, kAllAccess };

using RegKey = std::uintptr_t;
inline constexpr RegKey kNoKey = 0;

class Registry {
 public:
  virtual ~Registry() = default;

  // RegCreateKeyExW: opens the key with KEY_ALL_ACCESS, creating it and every missing parent.
  virtual uint32_t CreateKey(RootKey root, const std::u16string& path, RegKey* key) = 0;
  // RegOpenKeyExW. An empty path opens the root itself.
  virtual uint32_t OpenKey(RootKey root, const std::u16string& path, KeyAccess access,
                           RegKey* key) = 0;
  // RegSetValueExW: stores `size` bytes with the given type.
  virtual uint32_t SetValue(RegKey key, const std::u16string& name, uint32_t type,
                            const uint8_t* data, uint32_t size) = 0;
  // RegQueryValueExW without asking for the type. With `data` null, *size receives the data
  // size. With a buffer, a value longer than *size fails with kErrorMoreData (and *size then
  // holds the needed size); otherwise the data is copied and *size set to its length.
  virtual uint32_t QueryValue(RegKey key, const std::u16string& name, uint8_t* data,
                              uint32_t* size) = 0;
  // RegQueryInfoKeyW asking only for the number of subkeys.
  virtual uint32_t QuerySubkeyCount(RegKey key, uint32_t* count) = 0;
  // RegEnumKeyExW: `*chars` is the buffer size in characters on entry (terminator included) and
  // the name length on success. kErrorMoreData when the name does not fit, kErrorNoMoreItems for
  // an index past the end.
  virtual uint32_t EnumKey(RegKey key, uint32_t index, char16_t* name, uint32_t* chars) = 0;
  // RegCloseKey.
  virtual uint32_t CloseKey(RegKey key) = 0;
};

}  // namespace velmo::platform
