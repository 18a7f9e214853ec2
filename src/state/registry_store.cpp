#include "state/registry_store.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/win_codes.h"

namespace velmo {

using platform::kErrorSuccess;
using platform::RegKey;
using platform::RootKey;

namespace {

constexpr uint32_t kSubkeyNameChars = 260;

// Closes a key when it goes out of scope, so every path closes what it opened.
class KeyCloser {
 public:
  KeyCloser(platform::Registry& registry, RegKey key) : registry_(registry), key_(key) {}
  KeyCloser(const KeyCloser&) = delete;
  KeyCloser& operator=(const KeyCloser&) = delete;
  ~KeyCloser() { registry_.CloseKey(key_); }

 private:
  platform::Registry& registry_;
  RegKey key_;
};

}  // namespace

bool RegistryStore::WriteDword(std::u16string_view keyPath, std::u16string_view name,
                               uint32_t value) {
  RegKey key = platform::kNoKey;
  if (registry_.CreateKey(RootKey::kLocalMachine, std::u16string(keyPath), &key) != kErrorSuccess) {
    return false;
  }
  KeyCloser closer(registry_, key);
  const std::array<uint8_t, 4> bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                     static_cast<uint8_t>(value >> 16),
                                     static_cast<uint8_t>(value >> 24)};
  registry_.SetValue(key, std::u16string(name), platform::kRegDword, bytes.data(), 4);
  return true;
}

bool RegistryStore::WriteString(RootKey root, std::u16string_view keyPath, std::u16string_view name,
                                std::u16string_view text) {
  RegKey key = platform::kNoKey;
  if (registry_.CreateKey(root, std::u16string(keyPath), &key) != kErrorSuccess) return false;
  KeyCloser closer(registry_, key);
  // The terminating zero is stored with the text.
  std::vector<uint8_t> bytes((text.size() + 1) * 2, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[2 * i] = static_cast<uint8_t>(text[i]);
    bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  registry_.SetValue(key, std::u16string(name), platform::kRegSz, bytes.data(),
                     static_cast<uint32_t>(bytes.size()));
  return true;
}

std::u16string RegistryStore::ReadString(RootKey root, std::u16string_view keyPath,
                                         std::u16string_view name) {
  std::u16string result;
  RegKey key = platform::kNoKey;
  if (registry_.OpenKey(root, std::u16string(keyPath), platform::KeyAccess::kRead, &key) !=
      kErrorSuccess) {
    return result;
  }
  KeyCloser closer(registry_, key);
  const std::u16string valueName(name);
  uint32_t size = 0;
  if (registry_.QueryValue(key, valueName, nullptr, &size) != kErrorSuccess) return result;
  std::vector<uint8_t> data(size);
  if (registry_.QueryValue(key, valueName, data.data(), &size) != kErrorSuccess) return result;
  const size_t available = std::min<size_t>(size, data.size());
  for (size_t i = 0; i + 1 < available; i += 2) {
    const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    result.push_back(unit);
  }
  return result;
}

uint32_t RegistryStore::ReadDword(RootKey root, std::u16string_view keyPath,
                                  std::u16string_view name) {
  RegKey key = platform::kNoKey;
  if (registry_.OpenKey(root, std::u16string(keyPath), platform::KeyAccess::kRead, &key) !=
      kErrorSuccess) {
    return 0;
  }
  std::array<uint8_t, 4> bytes{};
  uint32_t size = 4;
  const uint32_t status = registry_.QueryValue(key, std::u16string(name), bytes.data(), &size);
  registry_.CloseKey(key);
  if (status != kErrorSuccess) return 0;
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

template <typename Visit>
void RegistryStore::VisitUserHives(std::u16string_view relativePath, std::u16string_view name,
                                   Visit visit) {
  RegKey users = platform::kNoKey;
  if (registry_.OpenKey(RootKey::kUsers, u"", platform::KeyAccess::kRead, &users) !=
      kErrorSuccess) {
    return;
  }
  KeyCloser closer(registry_, users);
  uint32_t count = 0;
  if (registry_.QuerySubkeyCount(users, &count) != kErrorSuccess) return;
  for (uint32_t index = 0; index < count; ++index) {
    std::array<char16_t, kSubkeyNameChars> buffer{};
    uint32_t chars = kSubkeyNameChars;
    if (registry_.EnumKey(users, index, buffer.data(), &chars) != kErrorSuccess) continue;
    std::u16string keyPath(buffer.data(), std::min<uint32_t>(chars, kSubkeyNameChars));
    keyPath += u'\\';
    keyPath += relativePath;
    const std::u16string text = ReadString(RootKey::kUsers, keyPath, name);
    if (!visit(keyPath, text)) break;
  }
}

std::u16string RegistryStore::FindUserFlag(std::u16string_view relativePath,
                                           std::u16string_view name) {
  std::u16string result;
  VisitUserHives(relativePath, name, [&](const std::u16string&, const std::u16string& text) {
    if (text == u"1") {
      result = u"1";
      return false;
    }
    return true;
  });
  return result;
}

void RegistryStore::ResetUserValues(std::u16string_view relativePath, std::u16string_view name) {
  VisitUserHives(relativePath, name,
                 [&](const std::u16string& keyPath, const std::u16string& text) {
                   if (!text.empty()) WriteString(RootKey::kUsers, keyPath, name, u"0");
                   return true;
                 });
}

bool IsAllDigits(std::u16string_view text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) { return c >= u'0' && c <= u'9'; });
}

}  // namespace velmo
