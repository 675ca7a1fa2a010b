/*
 * Stands between the program and one opened disk or volume: it passes transfers on to the platform
 * device, works out bus, size and geometry, and lists the partitions together with the free space
 * between them. New drives come from build, whose steps depend on each other and end with the
 * partition scan, which reads sector 0 through the drive itself. While hosted, transfers that
 * start at block 0 take separate paths sharing one in-memory block under heldMutex_. The partition
 * list has its own lock and is replaced as a whole, so readers find either no list or a finished
 * one.
 */
#include "app/drive.h"

#include <algorithm>
#include <cstring>

#include "app/drivepartition.h"
#include "app/entry.h"
#include "app/kivhw.h"
#include "app/texttable.h"
#include "platform/core/le.h"
#include "engine/partition/disk.h"
#include "platform/blockdev/chs.h"
#include "platform/blockdev/device_registry.h"
#include "platform/text/strconv.h"

namespace Orvane14 {

namespace {

// Splits a text at a separator, one piece a call: the text up to the next
// separator; without one the whole rest, after which it ends. Null once
// it has ended, and for an empty rest.
class Tokenizer {
 public:
  explicit Tokenizer(const Ref<String>& text) : text_(text ? text->str() : std::string()) {}
  Ref<String> next(char separator) {
    // Empty pieces between two separators are kept, so later fields stay in position: "a//b" split
    // at '/' gives "a", an empty text and "b". A trailing separator adds no piece: "a/" gives "a"
    // and then null.
    if (ended_ || pos_ >= text_.size()) return nullptr;
    size_t at = text_.find(separator, pos_);
    if (at == std::string::npos) {
      ended_ = true;
      return String::create(std::string_view(text_).substr(pos_));
    }
    Ref<String> piece = String::create(std::string_view(text_).substr(pos_, at - pos_));
    pos_ = at + 1;
    return piece;
  }

