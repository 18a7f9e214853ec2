#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/posix/posix_platform.h"
#include "platform/posix/sqlite_registry.h"
#include "platform/posix/system_messages.h"
#include "platform/win_codes.h"
#include "util/text.h"

namespace velmo::posix {

namespace {

class PosixClock : public platform::Clock {
 public:
  int64_t Now() override { return static_cast<int64_t>(::time(nullptr)); }

  uint32_t TickCount() override {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
  }

  void Sleep(uint32_t milliseconds) override {
    timespec remaining{static_cast<time_t>(milliseconds / 1000),
                       static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }

  // There is no message queue here; a short sleep keeps a pause loop from spinning.
  void DrainMessages() override { Sleep(10); }
};

class PosixRandom : public platform::RandomSource {
 public:
  bool Random32(uint32_t* value) override {
    uint8_t bytes[4];
    if (!Fill(bytes, sizeof bytes)) return false;
    *value = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
             (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
    return true;
  }

  // A version 4 (random) GUID, as CoCreateGuid makes.
  bool CreateGuid(platform::Guid* guid) override {
    uint8_t bytes[16];
    if (!Fill(bytes, sizeof bytes)) return false;
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    guid->data1 = (static_cast<uint32_t>(bytes[0]) << 24) |
                  (static_cast<uint32_t>(bytes[1]) << 16) | (static_cast<uint32_t>(bytes[2]) << 8) |
                  bytes[3];
    guid->data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
    guid->data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    std::memcpy(guid->data4.data(), bytes + 8, 8);
    return true;
  }

 private:
  static bool Fill(uint8_t* buffer, size_t size) {
    size_t filled = 0;
    while (filled < size) {
      const ssize_t got = ::getrandom(buffer + filled, size - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      filled += static_cast<size_t>(got);
    }
    return true;
  }
};

class PosixSystem : public platform::SystemInfo {
 public:
  explicit PosixSystem(std::string registryDir) : registryDir_(std::move(registryDir)) {}
  ~PosixSystem() override {
    if (lockFd_ >= 0) ::close(lockFd_);
  }

  bool IsElevated() override { return ::geteuid() == 0; }

  // An exclusive lock on a file in the store's folder, held until the process ends.
  platform::InstanceLock AcquireInstanceLock() override {
    // The first run on a machine makes the folder, so that it is kept apart from a second one.
    if (MakeStoreFolder(registryDir_) != platform::kErrorSuccess) {
      return platform::InstanceLock::kFailed;
    }
    const std::string path = registryDir_ + "/TavrixVelmoUpdate.lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return platform::InstanceLock::kFailed;
    int result = 0;
    do {
      result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      const int error = errno;
      ::close(fd);
      return error == EWOULDBLOCK ? platform::InstanceLock::kAlreadyExists
                                  : platform::InstanceLock::kFailed;
    }
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = fd;
    return platform::InstanceLock::kAcquired;
  }

  // The first three numbers of the kernel release.
  platform::OsVersion GetOsVersion() override {
    platform::OsVersion version;
    utsname names{};
    if (::uname(&names) != 0) return version;
    // "6.1.0-13-amd64": three numbers separated by dots, each within 32 bits.
    uint32_t numbers[3] = {};
    const char* cursor = names.release;
    const char* end = cursor + std::strlen(cursor);
    for (int i = 0; i < 3; ++i) {
      if (i > 0) {
        if (cursor == end || *cursor != '.') return version;
        ++cursor;
      }
      const auto [next, error] = std::from_chars(cursor, end, numbers[i]);
      if (error != std::errc()) return version;
      cursor = next;
    }
    version.major = numbers[0];
    version.minor = numbers[1];
    version.build = numbers[2];
    return version;
  }

  std::u16string HostAddressText() override {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || found == nullptr) return {};
    char text[INET_ADDRSTRLEN] = {};
    const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    std::u16string result;
    if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr) {
      result = AsciiToUtf16(text);
    }
    ::freeaddrinfo(found);
    return result;
  }

  platform::SystemMessage FormatSystemMessage(uint32_t code, uint32_t capacity) override {
    return posix::FormatSystemMessage(code, capacity);
  }

 private:
  std::string registryDir_;
  int lockFd_ = -1;
};

}  // namespace

std::unique_ptr<platform::Clock> MakeClock() { return std::make_unique<PosixClock>(); }

std::unique_ptr<platform::RandomSource> MakeRandomSource() {
  return std::make_unique<PosixRandom>();
}

std::unique_ptr<platform::SystemInfo> MakeSystemInfo(const PosixSettings& settings) {
  return std::make_unique<PosixSystem>(settings.registryDir);
}

}  // namespace velmo::posix
