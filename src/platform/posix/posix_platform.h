// The Linux back-end of the platform seam. This header includes no system header, so the
// program entry and the tools can use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmo::posix {

// Where the program lives on this host. They change no rule of the run.
struct PosixSettings {
  std::string registryDir;
  std::string trustStore;
  std::string installerLauncher;  // empty: the installer is started directly
  uint32_t connectTimeoutMs = 60000;
  uint32_t receiveTimeoutMs = 30000;
  uint32_t postTimeoutMs = 300000;  // the whole of one POST
  // CRL files (DER or PEM) the trust verifier asks before fetching any; velmo-verify's --crl.
  std::vector<std::string> crlFiles;
};

using EnvironmentLookup = std::function<const char*(const char* name)>;

// The build settings; the environment variables of the same names override them when
// `allowEnvironment` is true (development builds of the updater, and the tools people run).
PosixSettings LoadPosixSettings(const EnvironmentLookup& environment, bool allowEnvironment);

// Factories of the services, each defined beside its implementation.
std::unique_ptr<platform::Registry> MakeRegistry(const PosixSettings& settings);
std::unique_ptr<platform::Network> MakeNetwork(const PosixSettings& settings);
std::unique_ptr<platform::FileSystem> MakeFileSystem(const PosixSettings& settings);
std::unique_ptr<platform::ProcessLauncher> MakeProcessLauncher(const PosixSettings& settings);
std::unique_ptr<platform::TrustVerifier> MakeTrustVerifier(const PosixSettings& settings,
                                                           platform::Network& network);
// Whether the file holds at least one CRL the trust verifier can read.
bool IsCrlFile(const std::string& path);
std::unique_ptr<platform::Clock> MakeClock();
std::unique_ptr<platform::RandomSource> MakeRandomSource();
std::unique_ptr<platform::SystemInfo> MakeSystemInfo(const PosixSettings& settings);
std::unique_ptr<platform::CodePages> MakeCodePages();
std::unique_ptr<platform::ThreadFactory> MakeThreadFactory();

// Owns one instance of every service.
class PosixPlatform {
 public:
  explicit PosixPlatform(const PosixSettings& settings);
  ~PosixPlatform();
  platform::Platform& View() { return *view_; }

 private:
  std::unique_ptr<platform::Registry> registry_;
  std::unique_ptr<platform::Network> network_;
  std::unique_ptr<platform::FileSystem> files_;
  std::unique_ptr<platform::ProcessLauncher> processes_;
  std::unique_ptr<platform::TrustVerifier> trust_;
  std::unique_ptr<platform::Clock> clock_;
  std::unique_ptr<platform::RandomSource> random_;
  std::unique_ptr<platform::SystemInfo> system_;
  std::unique_ptr<platform::CodePages> codePages_;
  std::unique_ptr<platform::ThreadFactory> threads_;
  std::unique_ptr<platform::Platform> view_;
};

}  // namespace velmo::posix
