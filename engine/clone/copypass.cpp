#include "engine/multisparsatask.h"

namespace Orvane14 {

bool MultiSparsaTaskImpl::copyPass() { return true; }
bool MultiSparsaTaskImpl::retryPending() { return false; }
bool MultiSparsaTaskImpl::rescuePass() { return true; }
bool MultiSparsaTaskImpl::verifyPass() { return true; }

}  // namespace Orvane14
