// Placeholder until this module lands; replaced by its real implementation.
#include "app/velmo_update_app.h"

namespace velmo {

bool CVelmoUpdateApp::DownloadAndExecuteInstaller(InstallerKind) { return false; }

}  // namespace velmo
