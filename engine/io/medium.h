// A source or target as the application names it to the engine: a block
// device plus the start sector of a volume on it.
#pragma once

#include "platform/blockdev/blockdev.h"
#include "platform/core/string.h"

namespace Orvane14 {

class Medium : public virtual Object {
 public:
  // An empty medium: no device, no name, volume offset 0.
  static Ref<Medium> create();
  // `volumeOffset` all ones stands for the whole device; `name` may be null.
  static Ref<Medium> create(Ref<BlockDev> device, u64 volumeOffset, Ref<String> name);
  // The whole device: volume offset all ones, no name.
  static Ref<Medium> createWhole(Ref<BlockDev> device);

  // The whole drive, or whatever device the application supplies.
  Ref<BlockDev> device() const { return device_; }
  void setDevice(Ref<BlockDev> device) { device_ = std::move(device); }
  // Start sector of the volume within device(); all ones: the whole device.
  u64 volumeOffset() const noexcept { return volumeOffset_; }
  void setVolumeOffset(u64 offset) noexcept { volumeOffset_ = offset; }
  // Display name; may be null or empty.
  Ref<String> name() const { return name_; }
  void setName(Ref<String> name) { name_ = std::move(name); }

 private:
  Medium() = default;
  Medium(Ref<BlockDev> device, u64 volumeOffset, Ref<String> name)
      : device_(std::move(device)), volumeOffset_(volumeOffset), name_(std::move(name)) {}

  Ref<BlockDev> device_;
  u64 volumeOffset_ = 0;
  Ref<String> name_;
};

}  // namespace Orvane14
