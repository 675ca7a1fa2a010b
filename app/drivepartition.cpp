/*
 * Presents a range of a drive as a block device of its own, either read from a partition table
 * entry or made up for free space and whole drives. Transfers are cut to the range, shifted by its
 * start and handed to the drive, so they also see a block 0 that the drive holds back. The drive
 * owns its partitions while they refer back weakly; each use locks that reference first, and once
 * the drive is gone transfers move nothing and queries return defaults. The table entry is a
 * 32-bit description, whereas start_ and sectorCount_ are what transfers go by.
 */
#include "app/drivepartition.h"

#include <algorithm>
#include <vector>

#include "app/drive.h"
#include "app/texttable.h"
#include "engine/partition/bootsector.h"
#include "engine/partition/parttypes.h"
#include "platform/text/strconv.h"

namespace Orvane14 {


DrivePartition::DrivePartition(const Ref<Drive>& drive, u32 number, const MbrEntry& entry, u64 start,
                               u64 sectorCount, u64 extendedBase, u64 tableSector, u32 slotIndex)
    : entry_(entry),
      drive_(drive),
      sectorCount_(sectorCount),
      number_(number),
      start_(start),
      extendedBase_(extendedBase),
      tableSector_(tableSector),
      slotIndex_(slotIndex) {}

DrivePartition::~DrivePartition() = default;

// Checks a new entry against the partitions the drive lists now. The result is not added to the
// drive's list; that is left to the caller.
Ref<DrivePartition> DrivePartition::create(const Ref<Drive>& drive, u32 number, const MbrEntry& entry,
                                           u64 extendedBase, u64 tableSector, u8 slotIndex, bool chsMismatch) {
  if (!drive) return nullptr;
  Ref<TVector<Ref<DrivePartition>>> current = TVector<Ref<DrivePartition>>::create();
  for (u32 i = 0, n = drive->partitionCount(); i < n; ++i)
    if (Ref<DrivePartition> p = drive->partition(i)) current->append(p);
  return createIn(drive, current, number, entry, extendedBase, tableSector, slotIndex, chsMismatch);
}

Ref<DrivePartition> DrivePartition::createIn(const Ref<Drive>& drive, const Ref<TVector<Ref<DrivePartition>>>& list,
                                             u32 number, const MbrEntry& entry, u64 extendedBase, u64 tableSector,
                                             u8 slotIndex, bool chsMismatch) {
  if (!drive) return nullptr;
  const u64 blocks = drive->blockCount();
  // Works on a copy, so cutting the count does not change the caller's entry.
  MbrEntry e = entry;
  const u64 start = e.start();
  // This test also keeps the subtraction below from wrapping. On a drive of 1000 blocks an entry
  // at 900 with 200 sectors is cut to 100, and one at 1000 is refused.
  if (start >= blocks) return nullptr;
  // Cut to the drive; the count still fits in 32 bits, being smaller.
  if (start + e.count() > blocks) e.setCount(static_cast<u32>(blocks - start));
  Ref<DrivePartition> p(new DrivePartition(drive, number, e, start, e.count(), extendedBase, tableSector, slotIndex));
  // Extended partitions are exempt on both sides, since logical partitions lie inside them.
  // Synthetic ranges do not count either, as they only describe space. The test runs after the
  // cut, so sectors past the drive's end cause no conflict.
  if (!p->isExtended() && list) {
    for (const Ref<DrivePartition>& other : *list)
      if (!other->isExtended() && !other->isSynthetic() && p->overlaps(other)) return nullptr;
  }
  if (chsMismatch) p->markChsMismatch();
  p->readVolumeDetails();
  return p;
}

// The end is exclusive, and one before the start gives an empty range. No check is made against
// the drive's size or other partitions.
Ref<DrivePartition> DrivePartition::createRange(const Ref<Drive>& drive, u32 number, u64 start, u64 end, u8 type,
                                                u8 flag) {
  if (end < start) end = start;
  MbrEntry e;
  e.setType(type);
  // A range past what a table entry can hold keeps its true place in the
  // 64-bit fields; the entry copy is only a description.
  e.setStart(static_cast<u32>(std::min<u64>(start, kAllOnes32)));
  // A range of 5000000000 sectors keeps that count in sectorCount_, while the entry shows
  // 4294967295.
  e.setCount(static_cast<u32>(std::min<u64>(end - start, kAllOnes32)));
  Ref<DrivePartition> p(new DrivePartition(drive, number, e, start, end - start, 0, 0, 0));
  p->synthetic_ = true;
  p->rangeFlag_ = flag;
  if (type != kTypeFreeSpace && type != kTypeWholeDisk) p->readVolumeDetails();
  return p;
}

void DrivePartition::readVolumeDetails() {
  // What the file system reports comes from the volume information of the
  // NTFS library; until it is there every partition keeps the values of
  // "no volume information".
  volumeValueA_ = kNoVolumeValue;
  volumeValueB_ = kNoVolumeValue;
  freeSectors_ = 0;
  volumeFlag_ = 0;
}

// Null once the drive has been destroyed. The returned reference keeps the drive alive for as long
// as the caller holds it, so hold it throughout an operation.
Ref<Drive> DrivePartition::drive() const { return drive_.lock(); }

MbrEntry DrivePartition::entry() { return entry_; }
u64 DrivePartition::extendedBase() { return extendedBase_; }
u64 DrivePartition::tableSector() { return tableSector_; }
u32 DrivePartition::slotIndex() { return slotIndex_; }

bool DrivePartition::overlaps(const Ref<DrivePartition>& other) {
  if (!other) return false;
  const MbrEntry o = other->entry();
  // Inclusive ranges [start, start + count - 1]; an empty one holds nothing.
  if (entry_.count() == 0 || o.count() == 0) return false;
  // Start 63 with 100 sectors covers 63 to 162, so a neighbour starting at 163 does not overlap.
  // The ranges meet exactly when one of them starts inside the other.
  const u64 a0 = entry_.start(), a1 = a0 + entry_.count() - 1;
  const u64 b0 = o.start(), b1 = b0 + o.count() - 1;
  const bool intersect = (a0 >= b0 && a0 <= b1) || (b0 >= a0 && b0 <= a1);
  if (!intersect) return false;
  Ref<Drive> mine = drive(), theirs = other->drive();
  if (!mine || !theirs || !mine->deviceName() || !theirs->deviceName()) return false;
  // Compared by device name and not by object, so partitions of two Drive objects opened on one
  // device still collide. With a drive or name missing, the answer is false.
  return mine->deviceName()->equals(theirs->deviceName());
}

bool DrivePartition::isExtended() { return isExtendedPartitionType(entry_.type()); }
// Numbers 0 to 3 are primary and those from 4 on logical; an extended partition is neither.
bool DrivePartition::isLogical() { return !isExtended() && number_ >= 4; }
bool DrivePartition::isPrimary() { return !isExtended() && number_ <= 3; }
bool DrivePartition::isSynthetic() { return synthetic_; }
u32 DrivePartition::number() { return number_; }

Ref<String> DrivePartition::typeName() {
  const u8 t = entry_.type();
  Ref<String> text;
  if (t == kTypeFreeSpace) {
    text = catalogText(90);
  } else if (t == kTypeWholeDisk) {
    text = catalogText(91);
  } else if (const char* n = partitionTypeName(t)) {
    text = String::create(n);
  } else {
    Ref<String> digits = StrConv::str(u32{t}, 16);
    // Types without a name are shown as two hexadecimal digits: 9 would appear as 09h.
    if (digits->length() < 2) digits = String::create("0")->concat(digits);
    text = catalogText(92)->concat(" ")->concat(digits)->concat("h");
  }
  // The logical or primary suffix is left off where it has no meaning: extended partitions, free
  // space, whole drives and empty tables.
  if (isExtended() || t == kTypeFreeSpace || t == kTypeWholeDisk || t == kTypeEmptyTable) return text;
  return text->concat(" ")->concat(catalogText(isLogical() ? 93 : 94));
}

// Rewrites the start, and on request the size, in the partition's boot sector from this object's
// values. False means that nothing was confirmed as written; a vanished drive ends up there too,
// because its read returns 0.
bool DrivePartition::fixUp(bool fatFields, bool patchLba) {
  const u32 bs = blockSize();
  if (bs < 512) return false;
  std::vector<u8> buf(bs);
  // Only a sector that was read and is a boot sector is patched: writing
  // back anything else would put garbage over the volume.
  if (read(0, 1, buf.data()) != 1) return false;
  if (!bootsector::hasSignature(buf)) return false;
  // The full start on the drive goes in: a partition starting at sector 2048 gets 2048.
  bootsector::setHiddenSectors(buf, start_);
  if (fatFields) bootsector::setTotalSectors(buf, sectorCount_);
  if (patchLba) bootsector::patchLbaOnly(buf);
  return write(0, 1, buf.data()) == 1;
}

bool DrivePartition::fixHiddenSectors(bool patchLba) { return fixUp(false, patchLba); }
bool DrivePartition::fixBootSector(bool patchLba) { return fixUp(true, patchLba); }

void DrivePartition::setGeometry(u32, u32 heads, u32 sectors, u32 base) {
  // A CHS address is found by dividing by heads and sectors, so zeros leave the entry alone. Only
  // the copy in memory changes; nothing is written to the drive.
  if (heads == 0 || sectors == 0) return;
  entry_.setChsOf(base, heads, sectors);
}

u32 DrivePartition::driveKind() {
  Ref<Drive> d = drive();
  return d ? d->kind() : Drive::kBusIde;
}

void DrivePartition::markSynthetic() { synthetic_ = true; }
void DrivePartition::markChsMismatch() { chsMismatch_ = true; }

Ref<String> DrivePartition::driveName() {
  Ref<Drive> d = drive();
  return d && d->deviceName() ? d->deviceName() : String::create();
}

u8 DrivePartition::rangeFlag() { return rangeFlag_; }
Ref<String> DrivePartition::label() { return label_; }
Ref<String> DrivePartition::fileSystemName() { return fileSystemName_; }
u32 DrivePartition::volumeValueA() { return volumeValueA_; }
u32 DrivePartition::volumeValueB() { return volumeValueB_; }
u64 DrivePartition::freeSectors() { return freeSectors_; }
u8 DrivePartition::volumeFlag() { return volumeFlag_; }

// ---- block device ----

u32 DrivePartition::blockSize() {
  Ref<Drive> d = drive();
  return d ? d->blockSize() : 512;
}

u32 DrivePartition::clip(u64 block, u32 count) const noexcept {
  // Comparing first keeps the subtraction from wrapping, and block + count is never formed, so it
  // cannot overflow. With 1000 sectors, 20 blocks from 990 become 10, and a request at 1000
  // becomes 0.
  if (block >= sectorCount_) return 0;
  return static_cast<u32>(std::min<u64>(count, sectorCount_ - block));
}

Ref<PMem> DrivePartition::dmaMemory() const {
  std::lock_guard<std::mutex> g(dmaMutex_);
  return dmaMemory_;
}

u32 DrivePartition::read(u64 block, u32 count, void* buffer) {
  // The result can be smaller than the count asked for when the request runs past the partition's
  // end.
  const u32 n = clip(block, count);
  Ref<Drive> d = n ? drive() : nullptr;
  return d ? d->read(start_ + block, n, buffer) : 0;
}

u32 DrivePartition::write(u64 block, u32 count, const void* buffer) {
  const u32 n = clip(block, count);
  Ref<Drive> d = n ? drive() : nullptr;
  return d ? d->write(start_ + block, n, buffer) : 0;
}

u32 DrivePartition::readDma(u64 block, u32 count, u32 offset) {
  const u32 n = clip(block, count);
  if (n == 0) return 0;
  Ref<PMem> mem = dmaMemory();
  Ref<Drive> d = drive();
  // The range is checked with the count as requested, before clipping, so a request too long for
  // the memory is refused even if its clipped part would fit.
  if (!d || !dmaFits(mem.get(), offset, count, d->blockSize())) return 0;
  // Uses the drive's plain read on the mapped address. The offset refers to this partition's
  // memory, which setDmaMemory does not pass on to the drive, so the drive's readDma could work on
  // different memory.
  return d->read(start_ + block, n, mem->addr(offset));
}

u32 DrivePartition::writeDma(u64 block, u32 count, u32 offset) {
  const u32 n = clip(block, count);
  if (n == 0) return 0;
  Ref<PMem> mem = dmaMemory();
  Ref<Drive> d = drive();
  if (!d || !dmaFits(mem.get(), offset, count, d->blockSize())) return 0;
  return d->write(start_ + block, n, mem->addr(offset));
}

bool DrivePartition::setDmaMemory(Ref<PMem> memory) {
  std::lock_guard<std::mutex> g(dmaMutex_);
  dmaMemory_ = std::move(memory);
  return true;
}

// Each use defines one text getter. The local reference keeps the drive alive while the expression
// runs; without a drive the answer is na().
#define VORTALY_DRIVE_TEXT(op, expr)   \
  Ref<String> DrivePartition::op() {   \
    Ref<Drive> d = drive();            \
    return d ? (expr) : na();          \
  }
// Controller and firmware are asked of the drive, which picks the single field or line out of the
// host's text; the getters after them ask the device directly.
VORTALY_DRIVE_TEXT(controller, d->controller())
VORTALY_DRIVE_TEXT(firmware, d->firmware())
VORTALY_DRIVE_TEXT(channel, d->device() ? d->device()->channel() : na())
VORTALY_DRIVE_TEXT(deviceText, d->device() ? d->device()->deviceText() : na())
VORTALY_DRIVE_TEXT(lun, d->device() ? d->device()->lun() : na())
VORTALY_DRIVE_TEXT(serial, d->device() ? d->device()->serial() : na())
VORTALY_DRIVE_TEXT(vendor, d->device() ? d->device()->vendor() : na())
#undef VORTALY_DRIVE_TEXT

u32 DrivePartition::supportedFlags() {
  Ref<Drive> d = drive();
  return d ? d->supportedFlags() : 0;
}
u32 DrivePartition::flags() {
  Ref<Drive> d = drive();
  return d ? d->flags() : 0;
}
void DrivePartition::setFlags(u32 f) {
  // The flags belong to the whole drive, so a lock set through one partition also applies to its
  // neighbours.
  if (Ref<Drive> d = drive()) d->setFlags(f);
}
u32 DrivePartition::reserved18() {
  Ref<Drive> d = drive();
  return d ? d->reserved18() : 0;
}

// Works from the type byte alone, so it adds no logical or primary suffix, and a type without a
// name gives "unknown" where typeName would show the number.
Ref<String> partitionTypeText(u8 type) {
  if (type == kTypeFreeSpace) return catalogText(90);
  if (type == kTypeWholeDisk) return catalogText(91);
  const char* n = partitionTypeName(type);
  return String::create(n ? n : "unknown");
}

}  // namespace Orvane14
