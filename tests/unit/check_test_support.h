// A small harness for the status, activity and check tests: the application object on the fake
// back-end with a channel chosen, and a journal that puts registry writes and network requests
// (events decoded by their title) into one ordered list.
#pragma once

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

#include "app/launch_context.h"
#include "app/velmo_update_app.h"
#include "platform/fake/fake_platform.h"
#include "util/text.h"

namespace velmo::test {

inline constexpr char16_t kCollectorHost[] = u"collector.test";
inline constexpr char16_t kCollectorUrl[] = u"http://collector.test/_store";

// One event as the collector would receive it, decoded from the request body.
struct SentEvent {
  Json::Value fields;
  std::string Field(const char* key) const { return fields[key].asString(); }
};

// Forwards to the fake network and notes each request in the journal after the registry writes
// made before it.
class JournalNetwork : public platform::Network {
 public:
  JournalNetwork(fake::FakeNetwork& network, fake::FakeRegistry& registry)
      : network_(network), registry_(registry) {}

  platform::HttpPostResult Post(const platform::HttpPost& request) override {
    TakeWrites();
    if (request.url == kCollectorUrl) {
      SentEvent event;
      Json::Reader().parse(request.body, event.fields);
      events_.push_back(event);
      journal_.push_back(event.fields.isMember("title")
                             ? "event " + event.Field("title")
                             : "event install-result " + event.Field("errorCode"));
    } else {
      journal_.push_back("POST " + Utf16ToUtf8(request.url));
    }
    return network_.Post(request);
  }
  std::unique_ptr<platform::InternetSession> OpenSession(const std::u16string& userAgent,
                                                         uint32_t* lastError) override {
    return network_.OpenSession(userAgent, lastError);
  }

  // Registry writes as "write <value name>", requests as "POST <url>" or "event <title>".
  std::vector<std::string> Journal() {
    TakeWrites();
    return journal_;
  }
  const std::vector<SentEvent>& Events() const { return events_; }
  // The event at `index` (the last for -1); a missing one fails the test and reads as empty.
  SentEvent Event(int index) const {
    const auto count = static_cast<int>(events_.size());
    const int at = index < 0 ? count + index : index;
    if (at < 0 || at >= count) {
      ADD_FAILURE() << "no event " << index << " of " << count;
      return {};
    }
    return events_[static_cast<size_t>(at)];
  }

 private:
  void TakeWrites() {
    const std::vector<std::u16string> writes = registry_.Writes();
    for (; writesSeen_ < writes.size(); ++writesSeen_) {
      const std::u16string& write = writes[writesSeen_];
      journal_.push_back("write " + Utf16ToUtf8(write.substr(write.rfind(u'\\') + 1)));
    }
  }

  fake::FakeNetwork& network_;
  fake::FakeRegistry& registry_;
  size_t writesSeen_ = 0;
  std::vector<std::string> journal_;
  std::vector<SentEvent> events_;
};

struct AppHarness {
  // The dev channel sends message events, so they can be observed.
  // `codePages` replaces the fake's ASCII-only code pages when given.
  explicit AppHarness(std::u16string channelSwitch = u"--zurevi-dev",
                      platform::CodePages* codePages = nullptr)
      : view{fake.registry,  network,     fake.files,
             fake.processes, fake.trust,  fake.clock,
             fake.random,    fake.system, codePages != nullptr ? *codePages : fake.codePages,
             fake.threads} {
    settings.launchToken = u"kQ7vN2xR9pL4mT8wZ3cY6hJ1sD5f";
    settings.updateHostStable = u"stable.test";
    settings.updateHostBeta = u"beta.test";
    settings.updateHostDev = u"dev.test";
    settings.collectorHost = kCollectorHost;
    channelSwitch_ = std::move(channelSwitch);
    Rebuild();
  }

  // A new application object with the current settings, on the same channel.
  void Rebuild() {
    app = std::make_unique<CVelmoUpdateApp>(view, settings);
    const std::vector<std::u16string> arguments{u"velmo_update", settings.launchToken,
                                                channelSwitch_};
    EXPECT_TRUE(ParseLaunchContext(arguments, settings.launchToken, app->context()));
  }

  UpdateContext& context() { return app->context(); }
  const std::u16string& clientsKey() { return context().clientsKeyPath; }
  const std::u16string& stateKey() { return context().clientStateKeyPath; }
  const std::u16string& mediumKey() { return context().clientStateMediumKeyPath; }
  std::u16string Machine(const std::u16string& key, const std::u16string& name,
                         bool* found = nullptr) {
    return fake.registry.GetString(platform::RootKey::kLocalMachine, key, name, found);
  }

  fake::FakePlatform fake;
  JournalNetwork network{fake.network, fake.registry};
  platform::Platform view;
  RunSettings settings;
  std::unique_ptr<CVelmoUpdateApp> app;

 private:
  std::u16string channelSwitch_;
};

}  // namespace velmo::test
