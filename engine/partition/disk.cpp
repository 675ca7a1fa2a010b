/*
 * Turns a drive's partition tables into Partition objects that pass block transfers on to the
 * drive. Disk::create settles the bus type, then the geometry, then runs scan, which walks the
 * decoded table entries, checks their CHS values on IDE drives and appends the accepted ones to
 * the list. A Partition holds its disk weakly, clips each transfer to its own length and adds its
 * start before calling the disk, so it answers with fallback values once the disk is gone. The
 * free functions search or sort a disk's list, and MbrTable reads one table sector from memory
 * without any device.
 */
#include "engine/partition/disk.h"

#include <algorithm>
#include <vector>

#include "engine/enginelog.h"
#include "engine/partition/bootsector.h"
#include "engine/partition/parttypes.h"
#include "platform/core/sys.h"
#include "platform/text/stdio.h"
#include "platform/text/strconv.h"

namespace Orvane14 {

namespace {

constexpr const char* kSourceName = "partition/app.partition";

// Diagnostics go to the engine log: the program's standard output is its
// user's.
void sourceLine(u32 line) { elog(kLogInfo)->print(kSourceName).print(" : ").print(line).endl(); }

// CHS markers that tools write for "beyond CHS reach" (1023/15/63 and
// friends); such values are not checked against the LBA values.
bool firstIsMarker(u32 first, u32 last) {
  return first == 0xFFFF0F || first == 0xFFFF0E || first == 0xFFC100 || first == 0xFFFFFF ||
         first == 0xEFFF0F || last == 0xFFFFEF;
}

bool lastIsMarker(u32 last) { return last == 0xFFFF0F || last == 0xFFFF0E || last == 0xFFFFFF; }

// Whether (C x H + head) x spt + sector - 1 == lba for some of the
// candidates. Written as ... + sector == lba + 1 so that nothing underflows.
bool chsFits(const Chs& chs, const u64* heads, u32 headCount, const u64* cylinders, u32 cylinderCount,
             u64 spt, u64 lbaPlusOne) {
  // Tries each head count with each cylinder candidate. With 16 heads and 63 sectors per track,
  // cylinder 0, head 1, sector 1 gives (0 x 16 + 1) x 63 + 1 = 64, which fits a start at LBA 63
  // because the caller passes 64.
  for (u32 h = 0; h < headCount; ++h) {
    for (u32 c = 0; c < cylinderCount; ++c) {
      if ((cylinders[c] * heads[h] + chs.head) * spt + chs.sector == lbaPlusOne) return true;
    }
  }
  return false;
}

}  // namespace

// ---- Disk ----

Disk::Disk(Ref<BlockDev> device, Ref<String> name)
    : DescribedByBlockDev(device),
      partitions_(TList<Ref<Partition>>::create()),
      name_(name ? std::move(name) : String::create()),
      device_(std::move(device)) {}

Disk::~Disk() = default;

Ref<Disk> Disk::create(Ref<BlockDev> device, Ref<String> name) {
  if (!device) return nullptr;
  // Under Windows a device of 0 blocks still becomes a Disk; scan then returns early and leaves
  // its list empty.
  if (Sys::info(Sys::kHostedOnWindows) == 0 && device->blockCount() == 0) return nullptr;
  // The disk is held by this reference while it scans, so the partitions can
  // take their weak references to it.
  Ref<Disk> disk(new Disk(std::move(device), std::move(name)));
  // The order matters: readGeometry asks for identify data only when the bus is already known to
  // be IDE, and scan compares CHS values against the geometry read before it.
  disk->detectBusType();
  disk->readGeometry();
  disk->scan(false);
  return disk;
}

Ref<Partition> Disk::partition(u32 index) { return partitions_->get(index); }

u32 Disk::partitionCount() { return partitions_->count(); }

DiskGeometry Disk::geometry() { return geometry_; }

Ref<BlockDev> Disk::device() { return device_; }

void Disk::touchPartitions() {
  for (const Ref<Partition>& p : *partitions_) (void)p->tableEntry();
}

u32 Disk::busType() { return virtualFlag_ ? kBusVirtual : busType_; }

u32 Disk::busTypeFromName(const String& n) {
  // No prefix is the start of another, so at most one test matches and their order has no effect;
  // a name that matches none keeps this value.
  u32 bus = kBusIde;
  if (n.startsWith("SCSI")) bus = kBusScsi;
  if (n.startsWith("IDE")) bus = kBusIde;
  if (n.startsWith("USB")) bus = kBusUsb;
  if (n.startsWith("FW")) bus = kBusFireWire;
  if (n.startsWith("AHCI")) bus = kBusAhci;
  return bus;
}

void Disk::detectBusType() { busType_ = busTypeFromName(*name_); }

Ref<String> Disk::name() { return name_; }

void Disk::readGeometry() {
  // These two values are what blockCount() and blockSize() answer from now on. A later scan asks
  // the device itself and does not refresh them.
  blockCount_ = device_->blockCount();
  blockSize_ = device_->blockSize();
  // Disks on another bus keep the all-zero geometry, for which lbaToCylinder and lbaToSector
  // answer 0.
  if (busType_ != kBusIde) return;
  // An IDE drive answers a one-block read at block all ones with its ATA
  // IDENTIFY DEVICE data: word 1 cylinders, word 3 heads, word 6 sectors per
  // track. Anything else answers 0 blocks (the layer and the views never
  // serve real data for that block); a reply with no heads or no sectors is
  // not a geometry either. Both give the default.
  std::vector<u8> buf(std::max<u32>(blockSize_, kMbrSectorBytes), 0);
  // Set before the read, so both early returns below leave a usable geometry behind. The buffer
  // above is never shorter than one table sector, so the identify words can be fetched whatever
  // block size the device reports.
  geometry_ = kDefaultIdeGeometry;
  if (device_->read(kIdentifyBlock, 1, buf.data()) != 1) return;
  const u8* id = buf.data();
  DiskGeometry g{le::get16(id + kIdentifySectorsPerTrack), le::get16(id + kIdentifyCylinders), le::get16(id + kIdentifyHeads)};
  if (g.heads == 0 || g.sectorsPerTrack == 0) {
    elog(kLogWarning)->print("Identify data without heads or sectors per track; default geometry used").endl();
    return;
  }
  geometry_ = g;
}

bool Disk::chsMismatch(const MbrEntry& entry) const {
  const u32 first24 = entry.firstChs24();
  const u32 last24 = entry.lastChs24();
  // The two ends are exempted separately: a marker in the last triple can still leave the first
  // one to be checked.
  const bool checkFirst = !firstIsMarker(first24, last24);
  const bool checkLast = !lastIsMarker(last24);

  const u64 h = geometry_.heads;
  const u64 spt = geometry_.sectorsPerTrack;
  // The table may have been written under another head count than the drive reports, so common
  // counts and multiples of the drive's own are tried too. The sectors per track are not varied.
  const u64 heads[] = {h % 256, 16, 255, (2 * h) % 256, (4 * h) % 256, (8 * h) % 256, (16 * h) % 256};
  const u64 start = entry.start();
  const u64 count = entry.count();

  bool mismatch = false;
  const Chs first = entry.firstChs();
  const u64 c = first.cylinder;
  // The table's cylinder field has 10 bits, so a higher cylinder may have been stored capped or
  // with its upper bits lost. With 16 heads and 63 sectors per track, LBA 1032192 lies on cylinder
  // 1024, stored as 0 with head 0 and sector 1; the candidate c + 1024 gives 1024 x 16 x 63 + 1 =
  // 1032193, which is start + 1.
  const u64 firstCylinders[] = {c, 1022, 1023, c + 1024, c + 2048, c + 4096, c + 8192, c + 16384};
  if (checkFirst && !chsFits(first, heads, 7, firstCylinders, 8, spt, start + 1)) {
    sourceLine(406);
    mismatch = true;
  }
  const Chs last = entry.lastChs();
  const u64 l = last.cylinder;
  const u64 lastCylinders[] = {l, 2 * l, 4 * l, 1022, 1023, l + 1024, l + 2048, l + 4096, l + 8192, l + 16384};
  // The last sector is start + count - 1, so start + count is already its LBA plus one. A
  // partition at 63 with 945 sectors ends at LBA 1007; cylinder 0, head 15, sector 63 gives 15 x
  // 63 + 63 = 1008 and fits.
  if (checkLast && !chsFits(last, heads, 7, lastCylinders, 10, spt, start + count)) mismatch = true;
  if (mismatch) sourceLine(435);
  return mismatch;
}

Ref<Partition> Disk::entryToPartition(u32 slot, const MbrCandidate& c) {
  MbrEntry entry = MbrEntry::from(c.raw);
  // The CHS check and the size line see the entry as stored, start made
  // absolute, before it is shortened to the disk.
  entry.setCount(static_cast<u32>(c.storedCount));
  // Done ahead of the verdict, so the log also shows the mismatch and the size line of an entry
  // that is dropped below. The result is kept until there is a partition to mark.
  const bool mismatch = busType() == kBusIde && chsMismatch(entry);
  elog(kLogInfo)
      ->print("Disk Size: ")
      .hex()
      .print(blockCount_)
      .print(", Partition: ")
      .hex()
      .print(c.start)
      .print(" - ")
      .hex()
      .print(c.start + c.storedCount)
      .endl();
  if (c.verdict == MbrCandidate::kPastTheEnd) {
    elog(kLogWarning)->print("Partition entry at ").hex().print(c.start).print(" lies beyond the disk; dropped").endl();
    return nullptr;
  }
  if (c.verdict == MbrCandidate::kOverlaps) {
    elog(kLogWarning)->print("Partition entry at ").hex().print(c.start).print(" overlaps another; dropped").endl();
    return nullptr;
  }
  // Any other refusal ends here without a log line of its own.
  if (!c.accepted()) return nullptr;
  // Built from the raw entry again, not from the local copy, whose count was set back to the
  // stored one for the check. The table base, table sector and position record where the entry was
  // found.
  Ref<Partition> p = Partition::create(Ref<Disk>(this), slot, MbrEntry::from(c.raw), c.tableBase, c.tableSector,
                                       c.position);
  if (mismatch) p->setChsMismatch();
  return p;
}

void Disk::scan(bool withLinkEntries) {
  // The list is replaced before any test, so each early return leaves an empty list and not the
  // partitions of an earlier scan. A caller that still holds an old Partition keeps that object;
  // it is not updated.
  partitions_ = TList<Ref<Partition>>::create();
  if (!device_) return;
  const u32 bs = device_->blockSize();
  if (device_->blockCount() == 0 || bs == 0) return;
  // An unsuitable block size only means no partitions: create still hands out the Disk, and its
  // transfers still reach the device.
  if (bs < kMbrSectorBytes || bs > PartitionTable::kMaxBlockSize) {
    elog(kLogWarning)->print("Block size ").hex().print(bs).print(" does not suit a partition table").endl();
    return;
  }
  const PartitionTable::Scan scan = PartitionTable::decode(*device_);

  // Numbering: the partitions of the master boot record from 0 in order of
  // start, the logical ones (and, when asked for, the links) from 4.
  u32 slot = 0;
  u32 round = 0;
  for (const MbrCandidate& c : scan.entries) {
    // Entering a later round lifts the slot to 4 at least. With two partitions kept in round 0
    // (slots 0 and 1), the first one kept in round 1 gets slot 4; a slot already past 4 is left as
    // it is. isPrimary and isLogical rely on this boundary.
    for (; round < c.round; ++round) slot = std::max<u32>(slot, 4);
    switch (c.verdict) {
      case MbrCandidate::kBeyondReach:
        // Only data entries are reported here; a link that starts out of reach is passed over
        // without a line.
        if (!c.link) {
          elog(kLogWarning)
              ->print("Partition entry in table ")
              .hex()
              .print(c.tableSector)
              .print(" starts beyond 32 bits; dropped")
              .endl();
        }
        continue;
      case MbrCandidate::kCoversItsTable:
        elog(kLogWarning)
            ->print("Partition entry in table ")
            .hex()
            .print(c.tableSector)
            .print(" starts at that table; dropped")
            .endl();
        continue;
      // Unused entries are normal in a table, so they leave no trace in the log.
      case MbrCandidate::kEmpty:
        continue;
      default:
        break;
    }
    // An extended container named in the table at sector 0 is listed in either mode; links found
    // in later tables are listed only on request.
    if (!c.link || withLinkEntries || c.tableSector == 0) {
      if (Ref<Partition> p = entryToPartition(slot, c)) {
        partitions_->append(p);
        // Counted only when a partition was built, so dropped entries leave no gap in the
        // numbering.
        ++slot;
      }
    }
    // This concerns the table that a link points to, not the entry itself: a link may have been
    // listed just above and still not be followed.
    if (c.follow == MbrCandidate::kSeenBefore) {
      elog(kLogWarning)
          ->print("Partition table ")
          .hex()
          .print(c.tableSector)
          .print(" links back to table ")
          .hex()
          .print(c.start)
          .print("; not followed")
          .endl();
    } else if (c.follow == MbrCandidate::kRoundFull) {
      elog(kLogWarning)->print("Partition table ").hex().print(c.start).print(" not read: too many links in one round").endl();
    }
  }
  // Reported after the loop: the partitions found before the limit stay in the list.
  if (scan.truncated) {
    elog(kLogWarning)
        ->print("More than ")
        .hex()
        .print(kMaxTableSectors)
        .print(" partition table sectors; the rest of the chain is not read")
        .endl();
  }
}

Ref<Partition> Disk::partitionAt(u64 start) {
  if (start > kAllOnes32) return nullptr;
  for (const Ref<Partition>& p : *partitions_) {
    if (p->startSector() == start) return p;
  }
  return nullptr;
}

u32 Disk::lbaToCylinder(DiskGeometry g, u64 lba) {
  const u64 perCylinder = u64{g.heads} * g.sectorsPerTrack;
  if (perCylinder == 0) return 0;
  // Capping the LBA at 32 bits keeps the quotient within the return type. With 16 heads and 63
  // sectors per track a cylinder has 1008 sectors, so LBA 2048 is on cylinder 2.
  return static_cast<u32>(std::min<u64>(lba, kAllOnes32) / perCylinder);
}

u32 Disk::lbaToSector(DiskGeometry g, u64 lba) {
  const u64 perCylinder = u64{g.heads} * g.sectorsPerTrack;
  if (perCylinder == 0) return 0;
  // CHS sectors count from 1, hence the + 1. With 16 heads and 63 sectors per track, LBA 2048 is
  // 32 sectors into its cylinder and so is sector 33.
  return static_cast<u32>((lba % perCylinder) % g.sectorsPerTrack + 1);
}

u32 Disk::readDma(u64 block, u32 count, u32 offset) {
  return count == 0 ? 0 : device_->readDma(block, count, offset);
}

u32 Disk::read(u64 block, u32 count, void* buffer) {
  // Block and count are not checked against the disk's size here or in the three other transfers;
  // the device gets them as given. Partition clips to its own range before it calls these.
  return count == 0 ? 0 : device_->read(block, count, buffer);
}

u32 Disk::writeDma(u64 block, u32 count, u32 offset) {
  return count == 0 ? 0 : device_->writeDma(block, count, offset);
}

u32 Disk::write(u64 block, u32 count, const void* buffer) {
  return count == 0 ? 0 : device_->write(block, count, buffer);
}

bool Disk::setDmaMemory(Ref<PMem> memory) {
  // The reference is copied here before it is moved on to the device; in the other order the disk
  // would keep an emptied one.
  dmaMemory_ = memory;
  return device_->setDmaMemory(std::move(memory));
}

// ---- Partition ----

Partition::Partition(const Ref<Disk>& disk, u32 slot, const MbrEntry& entry, u64 tableBase,
                     u64 tableSector, u32 position)
    : entry_(entry),
      disk_(disk),
      sectorCount_(entry.count()),
      slotIndex_(slot),
      startSector_(entry.start()),
      tableBase_(tableBase),
      tableSector_(tableSector),
      entryPosition_(position) {}

Partition::~Partition() = default;

Ref<Partition> Partition::create(const Ref<Disk>& disk, u32 slot, const MbrEntry& entry, u64 tableBase,
                                 u64 tableSector, u32 position) {
  return Ref<Partition>(new Partition(disk, slot, entry, tableBase, tableSector, position));
}

// Returns a copy, so a caller's changes to it do not reach the partition; a setChs shows up in the
// next copy taken.
MbrEntry Partition::tableEntry() { return entry_; }
u64 Partition::tableBase() { return tableBase_; }
u64 Partition::tableSector() { return tableSector_; }
u32 Partition::entryPosition() { return entryPosition_; }

bool Partition::overlaps(Ref<Partition> other) {
  if (!other) return false;
  // The ends are added in 64 bits, so a partition close to the 32-bit limit does not wrap.
  // Neighbours do not count as overlapping: 100 sectors from 63 end at 163, and a partition that
  // starts at 163 fails the second test.
  const u64 a0 = entry_.start();
  const u64 a1 = a0 + entry_.count();  // exclusive ends: an empty entry overlaps nothing
  const MbrEntry o = other->tableEntry();
  const u64 b0 = o.start();
  const u64 b1 = b0 + o.count();
  if (!(a0 < b1 && b0 < a1)) return false;
  Ref<Disk> mine = disk_.lock();
  Ref<Disk> theirs = other->disk();
  if (!mine || !theirs) return false;
  // Disks are matched by name and not by object, so two Disk objects opened on the same drive
  // under one name are treated as the same disk.
  return mine->name()->equals(theirs->name());
}

bool Partition::isExtended() { return isExtendedPartitionType(entry_.type()); }
// Slots from 4 on are given out by scan to entries of later rounds. An extended container is
// neither logical nor primary, whatever its slot.
bool Partition::isLogical() { return !isExtended() && slotIndex_ >= 4; }
bool Partition::isPrimary() { return !isExtended() && slotIndex_ <= 3; }
bool Partition::isMarked() { return mark_; }

Ref<String> Partition::description() {
  const u8 type = entry_.type();
  Ref<String> text;
  if (const char* name = partitionTypeName(type)) {
    text = String::create(name);
  } else {
    Ref<String> digits = StrConv::str(u32{type}, 16);
    // Pads to two digits: type 5 is shown as 05h.
    if (digits->length() < 2) digits = String::create("0")->concat(digits);
    text = String::create("Partition type: ")->concat(digits)->concat("h");
  }
  // A container, free space, a whole disk or a superfloppy is neither a primary nor a logical
  // partition, so its name stands without that addition.
  if (isExtended() || type == kPseudoTypeFree || type == kPseudoTypeWholeDisk || type == kPseudoTypeSuperFloppy) {
    return text;
  }
  return text->concat(isLogical() ? " logcial partition" : " primary partition");
}

u32 Partition::slotIndex() { return slotIndex_; }

// Reads block 0, changes it in memory and writes it back in a single transfer, so a refusal on the
// way leaves the volume as it was. The whole block is carried, which keeps the bytes behind the
// boot sector when blocks are larger. If the disk is gone, blockSize() still answers 512, but the
// read then returns 0 blocks and the update stops there.
bool Partition::updateBootSector(bool fatFields, bool patchInt13) {
  const u32 bs = blockSize();
  if (bs < kMbrSectorBytes) {
    elog(kLogError)->print("Boot sector of partition at ").hex().print(startSector_).print(" not updated: block size too small").endl();
    return false;
  }
  std::vector<u8> buf(bs);
  // A sector that was not read, or that carries no boot signature, is not a
  // boot sector to patch: writing it back would put garbage over the volume.
  if (read(0, 1, buf.data()) != 1) {
    elog(kLogError)->print("Boot sector of partition at ").hex().print(startSector_).print(" cannot be read; not updated").endl();
    return false;
  }
  if (le::get16(buf.data() + kMbrBootSignatureOffset) != kMbrBootSignature) {
    elog(kLogError)->print("Boot sector of partition at ").hex().print(startSector_).print(" has no boot signature; not updated").endl();
    return false;
  }
  bootsector::setHiddenSectors(buf, startSector_);
  // An NTFS boot sector keeps its size fields: they are the file system's.
  if (fatFields) bootsector::setTotalSectors(buf, sectorCount_);
  // The line is logged only when the jump was found and replaced; boot code without it is written
  // back with the other changes alone.
  if (patchInt13 && bootsector::patchLbaOnly(buf)) {
    elog(kLogInfo)->print("Changing the boot sector: use enhanced Interrupts only!").endl();
  }
  if (write(0, 1, buf.data()) != 1) {
    elog(kLogError)->print("Boot sector of partition at ").hex().print(startSector_).print(" cannot be written").endl();
    return false;
  }
  return true;
}

// The result is dropped here and in updateFatBootSector, so a caller learns of a failure only from
// the engine log.
void Partition::updateBootSectorOffset(u64, bool patchInt13) { (void)updateBootSector(false, patchInt13); }

void Partition::updateFatBootSector(u64, bool patchInt13) { (void)updateBootSector(true, patchInt13); }

void Partition::setChs(u32, u32 heads, u32 sectorsPerTrack, u32 offset) {
  // Multiplied in 64 bits, since a 32-bit product such as 65536 x 65536 would wrap to 0 and pass
  // for a missing geometry.
  const u64 perCylinder = u64{heads} * sectorsPerTrack;
  if (perCylinder == 0) {
    elog(kLogWarning)->print("CHS of partition at ").hex().print(startSector_).print(" not set: no geometry").endl();
    return;
  }
  // Only the entry held in this object changes; no partition table is written here.
  entry_.setChsOf(offset, heads, sectorsPerTrack);
}

u32 Partition::busType() {
  Ref<Disk> d = disk_.lock();
  return d ? d->busType() : Disk::kBusIde;
}

void Partition::setMark() { mark_ = true; }
void Partition::setChsMismatch() { chsMismatch_ = true; }

Ref<String> Partition::diskName() {
  Ref<Disk> d = disk_.lock();
  return d ? d->name() : String::create();
}

bool Partition::descriptorFlag() { return descriptorFlag_; }

u32 Partition::blockSize() {
  Ref<Disk> d = disk_.lock();
  return d ? d->blockSize() : 512;
}

u32 Partition::clip(u64 block, u32 count) const noexcept {
  if (block >= sectorCount_) return 0;
  // Subtracting from the length avoids an overflow that block + count could have. For 100 sectors,
  // a request for 20 from block 90 becomes 10, so callers must compare the returned count with the
  // one they asked for.
  return static_cast<u32>(std::min<u64>(count, sectorCount_ - block));
}

u32 Partition::readDma(u64 block, u32 count, u32 offset) {
  Ref<Disk> d = disk_.lock();
  const u32 n = clip(block, count);
  return d && n ? d->readDma(block + startSector_, n, offset) : 0;
}

u32 Partition::read(u64 block, u32 count, void* buffer) {
  // The strong reference taken here keeps the disk alive until the transfer returns. The four
  // transfers share this pattern: a lost disk and a range wholly outside the partition both answer
  // 0.
  Ref<Disk> d = disk_.lock();
  const u32 n = clip(block, count);
  return d && n ? d->read(block + startSector_, n, buffer) : 0;
}

u32 Partition::writeDma(u64 block, u32 count, u32 offset) {
  Ref<Disk> d = disk_.lock();
  const u32 n = clip(block, count);
  return d && n ? d->writeDma(block + startSector_, n, offset) : 0;
}

u32 Partition::write(u64 block, u32 count, const void* buffer) {
  Ref<Disk> d = disk_.lock();
  const u32 n = clip(block, count);
  return d && n ? d->write(block + startSector_, n, buffer) : 0;
}

bool Partition::setDmaMemory(Ref<PMem> memory) {
  Ref<Disk> d = disk_.lock();
  return d ? d->setDmaMemory(std::move(memory)) : false;
}

// Each generated operation locks the weak reference once and asks the disk, or answers na() when
// the disk is gone; the numeric ones below answer 0 instead.
#define VORTALY_FORWARD_TEXT(op)         \
  Ref<String> Partition::op() {          \
    Ref<Disk> d = disk_.lock();          \
    return d ? d->op() : na();           \
  }
VORTALY_FORWARD_TEXT(controller)
VORTALY_FORWARD_TEXT(channel)
VORTALY_FORWARD_TEXT(deviceText)
VORTALY_FORWARD_TEXT(lun)
VORTALY_FORWARD_TEXT(serial)
VORTALY_FORWARD_TEXT(vendor)
VORTALY_FORWARD_TEXT(firmware)
#undef VORTALY_FORWARD_TEXT

#define VORTALY_FORWARD_WORD(op)         \
  u32 Partition::op() {                  \
    Ref<Disk> d = disk_.lock();          \
    return d ? d->op() : 0;              \
  }
VORTALY_FORWARD_WORD(supportedFlags)
VORTALY_FORWARD_WORD(flags)
VORTALY_FORWARD_WORD(reserved18)
VORTALY_FORWARD_WORD(reserved19)
#undef VORTALY_FORWARD_WORD

void Partition::setFlags(u32 f) {
  // Without a disk the new flags are dropped silently.
  if (Ref<Disk> d = disk_.lock()) d->setFlags(f);
}

bool Partition::flush() {
  Ref<Disk> d = disk_.lock();
  return d && d->flush();
}

// ---- free functions ----

Ref<Partition> findPartitionByStart(const Ref<Disk>& disk, u64 start) {
  return disk ? disk->partitionAt(start) : nullptr;
}

Ref<TVector<Ref<Partition>>> sortedPartitions(const Ref<Disk>& disk) {
  Ref<TVector<Ref<Partition>>> v = TVector<Ref<Partition>>::create();
  if (!disk) return v;
  // The references are copied into a new vector, so sorting leaves the disk's own list, and with
  // it the indexes that partition() takes, unchanged.
  for (u32 i = 0; i < disk->partitionCount(); ++i) v->append(disk->partition(i));
  std::stable_sort(v->items().begin(), v->items().end(),
                   [](const Ref<Partition>& a, const Ref<Partition>& b) { return a->startSector() < b->startSector(); });
  return v;
}

bool hasDynamicDiskPartition(const Ref<Disk>& disk) {
  if (!disk) return false;
  for (u32 i = 0; i < disk->partitionCount(); ++i) {
    // No null test is needed: the index stays below the count, and scan appends only partitions
    // that were built.
    if (disk->partition(i)->type() == kPartitionTypeDynamic) return true;
  }
  return false;
}

// ---- MbrTable ----

MbrTable::MbrTable(const u8* data, u32 length) {
  // The pointer and the length are tested first, so the signature bytes are not touched in a
  // missing or short buffer. When this fails, the disk signature and the entries keep their
  // initial values.
  valid_ = data && length >= kMbrSectorBytes && data[510] == 0x55 && data[511] == 0xAA;
  if (!valid_) return;
  diskSignature_ = le::get32(data + kMbrDiskSignatureOffset);
  for (u32 i = 0; i < kMbrEntryCount; ++i) {
    MbrEntry e = MbrEntry::from(data + kMbrEntriesOffset + i * kMbrEntrySize);
    // Entries of type 0 are left out and the rest move up, so an index here is not the entry's
    // place in the table: with types 07, 00, 0C the third entry is stored at index 1 and the count
    // is 2.
    if (e.type() != 0) entries_[count_++] = e;
  }
}

// Hands back an object even for unusable data; the outcome is held in its valid_ field, not shown
// by a null reference.
Ref<MbrTable> MbrTable::create(const u8* data, u32 length) { return Ref<MbrTable>(new MbrTable(data, length)); }

}  // namespace Orvane14
