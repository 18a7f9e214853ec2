// Placeholder until this module lands; replaced by its real implementation.
#include "app/velmo_update_app.h"

namespace velmo {

CheckUpdateResult CVelmoUpdateApp::CheckUpdate() { return CheckUpdateResult::NoUpdate; }
std::u16string CVelmoUpdateApp::GetCheckUpdateUrl() const { return {}; }
std::u16string CVelmoUpdateApp::GetOsVersionText() { return u"0.0.0"; }
bool CVelmoUpdateApp::IsGlobalVersion() { return false; }

}  // namespace velmo
