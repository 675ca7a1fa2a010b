#include "platform/partman/partman.h"

#include <algorithm>

#include "platform/blockdev/chs.h"
#include "platform/blockdev/partition_table.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"
#include "platform/text/charprinter.h"

namespace Orvane14 {

namespace {

// The table layout and the type rules are those of the decoder that reads
// every table back (the host's volume list and the engine's disks).
constexpr u32 kEntriesOffset = MbrLayout::kEntriesOffset;
constexpr u32 kEntrySize = MbrLayout::kEntrySize;
constexpr u32 kTableBytes = MbrLayout::kTableBytes;

void failure(const char* what, u64 sector) {
  Ref<CharPrinter> p = CharPrinter::create(CharWriter::create(Debug::out()));
  p->print("PartMan: ").print(what).print(" at sector ").hex().print(sector).endl();
}

}  // namespace

PartMan::PartMan(Ref<BlockDev> target, u32 sectorsPerTrack, u32 heads, u64 unit, u64 ebrGap, u64 firstStart)
    : target_(std::move(target)),
      blockSize_(target_->blockSize()),
      limit_(std::min(target_->blockCount(), kMbrLimit)),
      sectorsPerTrack_(sectorsPerTrack),
      heads_(heads),
      unit_(unit),
      ebrGap_(ebrGap),
      firstStart_(firstStart) {}

Ref<PartMan> PartMan::create(Ref<BlockDev> target, u64 firstStart, u32 sectorsPerTrack, u32 heads) {
  if (!target || target->blockSize() < kTableBytes) return nullptr;
  if (sectorsPerTrack == 0 || sectorsPerTrack > 63 || heads == 0 || heads > 255) return nullptr;
  const u64 cylinder = u64{sectorsPerTrack} * heads;
  // Sector 0 holds the master boot record: a first start of 0 means one
  // track in, where DOS put the first partition.
  const u64 first = firstStart == 0 ? sectorsPerTrack : firstStart;
  return Ref<PartMan>(new PartMan(std::move(target), sectorsPerTrack, heads, cylinder, sectorsPerTrack, first));
}

Ref<PartMan> PartMan::createAligned(Ref<BlockDev> target, u64 firstStart, u32 alignmentBytes) {
  if (!target || target->blockSize() < kTableBytes || alignmentBytes == 0) return nullptr;
  const u32 bs = target->blockSize();
  const u64 unit = (u64{alignmentBytes} + bs - 1) / bs;
  const u64 first = (std::max<u64>(firstStart, 1) + unit - 1) / unit * unit;
  return Ref<PartMan>(
      new PartMan(std::move(target), kDefaultSectorsPerTrack, kDefaultHeads, unit, unit, first));
}

u64 PartMan::roundStart(u64 sector) const {
  if (parts_.empty()) return firstStart_;
  return (sector + unit_ - 1) / unit_ * unit_;
}

bool PartMan::place(bool primary, Place* out) const {
  const u32 slotsUsed = primaries_ + (extOpened_ ? 1 : 0);
  Place p{0, 0};
  if (primary) {
    if (slotsUsed >= 4) return false;
    p.start = roundStart(cursor_);
  } else {
    // Logical partitions go into one extended partition, which cannot grow
    // past a primary partition placed after it.
    if (extClosed_) return false;
    if (!extOpened_ && slotsUsed >= 4) return false;
    p.ebr = roundStart(cursor_);
    p.start = p.ebr + ebrGap_;
  }
  if (p.start >= limit_) return false;
  *out = p;
  return true;
}

bool PartMan::addPartition(u64 sectors, u8 type, bool primary, bool active) {
  if (sectors == 0 || type == 0 || MbrLayout::isExtendedType(type)) return false;
  Place p;
  if (!place(primary, &p) || sectors > limit_ - p.start) return false;
  if (primary && extOpened_) extClosed_ = true;
  if (!primary && !extOpened_) {
    extOpened_ = true;
    extStart_ = p.ebr;
  }
  if (active) {
    for (Planned& q : parts_) q.active = false;
  }
  parts_.push_back(Planned{p.start, sectors, type, !primary, active, primary ? 0 : p.ebr});
  cursor_ = p.start + sectors;
  if (primary) ++primaries_;
  else extEnd_ = cursor_;
  return true;
}

u32 PartMan::partitionCount() { return static_cast<u32>(parts_.size()); }

bool PartMan::partitionAt(u32 index, u64* start, u64* sectors) {
  if (index >= parts_.size()) return false;
  if (start) *start = parts_[index].start;
  if (sectors) *sectors = parts_[index].sectors;
  return true;
}

u64 PartMan::freeSectors(bool primary) {
  Place p;
  return place(primary, &p) ? limit_ - p.start : 0;
}

bool PartMan::isLogical(u32 index) const { return index < parts_.size() && parts_[index].logical; }

u64 PartMan::tableSectorOf(u32 index) const {
  return index < parts_.size() && parts_[index].logical ? parts_[index].ebr : 0;
}

// One entry: CHS from the layout's geometry, 1023/heads-1/sectors (with 255
// heads 1023/254/63) for a sector beyond cylinder 1023.
void PartMan::encodeEntry(u8* p, u8 boot, u8 type, u64 first, u64 last, u64 relStart, u64 count) const {
  u8 firstChs[3];
  u8 lastChs[3];
  encodeChs(firstChs, lbaToChs(first, heads_, sectorsPerTrack_));
  encodeChs(lastChs, lbaToChs(last, heads_, sectorsPerTrack_));
  // Both fit: every sector of the layout lies below kMbrLimit.
  MbrLayout::putEntry(p, boot, firstChs, type, lastChs, static_cast<u32>(relStart), static_cast<u32>(count));
}

bool PartMan::commit() {
  std::vector<u8> mbr(blockSize_);
  if (target_->read(0, 1, mbr.data()) != 1) {
    failure("master boot record cannot be read; nothing written", 0);
    return false;
  }

  // The extended boot records first: until the master boot record is
  // written, nothing points at them.
  std::vector<u32> logicals;
  for (u32 i = 0; i < parts_.size(); ++i) {
    if (parts_[i].logical) logicals.push_back(i);
  }
  std::vector<u8> ebr(blockSize_);
  for (size_t k = 0; k < logicals.size(); ++k) {
    const Planned& l = parts_[logicals[k]];
    std::fill(ebr.begin(), ebr.end(), u8{0});
    // The data entry is relative to its own extended boot record.
    encodeEntry(ebr.data() + kEntriesOffset, l.active ? 0x80 : 0x00, l.type, l.start, l.start + l.sectors - 1,
                l.start - l.ebr, l.sectors);
    if (k + 1 < logicals.size()) {
      // The link is relative to the extended partition and covers the next
      // record and its partition.
      const Planned& n = parts_[logicals[k + 1]];
      const u64 end = n.start + n.sectors;
      encodeEntry(ebr.data() + kEntriesOffset + kEntrySize, 0x00, kLinkType, n.ebr, end - 1, n.ebr - extStart_,
                  end - n.ebr);
    }
    MbrLayout::setSignature(ebr.data());
    if (target_->write(l.ebr, 1, ebr.data()) != 1) {
      failure("extended boot record cannot be written", l.ebr);
      return false;
    }
  }

  // Entries in order of start: the primaries and the extended partition
  // where its first logical partition was added.
  std::fill(mbr.begin() + kEntriesOffset, mbr.begin() + MbrLayout::kSignatureOffset, u8{0});
  u32 slot = 0;
  bool extWritten = false;
  for (const Planned& p : parts_) {
    u8* e = mbr.data() + kEntriesOffset + slot * kEntrySize;
    if (!p.logical) {
      encodeEntry(e, p.active ? 0x80 : 0x00, p.type, p.start, p.start + p.sectors - 1, p.start, p.sectors);
      ++slot;
    } else if (!extWritten) {
      encodeEntry(e, 0x00, kExtendedType, extStart_, extEnd_ - 1, extStart_, extEnd_ - extStart_);
      extWritten = true;
      ++slot;
    }
  }
  MbrLayout::setSignature(mbr.data());
  if (target_->write(0, 1, mbr.data()) != 1) {
    failure("master boot record cannot be written", 0);
    return false;
  }
  return true;
}

}  // namespace Orvane14
