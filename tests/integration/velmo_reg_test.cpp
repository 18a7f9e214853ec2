// velmo-reg against a real store in a temporary folder, and the store as the updater uses it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "platform/posix/sqlite_registry.h"
#include "state/registry_store.h"
#include "test_servers.h"
#include "util/text.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

constexpr char kNotFound[] =
    "ERROR: The system was unable to find the specified registry key or value.\n";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class VelmoRegTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    do {
      folder_ = fs::temp_directory_path() / ("velmo-reg-test-" + std::to_string(random()));
    } while (!fs::create_directory(folder_));
    // Readable by everyone, like the store's real place, so another user can be tried.
    fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    registryDir_ = folder_ / "registry";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs velmo-reg with the arguments; `prefix` goes before it (for example a user switch).
  Outcome Reg(const std::vector<std::string>& arguments, const std::string& prefix = "") {
    std::string command = "timeout 120 " + prefix +
                          " env VELMO_REGISTRY_DIR=" + test::ShellQuote(registryDir_.string()) +
                          " " + test::ShellQuote(test::TestBinFolder() + "/velmo-reg");
    for (const auto& argument : arguments) command += " " + test::ShellQuote(argument);
    const fs::path out = folder_ / "out", err = folder_ / "err", rc = folder_ / "rc";
    command += " >" + test::ShellQuote(out.string()) + " 2>" + test::ShellQuote(err.string()) +
               "; printf %d $? >" + test::ShellQuote(rc.string());
    Outcome outcome;
    if (std::system(command.c_str()) != 0) return outcome;
    outcome.status = std::stoi(test::ReadFileBytes(rc));
    outcome.out = test::ReadFileBytes(out);
    outcome.err = test::ReadFileBytes(err);
    return outcome;
  }

  void Add(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"add"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.push_back("/f");
    const Outcome outcome = Reg(all);
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "The operation completed successfully.\n");
  }

  fs::path folder_;
  fs::path registryDir_;
};

struct RoundTrip {
  const char* key;
  const char* type;
  const char* data;
  const char* json;  // the "data" member as printed
  const char* text;  // the data column of the text form
};

