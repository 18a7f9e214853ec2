#include "app/launch_context.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmo {
namespace {

constexpr std::u16string_view kToken = u"kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5f";

struct ChannelCase {
  std::vector<std::u16string> arguments;
  bool accepted;
  std::u16string channelSwitch;
  std::u16string appGuid;
  std::u16string systemLevelSwitch;
};

class LaunchContextTest : public testing::TestWithParam<ChannelCase> {};

TEST_P(LaunchContextTest, SelectsChannelFromArguments) {
  const ChannelCase& c = GetParam();
  UpdateContext context;
  context.arch = u"untouched";
  ASSERT_EQ(ParseLaunchContext(c.arguments, kToken, context), c.accepted);
  if (!c.accepted) {
    EXPECT_TRUE(context.clientsKeyPath.empty());
    EXPECT_TRUE(context.appGuid.empty());
    return;
  }
  EXPECT_EQ(context.channelSwitch, c.channelSwitch);
  EXPECT_EQ(context.appGuid, c.appGuid);
  EXPECT_EQ(context.systemLevelSwitch, c.systemLevelSwitch);
  EXPECT_EQ(context.clientsKeyPath, u"Software\\Tavrix\\VelmoUpdate\\Clients\\" + c.appGuid);
  EXPECT_EQ(context.clientStateKeyPath,
            u"Software\\Tavrix\\VelmoUpdate\\ClientState\\" + c.appGuid);
  EXPECT_EQ(context.clientStateMediumKeyPath,
            u"Software\\Tavrix\\VelmoUpdate\\ClientStateMedium\\" + c.appGuid);
}

const std::u16string kStable = u"{3B9E1F40-6D2A-4C17-8E55-A0C4D7B21F09}";
const std::u16string kBeta = u"{7A41C0D2-15E8-4B3F-9C26-5E0F83A6D4B7}";
const std::u16string kDev = u"{C2D5E8F1-3A47-4D90-B1E3-6F28A9C05D12}";
const std::u16string kCanary = u"{9F06B3A8-E2C1-4A5D-8D74-1B3C6E9F20A5}";
const std::u16string kTok(kToken);

INSTANTIATE_TEST_SUITE_P(
    Arguments, LaunchContextTest,
    testing::Values(
        ChannelCase{{}, false, u"", u"", u""}, ChannelCase{{u"velmo_update"}, false, u"", u"", u""},
        ChannelCase{{u"velmo_update", kTok}, true, u"", kStable, u"--system-level"},
        ChannelCase{{u"velmo_update", kTok, u""}, true, u"", kStable, u"--system-level"},
        ChannelCase{
            {u"velmo_update", kTok, u"--zurevi-stable"}, true, u"", kStable, u"--system-level"},
        ChannelCase{{u"velmo_update", kTok, u"--zurevi-beta"},
                    true,
                    u"--zurevi-beta",
                    kBeta,
                    u"--system-level"},
        ChannelCase{{u"velmo_update", kTok, u"--zurevi-beta", u"--zurevi-dev"},
                    true,
                    u"--zurevi-beta",
                    kBeta,
                    u"--system-level"},
        ChannelCase{
            {u"velmo_update", kTok, u"--ZUREVI-BETA"}, true, u"", kStable, u"--system-level"},
        ChannelCase{
            {u"velmo_update", kTok, u"--zurevi-beta "}, true, u"", kStable, u"--system-level"},
        ChannelCase{{u"velmo_update", kTok, u"--zurevi-dev"},
                    true,
                    u"--zurevi-dev",
                    kDev,
                    u"--system-level"},
        ChannelCase{
            {u"velmo_update", kTok, u"--zurevi-canary"}, true, u"--zurevi-canary", kCanary, u""},
        ChannelCase{{u"velmo_update", u"KQ7VN2XR9PL4MT8WZ3CY6HJ1SD5F"}, false, u"", u"", u""},
        ChannelCase{{u"velmo_update", kTok + u"x"}, false, u"", u"", u""},
        ChannelCase{{u"velmo_update", kTok.substr(1)}, false, u"", u"", u""},
        ChannelCase{{u"velmo_update", u"--zurevi-beta", kTok}, false, u"", u"", u""}));

TEST(ChannelNameTest, NamesEveryChannelAndFallsBackToStable) {
  EXPECT_EQ(ChannelName(u""), u"stable");
  EXPECT_EQ(ChannelName(u"--zurevi-stable"), u"stable");
  EXPECT_EQ(ChannelName(u"--zurevi-beta"), u"beta");
  EXPECT_EQ(ChannelName(u"--zurevi-dev"), u"dev");
  EXPECT_EQ(ChannelName(u"--ZUREVI-DEV"), u"stable");
  EXPECT_EQ(ChannelName(u"--zurevi-canary"), u"canary");
  EXPECT_EQ(ChannelName(u"--other"), u"stable");
}

}  // namespace
}  // namespace velmo
