// The registry primitive behaves the same on every back-end, including the Windows corner cases
// the updater's rules depend on.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host_backends.h"
#include "platform/fake/registry.h"
#include "platform/win_codes.h"

namespace velmo {
namespace {

using contract::HostRegistry;
using contract::RegistryBackend;
using contract::RegistryCheck;
using platform::KeyAccess;
using platform::RegKey;
using platform::RootKey;

// Adapts the fake registry to the contract's back-end interface; it overrides no SkipReason, so
// every check runs against the fake with whatever the base class reports.
class FakeBackend : public RegistryBackend {
 public:
  // The reference points into this back-end, so it stays usable only while backend_ lives, which
  // is the whole test.
  platform::Registry& registry() override { return registry_; }
  // The fake keeps its own list of hives, whereas the Win32 back-end makes a key under its
  // redirected HKEY_USERS; the tests see both only through the registry calls.
  void AddUserHive(const std::u16string& name) override { registry_.AddUserHive(name); }

 private:
  // Each back-end owns a fresh registry, and SetUp makes a new back-end per test, so every test
  // starts from empty roots.
  fake::FakeRegistry registry_;
};

// The "Fake" parameter's factory, called once per test by SetUp.
std::unique_ptr<RegistryBackend> MakeFakeRegistry() { return std::make_unique<FakeBackend>(); }

// Each TEST_P below runs once for every back-end listed in INSTANTIATE_TEST_SUITE_P, with the same
// expectations for each.
class RegistryContract : public testing::TestWithParam<HostRegistry> {
 protected:
  // A null back-end means the host could not get ready (for Win32, its roots could not be
  // redirected), and the assertion ends the test before any registry call is made.
  void SetUp() override {
    backend_ = GetParam().make();
    ASSERT_NE(backend_, nullptr);
  }

  platform::Registry& reg() { return backend_->registry(); }

  // Creates the key if missing and opens it if present. A failure is recorded but not fatal, and
  // kNoKey comes back; the caller owns the returned handle and must close it.
  RegKey Create(RootKey root, const std::u16string& path) {
    RegKey key = platform::kNoKey;
    EXPECT_EQ(reg().CreateKey(root, path, &key), platform::kErrorSuccess);
    return key;
  }

  // RegSetValueExW, as Windows does, reads the character after a string's given size and, when
  // it is a NUL, stores it too, taking it for a forgotten terminator. The data is followed by
  // other bytes here, so that every back-end is asked to store exactly the bytes given.
  void Set(RootKey root, const std::u16string& path, const std::u16string& name, uint32_t type,
           const std::vector<uint8_t>& data) {
    // Two 0xFF bytes follow the data while only data.size() is passed: {'a',0,'b',0} goes out as
    // six bytes with size 4, so a back-end that looks past the end finds no NUL to add.
    std::vector<uint8_t> followed = data;
    followed.insert(followed.end(), {0xFF, 0xFF});
    // Opening and closing around each write lets a test set values on a path nobody has made yet.
    const RegKey key = Create(root, path);
    EXPECT_EQ(reg().SetValue(key, name, type, followed.data(), static_cast<uint32_t>(data.size())),
              platform::kErrorSuccess);
    EXPECT_EQ(reg().CloseKey(key), platform::kErrorSuccess);
  }

  // The subkey names at every index, until the back-end reports the end.
  std::vector<std::u16string> Subkeys(RegKey key) {
    // Indices run from 0 until kErrorNoMoreItems, the same walk a caller would use to list a key's
    // children.
    std::vector<std::u16string> names;
    for (uint32_t index = 0;; ++index) {
      char16_t buffer[260] = {};
      // Reset to the full capacity at each index, because EnumKey overwrites it with the name's
      // length.
      uint32_t chars = 260;
      const uint32_t status = reg().EnumKey(key, index, buffer, &chars);
      if (status == platform::kErrorNoMoreItems) break;
      EXPECT_EQ(status, platform::kErrorSuccess);
      // Any other error, or more than 101 names, ends the walk, so a back-end that never reports
      // the end cannot keep the test looping.
      if (status != platform::kErrorSuccess || index > 100) break;
      // Built from the returned count, which leaves out the terminator.
      names.emplace_back(buffer, chars);
    }
    return names;
  }