TEST_F(VelmoRegTest, ValuesRoundTripUnderBothRoots) {
  const RoundTrip cases[] = {
      {"HKLM\\Software\\Tavrix\\T", "REG_SZ", "업데이트가 완료되었습니다.",
       "\"업데이트가 완료되었습니다.\"", "업데이트가 완료되었습니다."},
      {"HKLM\\Software\\Tavrix\\T", "REG_SZ", "say \"hi\"\\ \t/", "\"say \\\"hi\\\"\\\\ \\t/\"",
       "say \"hi\"\\ \t/"},
      {"HKLM\\Software\\Tavrix\\T", "REG_SZ", "", "\"\"", ""},
      {"HKLM\\Software\\Tavrix\\T", "REG_DWORD", "0x1F", "31", "0x1f"},
      {"HKLM\\Software\\Tavrix\\T", "REG_DWORD", "4294967295", "4294967295", "0xffffffff"},
      {"HKLM\\Software\\Tavrix\\T", "REG_BINARY", "00ff10AB", "\"00ff10ab\"", "00FF10AB"},
      {"HKU\\S-1-5-21-1000\\Software\\Tavrix", "REG_SZ", "한국어", "\"한국어\"", "한국어"},
      {"HKEY_USERS\\S-1-5-21-1000\\Software\\Tavrix", "REG_DWORD", "7", "7", "0x7"},
      {"HKEY_USERS\\S-1-5-21-1000\\Software\\Tavrix", "REG_BINARY", "", "\"\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.data);
    Add({c.key, "/v", "v", "/t", c.type, "/d", c.data});
    std::string fullKey = c.key;
    if (fullKey.rfind("HKLM", 0) == 0) fullKey.replace(0, 4, "HKEY_LOCAL_MACHINE");
    if (fullKey.rfind("HKU\\", 0) == 0) fullKey.replace(0, 3, "HKEY_USERS");
    Outcome json = Reg({"query", c.key, "/v", "v", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::string escapedKey;
    for (char ch : fullKey) escapedKey += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    EXPECT_EQ(json.out, "{\"key\": \"" + escapedKey + "\", \"values\": [{\"name\": \"v\", " +
                            "\"type\": \"" + c.type + "\", \"data\": " + c.json +
                            "}], \"subkeys\": []}\n");
    Outcome text = Reg({"query", c.key, "/v", "v"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "\n" + fullKey + "\n    v    " + c.type + "    " + c.text + "\n");
  }
}

TEST_F(VelmoRegTest, JsonListsValuesInOrderAndSubkeysByName) {
  const std::string key = "HKLM\\Software\\Tavrix\\VelmoUpdate";
  Add({key, "/v", "status", "/d", "{\"status\":\"none\"}"});
  Add({key, "/v", "failures", "/t", "REG_DWORD", "/d", "3"});
  Add({key, "/ve", "/d", "default"});
  Add({key + "\\beta"});
  Add({key + "\\Alpha\\Deep"});
  // A second write keeps the name's first spelling and its place.
  Add({key, "/v", "STATUS", "/d", "{\"status\":\"checking\"}"});

  const Outcome flat = Reg({"query", "hklm\\software\\tavrix\\velmoupdate", "--json"});
  ASSERT_EQ(flat.status, 0) << flat.err;
  EXPECT_EQ(flat.out,
            "{\"key\": \"HKEY_LOCAL_MACHINE\\\\software\\\\tavrix\\\\velmoupdate\", \"values\": "
            "[{\"name\": \"status\", \"type\": \"REG_SZ\", \"data\": "
            "\"{\\\"status\\\":\\\"checking\\\"}\"}, {\"name\": \"failures\", \"type\": "
            "\"REG_DWORD\", \"data\": 3}, {\"name\": \"\", \"type\": \"REG_SZ\", \"data\": "
            "\"default\"}], \"subkeys\": [\"Alpha\", \"beta\"]}\n");

  const Outcome text = Reg({"query", key});
  ASSERT_EQ(text.status, 0);
  EXPECT_EQ(text.out,
            "\nHKEY_LOCAL_MACHINE\\Software\\Tavrix\\VelmoUpdate\n"
            "    status    REG_SZ    {\"status\":\"checking\"}\n"
            "    failures    REG_DWORD    0x3\n"
            "    (Default)    REG_SZ    default\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\Software\\Tavrix\\VelmoUpdate\\Alpha\n"
            "HKEY_LOCAL_MACHINE\\Software\\Tavrix\\VelmoUpdate\\beta\n");

  const Outcome tree = Reg({"query", key + "\\Alpha", "/s", "--json"});
  ASSERT_EQ(tree.status, 0);
  EXPECT_EQ(tree.out,
            "{\"key\": \"HKEY_LOCAL_MACHINE\\\\Software\\\\Tavrix\\\\VelmoUpdate\\\\Alpha\", "
            "\"values\": [], \"subkeys\": [{\"key\": "
            "\"HKEY_LOCAL_MACHINE\\\\Software\\\\Tavrix\\\\VelmoUpdate\\\\Alpha\\\\Deep\", "
            "\"values\": [], \"subkeys\": []}]}\n");
}

TEST_F(VelmoRegTest, UsersRootListsTheHiveFiles) {
  Add({"HKU\\S-1-5-21-2\\Software", "/v", "dr", "/d", "1"});
  Add({"HKU\\s-1-5-18\\Software", "/v", "dr", "/d", "0"});
  // The same hive in other letters is the same hive.
  Add({"HKU\\S-1-5-18\\Software", "/v", "x", "/d", "y"});
  // A name that begins with a full stop gets a file that is not hidden; a hidden file is no hive.
  Add({"HKU\\.DEFAULT\\Software", "/v", "dr", "/d", "1"});
  std::ofstream(registryDir_ / "users" / ".hidden.db").put('x');
  EXPECT_TRUE(fs::is_regular_file(registryDir_ / "users" / "S-1-5-21-2.db"));
  EXPECT_TRUE(fs::is_regular_file(registryDir_ / "users" / "s-1-5-18.db"));
  EXPECT_TRUE(fs::is_regular_file(registryDir_ / "users" / "\\.DEFAULT.db"));
  const Outcome users = Reg({"query", "HKU", "--json"});
  ASSERT_EQ(users.status, 0);
  EXPECT_EQ(users.out,
            "{\"key\": \"HKEY_USERS\", \"values\": [], \"subkeys\": [\".DEFAULT\", "
            "\"s-1-5-18\", \"S-1-5-21-2\"]}\n");
  const Outcome flag = Reg({"query", "HKU\\.default\\Software", "/v", "dr"});
  ASSERT_EQ(flag.status, 0);
  EXPECT_EQ(flag.out, "\nHKEY_USERS\\.default\\Software\n    dr    REG_SZ    1\n");
}

TEST_F(VelmoRegTest, DeleteRemovesValuesAndKeys) {
  const std::string key = "HKLM\\Software\\Tavrix\\D";
  Add({key, "/v", "a", "/d", "1"});
  Add({key, "/v", "b", "/d", "2"});
  Add({key + "\\Sub\\Deeper", "/v", "c", "/d", "3"});

  EXPECT_EQ(Reg({"delete", key, "/v", "A", "/f"}).status, 0);
  EXPECT_EQ(Reg({"query", key, "/v", "a"}).status, 1);
  EXPECT_EQ(Reg({"query", key, "/v", "b"}).status, 0);
  EXPECT_EQ(Reg({"delete", key, "/v", "a", "/f"}).status, 1);

  EXPECT_EQ(Reg({"delete", key, "/va", "/f"}).status, 0);
  EXPECT_EQ(Reg({"query", key, "--json"}).out,
            "{\"key\": \"HKEY_LOCAL_MACHINE\\\\Software\\\\Tavrix\\\\D\", \"values\": [], "
            "\"subkeys\": [\"Sub\"]}\n");

  EXPECT_EQ(Reg({"delete", key, "/f"}).status, 0);
  EXPECT_EQ(Reg({"query", key + "\\Sub\\Deeper"}).status, 1);
  EXPECT_EQ(Reg({"query", "HKLM\\Software\\Tavrix", "--json"}).out,
            "{\"key\": \"HKEY_LOCAL_MACHINE\\\\Software\\\\Tavrix\", \"values\": [], "
            "\"subkeys\": []}\n");
  // A root cannot be deleted.
  const Outcome root = Reg({"delete", "HKLM", "/f"});
  EXPECT_EQ(root.status, 1);
  EXPECT_EQ(root.err, "ERROR: Access is denied.\n");
}

TEST_F(VelmoRegTest, AbsentKeysAndValuesExitWithOne) {
  // Before anything exists, and after.
  for (int round = 0; round < 2; ++round) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"query", "HKLM\\Software\\Missing"},
             {"query", "HKLM\\Software\\Missing", "--json"},
             {"query", "HKU\\S-1-5-21-9\\Software"},
             {"query", "HKLM\\Software", "/v", "missing"},
             {"query", "HKLM\\Software\\Missing", "/ve"},
             {"delete", "HKLM\\Software\\Missing", "/f"},
             {"delete", "HKLM\\Software\\Missing", "/v", "x", "/f"},
         }) {
      const Outcome outcome = Reg(arguments);
      EXPECT_EQ(outcome.status, 1) << arguments[1];
      EXPECT_EQ(outcome.out, "");
      EXPECT_EQ(outcome.err, kNotFound);
    }
    Add({"HKLM\\Software", "/v", "present", "/d", "x"});
  }
}

