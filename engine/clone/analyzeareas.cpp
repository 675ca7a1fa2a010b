// The area analysis that the application's fit check asks for before a clone.
#include "engine/clone/multisparsatask.h"

#include "engine/fs/copysource.h"

namespace Orvane14 {

Ref<TList<AreaInfo>> MultiSparsaTask::analyzeAreas(Ref<Medium> medium) {
  Ref<CopySourceDevice> source = CopySourceDevice::create(std::move(medium));
  return source ? source->analyzeAreas() : nullptr;
}

}  // namespace Orvane14
