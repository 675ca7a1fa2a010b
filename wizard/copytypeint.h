// The two kinds of a copy as page 0 chooses them: 1 drive, 2 partition,
// 3 image, 0 none chosen. Both chooser views answer through it.
#pragma once

#include "platform/core/object.h"

namespace Orvane14 {

class CopyTypeInt : public virtual Object {
 public:
  virtual u32 getSrcType() = 0;
  // The setters store the kind and bring the view's display up to date.
  virtual void setSrcType(u32 t) = 0;
  virtual u32 getDstType() = 0;
  virtual void setDstType(u32 t) = 0;
};

}  // namespace Orvane14
