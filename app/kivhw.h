// The drive database: every Drive the program can offer as a source or a
// target, built by the "HW Thread" whenever a caller asks for a scan.
//
// Callers and the thread hand the database over through a ready flag and
// two semaphores: requestRescan takes the "done" token and wakes the
// thread; the thread scans, marks dynamic disks, sets the flag and posts
// the token back. The database itself sits under a lock, so that reset,
// reloadDrive and addDrive on a caller's thread never tear a scan's list.
#pragma once

#include "app/drive.h"
#include "platform/core/containers.h"

namespace Orvane14 {

class VolumeSnapshotSet;

struct KivHW {
  // Thread body constants: priority and stack of the "HW Thread".
  static constexpr u32 kThreadPriority = 8;
  static constexpr u32 kThreadStack = 0x10000;
  // Device names tried on the hosted road.
  static constexpr u32 kMaxPhysical = 256;
  static constexpr u32 kMaxVolumes = 26;
  // Bits of supportedFlags that a boot-system scan switches on: the
  // transfer tuning, never the lock or the request commands.
  static constexpr u32 kTuningFlags = BlockDev::kFlagIrq | BlockDev::kFlagDma | BlockDev::kFlagReadAhead |
                                      BlockDev::kFlagWriteCache | BlockDev::kFlagSinglePio |
                                      BlockDev::kFlagMultiPio | BlockDev::kFlagCompactFlash;

  // Creates the empty database and starts the thread; later calls do nothing.
  static void start();
  // Asks for a scan; blocks while one is running.
  static void requestRescan();
  // Waits until no scan runs.
  static void waitReady();
  static bool isReady();

  // Wait for readiness first when it is not there.
  static u32 driveCount();
  static Ref<Drive> drive(u32 i);
  static u32 physicalCount();
  static u32 logicalCount();
  static Ref<Drive> physicalDrive(u32 i);
  static Ref<Drive> logicalDrive(u32 i);
  static s32 indexOf(const Ref<Drive>& drive);
  // The first drive that is not a volume with that host drive number.
  static Ref<Drive> physicalByNumber(u32 nr);
  // Database indices (with trace lines on standard output); -1 when none.
  static s32 findPhysDriveW32(u32 nr);
  static s32 findLetterW32(u32 letterNr);

  // A new Drive over entry i's device in its place.
  static void reloadDrive(u32 i);
  static void reset();
  static void stopVolumeAdmin();
  static u32 addDrive(Ref<Drive> drive);

  static Ref<String> busTypeName(const Ref<Drive>& drive);
  // Sizes in MB over the database; 0 and all ones when it is empty.
  static u64 maxDriveSize();
  static u64 minDriveSize();
  static u64 maxPartitionSize();
  static u64 minPartitionSize();

  // Shadow copies (hosted): a shadow drive of the volume at database index
  // i, added to the database; its index, or -1.
  static s32 w32volumeShadow(u32 i);
  // One shadow drive per letter number, in order, each added to the
  // database; null when the set or a mount fails.
  static Ref<TList<Ref<Drive>>> w32volumeShadow(const Ref<TVector<u32>>& letters);
  static Ref<VolumeSnapshotSet> snapshotSet();

  // Run by the HW Thread (and by tests through it).
  static void scan();
  static void markDynamicDisks();
  static void dumpDrives();
};

}  // namespace Orvane14
