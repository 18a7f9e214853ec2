// The channel table, the program's shared constant texts and the launch context.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/update_context.h"

namespace velmo {

inline constexpr std::u16string_view kStableSwitch = u"--zurevi-stable";
inline constexpr std::u16string_view kBetaSwitch = u"--zurevi-beta";
inline constexpr std::u16string_view kDevSwitch = u"--zurevi-dev";
inline constexpr std::u16string_view kCanarySwitch = u"--zurevi-canary";

inline constexpr std::u16string_view kClientsBase = u"Software\\Tavrix\\VelmoUpdate\\Clients\\";
inline constexpr std::u16string_view kClientStateBase =
    u"Software\\Tavrix\\VelmoUpdate\\ClientState\\";
inline constexpr std::u16string_view kClientStateMediumBase =
    u"Software\\Tavrix\\VelmoUpdate\\ClientStateMedium\\";

inline constexpr std::u16string_view kSystemLevelSwitch = u"--system-level";

// Value names of the activity data.
inline constexpr std::u16string_view kDidRunValue = u"dr";
inline constexpr std::u16string_view kDayOfLastActivityValue = u"DayOfLastActivity";
inline constexpr std::u16string_view kDayOfLastRollCallValue = u"DayOfLastRollCall";
inline constexpr std::u16string_view kPingFreshnessValue = u"ping_freshness";

struct Channel {
  std::u16string_view name;  // the "channel" field of events
  std::u16string_view channelSwitch;
  std::u16string_view appGuid;
  std::u16string_view systemLevelSwitch;
};

inline constexpr Channel kStableChannel{u"stable", u"", u"{3B9E1F40-6D2A-4C17-8E55-A0C4D7B21F09}",
                                        kSystemLevelSwitch};
inline constexpr Channel kBetaChannel{
    u"beta", kBetaSwitch, u"{7A41C0D2-15E8-4B3F-9C26-5E0F83A6D4B7}", kSystemLevelSwitch};
inline constexpr Channel kDevChannel{u"dev", kDevSwitch, u"{C2D5E8F1-3A47-4D90-B1E3-6F28A9C05D12}",
                                     kSystemLevelSwitch};
inline constexpr Channel kCanaryChannel{u"canary", kCanarySwitch,
                                        u"{9F06B3A8-E2C1-4A5D-8D74-1B3C6E9F20A5}", u""};

// Checks the launch token (argument 1) and fills the channel fields and key paths from the
// channel switch (argument 2). Returns false, leaving `context` as it was, when the token is
// missing or wrong. `arguments` includes the program path as element 0.
[[nodiscard]] bool ParseLaunchContext(std::span<const std::u16string> arguments,
                                      std::u16string_view launchToken, UpdateContext& context);

// The "channel" name of events for a channel switch.
std::u16string_view ChannelName(std::u16string_view channelSwitch);

}  // namespace velmo
