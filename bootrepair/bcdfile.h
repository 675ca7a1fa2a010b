// The boot configuration data ("/Boot/BCD" on the boot volume): a hive
// whose device elements name a disk by its signature and a partition by
// its byte offset from the start of that disk.
//
// A device element is a cell of 96 bytes (its size word included):
//   u32 at 20 = 6 (a partition), u32 at 28 = 0x48 (the element's length),
//   u64 at 36 = partition offset in bytes, u32 at 56 = 1 (an MBR disk),
//   u32 at 60 = disk signature.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "bootrepair/hiveformat.h"
#include "bootrepair/volumefiles.h"

namespace Orvane14 {

inline constexpr u32 kBcdCellBytes = 96;
inline constexpr u32 kBcdElementType = 20, kBcdElementLength = 28, kBcdOffset = 36, kBcdDiskKind = 56,
                     kBcdSignature = 60;
inline constexpr u32 kBcdPartitionType = 6, kBcdNoPartitionType = 5, kBcdElementBytes = 0x48, kBcdMbrDisk = 1;
// A BCD store of this size or more is not one Windows wrote: it is left
// alone and the step fails.
inline constexpr u64 kBcdSizeLimit = 0x80000;

// One rewrite pass: every device element naming `oldSignature` and
// `oldOffset` (any offset when `oldOffset` is 0) is made to name
// `newSignature` and, when it is not 0, `newOffset`. The whole hive is
// checked first: a damaged one is not changed at all and `fault` (when
// given) says why. True when a cell changed.
bool BcdHiveReader(u8* contents, size_t size, u32 oldSignature, u32 newSignature, u64 oldOffset, u64 newOffset,
                   hive::Fault* fault = nullptr);

// The BCD file of one volume held in memory and rewritten there; written
// back by the caller once every edit of the disk is prepared.
class BcdFile : public virtual Object {
 public:
  static constexpr const char* kPath = "/Boot/BCD";
  // Looks "/Boot/BCD" up and loads it; see state().
  static Ref<BcdFile> create(Ref<VolumeFiles> files, u32 oldSignature, u32 newSignature);

  enum class State : u8 { Missing, Loaded, Refused };
  State state() const noexcept { return state_; }
  // Why the file was refused (unreadable, too large, damaged).
  const std::string& reason() const noexcept { return reason_; }

  // One rewrite pass; false without contents, and when the hive turns out
  // damaged (the file is then refused and nothing of it will be written).
  bool adjust(u64 oldOffset, u64 newOffset);
  bool modified() const noexcept { return modified_; }

  // The new contents, checked again as a whole: structure sound, same
  // size, and no device element left naming the old signature. False
  // (and refused) when they are not.
  bool prepare();
  const std::vector<u8>& original() const noexcept { return original_; }
  const std::vector<u8>& contents() const noexcept { return contents_; }
  u32 record() const noexcept { return record_; }

 private:
  BcdFile(Ref<VolumeFiles> files, u32 oldSignature, u32 newSignature)
      : files_(std::move(files)), oldSignature_(oldSignature), newSignature_(newSignature) {}
  void refuse(std::string reason);
  Ref<VolumeFiles> files_;
  u32 oldSignature_, newSignature_;
  State state_ = State::Missing;
  std::string reason_;
  std::vector<u8> original_, contents_;
  u32 record_ = 0;
  bool modified_ = false;
};

}  // namespace Orvane14