 private:
  std::string text_;
  size_t pos_ = 0;
  bool ended_ = false;
};

Ref<String> orEmpty(Ref<String> s) { return s ? s : String::create(); }

}  // namespace

// Only stores its arguments and fixes the hosted mode for the life of the object; the drive is not
// usable until build has run the remaining steps.
Drive::Drive(Ref<BlockDev> device, Ref<String> name)
    : partitions_(nullptr), deviceName_(std::move(name)), device_(std::move(device)), hosted_(isHostedOnWindows()) {}

// Defined here because the header only forward-declares DrivePartition, and destroying the list
// needs the complete type.
Drive::~Drive() = default;

Ref<Drive> Drive::create(const Ref<String>& name) {
  Ref<BlockDev> device = BlockDev::create(name);
  if (!device) return nullptr;
  Ref<Drive> d = build(std::move(device), name, nullptr);
  // Outside a host a device without blocks is refused. Hosted it is still returned, with an empty
  // partition list.
  if (!d->hosted_ && d->blockCount_ == 0) return nullptr;
  return d;
}

Ref<Drive> Drive::create(Ref<BlockDev> device, Ref<String> name) {
  return build(std::move(device), std::move(name), nullptr);
}

Ref<Drive> Drive::createReplacing(Ref<BlockDev> device, Ref<String> name, const Ref<Drive>& previous) {
  return build(std::move(device), std::move(name), previous.get());
}

Ref<Drive> Drive::build(Ref<BlockDev> device, Ref<String> name, const Drive* previous) {
  // The reference below holds the drive while its partitions take weak
  // references to it during the scan.
  Ref<Drive> d(new Drive(std::move(device), std::move(name)));
  // The order matters: parseInfo sets controllerType_, from which detectBusType finds the bus, and
  // readGeometry asks for identify data only on the IDE bus. readGeometry also sizes held_, which
  // the takeover below compares.
  if (d->hosted_ && d->device_) d->parseInfo();
  d->detectBusType();
  d->readGeometry();
  // Taken over before the scan, so that the new partition list comes from the table still waiting
  // in memory and not from the older one on the device. A held block of another size is left
  // behind, because the transfer paths copy exactly blockSize_ bytes out of held_.
  if (previous && previous != d.get() && previous->hasHeldBlock() && d->holdsBlockZero()) {
    Drive* p = const_cast<Drive*>(previous);
    std::lock_guard<std::mutex> g(p->heldMutex_);
    if (p->held_.size() == d->held_.size()) {
      d->held_ = p->held_;
      d->blockHeld_.store(true, std::memory_order_release);
    }
  }
  if (d->device_) d->scanPartitions(false);
  return d;
}

void Drive::parseInfo() {
  Tokenizer lines(device_->firmware());
  // The device's firmware text carries the host's information: eight text lines first, then three
  // numbers. A number that is missing or does not parse becomes 0.
  for (Ref<String>& line : info_) line = lines.next('\n');
  for (u32& n : infoNumbers_) {
    Ref<String> t = lines.next('\n');
    u32 v = 0;
    n = (t && StrConv::num(t, &v)) ? v : 0;
  }
  windowsDriveNr_ = -1;
  s32 nr = -1;
  if (info_[3] && StrConv::num(info_[3], &nr)) windowsDriveNr_ = nr;
  Tokenizer pieces(info_[2]);
  while (Ref<String> piece = pieces.next(' ')) {
    if (extents_.size() == kMaxExtents) break;
    s32 v = -1;
    extents_.push_back(StrConv::num(piece, &v) ? v : -1);
  }
  Tokenizer fields(device_->controller());
  // The first field is the bus word; the six after it stay text until controllerNumber reads them
  // as hexadecimal.
  controllerType_ = fields.next('/');
  for (Ref<String>& f : controllerFields_) f = fields.next('/');
}

// Hosted, the bus comes from the first controller field, compared in upper case; otherwise from
// the device name. A word not listed here, a missing device or a missing name leaves IDE.
void Drive::detectBusType() {
  u32 bus = kBusIde;
  if (hosted_) {
    if (device_) {
      Ref<String> word = orEmpty(controllerType_)->toUpper();
      if (word->equals("USB")) bus = kBusUsb;
      else if (word->equals("SCSI")) bus = kBusScsi;
      else if (word->equals("1394") || word->equals("FW")) bus = kBusFireWire;
    }
  } else if (deviceName_) {
    // A drive and the disk view of it name their buses alike.
    static_assert(kBusIde == Disk::kBusIde && kBusScsi == Disk::kBusScsi && kBusUsb == Disk::kBusUsb &&
                  kBusFireWire == Disk::kBusFireWire && kBusAhci == Disk::kBusAhci);
    bus = Disk::busTypeFromName(*deviceName_);
  }
  setBusType(bus);
}

void Drive::readGeometry() {
  blockCount_ = kDefaultBlockCount;
  blockSize_ = kDefaultBlockSize;
  if (device_) {
    blockCount_ = device_->blockCount();
    blockSize_ = device_->blockSize();
    // A volume without sectors (a directory for images) has block size 0:
    // there is no identify data to ask for and no block 0 to hold.
    if (busType() == kBusIde && blockSize_ != 0) {
      // An IDE drive answers a one-block read at block all ones with its
      // identify words: 1 cylinders, 3 heads, 6 sectors per track.
      std::vector<u8> id(std::max<u32>(blockSize_, 512), 0);
      // The buffer has at least 512 bytes, so the identify words lie inside it even when the block
      // size is smaller. Drives on other buses skip this and keep a geometry of zeros.
      if (device_->read(kIdentifyBlock, 1, id.data()) == 1) {
        geometry_ = DriveGeometry{le::get16(id.data() + kIdentifySectorsPerTrack), le::get16(id.data() + kIdentifyCylinders),
                                  le::get16(id.data() + kIdentifyHeads)};
      } else {
        geometry_ = kDefaultGeometry;
      }
    }
  }
  // A non-empty held_ is what holdsBlockZero tests, so a device with block size 0 never enters the
  // held paths.
  if (blockSize_ != 0) held_.assign(blockSize_, 0);
}

// ---- transfers ----

Ref<PMem> Drive::dmaMemory() const {
  std::lock_guard<std::mutex> g(dmaMutex_);
  return dmaMemory_;
}

u32 Drive::read(u64 block, u32 count, void* buffer) {
  if (!device_ || count == 0) return 0;
  // Block 0 can only be part of a transfer that starts there, so testing the first block is
  // enough. Until something has been held, reads go to the device.
  if (block == 0 && holdsBlockZero() && hasHeldBlock()) return readHeld(block, count, buffer);
  return device_->read(block, count, buffer);
}

// Block 0 comes from memory and the rest from the device: a read of 8 blocks fetches blocks 1 to 7
// to one block past the buffer's start and returns 1 + 7. If the device delivers nothing, the
// result is still 1.
u32 Drive::readHeld(u64, u32 count, void* buffer) {
  u8* out = static_cast<u8*>(buffer);
  u32 done = 1;
  if (count >= 2) done += device_->read(1, count - 1, out + blockSize_);
  std::lock_guard<std::mutex> g(heldMutex_);
  std::memcpy(out, held_.data(), blockSize_);
  return done;
}

u32 Drive::readDma(u64 block, u32 count, u32 offset) {
  if (!device_ || count == 0) return 0;
  if (block == 0 && holdsBlockZero() && hasHeldBlock()) return readDmaHeld(count, offset);
  return device_->readDma(block, count, offset);
}

u32 Drive::readDmaHeld(u32 count, u32 offset) {
  Ref<PMem> mem = dmaMemory();
  // Block 0 is copied by the processor here, so the range is checked for the full count first; a
  // refused range moves nothing.
  if (!dmaFits(mem.get(), offset, count, blockSize_)) return 0;
  u32 done = 1;
  if (count >= 2) done += device_->readDma(1, count - 1, offset + blockSize_);
  std::lock_guard<std::mutex> g(heldMutex_);
  std::memcpy(mem->addr(offset), held_.data(), blockSize_);
  return done;
}

u32 Drive::write(u64 block, u32 count, const void* buffer) {
  if (!device_ || count == 0) return 0;
  if (block == 0 && holdsBlockZero()) return writeHeld(count, buffer);
  return device_->write(block, count, buffer);
}

// Returns the blocks accepted. Block 0 counts as written once it is in memory, although the device
// gets it only in write-through mode or at commitFirstBlock.
u32 Drive::writeHeld(u32 count, const void* buffer) {
  const u8* in = static_cast<const u8*>(buffer);
  {
    std::lock_guard<std::mutex> g(heldMutex_);
    // The device comes first: if it refuses the block, the held copy stays as it was and the later
    // blocks are not sent. The lock spans both steps, so two writers cannot leave the device and
    // the copy with different contents.
    if (writeThrough_ && device_->write(0, 1, in) != 1) return 0;
    std::memcpy(held_.data(), in, blockSize_);
    blockHeld_.store(true, std::memory_order_release);
  }
  // The remaining blocks go out without the lock, which guards block 0 alone.
  if (count == 1) return 1;
  return 1 + device_->write(1, count - 1, in + blockSize_);
}

u32 Drive::writeDma(u64 block, u32 count, u32 offset) {
  if (!device_ || count == 0) return 0;
  if (block == 0 && holdsBlockZero()) return writeDmaHeld(count, offset);
  return device_->writeDma(block, count, offset);
}

u32 Drive::writeDmaHeld(u32 count, u32 offset) {
  Ref<PMem> mem = dmaMemory();
  if (!dmaFits(mem.get(), offset, count, blockSize_)) return 0;
  {
    std::lock_guard<std::mutex> g(heldMutex_);
    // Block 0 goes out as a plain write from the mapped address; only the blocks after it use the
    // device's DMA path.
    if (writeThrough_ && device_->write(0, 1, mem->addr(offset)) != 1) return 0;
    std::memcpy(held_.data(), mem->addr(offset), blockSize_);
    blockHeld_.store(true, std::memory_order_release);
  }
  if (count == 1) return 1;
  return 1 + device_->writeDma(1, count - 1, offset + blockSize_);
}

bool Drive::setDmaMemory(Ref<PMem> memory) {
  {
    std::lock_guard<std::mutex> g(dmaMutex_);
    // The drive keeps its own reference because the held paths copy block 0 into or out of this
    // memory themselves. The device gets the same memory, so one offset means the same place to
    // both.
    dmaMemory_ = memory;
  }
  return device_ ? device_->setDmaMemory(std::move(memory)) : false;
}

bool Drive::commitFirstBlock() {
  if (!hosted_ || !hasHeldBlock() || !device_) return true;
  std::vector<u8> copy;
  {
    // Copied under the lock and written after it is released, so block 0 requests do not wait for
    // the device. The block remains held afterwards, and reads still come from memory until
    // dropFirstBlock.
    std::lock_guard<std::mutex> g(heldMutex_);
    copy = held_;
  }
  return device_->write(0, 1, copy.data()) == 1;
}

void Drive::dropFirstBlock() {
  std::lock_guard<std::mutex> g(heldMutex_);
  // Only the mark is cleared. held_ must keep its size, or holdsBlockZero would turn false and
  // later writes of block 0 would go straight to the device.
  blockHeld_.store(false, std::memory_order_release);
}

bool Drive::beginWriteThrough() {
  if (!hosted_ || !device_ || held_.empty()) return true;
  // Writing the held block and switching the mode happen under one lock, so no write of block 0
  // can slip in between and stay in memory only.
  std::lock_guard<std::mutex> g(heldMutex_);
  if (hasHeldBlock() && device_->write(0, 1, held_.data()) != 1) return false;
  writeThrough_ = true;
  return true;
}

void Drive::endWriteThrough() {
  std::lock_guard<std::mutex> g(heldMutex_);
  writeThrough_ = false;
}

// ---- descriptions ----

Ref<String> Drive::controller() {
  // Hosted, the device's text has several fields, of which only the bus word is the answer here;
  // firmware() likewise returns just the first information line.
  if (hosted_) return orEmpty(controllerType_);
  return device_ ? device_->controller() : na();
}
Ref<String> Drive::channel() { return device_ ? device_->channel() : na(); }
Ref<String> Drive::deviceText() { return device_ ? device_->deviceText() : na(); }
Ref<String> Drive::lun() { return device_ ? device_->lun() : na(); }
Ref<String> Drive::serial() { return device_ ? device_->serial() : na(); }
Ref<String> Drive::vendor() { return device_ ? device_->vendor() : na(); }

Ref<String> Drive::firmware() {
  if (hosted_) return infoLine(1);
  return device_ ? device_->firmware() : na();
}

u32 Drive::supportedFlags() { return device_ ? device_->supportedFlags() : 0; }
u32 Drive::flags() { return device_ ? device_->flags() : 0; }
void Drive::setFlags(u32 f) {
  if (device_) device_->setFlags(f);
}
u32 Drive::reserved18() { return device_ ? device_->reserved18() : 0; }

// A hosted volume is described by its name and letter; other drives use the device's own text. A
// volume named DATA with drive number 3 gives "DATA (D:)", and a number outside 0 to 25 gives '?'
// as the letter. " - DYN" follows when the disk of its first extent is marked dynamic.
Ref<String> Drive::description() {
  if (!hosted_ || !isLogical()) return device_ ? device_->description() : na();
  Ref<String> n = name();
  Ref<String> text = (n->isEmpty() || n->equals("N/A"))
                         ? String::create("[")->concat(catalogText(344))->concat("]")
                         : n;
  const char letter = windowsDriveNr_ >= 0 && windowsDriveNr_ < 26 ? static_cast<char>('A' + windowsDriveNr_) : '?';
  text = text->concat(" (")->concat(std::string(1, letter))->concat(":)");
  Ref<Drive> phys = physicalDrive();
  if (phys && phys->isDynamic()) text = text->concat(" - DYN");
  return text;
}

Ref<String> Drive::infoLine(u32 n) const {
  if (n < 1 || n > 8) return String::create();
  return orEmpty(info_[n - 1]);
}

// Parsed into 64 bits, so a value above 32 bits is noticed and answered with 0 instead of being
// cut. The field "1f" gives 31.
u32 Drive::controllerNumber(u32 i) const {
  u64 v = 0;
  if (i >= 6 || !controllerFields_[i] || !StrConv::num(controllerFields_[i], &v, 16) || v > kAllOnes32) return 0;
  return static_cast<u32>(v);
}

// ---- the drive ----

Ref<DrivePartition> Drive::partition(u32 i) {
  // The returned reference keeps the entry alive even if a rescan replaces the list right
  // afterwards.
  std::lock_guard<std::mutex> g(partitionsMutex_);
  if (!partitions_ || i >= partitions_->count()) return nullptr;
  return partitions_->at(i);
}

u32 Drive::partitionCount() {
  std::lock_guard<std::mutex> g(partitionsMutex_);
  return partitions_ ? partitions_->count() : 0;
}

DriveGeometry Drive::geometry() { return geometry_; }
Ref<BlockDev> Drive::device() { return device_; }

void Drive::touchPartitions() {
  for (u32 i = 0, n = partitionCount(); i < n; ++i) (void)partition(i);
}

u32 Drive::kind() {
  // The dynamic mark hides the bus type, so a dynamic USB disk answers kKindDynamicDisk.
  if (!isDynamic()) return busType();
  return isLogical() ? kKindDynamicVolume : kKindDynamicDisk;
}

Ref<String> Drive::deviceName() { return deviceName_; }

void Drive::scanPartitions(bool chainOnly) {
  {
    // From here until install the drive reports no partitions. The lock is not held during the
    // scan, which does device reads.
    std::lock_guard<std::mutex> g(partitionsMutex_);
    partitions_ = nullptr;
  }
  Ref<TVector<Ref<DrivePartition>>> list = TVector<Ref<DrivePartition>>::create();
  auto install = [&] {
    std::lock_guard<std::mutex> g(partitionsMutex_);
    partitions_ = list;
  };
  // Installs an empty list, so a drive without device or blocks ends up scanned with a count of 0.
  if (!device_ || blockCount_ == 0 || blockSize_ == 0) return install();
  Ref<Drive> self(this);

  // Sector 0 read through the drive itself, so that a held block 0 counts.
  std::vector<u8> sector(blockSize_, 0);
  const bool readable = read(0, 1, sector.data()) == 1;
  const bool signed0 = readable && MbrTable::create(sector.data(), blockSize_)->valid();
  if (readable && !signed0 && !chainOnly) {
    // A readable sector 0 without a valid table makes the whole drive one entry.
    list->append(DrivePartition::createRange(self, 0, 0, blockCount_, kTypeWholeDisk, 1));
  }
  if (signed0) {
    // The engine's table reader walks the master boot record and the
    // chain of extended boot records (with its guards against loops and
    // endless chains); this list keeps its data partitions.
    Ref<Disk> disk = Disk::create(self, deviceName_);
    if (disk && chainOnly) disk->scan(true);
    const u32 found = disk ? disk->partitionCount() : 0;
    for (u32 i = 0; i < found; ++i) {
      Ref<Partition> p = disk->partition(i);
      if (!p || p->isExtended()) continue;
      // The mismatch counts only on drives of kind IDE; a drive marked dynamic has another kind
      // and is left out.
      const bool mismatch = kind() == kBusIde && p->hasChsMismatch();
      // The new list is passed in because the drive's own is empty during the scan, and overlaps
      // must be checked against the entries found so far. The reader's slotIndex becomes the
      // partition number, and its entryPosition becomes the slotIndex here.
      Ref<DrivePartition> dp =
          DrivePartition::createIn(self, list, p->slotIndex(), p->tableEntry(), p->tableBase(), p->tableSector(),
                                   static_cast<u8>(p->entryPosition()), mismatch);
      // Null means that the entry starts past the drive's end or overlaps one already listed; it
      // is left out.
      if (dp) list->append(dp);
    }
    if (found == 0 && !chainOnly) {
      list->append(DrivePartition::createRange(self, 0, 0, blockCount_, kTypeEmptyTable, 0));
    }
  }
  if (chainOnly) return install();

  // Free space: the gaps between the partitions in start order, from
  // sector 63 on (the first track belongs to the table).
  std::vector<Ref<DrivePartition>> sorted;
  for (const Ref<DrivePartition>& p : *list)
    if (!p->isExtended()) sorted.push_back(p);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Ref<DrivePartition>& a, const Ref<DrivePartition>& b) {
    return a->startBlock() < b->startBlock();
  });
  struct Gap {
    u64 start, end;
    bool noPartition;
  };
  constexpr u64 kFirstFree = 63;
  constexpr u64 kMinGap = 128;
  std::vector<Gap> gaps;
  // First sector not yet covered by the partitions walked so far.
  u64 firstFree = kFirstFree;
  for (const Ref<DrivePartition>& p : sorted) {
    if (p->startBlock() > firstFree) gaps.push_back({firstFree, p->startBlock(), false});
    // The maximum keeps a partition lying inside an earlier, longer one from moving the mark back
    // and reporting used sectors as free.
    firstFree = std::max(firstFree, p->startBlock() + p->blockCount());
  }
  if (firstFree < blockCount_) gaps.push_back({firstFree, blockCount_, sorted.empty()});
  for (const Gap& gap : gaps) {
    // With a first partition at sector 2048 the gap from 63 has 1985 sectors and is listed; with
    // one at 191 it has exactly 128 and is dropped.
    if (gap.end - gap.start <= kMinGap) continue;
    if (gap.noPartition) {
      // Reached when no data partition was listed, for example because sector 0 could not be read.
      // The entry then starts at 0, not at 63, and covers the drive.
      list->append(DrivePartition::createRange(self, list->count(), 0, gap.end, kTypeWholeDisk, 1));
    } else {
      list->append(DrivePartition::createRange(self, list->count(), gap.start, gap.end, kTypeFreeSpace, 1));
    }
  }
  install();
}

