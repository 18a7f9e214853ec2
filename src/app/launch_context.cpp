#include "app/launch_context.h"

namespace velmo {

namespace {

const Channel& SelectChannel(std::u16string_view channelText) {
  for (const Channel* channel : {&kStableChannel, &kBetaChannel, &kDevChannel, &kCanaryChannel}) {
    if (channelText == channel->channelSwitch) return *channel;
  }
  return kStableChannel;
}

}  // namespace

bool ParseLaunchContext(std::span<const std::u16string> arguments, std::u16string_view launchToken,
                        UpdateContext& context) {
  if (arguments.size() < 2) return false;
  if (arguments[1] != launchToken) return false;
  const std::u16string_view channelText =
      arguments.size() > 2 ? std::u16string_view(arguments[2]) : std::u16string_view();
  const Channel& channel = SelectChannel(channelText);

  context.channelSwitch = channel.channelSwitch;
  context.appGuid = channel.appGuid;
  context.clientsKeyPath = std::u16string(kClientsBase) + context.appGuid;
  context.clientStateKeyPath = std::u16string(kClientStateBase) + context.appGuid;
  context.clientStateMediumKeyPath = std::u16string(kClientStateMediumBase) + context.appGuid;
  // The install level follows from the channel alone.
  context.systemLevelSwitch =
      context.channelSwitch == kCanarySwitch ? u"" : std::u16string(kSystemLevelSwitch);
  return true;
}

std::u16string_view ChannelName(std::u16string_view channelSwitch) {
  if (channelSwitch.empty() || channelSwitch == kStableSwitch) return kStableChannel.name;
  if (channelSwitch == kBetaSwitch) return kBetaChannel.name;
  if (channelSwitch == kDevSwitch) return kDevChannel.name;
  if (channelSwitch == kCanarySwitch) return kCanaryChannel.name;
  return kStableChannel.name;
}

}  // namespace velmo
