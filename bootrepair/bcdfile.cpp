/*
 * Repoints the device elements of a boot configuration hive from one disk signature to another, in
 * memory only. `create` loads the file, each `adjust` runs one pass over the same buffer, and
 * `prepare`, called after the last pass, must succeed before the caller takes the contents. The
 * state gates these calls: both return false unless it is Loaded, and a refusal is final because
 * nothing sets it back.
 */
#include "bootrepair/bcdfile.h"

#include "engine/enginelog.h"
#include "platform/core/le.h"

namespace Orvane14 {

namespace {

bool isDeviceElement(const u8* cell, u32 cellSize) {
  return cellSize == kBcdCellBytes && le::get32(cell + kBcdElementLength) == kBcdElementBytes &&
         le::get32(cell + kBcdElementType) == kBcdPartitionType && le::get32(cell + kBcdDiskKind) == kBcdMbrDisk;
}

}  // namespace

bool BcdHiveReader(u8* contents, size_t size, u32 oldSignature, u32 newSignature, u64 oldOffset, u64 newOffset,
                   hive::Fault* fault) {
  std::vector<hive::Cell> cells;
  const hive::Fault f = hive::check(contents, size, &cells);
  if (fault) *fault = f;
  if (f != hive::Fault::None) return false;
  bool changed = false;
  for (const hive::Cell& c : cells) {
    // The walk kept every cell inside its bin, so all 96 bytes are there.
    u8* cell = contents + c.offset;
    if (!isDeviceElement(cell, c.size)) continue;
    // Only elements of the old disk: a signature of 0 names no disk, so
    // it matches nothing but itself.
    if (le::get32(cell + kBcdSignature) != oldSignature) continue;
    // With a given offset, elements of the old disk at other offsets keep the old signature, and
    // `prepare` refuses the file unless another pass matches them.
    if (oldOffset != 0 && le::get64(cell + kBcdOffset) != oldOffset) continue;
    // When the signatures differ, this also marks the cell as done: one moved from 0x100000 to
    // 0x200000 is not moved again by a later pass for 0x200000.
    le::put32(cell + kBcdSignature, newSignature);
    // Without a new disk the element stops being a partition reference, so `isDeviceElement` no
    // longer matches it in later passes.
    if (newSignature == 0) {
      le::put32(cell + kBcdElementType, kBcdNoPartitionType);
      le::put32(cell + kBcdDiskKind, 0);
      le::put64(cell + kBcdOffset, 0);
    }
    if (newOffset != 0) le::put64(cell + kBcdOffset, newOffset);
    changed = true;
  }
  return changed;
}

Ref<BcdFile> BcdFile::create(Ref<VolumeFiles> files, u32 oldSignature, u32 newSignature) {
  Ref<BcdFile> b(new BcdFile(std::move(files), oldSignature, newSignature));
  if (!b->files_) return b;
  const VolumeFiles::Load load = b->files_->read(kPath, kBcdSizeLimit - 1, &b->original_, &b->record_);
  if (load == VolumeFiles::Load::Missing) return b;
  elog(kLogInfo)->print("Adjusting BCD").endl();
  elog(kLogInfo)->print("Old DiskID: ").hex().print(oldSignature).endl();
  elog(kLogInfo)->print("New DiskID: ").hex().print(newSignature).endl();
  if (load == VolumeFiles::Load::TooLarge) {
    b->refuse("512 KiB or larger");
  } else if (load != VolumeFiles::Load::Loaded) {
    b->refuse("cannot be read");
  } else {
    b->contents_ = b->original_;
    b->state_ = State::Loaded;
  }
  return b;
}

void BcdFile::refuse(std::string reason) {
  elog(kLogWarning)->print(kPath).print(" left as it is: ").print(reason.c_str()).endl();
  state_ = State::Refused;
  reason_ = std::move(reason);
  contents_.clear();
  modified_ = false;
}

bool BcdFile::adjust(u64 oldOffset, u64 newOffset) {
  if (state_ != State::Loaded) return false;
  elog(kLogInfo)->print("Old offset: ").hex().print(oldOffset).endl();
  elog(kLogInfo)->print("New offset: ").hex().print(newOffset).endl();
  hive::Fault fault = hive::Fault::None;
  const bool changed =
      BcdHiveReader(contents_.data(), contents_.size(), oldSignature_, newSignature_, oldOffset, newOffset, &fault);
  if (fault != hive::Fault::None) {
    refuse(std::string("damaged hive: ") + hive::faultText(fault));
    return false;
  }
  // Only ever set here, so a later pass that matches nothing does not hide an earlier change.
  if (changed) modified_ = true;
  return changed;
}

bool BcdFile::prepare() {
  if (state_ != State::Loaded || !modified_) return false;
  std::vector<u8> again = contents_;
  hive::Fault fault = hive::Fault::None;
  // Used as a search: the result tells whether any element still matched the old signature. The
  // values it writes land in the scratch copy and are dropped.
  const bool left = BcdHiveReader(again.data(), again.size(), oldSignature_, newSignature_ ^ 1, 0, 0, &fault);
  if (fault != hive::Fault::None || again.size() != original_.size() || left) {
    refuse("the rewritten hive did not check out");
    return false;
  }
  return true;
}

}  // namespace Orvane14
