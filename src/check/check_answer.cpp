// Placeholder until this module lands; replaced by its real implementation.
#include "app/velmo_update_app.h"

namespace velmo {

CheckUpdateResult CVelmoUpdateApp::EvaluateCheckAnswer(const std::u16string&, const std::u16string&,
                                                       const std::u16string&) {
  return CheckUpdateResult::Failure;
}

}  // namespace velmo
