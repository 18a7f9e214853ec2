// Placeholder until this service lands; every call fails.
#include "platform/posix/posix_platform.h"
#include "platform/win_codes.h"

namespace velmo::posix {
namespace {

class StubLauncher : public platform::ProcessLauncher {
 public:
  bool RunAndWait(const std::u16string&, const std::u16string&, const std::u16string&,
                  uint32_t*) override {
    return false;
  }
};
class StubThreads : public platform::ThreadFactory {
 public:
  std::unique_ptr<platform::WorkerThread> Start(std::function<uint32_t()>) override {
    return nullptr;
  }
};
}  // namespace

std::unique_ptr<platform::ProcessLauncher> MakeProcessLauncher(const PosixSettings&) {
  return std::make_unique<StubLauncher>();
}

std::unique_ptr<platform::ThreadFactory> MakeThreadFactory() {
  return std::make_unique<StubThreads>();
}

}  // namespace velmo::posix
