// velmo-reg: reads and writes the registry store of this host from the shell, in the syntax of
// the Windows reg tool. The browser side, operators and the end-to-end tests use it.
//
// Exit status: 0 success, 1 the key or value is absent (or the store refused), 2 bad arguments.
#include <json/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/posix/posix_platform.h"
#include "platform/posix/sqlite_registry.h"
#include "platform/posix/system_messages.h"
#include "platform/win_codes.h"
#include "util/text.h"

namespace velmo {
namespace {

using platform::RootKey;

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kUsage =
    "usage: velmo-reg query KEY [/v NAME | /ve] [/s] [--json]"
    " | add KEY [/v NAME | /ve] [/t REG_SZ|REG_DWORD|REG_BINARY] [/d DATA] /f"
    " | delete KEY [/v NAME | /ve | /va] /f | /?\n";
constexpr const char* kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.\n";

struct KeyName {
  RootKey root = RootKey::kLocalMachine;
  std::u16string path;   // relative to the root, without a trailing backslash
  std::string fullName;  // as printed: the long root name and the path
};

struct Command {
  std::string verb;
  KeyName key;
  std::optional<std::u16string> valueName;  // /v NAME, or "" for /ve
  bool allValues = false;                   // /va
  bool recursive = false;                   // /s
  bool json = false;                        // --json
  bool force = false;                       // /f
  std::optional<uint32_t> type;             // /t
  std::optional<std::string> data;          // /d
};

// Lowers only ASCII A to Z; every other byte, including each byte of a UTF-8 sequence, passes
// through unchanged, so roots and options match case-insensitively only in ASCII.
std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// The root is the text before the first backslash, matched in any ASCII case against the short and
// long names of the only two roots accepted; the path keeps its case as typed. Example:
// "hku\S-1\Soft\\" gives root kUsers, path "S-1\Soft" and fullName "HKEY_USERS\S-1\Soft".
std::optional<KeyName> ParseKey(const std::string& text) {
  const size_t slash = text.find('\\');
  const std::string rootText = Lower(text.substr(0, slash));
  KeyName key;
  if (rootText == "hklm" || rootText == "hkey_local_machine") {
    key.root = RootKey::kLocalMachine;
    key.fullName = "HKEY_LOCAL_MACHINE";
  } else if (rootText == "hku" || rootText == "hkey_users") {
    key.root = RootKey::kUsers;
    key.fullName = "HKEY_USERS";
  } else {
    return std::nullopt;
  }
  // With no backslash the whole text was the root, so the path is empty and fullName is the bare
  // root name.
  std::string path = slash == std::string::npos ? std::string() : text.substr(slash + 1);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  if (!path.empty()) key.fullName += "\\" + path;
  key.path = Utf8ToUtf16(path);
  return key;
}

// Matched case-sensitively, since the caller passes the /t argument as typed rather than lowered.
std::optional<uint32_t> ParseType(const std::string& text) {
  if (text == "REG_SZ") return platform::kRegSz;
  if (text == "REG_DWORD") return platform::kRegDword;
  if (text == "REG_BINARY") return platform::kRegBinary;
  return std::nullopt;
}

// Returns nullopt for arguments that do not form a command.
std::optional<Command> ParseArguments(int argc, char** argv) {
  // Fewer than three arguments means the verb or the key is missing.
  if (argc < 3) return std::nullopt;
  Command command;
  command.verb = Lower(argv[1]);
  if (command.verb != "query" && command.verb != "add" && command.verb != "delete") {
    return std::nullopt;
  }
  auto key = ParseKey(argv[2]);
  if (!key) return std::nullopt;
  command.key = *key;
  const bool query = command.verb == "query";
  const bool add = command.verb == "add";
  const bool remove = command.verb == "delete";
  // Each option is accepted once and only for the verbs it serves; the valueName and allValues
  // checks make /v, /ve and /va mutually exclusive. Any other, repeated or misplaced option
  // rejects the whole command. Option arguments are taken from argv as typed, not lowered.
  for (int i = 3; i < argc; ++i) {
    const std::string option = Lower(argv[i]);
    const bool hasNext = i + 1 < argc;
    // hasNext keeps a trailing "/v" (and likewise /t or /d) from reading past argv; it falls to
    // the final else and fails.
    if (option == "/v" && hasNext && !command.valueName && !command.allValues) {
      command.valueName = Utf8ToUtf16(argv[++i]);
    } else if (option == "/ve" && !command.valueName && !command.allValues) {
      command.valueName = std::u16string();
    } else if (option == "/va" && remove && !command.valueName && !command.allValues) {
      command.allValues = true;
    } else if (option == "/s" && query && !command.recursive) {
      command.recursive = true;
    } else if (option == "--json" && query && !command.json) {
      command.json = true;
    } else if (option == "/f" && !query && !command.force) {
      command.force = true;
    } else if (option == "/t" && add && hasNext && !command.type) {
      // An unknown type name fails the whole parse, so it exits with status 2.
      command.type = ParseType(argv[++i]);
      if (!command.type) return std::nullopt;
    } else if (option == "/d" && add && hasNext && !command.data) {
      command.data = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  // There is no one to answer a confirmation prompt: changes need /f.
  if (!query && !command.force) return std::nullopt;
  return command;
}

// Accepts decimal digits, or hex digits after a 0x or 0X prefix; no sign or spaces. "0x" alone is
// too short to be hex, so it is read as decimal and fails at 'x'. The check after each digit keeps
// the value at most UINT32_MAX, so the next multiply cannot overflow 64 bits: "0xFFFFFFFF" passes,
// "4294967296" fails on its last digit.
std::optional<uint32_t> ParseDword(const std::string& text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const size_t start = hex ? 2 : 0;
  for (size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<uint64_t>(digit);
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// Two hex digits per byte, high nibble first, in either case: "0aFF" gives {0x0A, 0xFF}. An odd
// length fails, and an empty string yields an empty vector, which stores a zero-length value.
std::optional<std::vector<uint8_t>> ParseHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return bytes;
}

// The bytes to store for `add`; nullopt when the data does not fit the type.
std::optional<std::vector<uint8_t>> EncodeData(uint32_t type, const std::string& data) {
  // A DWORD is stored low byte first: 0x12345678 becomes 78 56 34 12.
  if (type == platform::kRegDword) {
    const auto value = ParseDword(data);
    if (!value) return std::nullopt;
    return std::vector<uint8_t>{static_cast<uint8_t>(*value), static_cast<uint8_t>(*value >> 8),
                                static_cast<uint8_t>(*value >> 16),
                                static_cast<uint8_t>(*value >> 24)};
  }
  if (type == platform::kRegBinary) return ParseHex(data);
  // REG_SZ: UTF-16LE with its terminator, as the updater writes texts.
  std::vector<uint8_t> bytes;
  // Each UTF-16 unit is written low byte then high, so "A" becomes 41 00 followed by the 00 00
  // terminator.
  for (char16_t c : Utf8ToUtf16(data)) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

// Codes 0, 2, 7 and 11 are named by literals alongside the platform constants; any other code
// prints REG_UNKNOWN.
std::string TypeName(uint32_t type) {
  switch (type) {
    case 0:
      return "REG_NONE";
    case platform::kRegSz:
      return "REG_SZ";
    case 2:
      return "REG_EXPAND_SZ";
    case platform::kRegBinary:
      return "REG_BINARY";
    case platform::kRegDword:
      return "REG_DWORD";
    case 7:
      return "REG_MULTI_SZ";
    case 11:
      return "REG_QWORD";
    default:
      return "REG_UNKNOWN";
  }
}

// Code 2 counts as text, so it is decoded like REG_SZ.
bool IsText(uint32_t type) { return type == platform::kRegSz || type == 2; }
// The length check guarantees NumberOf has four bytes to read; a DWORD of any other size is shown
// as hex instead.
bool IsNumber(const posix::RegistryValue& value) {
  return value.type == platform::kRegDword && value.data.size() == 4;
}

// Text data: UTF-16LE up to the first NUL or the end of the data.
std::string TextOf(const std::vector<uint8_t>& data) {
  std::u16string text;
  // The i + 1 bound drops a trailing odd byte rather than reading past the data.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    const auto unit = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (unit == 0) break;
    text.push_back(unit);
  }
  return Utf16ToUtf8(text);
}

// Precondition: data holds at least four bytes, which every caller ensures through IsNumber. Bytes
// are combined low byte first.
uint32_t NumberOf(const std::vector<uint8_t>& data) {
  return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

// digits must be a 16-character table; callers pass upper case for the text form and lower case
// for JSON.
std::string Hex(const std::vector<uint8_t>& data, const char* digits) {
  std::string text;
  for (uint8_t byte : data) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xF]);
  }
  return text;
}

// Example: a DWORD 255 prints "0xff" (lower case, from %x), while binary {0x0A, 0xFF} prints
// "0AFF". Sixteen bytes fit "0x", eight hex digits and the NUL.
std::string DataText(const posix::RegistryValue& value) {
  if (IsText(value.type)) return TextOf(value.data);
  if (IsNumber(value)) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", NumberOf(value.data));
    return buffer;
  }
  return Hex(value.data, "0123456789ABCDEF");
}

// One JSON scalar, written by JsonCpp with UTF-8 left as it is.
std::string JsonScalar(const Json::Value& value) {
  // Built once, on the first call, as a function-local static. Empty indentation keeps each scalar
  // on one line.
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder settings;
    settings["indentation"] = "";
    settings["emitUTF8"] = true;
    return settings;
  }();
  return Json::writeString(builder, value);
}

// Every part passes through JsonScalar, so JsonCpp does all quoting and escaping. A four-byte
// DWORD becomes a JSON number; text and all other data become strings, the latter as lower-case
// hex.
std::string JsonValue(const posix::RegistryValue& value) {
  std::string data;
  if (IsText(value.type)) {
    data = JsonScalar(TextOf(value.data));
  } else if (IsNumber(value)) {
    data = JsonScalar(Json::UInt(NumberOf(value.data)));
  } else {
    data = JsonScalar(Hex(value.data, "0123456789abcdef"));
  }
  return "{\"name\": " + JsonScalar(Utf16ToUtf8(value.name)) +
         ", \"type\": " + JsonScalar(TypeName(value.type)) + ", \"data\": " + data + "}";
}

// Writes the bytes as they are: no format interpretation and no added newline.
void Print(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Only kErrorFileNotFound gets the fixed text; every other code uses the store's message with
// trailing CR and LF stripped, so each report ends in exactly one newline.
void PrintError(uint32_t error) {
  if (error == platform::kErrorFileNotFound) {
    std::fputs(kNotFound, stderr);
    return;
  }
  std::string text = Utf16ToUtf8(posix::FormatSystemMessage(error, 512).text);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // An empty message falls back to a fixed text for access denied, or one that shows the numeric
  // code.
  if (text.empty()) {
    text = error == platform::kErrorAccessDenied
               ? "Access is denied."
               : "The registry store failed with error " + std::to_string(error) + ".";
  }
  std::fprintf(stderr, "ERROR: %s\n", text.c_str());
}

// Closes a key on every path out of a scope.
class OpenedKey {
 public:
  // Holds at most one handle: call Open or Create once per object, because only the handle last
  // stored in key_ is closed.
  explicit OpenedKey(posix::SqliteRegistry& registry) : registry_(registry) {}
  // Copying is deleted so that no two objects close the same handle.
  OpenedKey(const OpenedKey&) = delete;
  OpenedKey& operator=(const OpenedKey&) = delete;
  // Closes only when Open or Create left a handle in key_. Query also reads get() to tell whether
  // the key itself was opened.
  ~OpenedKey() {
    if (key_ != platform::kNoKey) registry_.CloseKey(key_);
  }
  uint32_t Open(RootKey root, const std::u16string& path, platform::KeyAccess access) {
    return registry_.OpenKey(root, path, access, &key_);
  }
  uint32_t Create(RootKey root, const std::u16string& path) {
    return registry_.CreateKey(root, path, &key_);
  }
  platform::RegKey get() const { return key_; }

 private:
  posix::SqliteRegistry& registry_;
  platform::RegKey key_ = platform::kNoKey;
};

struct KeyContents {
  std::vector<posix::RegistryValue> values;
  std::vector<std::u16string> subkeys;
};

// Opens the key read-only, lists its values and then its subkeys, and returns the first nonzero
// error. The key is closed on every return, and on an error contents may already be partly filled.
uint32_t ReadKey(posix::SqliteRegistry& registry, RootKey root, const std::u16string& path,
                 KeyContents* contents) {
  OpenedKey key(registry);
  if (const uint32_t error = key.Open(root, path, platform::KeyAccess::kRead); error != 0) {
    return error;
  }
  if (const uint32_t error = registry.ListValues(key.get(), &contents->values); error != 0) {
    return error;
  }
  return registry.ListSubkeys(key.get(), &contents->subkeys);
}

// Keeps a root-level child free of a leading backslash: ("", "Soft") gives "Soft", and ("A", "B")
// gives "A\B".
std::u16string ChildPath(const std::u16string& path, const std::u16string& child) {
  return path.empty() ? child : path + u"\\" + child;
}

// Text form: a blank line, the key, its values; then its subkeys, or with /s their blocks.
uint32_t PrintTree(posix::SqliteRegistry& registry, RootKey root, const std::u16string& path,
                   const std::string& fullName, bool recursive, std::string* out) {
  KeyContents contents;
  // An error on this key is returned before anything is appended; Query prints out only when the
  // whole walk succeeds.
  if (const uint32_t error = ReadKey(registry, root, path, &contents); error != 0) return error;
  *out += "\n" + fullName + "\n";
  for (const auto& value : contents.values) {
    // An empty value name is the key's default value and is shown as "(Default)".
    const std::string name = value.name.empty() ? "(Default)" : Utf16ToUtf8(value.name);
    *out += "    " + name + "    " + TypeName(value.type) + "    " + DataText(value) + "\n";
  }
  // Without /s, the subkeys follow a blank line, each listed by its full name.
  if (!recursive) {
    if (!contents.subkeys.empty()) *out += "\n";
    for (const auto& subkey : contents.subkeys)
      *out += fullName + "\\" + Utf16ToUtf8(subkey) + "\n";
    return 0;
  }
  // Each child's block begins with its own blank line, because the recursive call prepends "\n".
  for (const auto& subkey : contents.subkeys) {
    const uint32_t error = PrintTree(registry, root, ChildPath(path, subkey),
                                     fullName + "\\" + Utf16ToUtf8(subkey), true, out);
    // A subkey deleted meanwhile is simply no longer there.
    if (error != 0 && error != platform::kErrorFileNotFound) return error;
  }
  return 0;
}

// JSON form: one object; with /s the subkeys are objects of the same form.
uint32_t JsonTree(posix::SqliteRegistry& registry, RootKey root, const std::u16string& path,
                  const std::string& fullName, bool recursive, std::string* out) {
  // Example: {"key": "HKEY_LOCAL_MACHINE\\A", "values": [...], "subkeys": [...]}, where the
  // backslash is escaped by JsonCpp.
  KeyContents contents;
  if (const uint32_t error = ReadKey(registry, root, path, &contents); error != 0) return error;
  *out += "{\"key\": " + JsonScalar(fullName) + ", \"values\": [";
  for (size_t i = 0; i < contents.values.size(); ++i) {
    if (i != 0) *out += ", ";
    *out += JsonValue(contents.values[i]);
  }
  *out += "], \"subkeys\": [";
  // A flag rather than an index places the commas, because subkeys that vanished are skipped and
  // would otherwise leave a stray separator.
  bool first = true;
  for (const auto& subkey : contents.subkeys) {
    // The child is built in its own string so that a skipped subkey leaves no partial text in out.
    std::string item;
    if (recursive) {
      const uint32_t error = JsonTree(registry, root, ChildPath(path, subkey),
                                      fullName + "\\" + Utf16ToUtf8(subkey), true, &item);
      if (error == platform::kErrorFileNotFound) continue;
      if (error != 0) return error;
    } else {
      item = JsonScalar(Utf16ToUtf8(subkey));
    }
    if (!first) *out += ", ";
    first = false;
    *out += item;
  }
  *out += "]}";
  return 0;
}

int Query(posix::SqliteRegistry& registry, const Command& command) {
  std::string out;
  uint32_t error = 0;
  // With /v or /ve only that one value is shown, in text or JSON; otherwise the key, and with /s
  // its subtree, is walked.
  if (command.valueName) {
    OpenedKey key(registry);
    posix::RegistryValue value;
    error = key.Open(command.key.root, command.key.path, platform::KeyAccess::kRead);
    // The value is looked up only when the key opened; an absent key keeps its own error.
    if (error == 0) error = registry.QueryTypedValue(key.get(), *command.valueName, &value);
    // A key without a default value still answers /ve, as reg.exe does: the value is shown as
    // not set (and the JSON form lists no value).
    const bool defaultNotSet = error == platform::kErrorFileNotFound &&
                               command.valueName->empty() && key.get() != platform::kNoKey;
    // The key.get() test limits this to a missing default value; an absent key still fails with
    // status 1.
    if (defaultNotSet) error = 0;
    if (defaultNotSet && command.json) {
      out = "{\"key\": " + JsonScalar(command.key.fullName) + ", \"values\": [], \"subkeys\": []}";
    } else if (defaultNotSet) {
      out = "\n" + command.key.fullName + "\n    (Default)    REG_SZ    (value not set)\n";
    } else if (error == 0 && command.json) {
      out = "{\"key\": " + JsonScalar(command.key.fullName) + ", \"values\": [" + JsonValue(value) +
            "], \"subkeys\": []}";
    } else if (error == 0) {
      const std::string name = value.name.empty() ? "(Default)" : Utf16ToUtf8(value.name);
      out = "\n" + command.key.fullName + "\n    " + name + "    " + TypeName(value.type) + "    " +
            DataText(value) + "\n";
    }
  } else if (command.json) {
    error = JsonTree(registry, command.key.root, command.key.path, command.key.fullName,
                     command.recursive, &out);
  } else {
    error = PrintTree(registry, command.key.root, command.key.path, command.key.fullName,
                      command.recursive, &out);
  }
  // Errors go to stderr and the built output is discarded.
  if (error != 0) {
    PrintError(error);
    return kExitFailure;
  }
  // The text form already ends in a newline; the JSON object gets one here.
  if (command.json) out += "\n";
  Print(out);
  return kExitSuccess;
}

int Add(posix::SqliteRegistry& registry, const Command& command) {
  // Whether a value is written: /v, /ve, /t or /d name one (the key's default value without /v).
  const bool writesValue = command.valueName || command.type || command.data;
  // Without /t the value is REG_SZ.
  const uint32_t type = command.type.value_or(platform::kRegSz);
  std::vector<uint8_t> bytes;
  if (writesValue) {
    // Without /d a DWORD is 0 and other types get empty data: REG_SZ stores only its terminator,
    // and REG_BINARY stores zero bytes.
    const std::string data =
        command.data.value_or(type == platform::kRegDword ? std::string("0") : std::string());
    auto encoded = EncodeData(type, data);
    // Data that does not fit the type exits with status 2 before the store is touched.
    if (!encoded) {
      std::fputs(kUsage, stderr);
      return kExitUsage;
    }
    bytes = std::move(*encoded);
  }
  // Under HKU the first path component names a hive that is created first: "S-1\Soft" gives "S-1",
  // and a path with no backslash is used whole.
  if (command.key.root == RootKey::kUsers && !command.key.path.empty()) {
    const std::u16string hive = command.key.path.substr(0, command.key.path.find(u'\\'));
    if (const uint32_t error = registry.CreateUserHive(hive); error != 0) {
      PrintError(error);
      return kExitFailure;
    }
  }
  OpenedKey key(registry);
  uint32_t error = key.Create(command.key.root, command.key.path);
  if (error == 0 && writesValue) {
    // Without /v, and with /ve, the empty name writes the key's default value.
    error = registry.SetValue(key.get(), command.valueName.value_or(std::u16string()), type,
                              bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  if (error != 0) {
    PrintError(error);
    return kExitFailure;
  }
  Print("The operation completed successfully.\n");
  return kExitSuccess;
}

int Delete(posix::SqliteRegistry& registry, const Command& command) {
  uint32_t error = 0;
  // Deleting values needs the key opened with all access; /va clears every value but leaves the
  // key and its subkeys in place.
  if (command.valueName || command.allValues) {
    OpenedKey key(registry);
    error = key.Open(command.key.root, command.key.path, platform::KeyAccess::kAllAccess);
    if (error == 0) {
      error = command.allValues ? registry.DeleteAllValues(key.get())
                                : registry.DeleteValue(key.get(), *command.valueName);
    }
  } else {
    // Without a value option the key and its whole subtree are removed; an absent key reports not
    // found with status 1.
    error = registry.DeleteKeyTree(command.key.root, command.key.path);
  }
  if (error != 0) {
    PrintError(error);
    return kExitFailure;
  }
  Print("The operation completed successfully.\n");
  return kExitSuccess;
}

}  // namespace
}  // namespace velmo

int main(int argc, char** argv) {
  // reg.exe answers /? anywhere on its command line with its usage.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "/?") {
      std::fputs(velmo::kUsage, stdout);
      return velmo::kExitSuccess;
    }
  }
  // Parsing happens only after the /? scan, so "/?" never reaches the option loop.
  const auto command = velmo::ParseArguments(argc, argv);
  if (!command) {
    std::fputs(velmo::kUsage, stderr);
    return velmo::kExitUsage;
  }
  // A person runs this tool: the environment may always place the store.
  const auto settings = velmo::posix::LoadPosixSettings(
      [](const char* name) -> const char* { return std::getenv(name); }, true);
  // The store is opened in the directory chosen by the settings.
  velmo::posix::SqliteRegistry registry(settings.registryDir);
  if (command->verb == "query") return velmo::Query(registry, *command);
  if (command->verb == "add") return velmo::Add(registry, *command);
  // Delete is the last case because ParseArguments accepts only the three verbs.
  return velmo::Delete(registry, *command);
}
