// Event records, their JSON body and the two event kinds, on the fake back-end.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>

#include "app/velmo_update_app.h"
#include "platform/fake/fake_platform.h"
#include "platform/win_codes.h"
#include "report/event_record.h"
#include "report/event_transport.h"
#include "util/text.h"

namespace velmo {
namespace {

constexpr char16_t kClientsKey[] = u"Software\\Tavrix\\Update\\Clients\\{APP}";
constexpr char16_t kCollector[] = u"collector.example:8080";
constexpr char16_t kStoreUrl[] = u"http://collector.example:8080/_store";

// The fields of a posted event body, parsed as JSON (which it must be).
Json::Value ParseBody(const std::string& body) {
  Json::Value parsed;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  EXPECT_TRUE(reader->parse(body.data(), body.data() + body.size(), &parsed, &errors))
      << errors << "\n"
      << body;
  return parsed;
}

class ReportEventTest : public ::testing::Test {
 protected:
  ReportEventTest() : app_(view_, Settings()) {
    app_.context().clientsKeyPath = kClientsKey;
    app_.context().channelSwitch = u"--zurevi-dev";
    fakes_.network.SetPostAnswer(kStoreUrl, {true, 0, {}});
  }

  static RunSettings Settings() {
    RunSettings settings;
    settings.collectorHost = kCollector;
    return settings;
  }

  std::vector<platform::HttpPost> Posts() const { return fakes_.network.Posts(); }

  fake::FakePlatform fakes_;
  platform::Platform view_ = fakes_.View();
  CVelmoUpdateApp app_;
};

TEST(EventRecordTest, OrdersKeysByCodeUnitsAndKeepsTheFirstValue) {
  EventRecord record;
  record.Add(u"b", u"1");
  record.Add(u"a", u"2");
  record.Add(u"Z", u"3");
  record.Add(u"\xE9", u"4");
  record.Add(u"b", u"replaced?");
  std::u16string keys;
  for (const auto& [key, value] : record.fields()) keys += key;
  EXPECT_EQ(keys, u"Zab\xE9");
  EXPECT_EQ(record.Value(u"b"), u"1");
}

TEST(EventRecordTest, ChannelNamesFollowTheSwitchExactly) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"", u"stable"},           {u"--zurevi-stable", u"stable"}, {u"--zurevi-beta", u"beta"},
      {u"--zurevi-dev", u"dev"},  {u"--zurevi-canary", u"canary"}, {u"--ZUREVI-DEV", u"stable"},
      {u"--zurevi-x", u"stable"},
  };
  for (const auto& [channelSwitch, name] : cases) {
    SCOPED_TRACE(Utf16ToUtf8(channelSwitch));
    EXPECT_EQ(ChannelName(channelSwitch), name);
  }
}

TEST(EventRecordTest, MakesTheSevenCommonFieldsAndReadsPvEachTime) {
  fake::FakePlatform fakes;
  RegistryStore registry(fakes.registry);
  UpdateContext context;
  context.clientsKeyPath = kClientsKey;
  context.channelSwitch = u"--zurevi-canary";
  fakes.system.hostAddress = u"";

  EventRecord first = MakeEventRecord(context, registry, fakes.system);
  std::u16string keys;
  for (const auto& [key, value] : first.fields()) keys += key + u",";
  EXPECT_EQ(keys, u"arch,channel,host,logSource,logType,projectName,projectVersion,");
  EXPECT_EQ(first.Value(u"projectVersion"), u"");
  EXPECT_EQ(first.Value(u"arch"), u"");
  EXPECT_EQ(first.Value(u"host"), u"");
  EXPECT_EQ(first.Value(u"channel"), u"canary");
  EXPECT_EQ(first.Value(u"logSource"), u"Velmo Updater");
  EXPECT_EQ(first.Value(u"logType"), u"kesto2-app");
  first.Add(u"projectName", u"other");
  EXPECT_EQ(first.Value(u"projectName"), u"velmo_installer");

  fakes.registry.SetString(platform::RootKey::kLocalMachine, kClientsKey, u"pv", u"2.0.1.7");
  context.arch = u"x86";
  fakes.system.hostAddress = u"10.1.2.3";
  const EventRecord second = MakeEventRecord(context, registry, fakes.system);
  EXPECT_EQ(second.Value(u"projectVersion"), u"2.0.1.7");
  EXPECT_EQ(second.Value(u"arch"), u"x86");
  EXPECT_EQ(second.Value(u"host"), u"10.1.2.3");
}

