// Fakes of the clock, random source, system facts and code pages.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/random.h"
#include "platform/system.h"

namespace velmo::fake {

// A clock that never waits: Sleep and DrainMessages advance the tick counter instead.
class FakeClock : public platform::Clock {
 public:
  int64_t Now() override;
  uint32_t TickCount() override;
  void Sleep(uint32_t milliseconds) override;
  void DrainMessages() override;

  void SetNow(int64_t now);
  std::vector<uint32_t> Sleeps() const;
  int DrainCalls() const;

 private:
  mutable std::mutex mutex_;
  int64_t now_ = 1'765'000'000;
  uint32_t tick_ = 1000;
  std::vector<uint32_t> sleeps_;
  int drainCalls_ = 0;
};

class FakeRandom : public platform::RandomSource {
 public:
  bool Random32(uint32_t* value) override;
  bool CreateGuid(platform::Guid* guid) override;

  void QueueRandom(uint32_t value);
  void FailRandom(bool fail);
  void FailGuid(bool fail);

 private:
  std::mutex mutex_;
  std::deque<uint32_t> numbers_;
  bool failRandom_ = false;
  bool failGuid_ = false;
  uint32_t guidCounter_ = 0;
};

class FakeSystem : public platform::SystemInfo {
 public:
  bool IsElevated() override;
  platform::InstanceLock AcquireInstanceLock() override;
  platform::OsVersion GetOsVersion() override;
  std::u16string HostAddressText() override;
  platform::SystemMessage FormatSystemMessage(uint32_t code, uint32_t capacity) override;

  bool elevated = true;
  platform::InstanceLock lock = platform::InstanceLock::kAcquired;
  platform::OsVersion osVersion{10, 0, 19045};
  std::u16string hostAddress = u"192.0.2.10";
  std::map<uint32_t, std::u16string> messages{
      {5, u"Access is denied.\r\n"},
      {12007, u"The server name or address could not be resolved\r\n"},
      {12029, u"A connection with the server could not be established\r\n"}};
  int lockCalls = 0;
};

// A single-byte code page: ASCII passes, everything else becomes '?'.
class FakeCodePages : public platform::CodePages {
 public:
  std::string ToAnsi(const std::u16string& text, platform::CodePage page) override;
  std::u16string FromAnsi(const std::string& bytes, platform::CodePage page) override;
};

}  // namespace velmo::fake
