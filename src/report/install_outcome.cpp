// Placeholder until this module lands; replaced by its real implementation.
#include "report/install_outcome.h"

namespace velmo {

std::u16string InstallOutcome::ErrorCodeText() const { return {}; }
std::u16string InstallOutcome::ExitCodeText() const { return {}; }
std::u16string InstallOutcome::LastErrorText(platform::SystemInfo&) const { return {}; }

}  // namespace velmo