  std::unique_ptr<RegistryBackend> backend_;
};

// Every value test works under this path, and Set creates it together with its parents.
const std::u16string kKey = u"Software\\Tavrix\\VelmoUpdate\\Clients\\{GUID}";
// "ab" as REG_SZ with its terminator: 6 bytes.
const std::vector<uint8_t> kAbWithTerminator{'a', 0, 'b', 0, 0, 0};

TEST_P(RegistryContract, QueryValueReportsSizesAndRefusesShortBuffers) {
  Set(RootKey::kLocalMachine, kKey, u"text", platform::kRegSz, kAbWithTerminator);
  Set(RootKey::kLocalMachine, kKey, u"number", platform::kRegDword, {7, 0, 0, 1});
  RegKey key = platform::kNoKey;
  ASSERT_EQ(reg().OpenKey(RootKey::kLocalMachine, kKey, KeyAccess::kRead, &key), 0u);

  // A null buffer asks only for the size: 6 bytes for "ab" with its terminator.
  uint32_t size = 0;
  EXPECT_EQ(reg().QueryValue(key, u"text", nullptr, &size), platform::kErrorSuccess);
  EXPECT_EQ(size, 6u);

  // The number-read pattern on a longer value fails as on Windows.
  uint8_t four[4] = {};
  size = 4;
  // The four-byte buffer is too small for six bytes, and the size is raised to the 6 needed, so a
  // caller can grow its buffer and ask again.
  EXPECT_EQ(reg().QueryValue(key, u"text", four, &size), platform::kErrorMoreData);
  EXPECT_EQ(size, 6u);

  size = 4;
  ASSERT_EQ(reg().QueryValue(key, u"number", four, &size), platform::kErrorSuccess);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(std::vector<uint8_t>(four, four + 4), (std::vector<uint8_t>{7, 0, 0, 1}));

  // A larger buffer than needed receives the data and the true length.
  uint8_t big[16] = {};
  // The size goes in as 16 and comes back as 6, so the compared range covers just the stored
  // bytes.
  size = sizeof big;
  ASSERT_EQ(reg().QueryValue(key, u"text", big, &size), platform::kErrorSuccess);
  EXPECT_EQ(std::vector<uint8_t>(big, big + size), kAbWithTerminator);
  EXPECT_EQ(reg().CloseKey(key), platform::kErrorSuccess);
}

// The cases include an odd length of 3 and no bytes at all, so neither a terminator nor padding
// may be added on the way in or out.
TEST_P(RegistryContract, StoresBytesExactlyWhateverTheType) {
  const struct {
    const char16_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
  } cases[] = {
      {u"withTerminator", platform::kRegSz, kAbWithTerminator},
      {u"withoutTerminator", platform::kRegSz, {'a', 0, 'b', 0}},
      {u"onlyTerminator", platform::kRegSz, {0, 0}},
      {u"empty", platform::kRegSz, {}},
      {u"oddLength", platform::kRegSz, {'a', 0, 'b'}},
      {u"binary", platform::kRegBinary, {0, 0xFF, 0, 0x10, 0}},
      {u"", platform::kRegSz, {'d', 0, 0, 0}},  // the key's default value
  };
  for (const auto& c : cases) {
    Set(RootKey::kLocalMachine, kKey, c.name, c.type, c.data);
  }
  RegKey key = platform::kNoKey;
  ASSERT_EQ(reg().OpenKey(RootKey::kLocalMachine, kKey, KeyAccess::kRead, &key), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
    // 32 bytes is more than the largest case needs, so no read here can fail with kErrorMoreData.
    uint8_t buffer[32] = {};
    uint32_t size = sizeof buffer;
    ASSERT_EQ(reg().QueryValue(key, c.name, buffer, &size), platform::kErrorSuccess);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), c.data);
  }
  EXPECT_EQ(reg().CloseKey(key), platform::kErrorSuccess);
}

