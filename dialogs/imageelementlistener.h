// The answer of the list of an image's data partitions: which one the user
// chose, or that the list was cancelled.
#pragma once

#include "engine/fs/areainfo.h"
#include "platform/core/object.h"

namespace Orvane14 {

struct ImageElementChoice {
  static constexpr s32 kCancelled = -1;
  // The position of the chosen partition among the image's data
  // partitions; kCancelled when the user cancelled.
  s32 index = kCancelled;
  // A copy of that partition's entry, the listener may keep it; empty when
  // cancelled.
  AreaInfo area;
};

// Told once per answer of the list, on the loop's thread.
class ImageElementListener : public virtual Object {
 public:
  virtual void imageElementChosen(const ImageElementChoice& choice) = 0;
};

}  // namespace Orvane14
