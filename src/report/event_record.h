// The event record: the named text fields of one event for the log-collection service, and the
// seven common fields every event starts with.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "app/update_context.h"
#include "platform/system.h"
#include "state/registry_store.h"

namespace velmo {

// Fields ordered by plain UTF-16 code-unit comparison ("Z" before "a"); that order is the order
// of the event body, so it is part of the wire format.
class EventRecord {
 public:
  using Fields = std::map<std::u16string, std::u16string>;

  // Adding a key that is already present keeps the first value.
  void Add(const std::u16string& key, const std::u16string& value) { fields_.emplace(key, value); }

  const Fields& fields() const { return fields_; }
  size_t size() const { return fields_.size(); }
  bool Has(const std::u16string& key) const { return fields_.count(key) != 0; }
  // The value of `key`, empty when absent.
  std::u16string Value(const std::u16string& key) const;

 private:
  Fields fields_;
};

// "stable", "beta", "dev" or "canary" for a channel switch; "stable" for anything unlisted.
std::u16string ChannelName(const std::u16string& channelSwitch);

// A record holding exactly the seven common fields. "projectVersion" is read from the registry
// each time, so events made after an installer rewrote "pv" carry the new value.
EventRecord MakeEventRecord(const UpdateContext& context, RegistryStore& registry,
                            platform::SystemInfo& system);

}  // namespace velmo
