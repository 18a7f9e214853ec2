// The registry store on SQLite. Every write is one transaction in a WAL-mode database with full
// synchronisation, so a reader in another process sees a value either before or after a write,
// and a crash loses nothing that was committed.
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "platform/posix/posix_platform.h"
#include "platform/posix/sqlite_registry.h"
#include "platform/win_codes.h"
#include "util/text.h"

namespace velmo::posix {

using platform::kErrorAccessDenied;
using platform::kErrorFileNotFound;
using platform::kErrorInvalidHandle;
using platform::kErrorInvalidParameter;
using platform::kErrorMoreData;
using platform::kErrorNoMoreItems;
using platform::kErrorSuccess;
using platform::RegKey;
using platform::RootKey;

namespace {

// Windows codes for store failures that have no name in the shared table.
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorBadDb = 1009;
constexpr uint32_t kErrorRegistryIoFailed = 1016;
constexpr uint32_t kErrorKeyDeleted = 1018;

// How long a write waits for another process's write to finish.
constexpr int kBusyTimeoutMs = 10000;
constexpr int64_t kHiveRoot = 0;
// Everyone may read the store (the browser reads it); only its owner, root, may write.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kHiveMode = 0644;
constexpr size_t kMaxHiveNameChars = 255;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " folded BLOB NOT NULL,"
    " UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " name BLOB NOT NULL,"
    " folded BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, folded));";

// The one place where SQLite and system errors become Windows codes.
uint32_t FromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kErrorSuccess;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kErrorBusy;
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:  // the files exist (checked first), so access is what is missing
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return kErrorAccessDenied;
    case SQLITE_NOMEM:
      return platform::kErrorNotEnoughMemory;
    case SQLITE_FULL:
      return kErrorDiskFull;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_SCHEMA:
    case SQLITE_ERROR:
      return kErrorBadDb;
    default:
      return kErrorRegistryIoFailed;
  }
}

uint32_t FromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOENT:
    case ENOTDIR:
      return kErrorFileNotFound;
    case ENOSPC:
      return kErrorDiskFull;
    case ENOMEM:
      return platform::kErrorNotEnoughMemory;
    default:
      return kErrorRegistryIoFailed;
  }
}

// Names compare as the Windows registry compares them for the names this system uses: letters
// of the basic Latin alphabet without regard to case.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

std::string NameBlob(const std::u16string& name) {
  std::string bytes;
  bytes.reserve(name.size() * 2);
  for (char16_t c : name) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

std::string FoldedBlob(const std::u16string& name) {
  std::string bytes;
  bytes.reserve(name.size() * 2);
  for (char16_t c : name) {
    const char16_t folded = Fold(c);
    bytes.push_back(static_cast<char>(folded >> 8));
    bytes.push_back(static_cast<char>(folded & 0xFF));
  }
  return bytes;
}

std::u16string NameFromBlob(const void* data, int bytes) {
  std::u16string name;
  const auto* p = static_cast<const uint8_t*>(data);
  for (int i = 0; p != nullptr && i + 1 < bytes; i += 2) {
    name.push_back(static_cast<char16_t>(p[i] | (p[i + 1] << 8)));
  }
  return name;
}

std::vector<std::u16string> SplitPath(const std::u16string& path) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t c : path) {
    if (c == u'\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

// A user hive's name must fit a file name and cannot leave the users folder.
bool IsValidHiveName(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxHiveNameChars) return false;
  return std::none_of(name.begin(), name.end(),
                      [](char16_t c) { return c == u'/' || c == u'\\' || c == 0; });
}

// A user hive's file name without ".db" is its name, except that a name beginning with a full
// stop (".DEFAULT" is on every Windows machine) gets a backslash in front, so the file is neither
// hidden nor "." or "..". No key name holds a backslash, so no other name maps to that file.
std::u16string HiveFileStem(const std::u16string& name) {
  return name.front() == u'.' ? u"\\" + name : name;
}

// The hive name of a file name stem; nullopt for a file that is no hive.
std::optional<std::u16string> HiveNameOfStem(const std::u16string& stem) {
  const bool escaped = !stem.empty() && stem.front() == u'\\';
  std::u16string name = escaped ? stem.substr(1) : stem;
  if (!IsValidHiveName(name) || (name.front() == u'.') != escaped) return std::nullopt;
  return name;
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& Bind(int index, int64_t value) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // An empty blob is bound as a zero-length blob, never as NULL.
  Statement& Bind(int index, const void* data, size_t size) {
    static const char kEmpty = 0;
    if (rc_ == SQLITE_OK) {
      rc_ = sqlite3_bind_blob64(stmt_, index, size == 0 ? &kEmpty : data, size, SQLITE_TRANSIENT);
    }
    return *this;
  }
  Statement& Bind(int index, const std::string& bytes) {
    return Bind(index, bytes.data(), bytes.size());
  }

  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return rc_ == SQLITE_OK ? sqlite3_step(stmt_) : rc_; }

  int64_t Int(int column) { return sqlite3_column_int64(stmt_, column); }
  std::u16string Name(int column) {
    return NameFromBlob(sqlite3_column_blob(stmt_, column), sqlite3_column_bytes(stmt_, column));
  }
  std::vector<uint8_t> Bytes(int column) {
    const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    if (data == nullptr || size <= 0) return {};
    return std::vector<uint8_t>(data, data + size);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// BEGIN IMMEDIATE takes the write lock at once, so the busy timeout covers the whole write.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    rc_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (rc_ == SQLITE_OK && !finished_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  uint32_t Status() const { return FromSqlite(rc_); }
  uint32_t Commit() {
    finished_ = true;
    const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return FromSqlite(rc);
  }

 private:
  sqlite3* db_;
  int rc_;
  bool finished_ = false;
};

uint32_t MakeFolder(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0)
    return S_ISDIR(info.st_mode) ? kErrorSuccess : kErrorAccessDenied;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash != 0) {
    if (const uint32_t error = MakeFolder(path.substr(0, slash)); error != kErrorSuccess) {
      return error;
    }
  }
  if (::mkdir(path.c_str(), kFolderMode) != 0) {
    return errno == EEXIST ? kErrorSuccess : FromErrno(errno);
  }
  // The process's umask must not take away the readers' access.
  ::chmod(path.c_str(), kFolderMode);
  return kErrorSuccess;
}

