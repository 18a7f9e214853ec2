// URL downloads through the libcurl back-end: reads over TLS, interim answers, redirects and the
// schemes they may lead to, slow bodies and failures after the answer began. Plain-HTTP reads,
// the Content-Length text and a refused connection are in the network contract suite.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/curl_network.h"
#include "platform/win_codes.h"
#include "test_servers.h"
#include "util/text.h"

namespace velmo {
namespace {

using test::HttpAnswer;
using test::LoopbackServer;
using test::Reply;

class HttpDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::MakeTestCa(folder_.path(), &ca_));
    settings_.connectTimeoutMs = 2000;
    settings_.receiveTimeoutMs = 1000;
    settings_.httpsRoots = ca_.caCertFile;
    network_ = posix::MakeCurlNetwork(settings_);
    uint32_t error = 0;
    session_ = network_->OpenSession(u"velmo_update", &error);
    ASSERT_NE(session_, nullptr);
  }

  static std::u16string Url(const LoopbackServer& server, const char* scheme, const char* path) {
    return Utf8ToUtf16(std::string(scheme) + "://localhost:" + std::to_string(server.port()) +
                       path);
  }

  // Reads the whole body in reads of `chunk` bytes; false when a read fails.
  static bool ReadAll(platform::UrlStream& stream, uint32_t chunk, std::string& body) {
    std::string buffer(chunk, '\0');
    while (true) {
      uint32_t read = 0;
      if (!stream.Read(reinterpret_cast<uint8_t*>(buffer.data()), chunk, &read)) return false;
      if (read == 0) return true;
      EXPECT_LE(read, chunk);
      body.append(buffer.data(), read);
    }
  }

  test::TempFolder folder_;
  test::TestCa ca_;
  posix::CurlSettings settings_;
  std::unique_ptr<platform::Network> network_;
  std::unique_ptr<platform::InternetSession> session_;
};

// The same reads as in the contract suite, over TLS, which that suite leaves to each back-end.
TEST_F(HttpDownloadTest, ReadsATlsBodyInPiecesOfAtMostTheBuffer) {
  std::string payload;
  for (int i = 0; payload.size() < 300000; ++i) payload += std::to_string(i) + ",";
  LoopbackServer server(&ca_);
  server.Script({Reply(HttpAnswer(200, payload))});
  uint32_t error = 0;
  auto stream = session_->OpenUrl(Url(server, "https", "/velmo_install.exe"), &error);
  ASSERT_NE(stream, nullptr) << error;
  EXPECT_EQ(stream->ContentLengthText(), Utf8ToUtf16(std::to_string(payload.size())));
  std::string body;
  ASSERT_TRUE(ReadAll(*stream, 2048, body));
  EXPECT_EQ(body, payload);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "GET /velmo_install.exe HTTP/1.1");
}

TEST_F(HttpDownloadTest, FollowsARedirectToHttpsAndReportsTheFinalLength) {
  LoopbackServer target(&ca_);
  target.Script({Reply(HttpAnswer(200, "installer"))});
  LoopbackServer plain;
  const std::string location =
      "Location: https://localhost:" + std::to_string(target.port()) + "/final.exe\r\n";
  plain.Script({Reply(HttpAnswer(302, "moved, with a longer body", location))});
  uint32_t error = 0;
  auto stream = session_->OpenUrl(Url(plain, "http", "/start.exe"), &error);
  ASSERT_NE(stream, nullptr) << error;
  EXPECT_EQ(stream->ContentLengthText(), u"9");
  std::string body;
  ASSERT_TRUE(ReadAll(*stream, 4, body));
  EXPECT_EQ(body, "installer");
}

