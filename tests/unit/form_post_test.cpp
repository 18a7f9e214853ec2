// The form POST as the core drives it: the URL check, the request handed to the network, the
// answer decoding and the untouched answer on failure.
#include "check/form_post.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/fake/network.h"
#include "platform/fake/system.h"
#include "platform/win_codes.h"
#include "util/text.h"

namespace velmo {
namespace {

constexpr char16_t kUrl[] = u"https://update.example/version/update/check_update";

TEST(FormPostTest, AcceptsOnlyAbsoluteHttpUrlsWithAHost) {
  struct Case {
    std::u16string url;
    bool accepted;
  };
  const Case cases[] = {
      {u"https://update.example/version/update/check_update", true},
      {u"HTTPS://update.example", true},
      {u"http://127.0.0.1:8443/x?y=1", true},
      {u"http://[::1]:8080/", true},
      {u"https://host:65535/", true},
      {u"https:///path", false},
      {u"https://:443/path", false},
      {u"https://host:0/", false},
      {u"https://host:65536/", false},
      {u"https://host:44a/", false},
      {u"https://host:/", false},
      {u"https://user@host/", false},
      {u"ftp://host/", false},
      {u"update.example/version", false},
      {u"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf16ToUtf8(c.url));
    EXPECT_EQ(IsAbsoluteHttpUrl(c.url), c.accepted);
  }
}

TEST(FormPostTest, PostsOverTlsWithTheFormHeaderFirst) {
  fake::FakeNetwork network;
  fake::FakeCodePages codePages;
  network.SetPostAnswer(kUrl, {true, 0, "ok"});
  std::u16string answer;
  ASSERT_TRUE(HttpFormPost(network, codePages, kUrl, u"Enrollment-Token: t\r\n", u"a=1&name=\xD55C",
                           answer));
  EXPECT_EQ(answer, u"ok");
  const auto posts = network.Posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].url, kUrl);
  EXPECT_EQ(posts[0].userAgent, u"velmo_update");
  EXPECT_TRUE(posts[0].forceTls);
  EXPECT_TRUE(posts[0].keepAnswer);
  EXPECT_EQ(posts[0].headerText,
            u"Content-Type: application/x-www-form-urlencoded\r\nEnrollment-Token: t\r\n");
  EXPECT_EQ(posts[0].body, "a=1&name=?");  // the ANSI code page's default character
}

TEST(FormPostTest, FailuresLeaveTheAnswerUntouched) {
  fake::FakeNetwork network;
  fake::FakeCodePages codePages;
  network.SetPostAnswer(kUrl, {false, platform::kInternetCannotConnect, {}});
  const std::u16string tooLongUrl = u"https://long.example/";
  // One byte over 1 MiB: an answer no service sends.
  network.SetPostAnswer(tooLongUrl, {true, 0, std::string(1'048'577, 'x')});

  std::u16string answer = u"kept";
  EXPECT_FALSE(HttpFormPost(network, codePages, kUrl, u"", u"", answer));
  EXPECT_FALSE(HttpFormPost(network, codePages, tooLongUrl, u"", u"", answer));
  EXPECT_FALSE(HttpFormPost(network, codePages, u"not a url", u"", u"", answer));
  EXPECT_EQ(answer, u"kept");
  EXPECT_EQ(network.Posts().size(), 2u);  // nothing was sent for the URL that did not parse

  // 1 MiB exactly comes back whole.
  const std::u16string longestUrl = u"https://longest.example/";
  network.SetPostAnswer(longestUrl, {true, 0, std::string(1'048'576, 'x')});
  EXPECT_TRUE(HttpFormPost(network, codePages, longestUrl, u"", u"", answer));
  EXPECT_EQ(answer, std::u16string(1'048'576, u'x'));
}

TEST(FormPostTest, DecodesPiecesWithoutSplittingCharacters) {
  const std::string hangul = "\xED\x95\x9C";  // one three-byte character
  const std::string a2045(2045, 'a');
  struct Case {
    const char* name;
    std::string bytes;
    std::u16string expected;
  };
  const Case cases[] = {
      {"crlf", "a\r\nb\r\n", u"a\nb\n"},
      {"lone cr", "a\rb", u"ab"},
      {"empty", "", u""},
      {"nul ends its piece, line end included", std::string("ab\0cd\nef", 8), u"abef"},
      {"character across the piece end", a2045 + hangul + "z",
       Utf8ToUtf16(a2045) + u"\xD55C" + u"z"},
      {"four-byte character across the piece end", std::string(2044, 'a') + "\xF0\x9F\x98\x80",
       Utf8ToUtf16(std::string(2044, 'a')) + u"\xD83D\xDE00"},
      {"cr does not count towards a piece", std::string(2045, '\r') + a2045 + hangul,
       Utf8ToUtf16(a2045) + u"\xD55C"},
      {"long text without line ends", std::string(5000, 'q'), Utf8ToUtf16(std::string(5000, 'q'))},
      {"invalid bytes", "\xFF\n", u"\xFFFD\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeFormAnswer(c.bytes), c.expected);
  }
}

// A NUL ends only the piece it is in: with pieces of 2046 bytes, text after the next piece
// boundary comes back.
TEST(FormPostTest, NulDropsTheRestOfItsPieceOnly) {
  std::string bytes = "x" + std::string(1, '\0') + std::string(2044, 'y') + "tail";
  EXPECT_EQ(DecodeFormAnswer(bytes), u"xtail");
}

}  // namespace
}  // namespace velmo