// As reg.exe: /ve on a key that exists but has no default value shows it as not set.
TEST_F(VelmoRegTest, DefaultValueNotSetIsAnAnswer) {
  Add({"HKLM\\Software\\Tavrix", "/v", "present", "/d", "x"});
  const Outcome text = Reg({"query", "HKLM\\Software\\Tavrix", "/ve"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "\nHKEY_LOCAL_MACHINE\\Software\\Tavrix\n    (Default)    REG_SZ    (value not set)\n");
  const Outcome json = Reg({"query", "HKLM\\Software\\Tavrix", "/ve", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(
      json.out,
      "{\"key\": \"HKEY_LOCAL_MACHINE\\\\Software\\\\Tavrix\", \"values\": [], \"subkeys\": []}\n");
  // A named value that is absent is still an error.
  EXPECT_EQ(Reg({"query", "HKLM\\Software\\Tavrix", "/v", "absent"}).status, 1);
}

TEST_F(VelmoRegTest, QuestionMarkPrintsTheUsage) {
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"/?"}, {"query", "/?"}}) {
    const Outcome outcome = Reg(arguments);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out.rfind("usage: velmo-reg query KEY", 0), 0u) << outcome.out;
    EXPECT_EQ(outcome.err, "");
  }
}

TEST_F(VelmoRegTest, BadArgumentsExitWithTwoAndTheUsage) {
  const std::vector<std::vector<std::string>> bad{
      {},
      {"query"},
      {"list", "HKLM\\Software"},
      {"query", "HKCU\\Software"},
      {"query", "HKLM\\Software", "/x"},
      {"query", "HKLM\\Software", "/v"},
      {"query", "HKLM\\Software", "/v", "a", "/ve"},
      {"query", "HKLM\\Software", "/f"},
      {"add", "HKLM\\Software", "/v", "a", "/d", "b"},  // no /f
      {"add", "HKLM\\Software", "/v", "a", "/t", "REG_QWORD", "/d", "1", "/f"},
      {"add", "HKLM\\Software", "/v", "a", "/t", "REG_DWORD", "/d", "12x", "/f"},
      {"add", "HKLM\\Software", "/v", "a", "/t", "REG_DWORD", "/d", "4294967296", "/f"},
      {"add", "HKLM\\Software", "/v", "a", "/t", "REG_DWORD", "/d", "-1", "/f"},
      {"add", "HKLM\\Software", "/v", "a", "/t", "REG_BINARY", "/d", "abc", "/f"},
      {"add", "HKLM\\Software", "/v", "a", "/t", "REG_BINARY", "/d", "zz", "/f"},
      {"add", "HKLM\\Software", "/s", "/f"},
      {"delete", "HKLM\\Software"},  // no /f
      {"delete", "HKLM\\Software", "/v", "a", "/va", "/f"},
  };
  for (const auto& arguments : bad) {
    const Outcome outcome = Reg(arguments);
    EXPECT_EQ(outcome.status, 2) << (arguments.empty() ? "" : arguments.back());
    EXPECT_EQ(outcome.err.rfind("usage: velmo-reg query KEY", 0), 0u) << outcome.err;
  }
  // Nothing was written by any of them.
  EXPECT_FALSE(fs::exists(registryDir_));
}

