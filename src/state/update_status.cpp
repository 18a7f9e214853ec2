// Placeholder until this module lands; replaced by its real implementation.
#include "app/velmo_update_app.h"

namespace velmo {

void CVelmoUpdateApp::SetUpdateStatus(std::u16string, int32_t, std::u16string, InstallOutcome) {}
void CVelmoUpdateApp::RecordFailedAttempt() {}
void CVelmoUpdateApp::ReportFailure(InstallOutcome, MessageCode, bool) {}

}  // namespace velmo
