// The launch and run facts of one update run, owned by the application object.
#pragma once

#include <cstdint>
#include <string>

namespace velmo {

struct UpdateContext {
  std::u16string downloadUrl;        // installer URL of the current attempt
  std::u16string installerName;      // "full installer" or "diff installer"
  std::u16string currentVersion;     // installed version ("pv"), "0.0.0.0" when absent
  std::u16string updateVersion;      // offered version ("@version")
  std::u16string fullInstallerUrl;   // "@url"
  std::u16string diffInstallerUrl;   // "@diff_installer_url"
  std::u16string elapsedDays;        // "@elapsed_days" as decimal text
  std::u16string arch;               // "arch", "x86" when absent
  std::u16string channelSwitch;      // empty for stable
  std::u16string systemLevelSwitch;  // "--system-level", empty for canary
  std::u16string appGuid;
  std::u16string clientsKeyPath;
  std::u16string clientStateKeyPath;
  std::u16string clientStateMediumKeyPath;
  int32_t progress = 0;  // last progress the install worker wrote
};

}  // namespace velmo
