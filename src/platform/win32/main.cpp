// The program entry on Windows: restricts the DLL search, builds the application object on the
// Win32 back-end and makes one update run. The exit code carries nothing.
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/velmo_update_app.h"
#include "platform/win32/win32_platform.h"

int wmain(int argc, wchar_t** argv) {
  // First, before anything can load a library by name.
  velmo::win32::RestrictDllSearchToSystemFolder();

  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  std::vector<std::u16string> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    arguments.emplace_back(reinterpret_cast<const char16_t*>(argv[i]), std::wcslen(argv[i]));
  }

  const auto environment = [](const char* name) -> const char* { return std::getenv(name); };
  const velmo::RunSettings runSettings = velmo::LoadRunSettings(environment);
  velmo::win32::Win32Settings settings;
  settings.connectTimeoutMs = runSettings.connectTimeoutMs;
  // The send bound follows the receive bound: both are 30 s, and one override moves both.
  settings.sendTimeoutMs = runSettings.receiveTimeoutMs;
  settings.receiveTimeoutMs = runSettings.receiveTimeoutMs;
  settings.postTimeoutMs = runSettings.postTimeoutMs;

  velmo::win32::Win32Platform platform(settings);
  // Ending the process stops a still-running worker before any service is torn down under it and
  // lets the single-instance event go.
  velmo::RunProgram(platform.View(), runSettings, arguments, velmo::win32::EndProcessNow);
  return 0;
}
