// Placeholder until this module lands; replaced by its real implementation.
#include "app/velmo_update_app.h"

namespace velmo {

ActivityFields CVelmoUpdateApp::GetActivityFields() { return {}; }
void CVelmoUpdateApp::RecordActivityDay(const std::u16string&, const std::u16string&,
                                        const std::u16string&) {}
std::u16string CVelmoUpdateApp::GetDidRun() { return u"0"; }
std::u16string CVelmoUpdateApp::GetLastRollcallDate() { return u"-2"; }
std::u16string CVelmoUpdateApp::GetLastActiveDate() { return u"-2"; }
std::u16string CVelmoUpdateApp::GetPingFreshness() { return {}; }
void CVelmoUpdateApp::WriteXAUDataInRegistry(const std::u16string&, bool, bool) {}

}  // namespace velmo