TEST_P(RegistryContract, CreateKeyMakesEveryMissingParent) {
  // Only the leaf is named; A and A\B must come into being along the way.
  const RegKey key = Create(RootKey::kLocalMachine, u"A\\B\\C");
  EXPECT_EQ(reg().CloseKey(key), platform::kErrorSuccess);
  for (const char16_t* path : {u"A", u"A\\B", u"A\\B\\C"}) {
    RegKey opened = platform::kNoKey;
    EXPECT_EQ(reg().OpenKey(RootKey::kLocalMachine, path, KeyAccess::kRead, &opened), 0u);
    // Starts at 99 so that a back-end leaving the count untouched fails. A and A\B each hold one
    // subkey, and the leaf holds none.
    uint32_t count = 99;
    EXPECT_EQ(reg().QuerySubkeyCount(opened, &count), platform::kErrorSuccess);
    EXPECT_EQ(count, std::u16string_view(path) == u"A\\B\\C" ? 0u : 1u);
    EXPECT_EQ(reg().CloseKey(opened), platform::kErrorSuccess);
  }
  // Creating an existing key opens it.
  EXPECT_EQ(reg().CloseKey(Create(RootKey::kLocalMachine, u"A\\B")), platform::kErrorSuccess);
}

TEST_P(RegistryContract, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  Set(RootKey::kLocalMachine, u"Software\\MixedCase", u"Status", platform::kRegSz, {'1', 0, 0, 0});
  // Both spellings reach the same key, and "STATUS" replaces "Status" rather than adding a second
  // value.
  Set(RootKey::kLocalMachine, u"SOFTWARE\\mixedcase", u"STATUS", platform::kRegSz, {'2', 0, 0, 0});

  RegKey software = platform::kNoKey;
  ASSERT_EQ(reg().OpenKey(RootKey::kLocalMachine, u"software", KeyAccess::kRead, &software), 0u);
  // The key keeps the spelling it was first created with, "MixedCase", not the later "mixedcase".
  EXPECT_EQ(Subkeys(software), std::vector<std::u16string>{u"MixedCase"});
  EXPECT_EQ(reg().CloseKey(software), platform::kErrorSuccess);

  RegKey root = platform::kNoKey;
  // An empty path opens the root itself, whose one child keeps its first spelling, "Software".
  ASSERT_EQ(reg().OpenKey(RootKey::kLocalMachine, u"", KeyAccess::kRead, &root), 0u);
  EXPECT_EQ(Subkeys(root), std::vector<std::u16string>{u"Software"});
  EXPECT_EQ(reg().CloseKey(root), platform::kErrorSuccess);

  RegKey key = platform::kNoKey;
  ASSERT_EQ(reg().OpenKey(RootKey::kLocalMachine, u"sOfTwArE\\MIXEDCASE", KeyAccess::kRead, &key),
            0u);
  uint8_t buffer[8] = {};
  uint32_t size = sizeof buffer;
  ASSERT_EQ(reg().QueryValue(key, u"status", buffer, &size), platform::kErrorSuccess);
  EXPECT_EQ(buffer[0], '2');  // one value, overwritten
  EXPECT_EQ(reg().CloseKey(key), platform::kErrorSuccess);
}

TEST_P(RegistryContract, SubkeysEnumerateInCaseInsensitiveOrder) {
  // Created out of order, so any sorting seen below comes from the back-end and not from
  // insertion.
  for (const char16_t* name : {u"b", u"C", u"a2", u"A"}) {
    EXPECT_EQ(reg().CloseKey(Create(RootKey::kLocalMachine, std::u16string(u"Order\\") + name)),
              platform::kErrorSuccess);
  }
  RegKey key = platform::kNoKey;
  ASSERT_EQ(reg().OpenKey(RootKey::kLocalMachine, u"Order", KeyAccess::kRead, &key), 0u);
  uint32_t count = 0;
  EXPECT_EQ(reg().QuerySubkeyCount(key, &count), platform::kErrorSuccess);
  EXPECT_EQ(count, 4u);
  // With case ignored: "A" comes before "a2" as a prefix of it, then "b", then "C".
  EXPECT_EQ(Subkeys(key), (std::vector<std::u16string>{u"A", u"a2", u"b", u"C"}));
  EXPECT_EQ(reg().CloseKey(key), platform::kErrorSuccess);
}

