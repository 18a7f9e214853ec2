// The sandbox: a loopback stand-in for everything outside the updater (update service, installer
// file server, log-collection service, signing material, the installer itself).
#pragma once

#include <json/json.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmo::sandbox {

// Where everything lives inside one sandbox folder.
struct Layout {
  explicit Layout(std::filesystem::path folder);

  std::filesystem::path root;
  std::filesystem::path scenario;          // scenario.json, read again for every request
  std::filesystem::path environment;       // sandbox.env, written once every service listens
  std::filesystem::path launcher;          // launcher.sh, the VELMO_INSTALLER_LAUNCHER
  std::filesystem::path tls;               // tls/: the HTTPS root and server certificate
  std::filesystem::path signing;           // signing/: PKI, CRLs, test installers
  std::filesystem::path installers;        // signing/files/
  std::filesystem::path registry;          // registry/: the store a run uses
  std::filesystem::path temp;              // tmp/: TMPDIR of a run, so attempt folders stay here
  std::filesystem::path log;               // log/: what the services and the installer saw
  std::filesystem::path checkRequests;     // log/check-requests.jsonl
  std::filesystem::path events;            // log/events.log, one event body per line
  std::filesystem::path eventRequests;     // log/event-requests.jsonl
  std::filesystem::path downloads;         // log/downloads.jsonl
  std::filesystem::path served;            // log/served.jsonl: bytes sent of an endless body
  std::filesystem::path installerRuns;     // log/installer-runs.jsonl
  std::filesystem::path installerHolding;  // exists while a held stand-in installer waits
  std::filesystem::path installerRelease;  // created by whoever lets it go on
};

// The scenario file when none is given: a newer build with both installers, installer exit 0.
Json::Value DefaultScenario();

// Reads a JSON file; nothing when it is missing or not JSON.
std::optional<Json::Value> ReadJsonFile(const std::filesystem::path& path);
bool WriteTextFile(const std::filesystem::path& path, const std::string& text);
// One line, written in one call and flushed, so readers never see half a record.
void AppendLine(const std::filesystem::path& path, const std::string& line);
std::string CompactJson(const Json::Value& value);

// Runs a program (searched in PATH) and waits; its exit status, or -1 when it did not run.
int RunProgram(const std::vector<std::string>& arguments);

// The three commands of the program.
// `installerProgram`, when not empty, is the program the test installers are signed copies of
// (one that runs on the updater's host); otherwise they are a minimal PE that does nothing.
int Serve(const Layout& layout, const std::string& selfPath, const std::string& scriptDir,
          const std::string& installerProgram);
int Stop(const Layout& layout);
int RunStandInInstaller(const Layout& layout, const std::vector<std::string>& arguments);

}  // namespace velmo::sandbox
