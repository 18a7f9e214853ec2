// The whole update check over real HTTPS on loopback: the request as the server receives it, and
// the answer's decision and day write-back in a real registry store.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "app/launch_context.h"
#include "app/velmo_update_app.h"
#include "platform/posix/curl_network.h"
#include "platform/posix/posix_platform.h"
#include "platform/posix/sqlite_registry.h"
#include "platform/win_codes.h"
#include "test_servers.h"
#include "util/text.h"

namespace velmo {
namespace {

using platform::RootKey;

constexpr char16_t kToken[] = u"kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5f";
constexpr char kClientId[] = "{5C1E7A20-88B4-4F0D-A3C9-2E6B0D4F7A11}";
constexpr char kEnrollment[] = "3f1c9a7e-0b2d-4e8f-9a61-d2c4b6e8f0a1";
constexpr char kUser[] = "S-1-5-21-3623811015-3361044348-30300820-1013";

TEST(CheckUpdateIntegrationTest, BetaChannelRequestAndAnswer) {
  test::TempFolder folder;
  test::TestCa ca;
  ASSERT_TRUE(test::MakeTestCa(folder.path(), &ca));
  test::LoopbackServer server(&ca);
  ASSERT_TRUE(server.ok());
  const std::string answer =
      R"({"message": {"@version": "1.3.0.0", "@url": "https://localhost/full.exe", )"
      R"("@diff_installer_url": "https://localhost/diff.exe", "@elapsed_days": 19000}})";
  server.Script({test::Reply(test::HttpAnswer(200, answer))});

  // The real store, code pages and system facts; the network trusts the test CA. Clock and
  // random source are real too: the start delay is off.
  posix::PosixSettings posixSettings;
  posixSettings.registryDir = folder.path() + "/registry";
  posix::PosixPlatform host(posixSettings);
  posix::CurlSettings curl;
  curl.connectTimeoutMs = 5000;
  curl.receiveTimeoutMs = 5000;
  curl.httpsRoots = ca.caCertFile;
  const std::unique_ptr<platform::Network> network = posix::MakeCurlNetwork(curl);
  platform::Platform& real = host.View();
  platform::Platform view{real.registry, *network,    real.files,  real.processes, real.trust,
                          real.clock,    real.random, real.system, real.codePages, real.threads};

  RunSettings settings;
  settings.launchToken = kToken;
  settings.updateHostStable = u"stable.invalid";
  settings.updateHostDev = u"dev.invalid";
  settings.updateHostBeta = u"localhost:" + DecimalText(uint64_t{server.port()});
  settings.startDelayModulusMs = 0;
  CVelmoUpdateApp app(view, settings);
  const std::vector<std::u16string> arguments{u"velmo_update", kToken, u"--zurevi-beta"};
  ASSERT_TRUE(ParseLaunchContext(arguments, kToken, app.context()));
  const UpdateContext& context = app.context();

  RegistryStore& registry = app.registry();
  registry.WriteString(RootKey::kLocalMachine, context.clientsKeyPath, u"pv", u"1.2.3.4");
  registry.WriteString(RootKey::kLocalMachine, context.clientStateMediumKeyPath, u"arch", u"x86");
  registry.WriteString(RootKey::kLocalMachine, context.clientStateMediumKeyPath, u"clientid",
                       Utf8ToUtf16(kClientId));
  registry.WriteDword(context.clientStateMediumKeyPath, u"global", 1);
  registry.WriteString(RootKey::kLocalMachine, u"SOFTWARE\\Policies\\Tavrix\\Tavrix Velmo",
                       u"CloudManagementEnrollmentToken", Utf8ToUtf16(kEnrollment));
  // User hives come with a user's profile; the updater itself never makes one.
  ASSERT_EQ(posix::SqliteRegistry(posixSettings.registryDir).CreateUserHive(Utf8ToUtf16(kUser)),
            platform::kErrorSuccess);
  const std::u16string userKey = Utf8ToUtf16(kUser) + u"\\" + context.clientStateKeyPath;
  registry.WriteString(RootKey::kUsers, userKey, u"dr", u"1");

  EXPECT_EQ(app.CheckUpdate(), CheckUpdateResult::BothInstallersAvailable);

  const std::vector<test::RecordedRequest> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1U);
  const test::RecordedRequest& request = requests[0];
  EXPECT_EQ(request.requestLine, "POST /version/update/check_update HTTP/1.0");
  const std::vector<std::string>& lines = request.headerLines;
  auto line = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text); };
  EXPECT_NE(line("User-Agent: velmo_update"), lines.end());
  EXPECT_NE(line("Content-Length: " + std::to_string(request.body.size())), lines.end());
  // The enrollment token follows the content type line directly.
  const auto contentType = line("Content-Type: application/x-www-form-urlencoded");
  ASSERT_NE(contentType, lines.end());
  ASSERT_NE(contentType + 1, lines.end());
  EXPECT_EQ(*(contentType + 1), std::string("Enrollment-Token: ") + kEnrollment);

  const std::string osVersion = Utf16ToUtf8(app.GetOsVersionText());
  const std::string prefix = std::string("clientid=") + kClientId +
                             "&os=win&arch=x86&version=1.2.3.4&osVersion=" + osVersion +
                             "&code=global&rd=-1&ad=-1&pingFreshness=";
  ASSERT_EQ(request.body.substr(0, prefix.size()), prefix);
  const std::string sentFreshness = request.body.substr(prefix.size());
  EXPECT_TRUE(std::regex_match(sentFreshness,
                               std::regex(R"(\{[0-9A-F]{8}-([0-9A-F]{4}-){3}[0-9A-F]{12}\})")))
      << sentFreshness;

  EXPECT_EQ(context.currentVersion, u"1.2.3.4");
  EXPECT_EQ(context.updateVersion, u"1.3.0.0");
  EXPECT_EQ(context.fullInstallerUrl, u"https://localhost/full.exe");
  EXPECT_EQ(context.diffInstallerUrl, u"https://localhost/diff.exe");
  EXPECT_EQ(context.elapsedDays, u"19000");

  // Both days recorded, the browser's run flag reset, and a new freshness token.
  const std::u16string& state = context.clientStateKeyPath;
  EXPECT_EQ(registry.ReadString(RootKey::kLocalMachine, state, u"DayOfLastRollCall"), u"19000");
  EXPECT_EQ(registry.ReadString(RootKey::kLocalMachine, state, u"DayOfLastActivity"), u"19000");
  EXPECT_EQ(registry.ReadString(RootKey::kUsers, userKey, u"dr"), u"0");
  const std::u16string freshness =
      registry.ReadString(RootKey::kLocalMachine, state, u"ping_freshness");
  EXPECT_EQ(freshness.size(), 38U);
  EXPECT_NE(Utf16ToUtf8(freshness), sentFreshness);
}

}  // namespace
}  // namespace velmo
