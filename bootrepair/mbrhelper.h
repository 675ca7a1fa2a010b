// Boot repair: adjusts what a copy left on its target (partition table
// entry, boot sectors, volume IDs) so that a copied system starts from its
// new disk. One record of options goes in and comes back with each
// requested step's flag replaced by that step's result.
#pragma once

#include <cstddef>
#include <string>

#include "engine/fs/copysource.h"
#include "engine/io/medium.h"
#include "platform/random/random.h"

namespace Orvane14 {

// The record crosses between the program and the library by value in both
// directions, so its byte layout is part of the interface.
#pragma pack(push, 1)
struct MbrHelperOptions {
  u8 adjustPartitionType = 0;   // 0
  u8 resizePartition = 0;       // 1
  u8 adjustMBRCHS = 0;          // 2
  u8 changeMBRWinIDAndBCD = 0;  // 3
  u32 partitionType = 0;        // 4: only values up to 0xFF are written
  u64 newSize = 0;              // 8: sectors
  u32 chsMode = 0;              // 16: index into the three arrays
  u16 chsCylinders[4] = {};     // 20
  u8 chsHeads[4] = {};          // 28
  u8 chsSectors[4] = {};        // 32
  u8 adjustBSOffset = 0;        // 36
  u8 adjustBSCHS = 0;           // 37
  u8 patchLBA = 0;              // 38
  u8 changeTargetVolumeID = 0;  // 39
  u8 adjustDriver = 0;          // 40: returned unchanged
};
#pragma pack(pop)
static_assert(sizeof(MbrHelperOptions) == 41);
static_assert(offsetof(MbrHelperOptions, partitionType) == 4);
static_assert(offsetof(MbrHelperOptions, newSize) == 8);
static_assert(offsetof(MbrHelperOptions, chsMode) == 16);
static_assert(offsetof(MbrHelperOptions, chsCylinders) == 20);
static_assert(offsetof(MbrHelperOptions, chsHeads) == 28);
static_assert(offsetof(MbrHelperOptions, chsSectors) == 32);
static_assert(offsetof(MbrHelperOptions, adjustBSOffset) == 36);
static_assert(offsetof(MbrHelperOptions, adjustBSCHS) == 37);
static_assert(offsetof(MbrHelperOptions, patchLBA) == 38);
static_assert(offsetof(MbrHelperOptions, changeTargetVolumeID) == 39);
static_assert(offsetof(MbrHelperOptions, adjustDriver) == 40);

inline constexpr u32 chsModeNormal = 0;
inline constexpr u32 chsModeLarge = 1;
inline constexpr u32 chsModeLba = 2;
inline constexpr u32 chsModeUser = 3;

struct MbrHelper {
  // Takes the target through the requested steps in their fixed order. When
  // the target cannot be opened, or a volume target's partition is not in
  // its table, nothing is written and all 41 bytes come back zero (callers
  // tell this case by byte 40). `failure` (when given) gets why a step
  // that failed could not do its work, where it can say more than that it
  // failed; empty otherwise.
  static MbrHelperOptions process(Ref<CopySource> source, Ref<Medium> target, MbrHelperOptions options,
                                  std::string* failure = nullptr);

  // The partition type and size that the type and resize steps should
  // write for the file system found on the target; a null pointer is left
  // alone, and so is a size that cannot be told.
  static void getRecommendedSettings(Ref<CopySource> source, Ref<Medium> target, u32* type, u64* size);

  // The hidden-sectors step for one volume that lies outside any partition
  // table entry (a volume copied onto a whole drive): the FAT or NTFS boot
  // sector at `target`'s volume offset (all ones: block 0 of the device)
  // and its copy are made to say that start. True when they say it now or
  // the volume holds neither file system; false when one was not written.
  static bool adjustVolumeStart(Ref<Medium> target);

  // Makes the target unrecognisable: the structures of its file systems
  // and its partition table are zeroed. A failed range is logged as ERROR
  // and the wipe goes on.
  static void annihilateDiskStructures(Ref<Medium> medium);

  // Zeroes block 3 of a whole-device target; false for a volume and when
  // the write fails.
  static bool removeMediaDirect(Ref<Medium> medium);

  // The one generator of boot repair (new volume IDs and disk signatures),
  // seeded once from the host's entropy when first asked for.
  static Ref<RandomInt> random();
  // Makes the generator's sequence repeatable (tests).
  static void seedRandom(u32 seed);
};

}  // namespace Orvane14
