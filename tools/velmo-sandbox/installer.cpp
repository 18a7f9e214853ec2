// The stand-in installer and the stop command.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "sandbox.h"

namespace velmo::sandbox {

namespace {

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Which of the sandbox's test installers the started file is, by content; empty when none.
std::string IdentifyInstaller(const Layout& layout, const std::string& started) {
  const std::string bytes = FileBytes(started);
  if (bytes.empty()) return "";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(layout.installers, error)) {
    if (entry.file_size(error) == bytes.size() && FileBytes(entry.path()) == bytes) {
      return entry.path().filename().string();
    }
  }
  return "";
}

std::string ReadEnvironmentValue(const Layout& layout, const std::string& name) {
  std::ifstream in(layout.environment);
  const std::string prefix = "export " + name + "='";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size()) {
      return line.substr(prefix.size(), line.size() - prefix.size() - 1);
    }
  }
  return "";
}

}  // namespace

int RunStandInInstaller(const Layout& layout, const std::vector<std::string>& arguments) {
  // arguments: the installer file, then the installer's own arguments.
  const Json::Value scenario = ReadJsonFile(layout.scenario).value_or(DefaultScenario());
  const Json::Value& settings = scenario["installer"];

  // Runs are numbered across the sandbox's life; the lock keeps two runs from taking one number.
  const int lockFd = ::open(layout.installerRuns.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd >= 0) ::flock(lockFd, LOCK_EX);
  Json::ArrayIndex runIndex = 0;
  {
    std::ifstream in(layout.installerRuns);
    for (std::string line; std::getline(in, line);) ++runIndex;
  }
  const Json::Value& codes = settings["exit_codes"];
  int exitCode = 0;
  if (codes.isArray() && !codes.empty()) {
    exitCode = codes[std::min(runIndex, codes.size() - 1)].asInt();
  }

  Json::Value record;
  record["run"] = runIndex;
  record["installer"] = arguments.empty() ? "" : arguments[0];
  record["installer_file"] = arguments.empty() ? "" : IdentifyInstaller(layout, arguments[0]);
  record["arguments"] = Json::Value(Json::arrayValue);
  for (size_t i = 1; i < arguments.size(); ++i) record["arguments"].append(arguments[i]);
  std::error_code error;
  record["cwd"] = std::filesystem::current_path(error).string();
  record["exit_code"] = exitCode;
  AppendLine(layout.installerRuns, CompactJson(record));
  if (lockFd >= 0) ::close(lockFd);

  if (settings.get("hold", false).asBool()) {
    // Holds the run (and so the updater's lock) until someone creates the release file.
    WriteTextFile(layout.installerHolding, std::to_string(::getpid()) + "\n");
    for (int waited = 0; waited < 60000 && !std::filesystem::exists(layout.installerRelease);
         waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::filesystem::remove(layout.installerHolding, error);
  }
  return exitCode & 0xFF;
}

int Stop(const Layout& layout) {
  const std::string files = ReadEnvironmentValue(layout, "VELMO_SANDBOX_FILES");
  if (files.empty()) {
    std::cerr << "velmo-sandbox: no running sandbox in " << layout.root.string() << "\n";
    return 1;
  }
  httplib::Client client(files);
  client.set_connection_timeout(std::chrono::seconds(5));
  const auto result = client.Post("/_sandbox/stop");
  if (!result) {
    std::cerr << "velmo-sandbox: the sandbox at " << files << " did not answer\n";
    return 1;
  }
  // The sandbox removes its environment file once it has stopped.
  for (int waited = 0; waited < 10000 && std::filesystem::exists(layout.environment);
       waited += 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::filesystem::exists(layout.environment) ? 1 : 0;
}

}  // namespace velmo::sandbox
