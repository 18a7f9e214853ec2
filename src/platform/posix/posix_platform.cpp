#include "platform/posix/posix_platform.h"

#include <cstdlib>

#include "velmo/build_settings.h"

namespace velmo::posix {

namespace {

void Override(const EnvironmentLookup& environment, const char* name, std::string& value) {
  if (const char* text = environment(name); text != nullptr && *text != '\0') value = text;
}

}  // namespace

PosixSettings LoadPosixSettings(const EnvironmentLookup& environment, bool allowEnvironment) {
  PosixSettings settings;
  settings.registryDir = build::kRegistryDir;
  settings.trustStore = build::kTrustStore;
  settings.installerLauncher = build::kInstallerLauncher;
  if (allowEnvironment) {
    Override(environment, "VELMO_REGISTRY_DIR", settings.registryDir);
    Override(environment, "VELMO_TRUST_STORE", settings.trustStore);
    Override(environment, "VELMO_INSTALLER_LAUNCHER", settings.installerLauncher);
  }
  return settings;
}

PosixPlatform::PosixPlatform(const PosixSettings& settings)
    : registry_(MakeRegistry(settings)),
      network_(MakeNetwork(settings)),
      files_(MakeFileSystem(settings)),
      processes_(MakeProcessLauncher(settings)),
      trust_(MakeTrustVerifier(settings, *network_)),
      clock_(MakeClock()),
      random_(MakeRandomSource()),
      system_(MakeSystemInfo(settings)),
      codePages_(MakeCodePages()),
      threads_(MakeThreadFactory()),
      view_(std::make_unique<platform::Platform>(
          platform::Platform{*registry_, *network_, *files_, *processes_, *trust_, *clock_,
                             *random_, *system_, *codePages_, *threads_})) {}

// Threads go first: a worker that outlived its wait may still use the other services.
PosixPlatform::~PosixPlatform() { threads_.reset(); }

}  // namespace velmo::posix
