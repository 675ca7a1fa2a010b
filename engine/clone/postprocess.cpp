#include "engine/multisparsatask.h"

namespace Orvane14 {

void MultiSparsaTaskImpl::postProcess() {}

}  // namespace Orvane14
