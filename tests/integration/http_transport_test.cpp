// The libcurl back-end against loopback servers: what reaches the wire, how answers come back,
// and how failures end.
#include <json/json.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/velmo_update_app.h"
#include "check/form_post.h"
#include "platform/fake/fake_platform.h"
#include "platform/posix/curl_network.h"
#include "platform/posix/posix_platform.h"
#include "platform/win_codes.h"
#include "test_servers.h"
#include "util/text.h"
#include "velmo/build_settings.h"

namespace velmo {
namespace {

using test::HttpAnswer;
using test::LoopbackServer;
using test::Reply;

std::u16string U(const std::string& text) { return Utf8ToUtf16(text); }

class HttpTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::MakeTestCa(folder_.path(), &ca_));
    settings_.connectTimeoutMs = 2000;
    settings_.receiveTimeoutMs = 1000;
    settings_.httpsRoots = ca_.caCertFile;
    network_ = posix::MakeCurlNetwork(settings_);
  }

  std::u16string CheckUrl(const LoopbackServer& server, const char* scheme = "https") {
    return U(std::string(scheme) + "://localhost:" + std::to_string(server.port()) +
             "/version/update/check_update");
  }

  test::TempFolder folder_;
  test::TestCa ca_;
  posix::CurlSettings settings_;
  std::unique_ptr<platform::Network> network_;
  fake::FakeCodePages codePages_;
};

TEST_F(HttpTransportTest, FormPostSendsTheRequestLinesAndBodyAsGiven) {
  LoopbackServer server(&ca_);
  server.Script({Reply(HttpAnswer(200, "{}"))});
  std::u16string answer;
  ASSERT_TRUE(HttpFormPost(*network_, codePages_, CheckUrl(server), u"Enrollment-Token: tok-1\r\n",
                           u"appid={A}&v=1.2.3.4", answer));
  EXPECT_EQ(answer, u"{}");
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "POST /version/update/check_update HTTP/1.0");
  const std::vector<std::string> expected = {
      "Host: localhost:" + std::to_string(server.port()),
      "User-Agent: velmo_update",
      "Content-Type: application/x-www-form-urlencoded",
      "Enrollment-Token: tok-1",
      "Content-Length: 19",
  };
  EXPECT_EQ(requests[0].headerLines, expected);
  EXPECT_EQ(requests[0].body, "appid={A}&v=1.2.3.4");
}

TEST_F(HttpTransportTest, FormPostUsesTlsForAnHttpUrl) {
  LoopbackServer server(&ca_);
  server.Script({Reply(HttpAnswer(200, "secure"))});
  std::u16string answer;
  ASSERT_TRUE(HttpFormPost(*network_, codePages_, CheckUrl(server, "http"), u"", u"a=1", answer));
  EXPECT_EQ(answer, u"secure");
}