TEST_P(RegistryContract, SubkeysCompareUpperCased) {
  // An empty reason means the back-end must pass; Win32 gives a reason only when running under
  // Wine.
  const std::string skip = backend_->SkipReason(RegistryCheck::kSubkeysSortUpperCased);
  if (!skip.empty()) GTEST_SKIP() << skip;
  for (const char16_t* name : {u"b", u"C", u"a2", u"A", u"_x"}) {
    EXPECT_EQ(reg().CloseKey(Create(RootKey::kLocalMachine, std::u16string(u"Order\\") + name)),
              platform::kErrorSuccess);
  }
  RegKey key = platform::kNoKey;
  ASSERT_EQ(reg().OpenKey(RootKey::kLocalMachine, u"Order", KeyAccess::kRead, &key), 0u);
  // Upper-cased names in code-unit order: '_' (0x5F) sorts after the letters.
  EXPECT_EQ(Subkeys(key), (std::vector<std::u16string>{u"A", u"a2", u"b", u"C", u"_x"}));
  EXPECT_EQ(reg().CloseKey(key), platform::kErrorSuccess);
}

TEST_P(RegistryContract, UsersRootListsTheUserHives) {
  RegKey users = platform::kNoKey;
  // HKEY_USERS opens with an empty path and starts with no hives.
  ASSERT_EQ(reg().OpenKey(RootKey::kUsers, u"", KeyAccess::kRead, &users), 0u);
  uint32_t count = 99;
  EXPECT_EQ(reg().QuerySubkeyCount(users, &count), platform::kErrorSuccess);
  EXPECT_EQ(count, 0u);

  // .DEFAULT, the hive of the system's own profile, is on every Windows machine.
  for (const char16_t* hive : {u"S-1-5-21-200", u"S-1-5-18", u".DEFAULT", u"s-1-5-21-100"}) {
    backend_->AddUserHive(hive);
  }
  // The fake's list and the Win32 back-end's create-or-open both leave one S-1-5-18.
  backend_->AddUserHive(u"S-1-5-18");  // loading a hive twice keeps one
  EXPECT_EQ(reg().QuerySubkeyCount(users, &count), platform::kErrorSuccess);
  EXPECT_EQ(count, 4u);
  // '.' sorts before 'S'; with case ignored, S-1-5-18 precedes S-1-5-21-* at their first
  // difference ('1' before '2'), and s-1-5-21-100 precedes S-1-5-21-200 likewise.
  EXPECT_EQ(Subkeys(users), (std::vector<std::u16string>{u".DEFAULT", u"S-1-5-18", u"s-1-5-21-100",
                                                         u"S-1-5-21-200"}));
  // HKEY_USERS itself holds no values.
  uint32_t size = 0;
  EXPECT_EQ(reg().QueryValue(users, u"dr", nullptr, &size), platform::kErrorFileNotFound);
  EXPECT_EQ(reg().CloseKey(users), platform::kErrorSuccess);

  // Keys inside a hive are found without regard to the case of the hive's name.
  const std::pair<std::u16string, std::u16string> spellings[] = {{u"S-1-5-21-100", u"s-1-5-21-100"},
                                                                 {u".DEFAULT", u".default"}};
  for (const auto& [hive, otherCase] : spellings) {
    // Set creates Software\X inside the hive with its first spelling; the open then uses another
    // case for every part of the path.
    Set(RootKey::kUsers, hive + u"\\Software\\X", u"dr", platform::kRegSz, {'1', 0, 0, 0});
    RegKey key = platform::kNoKey;
    EXPECT_EQ(reg().OpenKey(RootKey::kUsers, otherCase + u"\\software\\x", KeyAccess::kRead, &key),
              platform::kErrorSuccess);
    EXPECT_EQ(reg().CloseKey(key), platform::kErrorSuccess);
  }
}

