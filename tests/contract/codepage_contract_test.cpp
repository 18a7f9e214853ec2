// The code-page conversions behave alike on every back-end: ASCII passes both ways, and what the
// code page cannot hold becomes '?'. What else a page holds differs by page, so each back-end
// brings its own cases for that.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <json/json.h>

#include "host_backends.h"
#include "platform/codepage.h"
#include "platform/fake/system.h"
#include "report/event_transport.h"

namespace velmo {
namespace {

using contract::CodePageExpectations;
using contract::HostCodePages;

constexpr platform::CodePage kPages[] = {platform::CodePage::kAnsi,
                                         platform::CodePage::kThreadAnsi};

std::unique_ptr<platform::CodePages> MakeFakePages() {
  return std::make_unique<fake::FakeCodePages>();
}

// The fake's single-byte page: ASCII and nothing else.
CodePageExpectations FakePage() {
  return {.toAnsi = {{u"caf\xE9", "caf?"}},
          .fromAnsi = {{"x\x80y\xFF", u"x?y?"}, {"caf\xE9", u"caf?"}}};
}

class CodePageContractTest : public ::testing::TestWithParam<HostCodePages> {
 protected:
  std::unique_ptr<platform::CodePages> pages_ = GetParam().make();
};

TEST_P(CodePageContractTest, ConvertsAsciiBothWaysUnchanged) {
  const std::string cases[] = {
      "",
      "appid={8A69D345-D564-463C-AFF1-A69D9E530F96}&v=1.0",
      "{ \"status\": \"none\" }",
      "tab\tline\r\n\"q\"\\/\x01\x1F\x7F",
      std::string("a\0b", 3),
  };
  for (platform::CodePage page : kPages) {
    for (const std::string& bytes : cases) {
      SCOPED_TRACE(bytes);
      const std::u16string text(bytes.begin(), bytes.end());
      EXPECT_EQ(pages_->ToAnsi(text, page), bytes);
      EXPECT_EQ(pages_->FromAnsi(bytes, page), text);
    }
  }
}

TEST_P(CodePageContractTest, WhatThePageCannotHoldBecomesAQuestionMark) {
  for (platform::CodePage page : kPages) {
    EXPECT_EQ(pages_->ToAnsi(u"\xD55C\xAE00.", page), "??.");
    EXPECT_EQ(pages_->ToAnsi(u"[\xD55C]", page), "[?]");
  }
}

TEST_P(CodePageContractTest, ConvertsWhatThisPageHolds) {
  const CodePageExpectations expected = GetParam().expectations();
  if (!expected.skip.empty()) GTEST_SKIP() << expected.skip;
  for (platform::CodePage page : kPages) {
    for (const auto& c : expected.toAnsi) {
      SCOPED_TRACE(c.bytes);
      EXPECT_EQ(pages_->ToAnsi(c.text, page), c.bytes);
    }
    for (const auto& c : expected.fromAnsi) {
      SCOPED_TRACE(c.bytes);
      EXPECT_EQ(pages_->FromAnsi(c.bytes, page), c.text);
    }
  }
}

// The event body is escaped as UTF-16 and only then converted: a character the page lacks must
// not come out as a look-alike quote or backslash (the fullwidth U+FF02 and U+FF3C map best-fit to
// '"' and '\\' in 1252) and break the JSON.
TEST_P(CodePageContractTest, AnEscapedEventBodyStaysJsonAfterTheConversion) {
  const CodePageExpectations expected = GetParam().expectations();
  if (!expected.skip.empty()) GTEST_SKIP() << expected.skip;
  EventRecord record;
  record.Add(u"msg", u"a\xFF02\xFF3C\"\\b");
  record.Add(u"\xFF02key", u"\xFF3C");
  for (platform::CodePage page : kPages) {
    const std::string bytes = pages_->ToAnsi(BuildEventBody(record), page);
    Json::Value parsed;
    std::string errors;
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(reader->parse(bytes.data(), bytes.data() + bytes.size(), &parsed, &errors))
        << bytes << ": " << errors;
    EXPECT_EQ(parsed["msg"].asString(), "a??\"\\b");
    EXPECT_EQ(parsed["?key"].asString(), "?");
    EXPECT_EQ(parsed.size(), 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CodePageContractTest,
                         ::testing::Values(HostCodePages{"fake", MakeFakePages, FakePage},
                                           contract::HostCodePageBackend()),
                         [](const ::testing::TestParamInfo<HostCodePages>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace velmo
