#include "app/velmo_update_app.h"

#include "app/launch_context.h"

namespace velmo {

CVelmoUpdateApp::CVelmoUpdateApp(platform::Platform& platform, RunSettings settings)
    : platform_(platform), settings_(std::move(settings)), registry_(platform.registry) {}

CVelmoUpdateApp::~CVelmoUpdateApp() = default;

bool CVelmoUpdateApp::InitInstance(std::span<const std::u16string> arguments) {
  if (!platform_.system.IsElevated()) return false;
  if (!ParseLaunchContext(arguments, settings_.launchToken, context_)) return false;
  if (IsBackOffActive()) return false;
  // A failure to make the lock other than "another run holds it" lets the run go on.
  if (platform_.system.AcquireInstanceLock() == platform::InstanceLock::kAlreadyExists) {
    return false;
  }
  RunUpdate();
  return false;
}

void RunProgram(platform::Platform& platform, RunSettings settings,
                std::span<const std::u16string> arguments,
                const std::function<void()>& endProcessNow) {
  CVelmoUpdateApp app(platform, std::move(settings));
  app.InitInstance(arguments);
  if (platform.threads.AnyRunning()) endProcessNow();
}

bool CVelmoUpdateApp::IsBackOffActive() {
  constexpr int64_t kOneDay = 86400;
  const uint32_t lastTrial =
      registry_.ReadDword(platform::RootKey::kLocalMachine, context_.clientsKeyPath, u"last_trial");
  if (lastTrial == 0) return false;
  const uint32_t failures =
      registry_.ReadDword(platform::RootKey::kLocalMachine, context_.clientsKeyPath, u"failures");
  if (failures < 4) return false;
  const int64_t now = platform_.clock.Now();
  if (now < 0 || now <= static_cast<int64_t>(lastTrial)) return false;
  return now - static_cast<int64_t>(lastTrial) < kOneDay;
}

}  // namespace velmo
