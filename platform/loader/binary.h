// Starting programs.
//
// The boot system's driver programs ("platsata.exe", "platata.srv",
// "platscsi.srv", "platfirewire.srv") have nothing to drive here: they are
// answered as started, run nothing, and are recorded in order. Any other
// program is not found.
#pragma once

#include <string>
#include <vector>

#include "platform/core/containers.h"
#include "platform/core/string.h"

namespace Orvane14 {

struct Binary {
  // Non-zero when the program was started.
  static u32 create(const Ref<String>& program, u32 flags = 0,
                    const Ref<TVector<Ref<String>>>& arguments = nullptr, u32 argumentCount = 0);
  // The driver programs answered as started so far, in order.
  static std::vector<std::string> startedDrivers();
};

}  // namespace Orvane14
