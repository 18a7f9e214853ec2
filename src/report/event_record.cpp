#include "report/event_record.h"

namespace velmo {

std::u16string EventRecord::Value(const std::u16string& key) const {
  auto it = fields_.find(key);
  return it == fields_.end() ? std::u16string{} : it->second;
}

std::u16string ChannelName(const std::u16string& channelSwitch) {
  if (channelSwitch == u"--zurevi-beta") return u"beta";
  if (channelSwitch == u"--zurevi-dev") return u"dev";
  if (channelSwitch == u"--zurevi-canary") return u"canary";
  return u"stable";
}

EventRecord MakeEventRecord(const UpdateContext& context, RegistryStore& registry,
                            platform::SystemInfo& system) {
  EventRecord record;
  record.Add(u"projectName", u"velmo_installer");
  record.Add(u"projectVersion",
             registry.ReadString(platform::RootKey::kLocalMachine, context.clientsKeyPath, u"pv"));
  record.Add(u"logSource", u"Velmo Updater");
  record.Add(u"channel", ChannelName(context.channelSwitch));
  record.Add(u"logType", u"kesto2-app");
  record.Add(u"host", system.HostAddressText());
  record.Add(u"arch", context.arch);
  return record;
}

}  // namespace velmo