TEST(EventBodyTest, WritesPairsInRecordOrderAndEscapesEveryText) {
  EXPECT_EQ(BuildEventBody({}), u"{}");
  EventRecord record;
  record.Add(u"title", u"say \"hi\"");
  record.Add(u"arch", u"x86");
  record.Add(u"k\\ey", u"a/b\r\n\x01");
  EXPECT_EQ(
      BuildEventBody(record),
      u"{\"arch\": \"x86\",\"k\\\\ey\": \"a\\/b\\r\\n\\u0001\",\"title\": \"say \\\"hi\\\"\"}");
}

TEST(EventBodyTest, EmptyCollectorHostSendsNothing) {
  fake::FakeNetwork network;
  fake::FakeCodePages codePages;
  EXPECT_FALSE(PostEventBody(network, codePages, u"", u"{}"));
  EXPECT_TRUE(network.Posts().empty());
}

TEST(EventBodyTest, PostsToTheStoreWithoutHeadersAndDropsTheAnswer) {
  fake::FakeNetwork network;
  fake::FakeCodePages codePages;
  network.SetPostAnswer(kStoreUrl, {true, 0, "ignored"});
  EXPECT_TRUE(PostEventBody(network, codePages, kCollector, u"{\"msg\": \"\xD55C\"}"));
  network.SetPostAnswer(kStoreUrl, {false, platform::kInternetCannotConnect, {}});
  EXPECT_FALSE(PostEventBody(network, codePages, kCollector, u"{}"));
  // No collector answers more than 64 KiB: one byte more fails the event, so an answer without
  // end cannot hold the thread that reports.
  network.SetPostAnswer(kStoreUrl, {true, 0, std::string(65536, 'x')});
  EXPECT_TRUE(PostEventBody(network, codePages, kCollector, u"{}"));
  network.SetPostAnswer(kStoreUrl, {true, 0, std::string(65537, 'x')});
  EXPECT_FALSE(PostEventBody(network, codePages, kCollector, u"{}"));
  const auto posts = network.Posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[0].url, kStoreUrl);
  EXPECT_EQ(posts[0].userAgent, u"VelmoSetup");
  EXPECT_FALSE(posts[0].forceTls);
  EXPECT_EQ(posts[0].headerText, u"");
  EXPECT_FALSE(posts[0].keepAnswer);
  EXPECT_EQ(posts[0].body, "{\"msg\": \"?\"}");
}

TEST_F(ReportEventTest, MessageEventsLeaveOnlyOnDevAndCanary) {
  const std::pair<std::u16string, size_t> cases[] = {
      {u"", 0},
      {u"--zurevi-beta", 0},
      {u"--zurevi-stable", 0},
      {u"--zurevi-dev", 1},
      {u"--zurevi-canary", 1},
      {u"--zurevi-DEV", 0},
  };
  for (const auto& [channelSwitch, sent] : cases) {
    SCOPED_TRACE(Utf16ToUtf8(channelSwitch));
    const size_t before = Posts().size();
    app_.context().channelSwitch = channelSwitch;
    app_.SendMessageEvent(u"CheckUpdateResult", u"CheckUpdateResult::NoUpdate");
    EXPECT_EQ(Posts().size() - before, sent);
  }
}