// The database file is made here rather than by SQLite, so that its mode does not depend on
// the umask and no link is followed.
uint32_t MakeHiveFile(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kHiveMode);
  if (fd < 0) return errno == EEXIST ? kErrorSuccess : FromErrno(errno);
  ::fchmod(fd, kHiveMode);
  ::close(fd);
  return kErrorSuccess;
}

std::string ParentFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

uint32_t MakeStoreFolder(const std::string& folder) { return MakeFolder(folder); }

struct SqliteRegistry::Impl {
  struct Hive {
    explicit Hive(std::string path) : file(std::move(path)) {}
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;
    ~Hive() { sqlite3_close_v2(db); }

    std::string file;
    sqlite3* db = nullptr;
    bool ready = false;  // the tables exist
  };

  struct HiveFile {
    std::string folded;
    std::u16string name;
    std::string path;
  };

  struct Handle {
    Hive* hive = nullptr;  // null for HKEY_USERS itself
    int64_t id = kHiveRoot;
    bool writable = false;
  };

  std::string folder;
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Hive>> hives;  // by file path
  std::map<RegKey, Handle> handles;
  RegKey nextKey = 1;

  std::string MachineFile() const { return folder + "/HKLM.db"; }
  std::string UsersFolder() const { return folder + "/users"; }

  Hive& HiveAt(const std::string& path) {
    auto& hive = hives[path];
    if (!hive) hive = std::make_unique<Hive>(path);
    return *hive;
  }