// Nothing is created directly under HKEY_USERS: a hive must exist first.
TEST_P(RegistryContract, NothingIsCreatedDirectlyUnderUsers) {
  // Win32 skips this, since its HKEY_USERS is an ordinary scratch key that accepts new subkeys.
  const std::string skip = backend_->SkipReason(RegistryCheck::kUsersRootRefusesNewKeys);
  if (!skip.empty()) GTEST_SKIP() << skip;
  backend_->AddUserHive(u"S-1-5-21-100");
  RegKey key = platform::kNoKey;
  EXPECT_EQ(reg().CreateKey(RootKey::kUsers, u"S-1-5-21-999\\Software", &key),
            platform::kErrorAccessDenied);
  // The same refusal applies whether the new key would be a hive itself or a path through one.
  EXPECT_EQ(reg().CreateKey(RootKey::kUsers, u"S-1-5-21-999", &key), platform::kErrorAccessDenied);
}

TEST_P(RegistryContract, AbsentKeysAndValuesAreNotFound) {
  RegKey key = platform::kNoKey;
  EXPECT_EQ(reg().OpenKey(RootKey::kLocalMachine, kKey, KeyAccess::kRead, &key),
            platform::kErrorFileNotFound);
  // A key under a hive that was never added is simply not found.
  EXPECT_EQ(reg().OpenKey(RootKey::kUsers, u"S-1-5-21-1\\Software", KeyAccess::kRead, &key),
            platform::kErrorFileNotFound);
  Set(RootKey::kLocalMachine, kKey, u"present", platform::kRegDword, {1, 0, 0, 0});
  ASSERT_EQ(reg().OpenKey(RootKey::kLocalMachine, kKey, KeyAccess::kRead, &key), 0u);
  uint8_t buffer[4] = {};
  uint32_t size = 4;
  EXPECT_EQ(reg().QueryValue(key, u"absent", buffer, &size), platform::kErrorFileNotFound);
  // A size query for an absent value fails the same way as a read into a buffer.
  size = 0;
  EXPECT_EQ(reg().QueryValue(key, u"absent", nullptr, &size), platform::kErrorFileNotFound);
  EXPECT_EQ(reg().CloseKey(key), platform::kErrorSuccess);
  // A missing child is not found even though its parent now exists.
  EXPECT_EQ(reg().OpenKey(RootKey::kLocalMachine, kKey + u"\\Deeper", KeyAccess::kRead, &key),
            platform::kErrorFileNotFound);
}

TEST_P(RegistryContract, EnumKeyReportsShortBufferAndEnd) {
  EXPECT_EQ(reg().CloseKey(Create(RootKey::kLocalMachine, u"Parent\\LongerName")),
            platform::kErrorSuccess);
  RegKey key = platform::kNoKey;
  ASSERT_EQ(reg().OpenKey(RootKey::kLocalMachine, u"Parent", KeyAccess::kRead, &key), 0u);
  char16_t buffer[260] = {};
  // "LongerName" needs 11 characters with its terminator.
  uint32_t chars = 10;
  EXPECT_EQ(reg().EnumKey(key, 0, buffer, &chars), platform::kErrorMoreData);
  // With room for the terminator the call succeeds, and the count drops to 10, the name without
  // it.
  chars = 11;
  ASSERT_EQ(reg().EnumKey(key, 0, buffer, &chars), platform::kErrorSuccess);
  EXPECT_EQ(std::u16string(buffer), u"LongerName");
  EXPECT_EQ(chars, 10u);
  chars = 260;
  // Index 1 is past the only subkey.
  EXPECT_EQ(reg().EnumKey(key, 1, buffer, &chars), platform::kErrorNoMoreItems);
  EXPECT_EQ(reg().CloseKey(key), platform::kErrorSuccess);
}

