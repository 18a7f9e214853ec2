// velmo-sandbox: a loopback stand-in for the world outside the updater, for the demonstration,
// the end-to-end tests and runs by hand.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "sandbox.h"

namespace {

constexpr const char* kUsage =
    "usage: velmo-sandbox serve DIR [--installer-program FILE]\n"
    "                                   start the sandbox in DIR; runs until stopped; the test\n"
    "                                   installers are signed copies of FILE when given\n"
    "       velmo-sandbox stop DIR      stop the sandbox running in DIR\n"
    "       velmo-sandbox installer DIR INSTALLER [ARGUMENTS...]\n"
    "                                   the stand-in installer (started through DIR/launcher.sh)\n"
    "The scenario is DIR/scenario.json, read again for every request; see the README.\n";

std::string SelfPath(const char* argv0) {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return self.string();
  return std::filesystem::absolute(argv0, error).string();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() < 2) {
    std::cerr << kUsage;
    return 2;
  }
  std::error_code error;
  const velmo::sandbox::Layout layout(std::filesystem::absolute(arguments[1], error));
  const std::string& command = arguments[0];
  if (command == "serve" && arguments.size() == 2) {
    return velmo::sandbox::Serve(layout, SelfPath(argv[0]), VELMO_SANDBOX_SCRIPT_DIR, "");
  }
  if (command == "serve" && arguments.size() == 4 && arguments[2] == "--installer-program") {
    return velmo::sandbox::Serve(layout, SelfPath(argv[0]), VELMO_SANDBOX_SCRIPT_DIR,
                                 std::filesystem::absolute(arguments[3], error).string());
  }
  if (command == "stop" && arguments.size() == 2) return velmo::sandbox::Stop(layout);
  if (command == "installer" && arguments.size() >= 3) {
    return velmo::sandbox::RunStandInInstaller(
        layout, std::vector<std::string>(arguments.begin() + 2, arguments.end()));
  }
  std::cerr << kUsage;
  return 2;
}