TEST_F(HttpTransportTest, FormPostReturnsTheBodyOfEveryAnswer) {
  const std::string longLine(5000, 'x');
  const std::string korean = "\xEC\x97\x85\xEB\x8D\xB0\xEC\x9D\xB4\xED\x8A\xB8";  // four syllables
  // 2045 ASCII bytes put the first byte of a three-byte character at the end of a piece.
  const std::string splitAtPiece = std::string(2045, 'a') + korean;
  struct Case {
    const char* name;
    std::string answer;
    std::u16string expected;
  };
  const Case cases[] = {
      {"crlf", HttpAnswer(200, "line one\r\nline two\r\n"), u"line one\nline two\n"},
      {"long without line ends", HttpAnswer(200, longLine), U(longLine)},
      {"utf8 across pieces", HttpAnswer(200, splitAtPiece), U(splitAtPiece)},
      {"404 page", HttpAnswer(404, "<html>Not Found</html>"), u"<html>Not Found</html>"},
      {"500 page", HttpAnswer(500, "<html>oops</html>"), u"<html>oops</html>"},
      {"empty", HttpAnswer(200, ""), u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(&ca_);
    server.Script({Reply(c.answer)});
    std::u16string answer = u"before";
    ASSERT_TRUE(HttpFormPost(*network_, codePages_, CheckUrl(server), u"", u"a=1", answer));
    EXPECT_EQ(answer, c.expected);
  }
}

// Each failure leaves the caller's answer alone and carries the code Windows would give.
TEST_F(HttpTransportTest, FailedExchangesEndWithTheirWindowsCodes) {
  test::TempFolder otherFolder;
  test::TestCa otherCa;
  ASSERT_TRUE(test::MakeTestCa(otherFolder.path(), &otherCa));

  enum class Server { kNone, kUntrusted, kScripted };
  struct Case {
    const char* name;
    Server server;
    test::ScriptedAnswer answer;
    uint32_t expected;
  };
  const Case cases[] = {
      {"refused", Server::kNone, {}, platform::kInternetCannotConnect},
      {"unknown CA", Server::kUntrusted, {}, platform::kInternetInvalidCa},
      {"never answers", Server::kScripted, test::Hang(), platform::kInternetTimeout},
      {"closes without answer", Server::kScripted, test::CloseWithoutAnswer(),
       platform::kHttpInvalidServerResponse},
      {"answer over the limit", Server::kScripted,
       Reply(HttpAnswer(200, std::string(1'048'577, 'x'))), platform::kHttpInvalidServerResponse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(&ca_);
    // Once for the back-end's own result, once through the form POST.
    if (c.server == Server::kScripted) server.Script({c.answer, c.answer});
    const uint16_t port = c.server == Server::kNone ? test::UnusedLoopbackPort() : server.port();
    posix::CurlSettings settings = settings_;
    if (c.server == Server::kUntrusted) settings.httpsRoots = otherCa.caCertFile;
    auto network = posix::MakeCurlNetwork(settings);

    platform::HttpPost request;
    request.url = U("https://localhost:" + std::to_string(port) + "/x");
    request.userAgent = u"velmo_update";
    request.forceTls = true;
    request.answerLimit = kMaxFormAnswerBytes;
    const auto started = std::chrono::steady_clock::now();
    const platform::HttpPostResult result = network->Post(request);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.lastError, c.expected);
    // Far below the 30 s default: the shortened bound was the one that applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));

    std::u16string answer = u"unchanged";
    EXPECT_FALSE(HttpFormPost(*network, codePages_, request.url, u"", u"", answer));
    EXPECT_EQ(answer, u"unchanged");
  }
}

// Development builds trust the roots named by SSL_CERT_FILE instead of the system's.
TEST_F(HttpTransportTest, DevelopmentBuildTakesTheHttpsRootsFromTheEnvironment) {
  if (!build::kDevOverrides) GTEST_SKIP() << "a build without the development overrides";
  LoopbackServer server(&ca_);
  server.Script({Reply(HttpAnswer(200, "trusted"))});
  ASSERT_EQ(::setenv("SSL_CERT_FILE", ca_.caCertFile.c_str(), 1), 0);
  posix::PosixSettings settings;
  settings.connectTimeoutMs = 2000;
  settings.receiveTimeoutMs = 1000;
  auto network = posix::MakeNetwork(settings);
  ::unsetenv("SSL_CERT_FILE");
  std::u16string answer;
  ASSERT_TRUE(HttpFormPost(*network, codePages_, CheckUrl(server), u"", u"a=1", answer));
  EXPECT_EQ(answer, u"trusted");
}

// A dev-channel status report reaches the collector as valid JSON with the record's quotes
// escaped once.
TEST_F(HttpTransportTest, DevMessageEventWithAStatusRecordReachesTheCollector) {
  LoopbackServer server;
  server.Script({Reply(HttpAnswer(200, ""))});
  fake::FakePlatform fakes;
  platform::Platform mixed{fakes.registry,  *network_,    fakes.files,  fakes.processes,
                           fakes.trust,     fakes.clock,  fakes.random, fakes.system,
                           fakes.codePages, fakes.threads};
  RunSettings settings;
  settings.collectorHost = U(server.HostPort());
  CVelmoUpdateApp app(mixed, settings);
  app.context().channelSwitch = u"--zurevi-dev";
  app.SendMessageEvent(u"SetUpdateStatus",
                       u"{ \"status\": \"checking\", \"progress\": 0, \"version\": \"\" }");

  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            "{\"arch\": \"\",\"channel\": \"dev\",\"host\": \"192.0.2.10\","
            "\"logSource\": \"Velmo Updater\",\"logType\": \"kesto2-app\","
            "\"msg\": \"{ \\\"status\\\": \\\"checking\\\", \\\"progress\\\": 0, "
            "\\\"version\\\": \\\"\\\" }\",\"projectName\": \"velmo_installer\","
            "\"projectVersion\": \"\",\"title\": \"SetUpdateStatus\"}");
  Json::Value parsed;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  const std::string& body = requests[0].body;
  ASSERT_TRUE(reader->parse(body.data(), body.data() + body.size(), &parsed, &errors)) << errors;
  EXPECT_EQ(parsed.size(), 9u);
  EXPECT_EQ(parsed["msg"].asString(),
            "{ \"status\": \"checking\", \"progress\": 0, \"version\": \"\" }");
}

}  // namespace
}  // namespace velmo
