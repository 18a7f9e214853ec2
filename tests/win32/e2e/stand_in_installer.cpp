// The installer of the end-to-end runs under Wine. The sandbox signs copies of this program as
// its test installers, so the updater downloads, verifies and starts it as it would a real one.
// Like the sandbox's own stand-in on Linux, it records the run in the sandbox's log (which test
// installer it is, its arguments and working folder) and exits with the scenario's code. The
// sandbox folder comes from VELMO_SANDBOX_DIR, which the updater's environment passes on.
#include <json/json.h>
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "wine_paths.h"

namespace {

using velmo::wine_e2e::UnixForm;
using velmo::wine_e2e::Utf8;

std::string FileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Which test installer this file is, by content; empty when none.
std::string Identify(const std::filesystem::path& installers, const std::wstring& self) {
  const std::string bytes = FileBytes(self);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(installers, error)) {
    if (entry.file_size(error) == bytes.size() && FileBytes(entry.path()) == bytes) {
      return Utf8(entry.path().filename().wstring());
    }
  }
  return "";
}

Json::Value Scenario(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  Json::Value scenario;
  std::string errors;
  if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &scenario, &errors)) return {};
  return scenario;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const char* folderText = std::getenv("VELMO_SANDBOX_DIR");
  if (folderText == nullptr) return 120;
  const std::filesystem::path folder(velmo::wine_e2e::WindowsForm(folderText));
  const Json::Value settings = Scenario(folder / "scenario.json")["installer"];

  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  wchar_t cwd[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, cwd);

  // Runs are numbered over the sandbox's life; the mutex keeps two runs from taking one number.
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, L"VelmoStandInInstallerRuns");
  if (mutex != nullptr) ::WaitForSingleObject(mutex, INFINITE);
  const std::filesystem::path runs = folder / "log" / "installer-runs.jsonl";
  Json::ArrayIndex run = 0;
  {
    std::ifstream in(runs);
    for (std::string line; std::getline(in, line);) ++run;
  }
  const Json::Value& codes = settings["exit_codes"];
  int exitCode = 0;
  if (codes.isArray() && !codes.empty()) exitCode = codes[std::min(run, codes.size() - 1)].asInt();

  Json::Value record;
  record["run"] = run;
  record["installer"] = UnixForm(self);
  record["installer_file"] = Identify(folder / "signing" / "files", self);
  record["arguments"] = Json::Value(Json::arrayValue);
  for (int i = 1; i < argc; ++i) record["arguments"].append(Utf8(argv[i]));
  record["cwd"] = UnixForm(cwd);
  record["exit_code"] = exitCode;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  std::ofstream(runs, std::ios::app | std::ios::binary)
      << Json::writeString(writer, record) << "\n";
  if (mutex != nullptr) {
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
  }

  if (settings.get("hold", false).asBool()) {
    // Holds the run (and so the updater's lock) until the test creates the release file.
    std::ofstream(folder / "installer.holding") << ::GetCurrentProcessId() << "\n";
    for (int waited = 0; waited < 60000 && !std::filesystem::exists(folder / "installer.release");
         waited += 10) {
      ::Sleep(10);
    }
    std::error_code error;
    std::filesystem::remove(folder / "installer.holding", error);
  }
  return exitCode & 0xFF;
}