// Without a host the information lines are not parsed, so the answer is false there.
bool Drive::isLogical() const { return infoLine(2)->equals("logical"); }

bool Drive::isLocked() { return (flags() & kFlagLock) != 0; }

bool Drive::lock() {
  u32 f = flags();
  if ((f & kFlagLock) == 0) setFlags(f | kFlagLock);
  // The flags are read back from the device, so a lock it did not grant is answered with false.
  // For unlock, true means that the lock is still held.
  return isLocked();
}

bool Drive::unlock() {
  u32 f = flags();
  if (f & kFlagLock) setFlags(f & ~kFlagLock);
  return isLocked();
}

void Drive::requestUpdate() { setFlags(kFlagUpdate); }
void Drive::requestDismount() { setFlags(kFlagDismount); }

bool Drive::sharesDisk(const Ref<Drive>& other) const {
  if (!other) return false;
  const bool mine = isLogical(), theirs = other->isLogical();
  // Two volumes or two disks are compared by number. A volume and a disk match when the disk's
  // number is among the volume's extents: extents 0 and 1 match disk 1 but not disk 2.
  if (mine == theirs) return windowsDriveNr_ == other->windowsDriveNr_;
  const Drive& volume = mine ? *this : *other;
  const Drive& physical = mine ? *other : *this;
  return std::find(volume.extents_.begin(), volume.extents_.end(), physical.windowsDriveNr_) != volume.extents_.end();
}

