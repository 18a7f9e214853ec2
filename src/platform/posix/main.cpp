// The program entry on Linux: builds the application object on the POSIX back-end and makes one
// update run. The exit code carries nothing.
#include <clocale>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/settings.h"
#include "app/velmo_update_app.h"
#include "platform/posix/posix_platform.h"
#include "util/text.h"
#include "velmo/build_settings.h"

int main(int argc, char** argv) {
  std::setlocale(LC_CTYPE, "");
  const auto environment = [](const char* name) -> const char* { return std::getenv(name); };
  std::vector<std::u16string> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(velmo::Utf8ToUtf16(argv[i]));

  velmo::RunSettings settings = velmo::LoadRunSettings(environment);
  velmo::posix::PosixSettings posixSettings =
      velmo::posix::LoadPosixSettings(environment, velmo::build::kDevOverrides);
  // The network bounds are run settings (shortened by the development overrides).
  posixSettings.connectTimeoutMs = settings.connectTimeoutMs;
  posixSettings.receiveTimeoutMs = settings.receiveTimeoutMs;
  posixSettings.postTimeoutMs = settings.postTimeoutMs;
  velmo::posix::PosixPlatform platform(posixSettings);
  // _Exit runs no destructor and no exit handler, so nothing a still-running worker uses is torn
  // down under it; the single-instance lock goes with the process.
  velmo::RunProgram(platform.View(), std::move(settings), arguments, [] { std::_Exit(0); });
  return 0;
}
