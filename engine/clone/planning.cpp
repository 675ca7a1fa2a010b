#include "engine/multisparsatask.h"

namespace Orvane14 {

bool MultiSparsaTaskImpl::planPass() { return true; }

}  // namespace Orvane14