// An interim answer of any 1xx code (here 103 Early Hints, with header lines of its own) is no
// head of the download: the URL opens with the final head and its Content-Length. The final head
// comes a moment later, so an open that stopped at the interim one would show.
TEST_F(HttpDownloadTest, OpensWithTheFinalHeadPastAnEarlyHintsAnswer) {
  const std::string interim =
      "HTTP/1.1 103 Early Hints\r\nLink: </velmo.css>; rel=preload\r\n"
      "Link: </velmo.js>; rel=preload\r\n\r\n";
  LoopbackServer server;
  server.Script({test::Trickle(interim + HttpAnswer(200, "installer"), interim.size(), 200)});
  uint32_t error = 0;
  auto stream = session_->OpenUrl(Url(server, "http", "/velmo_install.exe"), &error);
  ASSERT_NE(stream, nullptr) << error;
  EXPECT_EQ(stream->ContentLengthText(), u"9");
  std::string body;
  ASSERT_TRUE(ReadAll(*stream, 2048, body));
  EXPECT_EQ(body, "installer");
}

TEST_F(HttpDownloadTest, RefusesOtherSchemesAndRedirectsToThem) {
  uint32_t error = 0;
  EXPECT_EQ(session_->OpenUrl(u"file:///etc/passwd", &error), nullptr);
  EXPECT_EQ(error, platform::kInternetUnrecognizedScheme);

  LoopbackServer plain;
  plain.Script({Reply(HttpAnswer(302, "", "Location: file:///etc/passwd\r\n"))});
  error = 0;
  EXPECT_EQ(session_->OpenUrl(Url(plain, "http", "/x"), &error), nullptr);
  EXPECT_NE(error, 0u);
}

// The receive bound is about silence, not about the whole download: a body that keeps moving
// may take longer than the bound in total. The pauses are a fifteenth of the bound, so a server
// thread that a busy machine holds back for a second still keeps the body moving; the whole
// answer takes about twice the bound.
TEST_F(HttpDownloadTest, SlowButMovingBodyIsNotCutOff) {
  settings_.receiveTimeoutMs = 1500;
  auto network = posix::MakeCurlNetwork(settings_);
  uint32_t error = 0;
  auto session = network->OpenSession(u"velmo_update", &error);
  ASSERT_NE(session, nullptr);
  const std::string payload(200, 'p');
  LoopbackServer server;
  server.Script({test::Trickle(HttpAnswer(200, payload), 8, 100)});
  auto stream = session->OpenUrl(Url(server, "http", "/slow"), &error);
  ASSERT_NE(stream, nullptr) << error;
  std::string body;
  ASSERT_TRUE(ReadAll(*stream, 2048, body));
  EXPECT_EQ(body, payload);
}

TEST_F(HttpDownloadTest, OpenAndReadFailuresCarryWindowsCodes) {
  LoopbackServer hanging;
  hanging.Script({test::Hang()});
  uint32_t error = 0;
  EXPECT_EQ(session_->OpenUrl(Url(hanging, "http", "/x"), &error), nullptr);
  EXPECT_EQ(error, platform::kInternetTimeout);

  // The body stalls after its first bytes: the read after them ends with the receive bound.
  LoopbackServer stalling;
  stalling.Script({test::Hang("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst")});
  auto stalled = session_->OpenUrl(Url(stalling, "http", "/x"), &error);
  ASSERT_NE(stalled, nullptr);
  uint8_t buffer[64];
  uint32_t read = 0;
  ASSERT_TRUE(stalled->Read(buffer, sizeof buffer, &read));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), read), "first");
  EXPECT_FALSE(stalled->Read(buffer, sizeof buffer, &read));

  // The body stops short of its Content-Length: the bytes that came are read, then a failure.
  LoopbackServer cut;
  cut.Script({Reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part")});
  auto stream = session_->OpenUrl(Url(cut, "http", "/x"), &error);
  ASSERT_NE(stream, nullptr);
  std::string body;
  EXPECT_FALSE(ReadAll(*stream, 2048, body));
  EXPECT_EQ(body, "only part");
}

}  // namespace
}  // namespace velmo
