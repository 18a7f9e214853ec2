// Placeholder until this module lands; replaced by its real implementation.
#include "app/velmo_update_app.h"

namespace velmo {

uint32_t CVelmoUpdateApp::RunDownloadedInstaller(const std::u16string&, const std::u16string&) {
  return 3;
}

}  // namespace velmo
