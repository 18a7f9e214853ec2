// Placeholder until this module lands; replaced by its real implementation.
#include "app/velmo_update_app.h"

namespace velmo {

void CVelmoUpdateApp::SendMessageEvent(const std::u16string&, const std::u16string&) {}
void CVelmoUpdateApp::SendInstallResultEvent(const std::u16string&, const std::u16string&,
                                             const InstallOutcome&) {}

}  // namespace velmo