  // Opens the hive's database. kErrorFileNotFound when it does not exist yet and `create` is
  // false: the hive is then empty.
  uint32_t Connect(Hive& hive, bool create) {
    if (hive.db == nullptr) {
      if (create) {
        if (const uint32_t error = MakeFolder(ParentFolder(hive.file)); error != kErrorSuccess) {
          return error;
        }
        if (const uint32_t error = MakeHiveFile(hive.file); error != kErrorSuccess) return error;
      } else if (::access(hive.file.c_str(), F_OK) != 0) {
        return FromErrno(errno);
      }
      sqlite3* db = nullptr;
      const int rc = sqlite3_open_v2(hive.file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        return FromSqlite(rc);
      }
      sqlite3_busy_timeout(db, kBusyTimeoutMs);
      sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
      // Keeping the WAL and shared-memory files lets a reader without write access to the
      // folder (the browser) open the database.
      int persist = 1;
      sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
      // Durable commits; the kept WAL file shrinks back once its content is in the database.
      sqlite3_exec(db, "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=0", nullptr, nullptr,
                   nullptr);
      hive.db = db;
    }
    if (!hive.ready) {
      {
        Statement check(hive.db, "SELECT count(*) FROM sqlite_master WHERE name = 'vals'");
        const int rc = check.Step();
        if (rc != SQLITE_ROW) return FromSqlite(rc);
        hive.ready = check.Int(0) == 1;
      }
      // The tables are made by the first write only, so a read never takes the write lock.
      if (!hive.ready && create) {
        if (const int rc =
                sqlite3_exec(hive.db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
            rc != SQLITE_OK) {
          return FromSqlite(rc);
        }
        Transaction transaction(hive.db);
        if (transaction.Status() != kErrorSuccess) return transaction.Status();
        if (const int rc = sqlite3_exec(hive.db, kSchema, nullptr, nullptr, nullptr);
            rc != SQLITE_OK) {
          return FromSqlite(rc);
        }
        if (const uint32_t error = transaction.Commit(); error != kErrorSuccess) return error;
        hive.ready = true;
      }
    }
    if (hive.ready) return kErrorSuccess;
    return create ? kErrorAccessDenied : kErrorFileNotFound;
  }

  // The database of a handle's hive, or null when the hive is still empty.
  sqlite3* Database(const Handle& handle) {
    if (handle.hive == nullptr) return nullptr;
    return Connect(*handle.hive, false) == kErrorSuccess ? handle.hive->db : nullptr;
  }

  // The user hives: database files in the users folder, in case-insensitive order. Of names
  // that differ only in case, the first in byte order counts.
  std::vector<HiveFile> ListHiveFiles() const {
    std::vector<HiveFile> files;
    const std::string users = UsersFolder();
    DIR* dir = ::opendir(users.c_str());
    if (dir == nullptr) return files;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string fileName = entry->d_name;
      if (fileName.size() <= 3 || fileName.compare(fileName.size() - 3, 3, ".db") != 0) continue;
      const std::string stem = fileName.substr(0, fileName.size() - 3);
      const std::u16string wideStem = Utf8ToUtf16(stem);
      if (Utf16ToUtf8(wideStem) != stem) continue;
      const std::optional<std::u16string> name = HiveNameOfStem(wideStem);
      if (!name) continue;
      const std::string path = users + "/" + fileName;
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
      files.push_back({FoldedBlob(*name), *name, path});
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end(), [](const HiveFile& a, const HiveFile& b) {
      return std::tie(a.folded, a.path) < std::tie(b.folded, b.path);
    });
    files.erase(
        std::unique(files.begin(), files.end(),
                    [](const HiveFile& a, const HiveFile& b) { return a.folded == b.folded; }),
        files.end());
    return files;
  }

  std::optional<std::string> FindHiveFile(const std::u16string& name) const {
    const std::string folded = FoldedBlob(name);
    for (const auto& file : ListHiveFiles()) {
      if (file.folded == folded) return file.path;
    }
    return std::nullopt;
  }

  uint32_t FindChild(sqlite3* db, int64_t parent, const std::u16string& name, int64_t* id) {
    Statement find(db, "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2");
    find.Bind(1, parent).Bind(2, FoldedBlob(name));
    const int rc = find.Step();
    if (rc == SQLITE_ROW) {
      *id = find.Int(0);
      return kErrorSuccess;
    }
    return rc == SQLITE_DONE ? kErrorFileNotFound : FromSqlite(rc);
  }

  bool KeyExists(sqlite3* db, int64_t id) {
    if (id == kHiveRoot) return true;
    Statement find(db, "SELECT 1 FROM keys WHERE id = ?1");
    find.Bind(1, id);
    return find.Step() == SQLITE_ROW;
  }

  RegKey AddHandle(const Handle& handle) {
    const RegKey key = nextKey++;
    handles[key] = handle;
    return key;
  }

  const Handle* FindHandle(RegKey key) const {
    auto it = handles.find(key);
    return it == handles.end() ? nullptr : &it->second;
  }