TEST_P(RegistryContract, ClosedAndReadOnlyHandlesRefuseWork) {
  Set(RootKey::kLocalMachine, kKey, u"v", platform::kRegDword, {1, 0, 0, 0});
  RegKey key = platform::kNoKey;
  ASSERT_EQ(reg().OpenKey(RootKey::kLocalMachine, kKey, KeyAccess::kRead, &key), 0u);
  const uint8_t data[4] = {2, 0, 0, 0};
  // A handle opened for reading refuses writes, and the value keeps 1.
  EXPECT_EQ(reg().SetValue(key, u"v", platform::kRegDword, data, 4), platform::kErrorAccessDenied);
  EXPECT_EQ(reg().CloseKey(key), platform::kErrorSuccess);

  // A second close finds the handle already gone; each later call on it fails the same way instead
  // of reaching another key.
  EXPECT_EQ(reg().CloseKey(key), platform::kErrorInvalidHandle);
  uint32_t size = 0;
  EXPECT_EQ(reg().QueryValue(key, u"v", nullptr, &size), platform::kErrorInvalidHandle);
  EXPECT_EQ(reg().QuerySubkeyCount(key, &size), platform::kErrorInvalidHandle);

  // The same variable now holds a new handle with write access.
  ASSERT_EQ(reg().OpenKey(RootKey::kLocalMachine, kKey, KeyAccess::kAllAccess, &key), 0u);
  EXPECT_EQ(reg().SetValue(key, u"v", platform::kRegDword, data, 4), platform::kErrorSuccess);
  EXPECT_EQ(reg().CloseKey(key), platform::kErrorSuccess);

  // Every handle is independent: closing one leaves the other usable.
  RegKey first = Create(RootKey::kLocalMachine, kKey);
  RegKey second = Create(RootKey::kLocalMachine, kKey);
  EXPECT_NE(first, second);
  EXPECT_EQ(reg().CloseKey(first), platform::kErrorSuccess);
  EXPECT_EQ(reg().QueryValue(second, u"v", nullptr, &size), platform::kErrorSuccess);
  EXPECT_EQ(reg().CloseKey(second), platform::kErrorSuccess);
}

// The main thread and the install worker use the registry at the same time.
TEST_P(RegistryContract, TwoThreadsReadAndWriteAtOnce) {
  Set(RootKey::kLocalMachine, kKey, u"progress", platform::kRegDword, {0, 0, 0, 0});
  // Atomic because both threads may set it; the joins below come before the check, so it is final
  // there.
  std::atomic<bool> failed{false};
  auto writer = [&] {
    // Each write puts the same byte in all four places, so any two different bytes read back would
    // mean a torn value.
    for (uint8_t i = 0; i < 50; ++i) {
      RegKey key = platform::kNoKey;
      if (reg().CreateKey(RootKey::kLocalMachine, kKey, &key) != 0) failed = true;
      const uint8_t data[4] = {i, i, i, i};
      if (reg().SetValue(key, u"progress", platform::kRegDword, data, 4) != 0) failed = true;
      reg().CloseKey(key);
    }
  };
  auto reader = [&] {
    for (int i = 0; i < 50; ++i) {
      RegKey key = platform::kNoKey;
      // The key exists before either thread starts, so a failed open counts as a failure, and the
      // read is skipped.
      if (reg().OpenKey(RootKey::kLocalMachine, kKey, KeyAccess::kRead, &key) != 0) {
        failed = true;
        continue;
      }
      uint8_t data[4] = {};
      uint32_t size = 4;
      // A value is seen whole: all four bytes written together.
      if (reg().QueryValue(key, u"progress", data, &size) != 0 || data[0] != data[3]) {
        failed = true;
      }
      reg().CloseKey(key);
    }
  };
  // Both threads go through the one registry of this back-end, captured by reference with reg().
  std::thread one(writer);
  std::thread two(reader);
  one.join();
  two.join();
  EXPECT_FALSE(failed);
}

// The name generator returns the parameter's name, so each test shows up with a /Fake or /Win32
// suffix.
INSTANTIATE_TEST_SUITE_P(Backends, RegistryContract,
                         testing::Values(HostRegistry{"Fake", MakeFakeRegistry},
                                         contract::HostRegistryBackend()),
                         [](const testing::TestParamInfo<HostRegistry>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace velmo
