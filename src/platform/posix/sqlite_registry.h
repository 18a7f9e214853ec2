// The registry store of this host: one SQLite database per hive in the registry folder
// (HKLM.db for HKEY_LOCAL_MACHINE, users/<name>.db for each user hive under HKEY_USERS; a name
// that begins with a full stop, such as .DEFAULT, is stored as users/\<name>.db).
//
// Layout of each database:
//   keys(id, parent, name, folded)  one row per key; parent 0 is the hive root
//   vals(key, name, folded, type, data)  one row per value; key 0 holds the root's values
// `name` is the UTF-16LE name as created; `folded` is the upper-cased name as UTF-16BE, so that
// byte order is UTF-16 code-unit order and subkeys list in case-insensitive order.
//
// Beyond the primitive the updater uses, the store offers what velmo-reg needs to list values,
// create user hives and delete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry.h"

namespace velmo::posix {

struct RegistryValue {
  std::u16string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// Makes the registry folder and its missing parents, readable by everyone and writable by the
// owner only.
uint32_t MakeStoreFolder(const std::string& folder);

class SqliteRegistry : public platform::Registry {
 public:
  // `folder` is the registry folder; nothing is created until the first write.
  explicit SqliteRegistry(std::string folder);
  ~SqliteRegistry() override;
  SqliteRegistry(const SqliteRegistry&) = delete;
  SqliteRegistry& operator=(const SqliteRegistry&) = delete;

  uint32_t CreateKey(platform::RootKey root, const std::u16string& path,
                     platform::RegKey* key) override;
  uint32_t OpenKey(platform::RootKey root, const std::u16string& path, platform::KeyAccess access,
                   platform::RegKey* key) override;
  uint32_t SetValue(platform::RegKey key, const std::u16string& name, uint32_t type,
                    const uint8_t* data, uint32_t size) override;
  uint32_t QueryValue(platform::RegKey key, const std::u16string& name, uint8_t* data,
                      uint32_t* size) override;
  uint32_t QuerySubkeyCount(platform::RegKey key, uint32_t* count) override;
  uint32_t EnumKey(platform::RegKey key, uint32_t index, char16_t* name, uint32_t* chars) override;
  uint32_t CloseKey(platform::RegKey key) override;

  // Makes the user hive `name` under HKEY_USERS unless one of that name (in any letter case)
  // exists. kErrorInvalidParameter for a name that cannot be a key name (empty, with a
  // backslash) or a file name (a slash, too long).
  uint32_t CreateUserHive(const std::u16string& name);
  // One value with its type.
  uint32_t QueryTypedValue(platform::RegKey key, const std::u16string& name, RegistryValue* value);
  // Every value of the key, in the order they were created.
  uint32_t ListValues(platform::RegKey key, std::vector<RegistryValue>* values);
  // Every subkey name, in case-insensitive order.
  uint32_t ListSubkeys(platform::RegKey key, std::vector<std::u16string>* names);
  uint32_t DeleteValue(platform::RegKey key, const std::u16string& name);
  uint32_t DeleteAllValues(platform::RegKey key);
  // Deletes the key with all its subkeys and values in one step. A root or a user hive itself
  // cannot be deleted (kErrorAccessDenied).
  uint32_t DeleteKeyTree(platform::RootKey root, const std::u16string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::posix