  // Finds (or with `create`, makes) the key at `path` under `root`.
  uint32_t Resolve(RootKey root, const std::u16string& path, bool create, Handle* out) {
    std::vector<std::u16string> parts = SplitPath(path);
    Hive* hive = nullptr;
    if (root == RootKey::kUsers) {
      if (parts.empty()) {
        *out = Handle{};
        return kErrorSuccess;
      }
      // A user hive is made only on purpose (CreateUserHive), never as a side effect.
      const auto file = FindHiveFile(parts.front());
      if (!file) return create ? kErrorAccessDenied : kErrorFileNotFound;
      hive = &HiveAt(*file);
      parts.erase(parts.begin());
    } else {
      hive = &HiveAt(MachineFile());
    }
    const uint32_t connected = Connect(*hive, create);
    if (connected == kErrorFileNotFound && !create) {
      if (!parts.empty()) return kErrorFileNotFound;
      *out = Handle{hive, kHiveRoot, false};
      return kErrorSuccess;
    }
    if (connected != kErrorSuccess) return connected;

    int64_t id = kHiveRoot;
    if (!create) {
      for (const auto& part : parts) {
        if (const uint32_t error = FindChild(hive->db, id, part, &id); error != kErrorSuccess) {
          return error;
        }
      }
      *out = Handle{hive, id, false};
      return kErrorSuccess;
    }
    Transaction transaction(hive->db);
    if (transaction.Status() != kErrorSuccess) return transaction.Status();
    for (const auto& part : parts) {
      const uint32_t error = FindChild(hive->db, id, part, &id);
      if (error == kErrorSuccess) continue;
      if (error != kErrorFileNotFound) return error;
      Statement insert(hive->db, "INSERT INTO keys(parent, name, folded) VALUES(?1, ?2, ?3)");
      insert.Bind(1, id).Bind(2, NameBlob(part)).Bind(3, FoldedBlob(part));
      if (const int rc = insert.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
      id = sqlite3_last_insert_rowid(hive->db);
    }
    if (const uint32_t error = transaction.Commit(); error != kErrorSuccess) return error;
    *out = Handle{hive, id, true};
    return kErrorSuccess;
  }

  // Runs `change` in one write transaction on a writable handle whose key still exists.
  template <typename Change>
  uint32_t Write(RegKey key, Change change) {
    const Handle* handle = FindHandle(key);
    if (handle == nullptr) return kErrorInvalidHandle;
    if (!handle->writable || handle->hive == nullptr) return kErrorAccessDenied;
    if (const uint32_t error = Connect(*handle->hive, false); error != kErrorSuccess) return error;
    sqlite3* db = handle->hive->db;
    Transaction transaction(db);
    if (transaction.Status() != kErrorSuccess) return transaction.Status();
    if (!KeyExists(db, handle->id)) return kErrorKeyDeleted;
    if (const uint32_t error = change(db, handle->id); error != kErrorSuccess) return error;
    return transaction.Commit();
  }
};

SqliteRegistry::SqliteRegistry(std::string folder) : impl_(std::make_unique<Impl>()) {
  impl_->folder = std::move(folder);
}

SqliteRegistry::~SqliteRegistry() = default;

uint32_t SqliteRegistry::CreateKey(RootKey root, const std::u16string& path, RegKey* key) {
  std::lock_guard lock(impl_->mutex);
  Impl::Handle handle;
  if (const uint32_t error = impl_->Resolve(root, path, true, &handle); error != kErrorSuccess) {
    return error;
  }
  handle.writable = true;
  *key = impl_->AddHandle(handle);
  return kErrorSuccess;
}

uint32_t SqliteRegistry::OpenKey(RootKey root, const std::u16string& path,
                                 platform::KeyAccess access, RegKey* key) {
  std::lock_guard lock(impl_->mutex);
  Impl::Handle handle;
  if (const uint32_t error = impl_->Resolve(root, path, false, &handle); error != kErrorSuccess) {
    return error;
  }
  handle.writable = access == platform::KeyAccess::kAllAccess;
  *key = impl_->AddHandle(handle);
  return kErrorSuccess;
}

uint32_t SqliteRegistry::SetValue(RegKey key, const std::u16string& name, uint32_t type,
                                  const uint8_t* data, uint32_t size) {
  if (data == nullptr && size != 0) return kErrorInvalidParameter;
  std::lock_guard lock(impl_->mutex);
  return impl_->Write(key, [&](sqlite3* db, int64_t id) {
    // An existing value keeps the case of its name and its place in the order of values.
    Statement upsert(db,
                     "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5)"
                     " ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type,"
                     " data = excluded.data");
    upsert.Bind(1, id).Bind(2, NameBlob(name)).Bind(3, FoldedBlob(name)).Bind(4, type);
    upsert.Bind(5, data, size);
    const int rc = upsert.Step();
    return rc == SQLITE_DONE ? kErrorSuccess : FromSqlite(rc);
  });
}

uint32_t SqliteRegistry::QueryValue(RegKey key, const std::u16string& name, uint8_t* data,
                                    uint32_t* size) {
  if (size == nullptr) return kErrorInvalidParameter;
  RegistryValue value;
  if (const uint32_t error = QueryTypedValue(key, name, &value); error != kErrorSuccess) {
    return error;
  }
  const auto length = static_cast<uint32_t>(value.data.size());
  if (data == nullptr) {
    *size = length;
    return kErrorSuccess;
  }
  if (length > *size) {
    *size = length;
    return kErrorMoreData;
  }
  if (length != 0) std::memcpy(data, value.data.data(), length);
  *size = length;
  return kErrorSuccess;
}

uint32_t SqliteRegistry::QuerySubkeyCount(RegKey key, uint32_t* count) {
  std::vector<std::u16string> names;
  if (const uint32_t error = ListSubkeys(key, &names); error != kErrorSuccess) return error;
  *count = static_cast<uint32_t>(names.size());
  return kErrorSuccess;
}

uint32_t SqliteRegistry::EnumKey(RegKey key, uint32_t index, char16_t* name, uint32_t* chars) {
  std::u16string found;
  {
    std::lock_guard lock(impl_->mutex);
    const Impl::Handle* handle = impl_->FindHandle(key);
    if (handle == nullptr) return kErrorInvalidHandle;
    if (handle->hive == nullptr) {
      const auto files = impl_->ListHiveFiles();
      if (index >= files.size()) return kErrorNoMoreItems;
      found = files[index].name;
    } else {
      sqlite3* db = impl_->Database(*handle);
      if (db == nullptr) return kErrorNoMoreItems;
      Statement enumerate(db,
                          "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded LIMIT 1 "
                          "OFFSET ?2");
      enumerate.Bind(1, handle->id).Bind(2, static_cast<int64_t>(index));
      const int rc = enumerate.Step();
      if (rc == SQLITE_DONE) return kErrorNoMoreItems;
      if (rc != SQLITE_ROW) return FromSqlite(rc);
      found = enumerate.Name(0);
    }
  }
  if (found.size() + 1 > *chars) return kErrorMoreData;
  std::copy(found.begin(), found.end(), name);
  name[found.size()] = 0;
  *chars = static_cast<uint32_t>(found.size());
  return kErrorSuccess;
}

uint32_t SqliteRegistry::CloseKey(RegKey key) {
  std::lock_guard lock(impl_->mutex);
  return impl_->handles.erase(key) == 1 ? kErrorSuccess : kErrorInvalidHandle;
}

uint32_t SqliteRegistry::CreateUserHive(const std::u16string& name) {
  if (!IsValidHiveName(name)) return kErrorInvalidParameter;
  std::lock_guard lock(impl_->mutex);
  const auto existing = impl_->FindHiveFile(name);
  const std::string path =
      existing ? *existing : impl_->UsersFolder() + "/" + Utf16ToUtf8(HiveFileStem(name)) + ".db";
  return impl_->Connect(impl_->HiveAt(path), true);
}

uint32_t SqliteRegistry::QueryTypedValue(RegKey key, const std::u16string& name,
                                         RegistryValue* value) {
  std::lock_guard lock(impl_->mutex);
  const Impl::Handle* handle = impl_->FindHandle(key);
  if (handle == nullptr) return kErrorInvalidHandle;
  sqlite3* db = impl_->Database(*handle);
  if (db == nullptr) return kErrorFileNotFound;
  Statement query(db, "SELECT name, type, data FROM vals WHERE key = ?1 AND folded = ?2");
  query.Bind(1, handle->id).Bind(2, FoldedBlob(name));
  const int rc = query.Step();
  if (rc == SQLITE_DONE) return kErrorFileNotFound;
  if (rc != SQLITE_ROW) return FromSqlite(rc);
  value->name = query.Name(0);
  value->type = static_cast<uint32_t>(query.Int(1));
  value->data = query.Bytes(2);
  return kErrorSuccess;
}

uint32_t SqliteRegistry::ListValues(RegKey key, std::vector<RegistryValue>* values) {
  std::lock_guard lock(impl_->mutex);
  const Impl::Handle* handle = impl_->FindHandle(key);
  if (handle == nullptr) return kErrorInvalidHandle;
  values->clear();
  sqlite3* db = impl_->Database(*handle);
  if (db == nullptr) return kErrorSuccess;
  Statement query(db, "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY rowid");
  query.Bind(1, handle->id);
  int rc = SQLITE_OK;
  while ((rc = query.Step()) == SQLITE_ROW) {
    values->push_back(
        RegistryValue{query.Name(0), static_cast<uint32_t>(query.Int(1)), query.Bytes(2)});
  }
  return rc == SQLITE_DONE ? kErrorSuccess : FromSqlite(rc);
}

uint32_t SqliteRegistry::ListSubkeys(RegKey key, std::vector<std::u16string>* names) {
  std::lock_guard lock(impl_->mutex);
  const Impl::Handle* handle = impl_->FindHandle(key);
  if (handle == nullptr) return kErrorInvalidHandle;
  names->clear();
  if (handle->hive == nullptr) {
    for (const auto& file : impl_->ListHiveFiles()) names->push_back(file.name);
    return kErrorSuccess;
  }
  sqlite3* db = impl_->Database(*handle);
  if (db == nullptr) return kErrorSuccess;
  Statement query(db, "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded");
  query.Bind(1, handle->id);
  int rc = SQLITE_OK;
  while ((rc = query.Step()) == SQLITE_ROW) names->push_back(query.Name(0));
  return rc == SQLITE_DONE ? kErrorSuccess : FromSqlite(rc);
}

uint32_t SqliteRegistry::DeleteValue(RegKey key, const std::u16string& name) {
  std::lock_guard lock(impl_->mutex);
  return impl_->Write(key, [&](sqlite3* db, int64_t id) {
    Statement remove(db, "DELETE FROM vals WHERE key = ?1 AND folded = ?2");
    remove.Bind(1, id).Bind(2, FoldedBlob(name));
    const int rc = remove.Step();
    if (rc != SQLITE_DONE) return FromSqlite(rc);
    return sqlite3_changes(db) == 0 ? kErrorFileNotFound : kErrorSuccess;
  });
}

uint32_t SqliteRegistry::DeleteAllValues(RegKey key) {
  std::lock_guard lock(impl_->mutex);
  return impl_->Write(key, [&](sqlite3* db, int64_t id) {
    Statement remove(db, "DELETE FROM vals WHERE key = ?1");
    remove.Bind(1, id);
    const int rc = remove.Step();
    return rc == SQLITE_DONE ? kErrorSuccess : FromSqlite(rc);
  });
}

uint32_t SqliteRegistry::DeleteKeyTree(RootKey root, const std::u16string& path) {
  std::lock_guard lock(impl_->mutex);
  Impl::Handle handle;
  if (const uint32_t error = impl_->Resolve(root, path, false, &handle); error != kErrorSuccess) {
    return error;
  }
  if (handle.hive == nullptr || handle.id == kHiveRoot) return kErrorAccessDenied;
  sqlite3* db = handle.hive->db;
  Transaction transaction(db);
  if (transaction.Status() != kErrorSuccess) return transaction.Status();
  static constexpr const char* kTree =
      "WITH RECURSIVE tree(id) AS (SELECT ?1 UNION ALL"
      " SELECT keys.id FROM keys JOIN tree ON keys.parent = tree.id)";
  const std::string values =
      std::string("DELETE FROM vals WHERE key IN (") + kTree + " SELECT id FROM tree)";
  const std::string keys =
      std::string("DELETE FROM keys WHERE id IN (") + kTree + " SELECT id FROM tree)";
  for (const std::string& sql : {values, keys}) {
    Statement remove(db, sql.c_str());
    remove.Bind(1, handle.id);
    if (const int rc = remove.Step(); rc != SQLITE_DONE) return FromSqlite(rc);
  }
  return transaction.Commit();
}

std::unique_ptr<platform::Registry> MakeRegistry(const PosixSettings& settings) {
  return std::make_unique<SqliteRegistry>(settings.registryDir);
}

}  // namespace velmo::posix