Ref<Drive> Drive::physicalDrive() const {
  // Only the first extent counts. A -1 must not reach the cast, which would turn it into
  // 4294967295.
  if (!isLogical() || extents_.empty() || extents_[0] == -1) return nullptr;
  return KivHW::physicalByNumber(static_cast<u32>(extents_[0]));
}

bool Drive::hasOwnLetter() const {
  if (!hosted_ || !isLogical() || windowsDriveNr_ < 0 || windowsDriveNr_ >= 26) return false;
  Ref<String> path = infoLine(5);
  const char c = path->at(0);
  return c == static_cast<char>('A' + windowsDriveNr_) || c == static_cast<char>('a' + windowsDriveNr_);
}

bool Drive::hasLetteredVolume() const {
  if (!hosted_ || isLogical()) return false;
  for (u32 i = 0, n = KivHW::logicalCount(); i < n; ++i) {
    Ref<Drive> v = KivHW::logicalDrive(i);
    if (!v || !v->hasOwnLetter()) continue;
    // The whole extent list is searched, so a volume spanning several disks counts for each of
    // them.
    if (std::find(v->extents_.begin(), v->extents_.end(), windowsDriveNr_) != v->extents_.end()) return true;
  }
  return false;
}

Ref<String> Drive::mountPoint() const {
  if (!deviceName_) return nullptr;
  std::string point = DeviceRegistry::mountPoint(deviceName_);
  return point.empty() ? nullptr : String::create(point);
}

Ref<String> driveKindText(u32 kind, bool alternative) {
  // The alternative texts repeat the same order five ids further on: kind 3 gives 389, or 394 as
  // alternative. Kinds without a case use 385 or 390.
  u32 id = 385;
  switch (kind) {
    case 2: id = 386; break;
    case 4: id = 387; break;
    case 5: id = 388; break;
    case 3: id = 389; break;
    default: break;
  }
  return catalogText(alternative ? id + 5 : id);
}

}  // namespace Orvane14