TEST_F(ReportEventTest, MessageTextIsEscapedOnceAndTitleAsWell) {
  struct Case {
    std::u16string msg;
    std::string expectedMsg;  // as it appears between the quotes of the body
  };
  const Case cases[] = {
      {u"a/b", "a\\/b"},
      {u"line\r\n", "line\\r\\n"},
      {u"{ \"status\": \"none\" }", "{ \\\"status\\\": \\\"none\\\" }"},
      {u"back\\slash", "back\\\\slash"},
      {u"\x6F22\x5B57 ok", "?? ok"},  // outside the thread's code page: its default character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expectedMsg);
    app_.SendMessageEvent(u"say \"x\"", c.msg);
    const std::string body = Posts().back().body;
    EXPECT_NE(body.find("\"msg\": \"" + c.expectedMsg + "\","), std::string::npos) << body;
    EXPECT_NE(body.find("\"title\": \"say \\\"x\\\"\"}"), std::string::npos) << body;
    const Json::Value parsed = ParseBody(body);
    EXPECT_EQ(parsed.size(), 9u);
    EXPECT_EQ(parsed["title"].asString(), "say \"x\"");
  }
}

TEST_F(ReportEventTest, InstallResultEventCarriesTheOutcomeFields) {
  app_.context().channelSwitch = u"";  // sent on every channel
  app_.context().installerName = u"diff installer";
  struct Case {
    InstallOutcome outcome;
    std::string errorCode;
    const char* exitCode;   // null: no "exitCode" key
    const char* lastError;  // null: no "lastError" key
  };
  const Case cases[] = {
      {InstallOutcome(OutcomeKind::kInstallError, 3), "Failed to install TAVRIX Velmo.",
       "EXISTING_VERSION_LAUNCHED", nullptr},
      {InstallOutcome(OutcomeKind::kDownloadError, 3),
       "Failed to download TAVRIX Velmo installer "
       "binary file.",
       nullptr, nullptr},
      {InstallOutcome(OutcomeKind::kNetworkError, 0, {}, 12029), "Check Network Connection...",
       nullptr, "A connection with the server could not be established (0x2EFD)"},
      {InstallOutcome(OutcomeKind::kSuccess), "Installation has been succeeded.", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorCode);
    app_.SendInstallResultEvent(u"2.0.0.0", u"1.9.0.0", c.outcome);
    const Json::Value event = ParseBody(Posts().back().body);
    EXPECT_EQ(event["installerName"].asString(), "diff installer");
    EXPECT_EQ(event["updateVersion"].asString(), "2.0.0.0");
    EXPECT_EQ(event["oldVersion"].asString(), "1.9.0.0");
    EXPECT_EQ(event["channel"].asString(), "stable");
    EXPECT_EQ(event["errorCode"].asString(), c.errorCode);
    EXPECT_EQ(event.isMember("exitCode"), c.exitCode != nullptr);
    EXPECT_EQ(event.get("exitCode", "absent").asString(), c.exitCode ? c.exitCode : "absent");
    EXPECT_EQ(event.isMember("lastError"), c.lastError != nullptr);
    EXPECT_EQ(event.get("lastError", "absent").asString(), c.lastError ? c.lastError : "absent");
  }
}

TEST_F(ReportEventTest, CheckFailureEventHasAnEmptyInstallerName) {
  app_.SendInstallResultEvent(u"", u"0.0.0.0", InstallOutcome(OutcomeKind::kCheckError));
  const Json::Value event = ParseBody(Posts().back().body);
  EXPECT_TRUE(event.isMember("installerName"));
  EXPECT_EQ(event["installerName"].asString(), "");
  EXPECT_EQ(event["errorCode"].asString(), "Failed to check update.");
  EXPECT_EQ(event.size(), 11u);
}

TEST_F(ReportEventTest, NoEventLeavesWithoutACollectorHost) {
  fake::FakePlatform fakes;
  platform::Platform view = fakes.View();
  CVelmoUpdateApp app(view, RunSettings{});
  app.context().channelSwitch = u"--zurevi-dev";
  app.SendMessageEvent(u"t", u"m");
  app.SendInstallResultEvent(u"", u"", InstallOutcome(OutcomeKind::kCheckError));
  EXPECT_TRUE(fakes.network.Posts().empty());
}

}  // namespace
}  // namespace velmo
