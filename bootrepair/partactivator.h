// Two small helpers around a copy: the active flag of the master boot
// record's entries, and whether a volume holds a Windows installation or
// its boot configuration.
#pragma once

#include "engine/partition/disk.h"

namespace Orvane14 {

class PartActivator {
 public:
  explicit PartActivator(Ref<Disk> disk) : disk_(std::move(disk)) {}
  PartActivator(const PartActivator&) = default;
  PartActivator& operator=(const PartActivator&) = default;
  ~PartActivator() = default;

  // Makes entry `number` (1 to 4) the only active one; 0 clears all four.
  // Nothing is written to a table without signature, with a status byte
  // other than 0x00 or 0x80, or for an empty slot.
  bool activate(ulong number);
  // The last entry (1 to 4) marked active; 0 for none or no table.
  ulong activated();

 private:
  Ref<Disk> disk_;
};

// Looks up files of a volume's file system for the decider; paths start
// with "/" and use "/" between names.
class VolumeFileLookup : public virtual Object {
 public:
  struct Entry {
    Ref<String> name;
    bool directory;
  };
  // The entries of the directory at `path`; null when it cannot be read.
  virtual Ref<TList<Entry>> list(const Ref<String>& path) = 0;
};

// Opens a read-only file lookup over the file system of `volume`; null,
// with a WARNING, when no read path exists for it.
Ref<VolumeFileLookup> openVolumeFileLookup(const Ref<BlockDev>& volume);

class PartDecider {
 public:
  explicit PartDecider(Ref<BlockDev> volume) : volume_(std::move(volume)) {}
  PartDecider(const PartDecider&) = default;
  PartDecider& operator=(const PartDecider&) = default;
  ~PartDecider() = default;

  // 1 when the volume holds the boot configuration "/Boot/BCD".
  ulong bootPartition();
  // 1 when the volume holds a Windows installation: the SYSTEM hive in
  // "WINDOWS/SYSTEM32/CONFIG", or in SYSTEM32/CONFIG of any top-level
  // directory. Names are compared without regard to case.
  ulong winPartition();

  // The same answers over a given lookup (null: cannot tell, 0).
  static ulong bootPartition(const Ref<VolumeFileLookup>& files);
  static ulong winPartition(const Ref<VolumeFileLookup>& files);

 private:
  Ref<BlockDev> volume_;
};

}  // namespace Orvane14
