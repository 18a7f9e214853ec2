// Placeholder until this module lands; replaced by its real implementation.
#include "app/velmo_update_app.h"

namespace velmo {

uint32_t CVelmoUpdateApp::InstallWorker() { return 3; }

}  // namespace velmo
