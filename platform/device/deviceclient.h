// Waiting for the device nodes of started driver programs. The driver
// programs start nothing here (loader/binary.h), so no node ever appears:
// `create` answers null and nobody waits.
#pragma once

#include "platform/core/string.h"

namespace Orvane14 {

class DeviceClient : public virtual Object {
 public:
  static Ref<DeviceClient> create(const Ref<String>& node, u32 flags);
  // Waits up to `ms` milliseconds for the node; true when it appeared.
  virtual bool wait(u32 ms) = 0;
};

}  // namespace Orvane14
