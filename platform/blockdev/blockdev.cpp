/*
 * Supplies the shared parts of the block-device base: the placeholder text, the transfer-range
 * check, and opening by name, which it leaves to the registry.
 */
#include "platform/blockdev/blockdev.h"

#include "platform/blockdev/device_registry.h"

namespace Orvane14 {

Ref<String> BlockDev::na() { return String::create("N/A"); }

bool BlockDev::dmaFits(const PMem* memory, u32 offset, u32 count, u32 blockSize) noexcept {
  if (!memory) return false;
  return static_cast<u64>(offset) + static_cast<u64>(count) * blockSize <= memory->size();
}

Ref<BlockDev> BlockDev::create(const Ref<String>& name) { return DeviceRegistry::open(name); }

}  // namespace Orvane14
