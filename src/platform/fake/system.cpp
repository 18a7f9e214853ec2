#include "platform/fake/system.h"

#include "platform/win_codes.h"

namespace velmo::fake {

int64_t FakeClock::Now() {
  if (simulation == nullptr) {
    std::lock_guard lock(mutex_);
    return now_;
  }
  SimulatedCall call(simulation, Service::kClock, "Now");
  call.Hang();
  const uint64_t elapsedMs = simulation->NowMs();
  int64_t now;
  {
    std::lock_guard lock(mutex_);
    if (call.Fails()) wallJump_ += static_cast<int32_t>(call.Error());
    now = now_ + static_cast<int64_t>(elapsedMs / 1000) + wallJump_;
  }
  call.Note(std::to_string(now));
  return now;
}

uint32_t FakeClock::TickCount() {
  if (simulation == nullptr) {
    std::lock_guard lock(mutex_);
    return tick_;
  }
  SimulatedCall call(simulation, Service::kClock, "TickCount", {}, {}, true);
  call.Hang();
  const uint64_t elapsedMs = simulation->NowMs();
  std::lock_guard lock(mutex_);
  if (call.Fails()) tickJump_ += call.Error();
  return static_cast<uint32_t>(tick_ + elapsedMs + tickJump_);
}

void FakeClock::Sleep(uint32_t milliseconds) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(milliseconds);
    if (simulation == nullptr) tick_ += milliseconds;
  }
  SimulatedCall call(simulation, Service::kClock, "Sleep");
  call.Done(true, milliseconds);
  call.Pass(milliseconds);
  call.Hang();
}

void FakeClock::DrainMessages() {
  {
    std::lock_guard lock(mutex_);
    ++drainCalls_;
    if (simulation == nullptr) tick_ += 100;
  }
  SimulatedCall call(simulation, Service::kClock, "DrainMessages", {}, {}, true);
  call.Pass(100);
  call.Hang();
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
  SimulatedCall call(simulation, Service::kRandom, "Random32");
  call.Hang();
  std::lock_guard lock(mutex_);
  if (failRandom_ || call.Fails()) {
    call.Done(false);
    return false;
  }
  if (numbers_.empty()) {
    *value = 0;
  } else {
    *value = numbers_.front();
    numbers_.pop_front();
  }
  call.Done(true, *value);
  return true;
}

bool FakeRandom::CreateGuid(platform::Guid* guid) {
  SimulatedCall call(simulation, Service::kRandom, "CreateGuid");
  call.Hang();
  std::lock_guard lock(mutex_);
  if (failGuid_ || call.Fails()) {
    call.Done(false);
    return false;
  }
  ++guidCounter_;
  *guid = platform::Guid{0xA0B1C2D0 + guidCounter_, 0x1234, 0x4ABC, {0x8D, 0xEF, 1, 2, 3, 4, 5, 6}};
  call.Done(true, guid->data1);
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

bool FakeSystem::IsElevated() {
  SimulatedCall call(simulation, Service::kSystem, "IsElevated");
  call.Hang();
  const bool result = elevated && !call.Fails();
  call.Done(result);
  return result;
}

platform::InstanceLock FakeSystem::AcquireInstanceLock() {
  SimulatedCall call(simulation, Service::kSystem, "AcquireInstanceLock");
  call.Hang();
  ++lockCalls;
  platform::InstanceLock result = lock;
  if (call.Fails()) {
    result = call.Error() == platform::kErrorAlreadyExists ? platform::InstanceLock::kAlreadyExists
                                                           : platform::InstanceLock::kFailed;
  }
  call.Done(result != platform::InstanceLock::kFailed, static_cast<uint32_t>(result));
  return result;
}

platform::OsVersion FakeSystem::GetOsVersion() {
  SimulatedCall call(simulation, Service::kSystem, "GetOsVersion");
  call.Hang();
  call.Done(!call.Fails());
  return call.Fails() ? platform::OsVersion{} : osVersion;
}

std::u16string FakeSystem::HostAddressText() {
  SimulatedCall call(simulation, Service::kSystem, "HostAddressText");
  call.Hang();
  call.Done(!call.Fails());
  return call.Fails() ? std::u16string() : hostAddress;
}

platform::SystemMessage FakeSystem::FormatSystemMessage(uint32_t code, uint32_t capacity) {
  SimulatedCall call(simulation, Service::kSystem, "FormatSystemMessage");
  call.Hang();
  call.Done(!call.Fails(), code);
  platform::SystemMessage message;
  auto it = messages.find(code);
  if (call.Fails()) {
    message.error = call.Error();
  } else if (it == messages.end()) {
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
