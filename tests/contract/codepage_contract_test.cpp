// The code-page conversions behave alike on every back-end: ASCII passes both ways, and what the
// code page cannot hold becomes '?'. The test process keeps the "C" locale, whose code set is
// ASCII, so the fake's single-byte page and the POSIX locale agree.
#include <clocale>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/codepage.h"
#include "platform/fake/system.h"
#include "platform/posix/posix_platform.h"

namespace velmo {
namespace {

struct Backend {
  const char* name;
  std::function<std::unique_ptr<platform::CodePages>()> make;
};

class CodePageContractTest : public ::testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<platform::CodePages> pages_ = GetParam().make();
};

TEST_P(CodePageContractTest, ConvertsToTheAnsiPage) {
  struct Case {
    std::u16string text;
    std::string bytes;
  };
  const Case cases[] = {
      {u"", ""},
      {u"appid={8A69D345-D564-463C-AFF1-A69D9E530F96}&v=1.0",
       "appid={8A69D345-D564-463C-AFF1-A69D9E530F96}&v=1.0"},
      {u"tab\tline\r\n\"q\"\\/", "tab\tline\r\n\"q\"\\/"},
      {u"caf\xE9 \xD55C\xAE00.", "caf? ??."},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
  };
  for (platform::CodePage page : {platform::CodePage::kAnsi, platform::CodePage::kThreadAnsi}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.bytes);
      EXPECT_EQ(pages_->ToAnsi(c.text, page), c.bytes);
    }
  }
}

TEST_P(CodePageContractTest, ConvertsFromTheAnsiPage) {
  struct Case {
    std::string bytes;
    std::u16string text;
  };
  const Case cases[] = {
      {"", u""},
      {"{ \"status\": \"none\" }", u"{ \"status\": \"none\" }"},
      {"x\x80y\xFF", u"x?y?"},
  };
  for (platform::CodePage page : {platform::CodePage::kAnsi, platform::CodePage::kThreadAnsi}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.bytes);
      EXPECT_EQ(pages_->FromAnsi(c.bytes, page), c.text);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, CodePageContractTest,
    ::testing::Values(Backend{"fake", [] { return std::make_unique<fake::FakeCodePages>(); }},
                      Backend{"posix", [] { return posix::MakeCodePages(); }}),
    [](const ::testing::TestParamInfo<Backend>& param) { return std::string(param.param.name); });

// With a UTF-8 locale the POSIX page is UTF-8: every character passes, and only what UTF-8
// cannot carry (a lone surrogate, a broken sequence) becomes '?'.
TEST(PosixCodePageTest, FollowsTheCodeSetOfTheLocale) {
  const std::string previous = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) GTEST_SKIP() << "no C.UTF-8 locale";
  auto pages = posix::MakeCodePages();
  EXPECT_EQ(pages->ToAnsi(u"caf\xE9 \xD55C", platform::CodePage::kAnsi),
            "caf\xC3\xA9 \xED\x95\x9C");
  EXPECT_EQ(pages->ToAnsi(u"\xD83D\xDE00", platform::CodePage::kThreadAnsi), "\xF0\x9F\x98\x80");
  EXPECT_EQ(pages->ToAnsi(u"a\xD800z", platform::CodePage::kAnsi), "a?z");
  EXPECT_EQ(pages->FromAnsi("\xED\x95\x9C!", platform::CodePage::kAnsi), u"\xD55C!");
  EXPECT_EQ(pages->FromAnsi("a\xFFz\xE2\x82", platform::CodePage::kThreadAnsi), u"a?z?");
  std::setlocale(LC_CTYPE, previous.c_str());
}

}  // namespace
}  // namespace velmo
