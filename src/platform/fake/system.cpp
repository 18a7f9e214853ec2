#include "platform/fake/system.h"

#include "platform/win_codes.h"

namespace velmo::fake {

int64_t FakeClock::Now() {
  std::lock_guard lock(mutex_);
  return now_;
}

uint32_t FakeClock::TickCount() {
  std::lock_guard lock(mutex_);
  return tick_;
}

void FakeClock::Sleep(uint32_t milliseconds) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(milliseconds);
  tick_ += milliseconds;
}

void FakeClock::DrainMessages() {
  std::lock_guard lock(mutex_);
  ++drainCalls_;
  tick_ += 100;
}

void FakeClock::SetNow(int64_t now) {
  std::lock_guard lock(mutex_);
  now_ = now;
}

std::vector<uint32_t> FakeClock::Sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

int FakeClock::DrainCalls() const {
  std::lock_guard lock(mutex_);
  return drainCalls_;
}

bool FakeRandom::Random32(uint32_t* value) {
  std::lock_guard lock(mutex_);
  if (failRandom_) return false;
  if (numbers_.empty()) {
    *value = 0;
  } else {
    *value = numbers_.front();
    numbers_.pop_front();
  }
  return true;
}

bool FakeRandom::CreateGuid(platform::Guid* guid) {
  std::lock_guard lock(mutex_);
  if (failGuid_) return false;
  ++guidCounter_;
  *guid = platform::Guid{0xA0B1C2D0 + guidCounter_, 0x1234, 0x4ABC, {0x8D, 0xEF, 1, 2, 3, 4, 5, 6}};
  return true;
}

void FakeRandom::QueueRandom(uint32_t value) {
  std::lock_guard lock(mutex_);
  numbers_.push_back(value);
}

void FakeRandom::FailRandom(bool fail) {
  std::lock_guard lock(mutex_);
  failRandom_ = fail;
}

void FakeRandom::FailGuid(bool fail) {
  std::lock_guard lock(mutex_);
  failGuid_ = fail;
}

bool FakeSystem::IsElevated() { return elevated; }

platform::InstanceLock FakeSystem::AcquireInstanceLock() {
  ++lockCalls;
  return lock;
}

platform::OsVersion FakeSystem::GetOsVersion() { return osVersion; }

std::u16string FakeSystem::HostAddressText() { return hostAddress; }

platform::SystemMessage FakeSystem::FormatSystemMessage(uint32_t code, uint32_t capacity) {
  platform::SystemMessage message;
  auto it = messages.find(code);
  if (it == messages.end()) {
    message.error = platform::kErrorMrMidNotFound;
  } else if (it->second.size() + 1 > capacity) {
    message.error = platform::kErrorInsufficientBuffer;
  } else {
    message.text = it->second;
    message.length = static_cast<uint32_t>(it->second.size());
  }
  return message;
}

std::string FakeCodePages::ToAnsi(const std::u16string& text, platform::CodePage) {
  std::string bytes;
  for (char16_t c : text) bytes.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return bytes;
}

std::u16string FakeCodePages::FromAnsi(const std::string& bytes, platform::CodePage) {
  std::u16string text;
  for (char b : bytes) {
    const auto byte = static_cast<unsigned char>(b);
    text.push_back(byte < 0x80 ? static_cast<char16_t>(byte) : u'?');
  }
  return text;
}

}  // namespace velmo::fake
