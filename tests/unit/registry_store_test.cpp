#include "state/registry_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/registry.h"
#include "platform/win_codes.h"

namespace velmo {
namespace {

using platform::RootKey;

const std::u16string kClients =
    u"Software\\Tavrix\\VelmoUpdate\\Clients\\{3B9E1F40-6D2A-4C17-8E55-A0C4D7B21F09}";
const std::u16string kRelative =
    u"Software\\Tavrix\\VelmoUpdate\\ClientState\\{3B9E1F40-6D2A-4C17-8E55-A0C4D7B21F09}";

std::vector<uint8_t> Utf16Bytes(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// REG_SZ as the updater stores it: the text and its terminating zero.
std::vector<uint8_t> Sz(const std::u16string& text) {
  std::vector<uint8_t> bytes = Utf16Bytes(text);
  bytes.push_back(0);
  bytes.push_back(0);
  return bytes;
}

class RegistryStoreTest : public testing::Test {
 protected:
  // Every operation closes every key it opened.
  void TearDown() override { EXPECT_EQ(registry_.OpenKeyCount(), 0u); }

  fake::FakeRegistry registry_;
  RegistryStore store_{registry_};
};

TEST_F(RegistryStoreTest, ReadStringTakesTheDataUpToTheFirstZeroCharacter) {
  const struct {
    const char* label;
    std::vector<uint8_t> data;
    std::u16string expected;
  } cases[] = {
      {"with terminator", Sz(u"1.2.3.4"), u"1.2.3.4"},
      {"without terminator", Utf16Bytes(u"1.2.3.4"), u"1.2.3.4"},
      {"only the terminator", {0, 0}, u""},
      {"no data", {}, u""},
      {"odd length drops the last byte", {'a', 0, 'b'}, u"a"},
      {"stops at an inner zero", Utf16Bytes(std::u16string(u"ab\0cd", 5)), u"ab"},
      {"Korean text", Sz(u"업데이트"), u"업데이트"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    registry_.SetRaw(RootKey::kLocalMachine, kClients, u"pv", platform::kRegSz, c.data);
    EXPECT_EQ(store_.ReadString(RootKey::kLocalMachine, kClients, u"pv"), c.expected);
  }
  // The type is not examined: a REG_DWORD is read as text too.
  registry_.SetDword(RootKey::kLocalMachine, kClients, u"number", 0x00420041);
  EXPECT_EQ(store_.ReadString(RootKey::kLocalMachine, kClients, u"number"), u"AB");
}

TEST_F(RegistryStoreTest, ReadStringOfAbsentKeyOrValueIsEmpty) {
  EXPECT_EQ(store_.ReadString(RootKey::kLocalMachine, kClients, u"pv"), u"");
  registry_.SetString(RootKey::kLocalMachine, kClients, u"other", u"x");
  EXPECT_EQ(store_.ReadString(RootKey::kLocalMachine, kClients, u"pv"), u"");
  EXPECT_EQ(store_.ReadString(RootKey::kUsers, kClients, u"other"), u"");
}

TEST_F(RegistryStoreTest, WritesCreateEveryKeyAndStoreTheWireForm) {
  EXPECT_TRUE(store_.WriteString(RootKey::kLocalMachine, kClients, u"status", u"{\"a\":1}"));
  for (const char16_t* path :
       {u"Software", u"Software\\Tavrix", u"Software\\Tavrix\\VelmoUpdate"}) {
    EXPECT_TRUE(registry_.HasKey(RootKey::kLocalMachine, path));
  }
  const fake::RegValue* text = registry_.Find(RootKey::kLocalMachine, kClients, u"status");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->type, platform::kRegSz);
  EXPECT_EQ(text->data, Sz(u"{\"a\":1}"));

  EXPECT_TRUE(store_.WriteString(RootKey::kLocalMachine, kClients, u"empty", u""));
  EXPECT_EQ(registry_.Find(RootKey::kLocalMachine, kClients, u"empty")->data,
            (std::vector<uint8_t>{0, 0}));

  EXPECT_TRUE(store_.WriteDword(u"A\\B", u"failures", 0x01020304));
  const fake::RegValue* number = registry_.Find(RootKey::kLocalMachine, u"A\\B", u"failures");
  ASSERT_NE(number, nullptr);
  EXPECT_EQ(number->type, platform::kRegDword);
  EXPECT_EQ(number->data, (std::vector<uint8_t>{4, 3, 2, 1}));
}

TEST_F(RegistryStoreTest, WritesReportAKeyThatCannotBeCreated) {
  registry_.FailCreateKey(1, platform::kErrorAccessDenied);
  EXPECT_FALSE(store_.WriteDword(kClients, u"failures", 1));
  registry_.FailCreateKey(1, platform::kErrorAccessDenied);
  EXPECT_FALSE(store_.WriteString(RootKey::kLocalMachine, kClients, u"status", u"x"));
  EXPECT_TRUE(registry_.Writes().empty());
}

TEST_F(RegistryStoreTest, NumberReadGivesBackWhatWasWrittenAndZeroOtherwise) {
  const uint32_t values[] = {0u, 1u, 4u, 1765000000u, 0xFFFFFFFFu};
  for (uint32_t value : values) {
    store_.WriteDword(kClients, u"last_trial", value);
    EXPECT_EQ(store_.ReadDword(RootKey::kLocalMachine, kClients, u"last_trial"), value);
  }
  // A text of two or more characters is longer than 4 bytes: the read fails and gives 0.
  store_.WriteString(RootKey::kLocalMachine, kClients, u"failures", u"12");
  EXPECT_EQ(store_.ReadDword(RootKey::kLocalMachine, kClients, u"failures"), 0u);
  registry_.SetRaw(RootKey::kLocalMachine, kClients, u"failures", platform::kRegBinary,
                   {9, 0, 0, 0, 0});
  EXPECT_EQ(store_.ReadDword(RootKey::kLocalMachine, kClients, u"failures"), 0u);
  // A one-character text fits in 4 bytes and reads as its code units.
  store_.WriteString(RootKey::kLocalMachine, kClients, u"failures", u"4");
  EXPECT_EQ(store_.ReadDword(RootKey::kLocalMachine, kClients, u"failures"), 0x34u);
  EXPECT_EQ(store_.ReadDword(RootKey::kLocalMachine, kClients, u"absent"), 0u);
  EXPECT_EQ(store_.ReadDword(RootKey::kLocalMachine, u"No\\Such\\Key", u"failures"), 0u);
}

// Each row: the "dr" text in each user hive, in enumeration order (nullptr: value absent).
struct HiveCase {
  const char* label;
  std::vector<const char16_t*> flags;
  std::u16string found;
};

class UserFlagTest : public RegistryStoreTest, public testing::WithParamInterface<HiveCase> {};

TEST_P(UserFlagTest, FindUserFlagLooksForExactlyOne) {
  const HiveCase& c = GetParam();
  for (size_t i = 0; i < c.flags.size(); ++i) {
    const std::u16string hive = u"S-1-5-21-" + std::u16string(1, static_cast<char16_t>(u'1' + i));
    registry_.AddUserHive(hive);
    if (c.flags[i] != nullptr) {
      registry_.SetString(RootKey::kUsers, hive + u"\\" + kRelative, u"dr", c.flags[i]);
    }
  }
  EXPECT_EQ(store_.FindUserFlag(kRelative, u"dr"), c.found);
}

INSTANTIATE_TEST_SUITE_P(Hives, UserFlagTest,
                         testing::Values(HiveCase{"no hives", {}, u""},
                                         HiveCase{"second holds 1", {u"0", u"1"}, u"1"},
                                         HiveCase{"one with a blank", {u"1 ", u"0"}, u""},
                                         HiveCase{"absent then 1", {nullptr, u"1"}, u"1"},
                                         HiveCase{"only 11 and 01", {u"11", u"01"}, u""},
                                         HiveCase{"empty value", {u""}, u""}),
                         [](const testing::TestParamInfo<HiveCase>& param) {
                           std::string name = param.param.label;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

TEST_F(RegistryStoreTest, FindUserFlagSkipsAHiveWhoseNameDoesNotFit) {
  const std::u16string longName(300, u'L');
  registry_.AddUserHive(longName);
  registry_.SetString(RootKey::kUsers, longName + u"\\" + kRelative, u"dr", u"1");
  EXPECT_EQ(store_.FindUserFlag(kRelative, u"dr"), u"");
  registry_.SetString(RootKey::kUsers, u"S-1-5-18\\" + kRelative, u"dr", u"1");
  EXPECT_EQ(store_.FindUserFlag(kRelative, u"dr"), u"1");
}

TEST_F(RegistryStoreTest, ResetUserValuesWritesZeroOverEveryNonEmptyValue) {
  registry_.SetString(RootKey::kUsers, u"S-1-5-21-1\\" + kRelative, u"dr", u"1");
  registry_.SetString(RootKey::kUsers, u"S-1-5-21-2\\" + kRelative, u"dr", u"0");
  registry_.AddUserHive(u"S-1-5-21-3");
  registry_.SetString(RootKey::kUsers, u"S-1-5-21-4\\" + kRelative, u"dr", u"");

  store_.ResetUserValues(kRelative, u"dr");

  EXPECT_EQ(registry_.GetString(RootKey::kUsers, u"S-1-5-21-1\\" + kRelative, u"dr"), u"0");
  EXPECT_EQ(registry_.GetString(RootKey::kUsers, u"S-1-5-21-2\\" + kRelative, u"dr"), u"0");
  EXPECT_FALSE(registry_.HasKey(RootKey::kUsers, u"S-1-5-21-3\\" + kRelative));
  // Exactly the two non-empty values are written, the "0" again too; nothing else is touched.
  const std::vector<std::u16string> expected{u"SetValue S-1-5-21-1\\" + kRelative + u"\\dr",
                                             u"SetValue S-1-5-21-2\\" + kRelative + u"\\dr"};
  EXPECT_EQ(registry_.Writes(), expected);
}

TEST(IsAllDigitsTest, AcceptsOnlyAsciiDigits) {
  const struct {
    std::u16string text;
    bool digits;
  } cases[] = {
      {u"12345678", true}, {u"", true},     {u"-5", false}, {u" 5", false},
      {u"5 ", false},      {u"1.5", false}, {u"٣", false},  // an Arabic-Indic digit
      {u"０", false},                                       // a full-width digit
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(IsAllDigits(cases[i].text), cases[i].digits) << "case " << i;
  }
}

}  // namespace
}  // namespace velmo
