// The thin registry layer through which all of the updater's state is read and written. It keeps
// no open keys between calls and reports failures only as empty texts, zeros or false.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry.h"

namespace velmo {

class RegistryStore {
 public:
  explicit RegistryStore(platform::Registry& registry) : registry_(registry) {}

  // Writes a REG_DWORD under HKEY_LOCAL_MACHINE. True when the key could be created or opened.
  bool WriteDword(std::u16string_view keyPath, std::u16string_view name, uint32_t value);
  // Writes a REG_SZ with its terminator. True when the key could be created or opened.
  bool WriteString(platform::RootKey root, std::u16string_view keyPath, std::u16string_view name,
                   std::u16string_view text);
  // The value as UTF-16 text up to its first zero character; empty when absent or unreadable.
  std::u16string ReadString(platform::RootKey root, std::u16string_view keyPath,
                            std::u16string_view name);
  // The in-place number read: a 4-byte query without the type; 0 when it fails.
  uint32_t ReadDword(platform::RootKey root, std::u16string_view keyPath, std::u16string_view name);
  // "1" when some user hive holds the value "1" at the relative path, otherwise empty.
  std::u16string FindUserFlag(std::u16string_view relativePath, std::u16string_view name);
  // Writes "0" over the value in every user hive where it is not empty.
  void ResetUserValues(std::u16string_view relativePath, std::u16string_view name);

 private:
  template <typename Visit>
  void VisitUserHives(std::u16string_view relativePath, std::u16string_view name, Visit visit);

  platform::Registry& registry_;
};

// True when every character is '0' to '9' (the empty text included).
bool IsAllDigits(std::u16string_view text);

}  // namespace velmo