// The updater writes through the registry layer; the browser side reads with velmo-reg, and the
// other way round.
TEST_F(VelmoRegTest, UpdaterAndToolReadEachOthersValues) {
  const std::u16string key = u"Software\\Tavrix\\VelmoUpdate\\Clients\\{GUID}";
  {
    posix::SqliteRegistry registry(registryDir_.string());
    RegistryStore store(registry);
    ASSERT_TRUE(store.WriteString(platform::RootKey::kLocalMachine, key, u"message",
                                  u"업데이트에 실패했습니다"));
    ASSERT_TRUE(store.WriteDword(key, u"failures", 2));
  }
  const Outcome outcome =
      Reg({"query", "HKLM\\Software\\Tavrix\\VelmoUpdate\\Clients\\{GUID}", "--json"});
  ASSERT_EQ(outcome.status, 0);
  EXPECT_NE(outcome.out.find("{\"name\": \"message\", \"type\": \"REG_SZ\", \"data\": "
                             "\"업데이트에 실패했습니다\"}"),
            std::string::npos)
      << outcome.out;
  EXPECT_NE(outcome.out.find("{\"name\": \"failures\", \"type\": \"REG_DWORD\", \"data\": 2}"),
            std::string::npos);

  Add({"HKU\\S-1-5-21-7\\" + Utf16ToUtf8(key), "/v", "dr", "/d", "1"});
  posix::SqliteRegistry registry(registryDir_.string());
  RegistryStore store(registry);
  EXPECT_EQ(store.FindUserFlag(key, u"dr"), u"1");
  store.ResetUserValues(key, u"dr");
  EXPECT_EQ(Reg({"query", "HKU\\S-1-5-21-7\\" + Utf16ToUtf8(key), "/v", "dr", "--json"}).out,
            "{\"key\": \"HKEY_USERS\\\\S-1-5-21-7\\\\Software\\\\Tavrix\\\\VelmoUpdate\\\\"
            "Clients\\\\{GUID}\", \"values\": [{\"name\": \"dr\", \"type\": \"REG_SZ\", "
            "\"data\": \"0\"}], \"subkeys\": []}\n");
}

TEST_F(VelmoRegTest, StoreFilesAreWritableOnlyByTheirOwner) {
  Add({"HKLM\\Software", "/v", "a", "/d", "b"});
  Add({"HKU\\S-1-5-21-3\\Software", "/v", "a", "/d", "b"});
  const auto readOnlyForOthers = fs::perms::owner_read | fs::perms::owner_write |
                                 fs::perms::group_read | fs::perms::others_read;
  const auto folder =
      readOnlyForOthers | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  EXPECT_EQ(fs::status(registryDir_).permissions(), folder);
  EXPECT_EQ(fs::status(registryDir_ / "users").permissions(), folder);
  EXPECT_EQ(fs::status(registryDir_ / "HKLM.db").permissions(), readOnlyForOthers);
  EXPECT_EQ(fs::status(registryDir_ / "users" / "S-1-5-21-3.db").permissions(), readOnlyForOthers);
}

// Another user (the browser's) can read the store but not change it.
TEST_F(VelmoRegTest, AnotherUserReadsButCannotWrite) {
  const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups";
  if (std::system((asNobody + " true 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "setpriv cannot switch to user 65534 here";
  }
  Add({"HKLM\\Software\\Tavrix", "/v", "message", "/d", "완료"});
  const Outcome read = Reg({"query", "HKLM\\Software\\Tavrix", "/v", "message"}, asNobody);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "\nHKEY_LOCAL_MACHINE\\Software\\Tavrix\n    message    REG_SZ    완료\n");
  const Outcome write =
      Reg({"add", "HKLM\\Software\\Tavrix", "/v", "x", "/d", "y", "/f"}, asNobody);
  EXPECT_EQ(write.status, 1);
  EXPECT_EQ(write.err, "ERROR: Access is denied.\n");
  EXPECT_EQ(Reg({"query", "HKLM\\Software\\Tavrix", "/v", "x"}).status, 1);
}

}  // namespace
}  // namespace velmo
