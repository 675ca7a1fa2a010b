/*
 * Opens a FAT12, FAT16 or FAT32 volume on a block device and serves its FAT entries, cluster
 * chains, cluster data, boot-sector fields and a walk over the areas to copy. openFatFileSystem
 * checks the boot sector, then the create function of the type builds the object and its root
 * directory. The base class follows, extends and frees chains by cluster number; the derived
 * classes turn a number into bytes of the FAT, reached through one cache per FAT copy. Cluster and
 * root-area data take another path, through the sector buffer. Entry writes advance fatWrites_ and
 * set fatChanged_, by which health() and the FSInfo update know that the FAT has changed. flush()
 * writes the FAT caches ahead of the sector buffer.
 */
#include "engine/fat/fatvolume.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/enginelog.h"
#include "engine/fat/fatdir.h"
#include "engine/fat/fatfile.h"
#include "engine/fat/fatnames.h"
#include "engine/fs/fsrecognisers.h"
#include "platform/core/le.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

using fat::FatType;
using fat::Geometry;
using fat::GeometryError;

namespace {

constexpr u32 kSectorBufferBytes = 65536;
// resize() replaces these caches with new ones and passes the figure 16 itself, so a change here
// has to be made there too.
constexpr u32 kFatCacheBlocks = 16;

// Errors that say "this is not a FAT boot sector at all", as opposed to a
// FAT volume whose parameters do not hold together.
bool notFatAtAll(GeometryError e) {
  // The errors listed here let openFatFileSystem return null without a message, since a device
  // holding something else is no fault. The others are logged as a FAT volume that is refused.
  switch (e) {
    case GeometryError::TooShort:
    case GeometryError::BytesPerSector:
    case GeometryError::SectorsPerCluster:
    case GeometryError::NoReservedSectors:
    case GeometryError::NoFats:
    case GeometryError::FatLargerThanVolume: return true;
    default: return false;
  }
}

}  // namespace

// ---- construction ----

FATFileSystemBase::FATFileSystemBase(Ref<BlockDev> device, const Geometry& g, FatAccess access)
    : device_(std::move(device)),
      g_(g),
      sectorBuffer_(std::make_unique<FatSectorBuffer>(device_, kSectorBufferBytes)),
      lock_(Mon::create()),
      access_(access) {
  openItems_.reserve(100);
  for (u32 i = 0; i < g_.fatCount; ++i) {
    auto cache = std::make_unique<FatBlockCache>(device_, kFatCacheBlocks);
    // The index in fatCaches_ is the number of the FAT copy. With 32 reserved sectors and FATs of
    // 1000 sectors, copy 0 gets the domain 32 to 1032 and copy 1 the domain 1032 to 2032.
    u64 start = u64{g_.reservedSectors} + u64{i} * g_.fatSize;
    cache->setDomain(start, start + g_.fatSize);
    fatCaches_.push_back(std::move(cache));
  }
  // Clusters are claimed in the FAT before a directory entry or a size
  // names them: a run stopped between the two writes leaves lost clusters,
  // never an entry on free ones.
  sectorBuffer_->setBeforeWrite([this] { return flushFat(); });
  valid_ = true;
}

// The flush call stands before "&& ok", so a copy that fails does not keep the later ones from
// being written. The result is true only if all copies were flushed.
bool FATFileSystemBase::flushFat() {
  bool ok = true;
  for (auto& c : fatCaches_) ok = c->flush() && ok;
  return ok;
}

// A derived destructor has already run at this point, so a FAT32 volume has updated its FSInfo
// sector. What is left to write are the FAT caches and the sector buffer.
FATFileSystemBase::~FATFileSystemBase() {
  rootDirectory_ = nullptr;
  flush();
}

Ref<FatDirectory> FATFileSystemBase::rootDirectory() { return rootDirectory_; }

// Runs from the create functions and not from the constructor: readChain needs the entry functions
// of the derived class, which a base constructor cannot reach. On failure rootDirectory_ stays
// null and the volume remains open, so users of the root must test for null, as label() does.
void FATFileSystemBase::buildRootDirectory() {
  if (g_.type != FatType::Fat32) {
    rootDirectory_ = FatRootDirectory::create(Ref<FATFileSystemBase>(this), g_.rootDirSectors * g_.bytesPerSector);
    return;
  }
  if (g_.rootCluster == 0) {
    elog(kLogWarning)->print("RootDir cluster == 0").endl();
    return;
  }
  ExtentRunList runs;
  if (!readChain(&runs, g_.rootCluster) || runs.empty()) {
    elog(kLogError)->print("Root directory chain damaged at cluster ").hex().print(g_.rootCluster).endl();
    return;
  }
  Ref<FatFile> data = FatFile::create(Ref<FATFileSystemBase>(this), runs, true);
  if (data) rootDirectory_ = FatClusterDirectory::create(Ref<FATFileSystemBase>(this), data, true);
}

Ref<Fat12FileSystem> Fat12FileSystem::create(Ref<BlockDev> device, const Geometry& g, FatAccess access) {
  Ref<Fat12FileSystem> v(new Fat12FileSystem(std::move(device), g, access));
  v->buildRootDirectory();
  return v;
}

Ref<Fat16FileSystem> Fat16FileSystem::create(Ref<BlockDev> device, const Geometry& g, FatAccess access) {
  Ref<Fat16FileSystem> v(new Fat16FileSystem(std::move(device), g, access));
  v->buildRootDirectory();
  return v;
}

Ref<Fat32FileSystem> Fat32FileSystem::create(Ref<BlockDev> device, const Geometry& g, FatAccess access) {
  Ref<Fat32FileSystem> v(new Fat32FileSystem(std::move(device), g, access));
  // openFsInfo fails only when the sector cannot be read. An FSInfo sector that is absent or lacks
  // its signatures is accepted, and the volume then works without stored counts.
  if (!v->openFsInfo()) {
    v->valid_ = false;
    return v;
  }
  v->buildRootDirectory();
  return v;
}

Ref<FATFileSystemBase> openFatFileSystem(Ref<BlockDev> device, FatAccess access) {
  if (!device) return nullptr;
  u32 bs = device->blockSize();
  // The range is checked before the buffer is sized from it and before parseGeometry sees the
  // block.
  if (bs < 512 || bs > 4096 || device->blockCount() == 0) return nullptr;
  std::vector<u8> boot(bs);
  if (device->read(0, 1, boot.data()) != 1) {
    elog(kLogError)->print("Couldn't read boot block").endl();
    return nullptr;
  }
  Geometry g;
  GeometryError e = fat::parseGeometry(boot.data(), bs, &g);
  if (e != GeometryError::None) {
    if (!notFatAtAll(e)) {
      elog(kLogError)->print("FAT boot sector refused: ").print(fat::geometryErrorText(e)).endl();
      StdIO::stdOutPrinter()->print("FAT NOT OK").endl();
    }
    return nullptr;
  }
  // Sector numbers of the volume are passed to the device as block numbers without conversion, so
  // the two sizes have to be equal. A volume of 512-byte sectors on a device of 4096-byte blocks
  // is refused.
  if (g.bytesPerSector != bs) {
    elog(kLogError)->print("FAT bytes per sector ").hex().print(g.bytesPerSector)
        .print(" differ from the device block size ").hex().print(bs).endl();
    return nullptr;
  }
  if (g.firstDataSector > device->blockCount()) {
    // The FATs or the root area lie past the device's end (a cut image):
    // nothing of the volume's structure can be trusted to be there.
    elog(kLogError)->print("FAT structures end at sector ").hex().print(g.firstDataSector)
        .print(", past the device's end ").hex().print(device->blockCount()).endl();
    return nullptr;
  }
  Ref<FATFileSystemBase> v;
  switch (g.type) {
    case FatType::Fat12: v = Fat12FileSystem::create(device, g, access); break;
    case FatType::Fat16: v = Fat16FileSystem::create(device, g, access); break;
    case FatType::Fat32: v = Fat32FileSystem::create(device, g, access); break;
  }
  if (!v || !v->isValid()) {
    StdIO::stdOutPrinter()->print("FAT NOT OK").endl();
    return nullptr;
  }
  // This is a warning and no refusal, because the test above has shown that the reserved area, the
  // FATs and any fixed root area fit on the device. What is cut off lies among the clusters, and
  // the rest can still be read.
  if (g.totalSectors > device->blockCount()) {
    elog(kLogWarning)->print("FAT volume of ").hex().print(g.totalSectors).print(" sectors on a device of ")
        .hex().print(device->blockCount()).endl();
  }
  if (v->isDirty()) elog(kLogWarning)->print("FAT file system marked dirty").endl();
  return v;
}

// Works from the given bytes alone and needs no device. Free units are therefore reported as 0,
// since counting them would take the FAT itself. A null out asks only whether the sector parses as
// FAT.
bool fatBootSectorCheck(const u8* data, u32 length, FileSystemInfo* out) {
  Geometry g;
  if (fat::parseGeometry(data, length, &g) != GeometryError::None) return false;
  if (out) {
    bool f32 = g.type == FatType::Fat32;
    out->fsType = static_cast<u32>(g.type);
    out->totalUnits = g.totalSectors;
    out->freeUnits = 0;
    out->unitSize = g.bytesPerSector;
    // This is the 11-byte label field of the boot sector. It may differ from label(), which looks
    // for a volume-label entry in the root directory.
    out->label = String::create(std::string_view(reinterpret_cast<const char*>(
                                                     data + (f32 ? fat::bs::kVolumeLabel32 : fat::bs::kVolumeLabel16)),
                                                 11));
    out->volumeId = ByteVector(data + (f32 ? fat::bs::kVolumeId32 : fat::bs::kVolumeId16), 4);
  }
  return true;
}

// Opening with Probe rather than Write keeps openFsInfo from overwriting the FSInfo counts on the
// device.
Ref<FileSystem> openFatForProbe(Ref<BlockDev> device) {
  return openFatFileSystem(std::move(device), FatAccess::Probe);
}

// ---- FAT entries ----

bool FATFileSystemBase::readFatByte(u32 copy, u64 byteOffset, u8* value) {
  if (copy >= fatCaches_.size()) return false;
  // With 512-byte sectors, 32 reserved sectors and FATs of 1000 sectors, byte 1500 of copy 1 lies
  // in sector 32 + 1000 + 2 = 1034, at offset 476.
  u64 sector = g_.reservedSectors + u64{copy} * g_.fatSize + byteOffset / g_.bytesPerSector;
  u8* p = fatCaches_[copy]->getBlock(sector);
  if (!p) return false;
  *value = p[byteOffset % g_.bytesPerSector];
  return true;
}

// Puts the byte into each copy that keepsCopy accepts. A copy whose sector cannot be loaded is
// passed over while the others still get the value, so after a false result the copies may differ.
bool FATFileSystemBase::writeFatByte(u64 byteOffset, u8 value) {
  bool ok = true;
  for (u32 i = 0; i < g_.fatCount; ++i) {
    if (!keepsCopy(i)) continue;
    u64 sector = g_.reservedSectors + u64{i} * g_.fatSize + byteOffset / g_.bytesPerSector;
    u8* p = fatCaches_[i]->getBlock(sector);
    if (!p) {
      ok = false;
      continue;
    }
    p[byteOffset % g_.bytesPerSector] = value;
    // markDirty is given no sector number, so it has to follow the getBlock of the same cache with
    // no other getBlock between them.
    fatCaches_[i]->markDirty();
  }
  // Both marks are set even when a copy failed, because another copy may have been changed. A
  // stale health() result would otherwise be taken for current.
  fatChanged_ = true;
  ++fatWrites_;
  return ok;
}

// FAT16 and FAT32 entries are aligned, so they never cross a sector.
u32 FATFileSystemBase::readFatWord(u32 copy, u64 byteOffset, u32 bytes, bool* ok) {
  *ok = false;
  // The 0 returned on failure equals the mark of a free cluster, so callers must look at ok before
  // they use the value.
  if (copy >= fatCaches_.size()) return 0;
  u64 sector = g_.reservedSectors + u64{copy} * g_.fatSize + byteOffset / g_.bytesPerSector;
  u8* p = fatCaches_[copy]->getBlock(sector);
  *ok = p != nullptr;
  if (!p) return 0;
  p += byteOffset % g_.bytesPerSector;
  return bytes == 2 ? le::get16(p) : le::get32(p);
}

bool FATFileSystemBase::writeFatWord(u64 byteOffset, u32 bytes, u32 value) {
  bool ok = true;
  for (u32 i = 0; i < g_.fatCount; ++i) {
    if (!keepsCopy(i)) continue;
    u64 sector = g_.reservedSectors + u64{i} * g_.fatSize + byteOffset / g_.bytesPerSector;
    u8* p = fatCaches_[i]->getBlock(sector);
    if (!p) {
      ok = false;
      continue;
    }
    p += byteOffset % g_.bytesPerSector;
    if (bytes == 2) {
      le::put16(p, static_cast<u16>(value));
    } else {
      le::put32(p, value);
    }
    fatCaches_[i]->markDirty();
  }
  fatChanged_ = true;
  ++fatWrites_;
  return ok;
}

// The end-of-chain value is the lowest of its range, so callers test for an end with "at least
// this value": an entry of 0xFFB also ends a FAT12 chain. The bad mark lies just below and has to
// be compared for equality. The FAT16 and FAT32 versions keep the same order.
u32 Fat12FileSystem::specialValue(u32 kind) {
  switch (kind) {
    case kFree: return 0;
    case kEndOfChain: return 0xFF8;
    case kBad: return 0xFF7;
    default: return 0xFFF;
  }
}

u32 Fat16FileSystem::specialValue(u32 kind) {
  switch (kind) {
    case kFree: return 0;
    case kEndOfChain: return 0xFFF8;
    case kBad: return 0xFFF7;
    default: return 0xFFFF;
  }
}

u32 Fat32FileSystem::specialValue(u32 kind) {
  switch (kind) {
    case kFree: return 0;
    case kEndOfChain: return 0x0FFFFFF8;
    case kBad: return 0x0FFFFFF7;
    default: return 0x0FFFFFFF;
  }
}

// Gives the sector of the first FAT copy in which the entry starts, or 0, the boot sector, for a
// number out of range. With 512-byte sectors entry 341 starts at byte 341 + 170 = 511, so its
// second byte is already in the following sector.
u32 Fat12FileSystem::entrySector(u32 n) {
  if (n >= g_.entryCount()) return 0;
  return static_cast<u32>(g_.reservedSectors + (u64{n} + n / 2) / g_.bytesPerSector);
}
u32 Fat16FileSystem::entrySector(u32 n) {
  if (n >= g_.entryCount()) return 0;
  return static_cast<u32>(g_.reservedSectors + u64{n} * 2 / g_.bytesPerSector);
}
u32 Fat32FileSystem::entrySector(u32 n) {
  if (n >= g_.entryCount()) return 0;
  return static_cast<u32>(g_.reservedSectors + u64{n} * 4 / g_.bytesPerSector);
}

// A FAT12 entry is 12 bits of the 16-bit word at byte n + n/2: the top 12
// bits for an odd n, the low 12 for an even one. The word may start in the
// last byte of a sector and end in the next one.
u32 Fat12FileSystem::readEntryOf(u32 copy, u32 n) {
  if (n >= g_.entryCount()) return 0xFF8;
  u64 off = u64{n} + n / 2;
  u8 lo = 0, hi = 0;
  if (!readFatByte(copy, off, &lo) || !readFatByte(copy, off + 1, &hi)) {
    // The value returned below looks like a normal end of chain, and this flag is what tells the
    // two apart. It stays set until a walk clears it, as readChain and health() do before they
    // start.
    entryFault_ = true;
    return 0xFF8;
  }
  u32 word = lo | (u32{hi} << 8);
  // If the two bytes are 34 and 12 in hex, the word is 0x1234: an odd entry reads as 0x123 and an
  // even one as 0x234.
  return (n & 1) ? word >> 4 : word & 0xFFF;
}

bool Fat12FileSystem::writeEntry(u32 n, u32 value) {
  if (n >= g_.entryCount()) return false;
  u64 off = u64{n} + n / 2;
  u8 lo = 0, hi = 0;
  // One of the two bytes is shared with a neighbouring entry, so the old word is needed to keep
  // the neighbour's four bits. It comes from the active FAT, and the merged bytes then go to the
  // other kept copies as well. If it cannot be read, nothing is written.
  if (!readFatByte(g_.activeFat, off, &lo) || !readFatByte(g_.activeFat, off + 1, &hi)) return false;
  u32 old = lo | (u32{hi} << 8);
  value &= 0xFFF;
  // With an old word of 0x1234 and the value 0xABC, an odd entry gives 0xABC4 and an even one
  // 0x1ABC.
  u32 word = (n & 1) ? (value << 4) | (old & 0xF) : (old & 0xF000) | value;
  // The high byte first: when it lies in the next sector, that sector is
  // changed before the one that holds the entry's start.
  bool ok = writeFatByte(off + 1, static_cast<u8>(word >> 8));
  ok = writeFatByte(off, static_cast<u8>(word)) && ok;
  return ok;
}

u32 Fat16FileSystem::readEntryOf(u32 copy, u32 n) {
  if (n >= g_.entryCount()) return 0xFFF8;
  bool ok = false;
  u32 v = readFatWord(copy, u64{n} * 2, 2, &ok);
  if (!ok) {
    entryFault_ = true;
    return 0xFFF8;
  }
  return v;
}

bool Fat16FileSystem::writeEntry(u32 n, u32 value) {
  if (n >= g_.entryCount()) return false;
  return writeFatWord(u64{n} * 2, 2, value & 0xFFFF);
}

u32 Fat32FileSystem::readEntryOf(u32 copy, u32 n) {
  if (n >= g_.entryCount()) return 0x0FFFFFF8;
  bool ok = false;
  u32 v = readFatWord(copy, u64{n} * 4, 4, &ok);
  if (!ok) {
    entryFault_ = true;
    return 0x0FFFFFF8;
  }
  // A FAT32 entry uses the low 28 bits. Without the mask, a stored 0x10000005 would count as out
  // of range instead of as cluster 5, and the comparisons with specialValue would miss.
  return v & 0x0FFFFFFF;
}

bool Fat32FileSystem::writeEntry(u32 n, u32 value) {
  if (n >= g_.entryCount()) return false;
  return writeFatWord(u64{n} * 4, 4, value);
}

// ---- chains ----

bool FATFileSystemBase::readChain(ExtentRunList* out, u32 firstCluster) {
  // Fills out with the chain as runs in file order. First cluster 0 stands for an empty chain and
  // succeeds with an empty list. For an unreadable entry, a self-link or a link out of range the
  // result is false, but out keeps the clusters found before the fault. A cycle leaves out empty,
  // since its clusters would repeat.
  Mon::Guard guard(lock_);
  out->clear();
  if (firstCluster == 0) return true;
  if (!isCluster(firstCluster)) {
    elog(kLogError)->print("Cluster too large: ").hex().print(firstCluster).endl();
    return false;
  }
  const u32 eoc = specialValue(kEndOfChain);
  entryFault_ = false;
  ExtentRun run{firstCluster, 0, 1};
  u32 cur = firstCluster;
  // A chain cannot hold more clusters than the volume has: one that does
  // runs in a circle.
  u64 steps = 1;
  for (;;) {
    u32 next = readEntry(cur);
    if (entryFault_) {
      elog(kLogError)->print("Chain unreadable after cluster ").hex().print(cur).endl();
      out->append(run);
      return false;
    }
    if (next >= eoc) break;
    if (next == cur) {
      elog(kLogError)->print("Self-referencing cluster detected").endl();
      out->append(run);
      return false;
    }
    if (!isCluster(next)) {
      elog(kLogError)->print("Cluster out of range in chain: ").hex().print(next).endl();
      out->append(run);
      return false;
    }
    if (++steps > g_.clusterCount) {
      elog(kLogError)->print("Chain too long / cycle detected").endl();
      out->clear();
      return false;
    }
    // Neighbouring clusters are joined into one run. The chain 5, 6, 7, 20 becomes a run at 5 with
    // logical position 0 and count 3, then a run at 20 with logical position 3 and count 1.
    if (u64{run.start} + run.count == next) {
      ++run.count;
    } else {
      out->append(run);
      run = ExtentRun{next, run.logical + run.count, 1};
    }
    cur = next;
  }
  out->append(run);
  return true;
}

// Claims count clusters, appended to the chain that ends at lastCluster, or as a new chain when
// that is 0. It succeeds in full or is undone, and on failure out is empty. The lock is not taken
// here: the allocate functions hold it around the call.
bool FATFileSystemBase::allocateFrom(ExtentRunList* out, u32 count, u32 lastCluster, u32 hint) {
  out->clear();
  if (count == 0) return true;
  const u32 eoc = specialValue(kEndOfChain);
  const u32 freeValue = specialValue(kFree);
  u32 lastOld = 0;
  if (lastCluster != 0) {
    if (!isCluster(lastCluster)) return false;
    lastOld = readEntry(lastCluster);
    if (lastOld < eoc) return false;  // not the end of a chain
  }
  const u32 end = g_.clusterCount + 2;
  // Everything this call wrote goes back, so a failed allocation leaves no
  // lost chain and the old end of the file stays its end.
  auto undo = [&] {
    for (const ExtentRun& r : *out)
      for (u32 k = 0; k < r.count; ++k) writeEntry(r.start + k, freeValue);
    if (lastCluster != 0) writeEntry(lastCluster, lastOld);
    out->clear();
  };
  u32 last = lastCluster;
  // An existing chain is searched from the cluster after its end, to keep the file contiguous
  // where possible, so the hint matters only for a new chain. A start beyond the last cluster
  // falls back to 2.
  u32 search = last != 0 ? last + 1 : hint;
  if (!isCluster(search)) search = 2;
  u32 logical = 0;
  while (count > 0) {
    u32 found = 0;
    // The first scan runs to the end of the volume and the second covers the clusters before the
    // starting point. Cluster 0 is never a data cluster, so found == 0 can mean that none is free.
    // Runs claimed earlier in this call already have entries that are not free and are not found
    // again.
    for (u32 c = search; c < end && !found; ++c)
      if (readEntry(c) == freeValue) found = c;
    for (u32 c = 2; c < search && c < end && !found; ++c)
      if (readEntry(c) == freeValue) found = c;
    if (!found) {
      elog(kLogWarning)->print("Drive full :P").endl();
      undo();
      return false;
    }
    u32 len = 1;
    --count;
    while (count > 0 && found + len < end && readEntry(found + len) == freeValue) {
      ++len;
      --count;
    }
    // The new run is linked and closed with an end mark before the old end is pointed at it, so
    // the chain never leads into unfinished entries. For 5 clusters with 10 to 12 and 20 to 21
    // free, the first pass writes 10 to 11, 11 to 12 and 12 as the end; the second closes 20 and
    // 21 and then links 12 to 20.
    bool ok = true;
    for (u32 k = 0; k + 1 < len; ++k) ok = writeEntry(found + k, found + k + 1) && ok;
    ok = writeEntry(found + len - 1, eoc) && ok;
    // The run is recorded before ok is tested, because undo frees what is listed in out. A run
    // that was only partly written is thus released too.
    out->append(ExtentRun{found, logical, len});
    if (last != 0) ok = writeEntry(last, found) && ok;
    if (!ok) {
      elog(kLogError)->print("FAT write failed while allocating at cluster ").hex().print(found).endl();
      undo();
      return false;
    }
    logical += len;
    last = found + len - 1;
    search = last + 1 < end ? last + 1 : 2;
  }
  return true;
}

// Frees the clusters of runs and, when keepCluster is a valid cluster, makes it the new end of the
// chain; 0 means that no part of the chain is kept. freed receives the number of entries actually
// released and stays 0 when the directory data could not be written first.
void FATFileSystemBase::freeRunsRaw(const ExtentRunList& runs, u32 keepCluster, u32* freed) {
  const u32 freeValue = specialValue(kFree);
  u32 n = 0;
  *freed = 0;
  // The entries that no longer name these clusters reach the medium before
  // the FAT gives them back; when they cannot, the clusters stay lost
  // rather than named and free.
  if (!sectorBuffer_->flush()) {
    elog(kLogError)->print("FAT: directory not written; clusters are not freed").endl();
    return;
  }
  // The shortened chain ends before its tail is freed: never a link into
  // free clusters.
  if (keepCluster > 1 && isCluster(keepCluster)) writeEntry(keepCluster, specialValue(kEndOfChain));
  for (const ExtentRun& r : runs) {
    for (u32 k = 0; k < r.count; ++k) {
      // The sum is taken in 64 bits so that a damaged run cannot wrap round to low cluster
      // numbers. Clusters out of range are skipped and not counted.
      u64 c = u64{r.start} + k;
      if (!isCluster(c)) continue;
      if (writeEntry(static_cast<u32>(c), freeValue)) ++n;
    }
  }
  *freed = n;
}

ExtentRunList* FATFileSystemBase::allocate(ExtentRunList* out, u32 count, u32 lastCluster) {
  Mon::Guard guard(lock_);
  // The outcome is not returned directly: the caller sees a failed allocation as an empty list.
  // The free count is dropped either way, and the next freeSectors() scans the FAT again.
  allocateFrom(out, count, lastCluster, 2);
  freeSectorsCache_ = kUnknown;
  return out;
}

bool FATFileSystemBase::freeRuns(const ExtentRunList& runs, u32 keepCluster) {
  Mon::Guard guard(lock_);
  u32 freed = 0;
  freeRunsRaw(runs, keepCluster, &freed);
  freeSectorsCache_ = kUnknown;
  return true;
}

ExtentRunList* Fat12FileSystem::allocate(ExtentRunList* out, u32 count, u32 lastCluster) {
  return FATFileSystemBase::allocate(out, count, lastCluster);
}
bool Fat12FileSystem::freeRuns(const ExtentRunList& runs, u32 keepCluster) {
  return FATFileSystemBase::freeRuns(runs, keepCluster);
}
ExtentRunList* Fat16FileSystem::allocate(ExtentRunList* out, u32 count, u32 lastCluster) {
  return FATFileSystemBase::allocate(out, count, lastCluster);
}
bool Fat16FileSystem::freeRuns(const ExtentRunList& runs, u32 keepCluster) {
  return FATFileSystemBase::freeRuns(runs, keepCluster);
}

// Unlike the base version, this keeps the free count up to date instead of discarding it, which
// spares a scan of a large FAT. It also moves the search hint past the clusters just taken.
ExtentRunList* Fat32FileSystem::allocate(ExtentRunList* out, u32 count, u32 lastCluster) {
  Mon::Guard guard(lock_);
  u32 hint = isCluster(nextFreeHint_) ? nextFreeHint_ : 2;
  if (allocateFrom(out, count, lastCluster, hint) && !out->empty()) {
    const ExtentRun& lastRun = out->runs().back();
    // This may be one past the last cluster of the volume. The isCluster test at the start of the
    // next call then sends the search back to cluster 2.
    nextFreeHint_ = lastRun.start + lastRun.count;
    u64 used = g_.clustersToSectors(out->clusterCount());
    // The count may have come from the FSInfo sector and be too low, so the subtraction stops at 0
    // instead of wrapping.
    if (freeSectorsCache_ != kUnknown) freeSectorsCache_ = used > freeSectorsCache_ ? 0 : freeSectorsCache_ - static_cast<u32>(used);
  }
  return out;
}

bool Fat32FileSystem::freeRuns(const ExtentRunList& runs, u32 keepCluster) {
  Mon::Guard guard(lock_);
  u32 freed = 0;
  freeRunsRaw(runs, keepCluster, &freed);
  if (freeSectorsCache_ != kUnknown) {
    // Freeing 3 clusters of 8 sectors adds 24. A sum larger than the volume proves the old count
    // wrong, so it becomes unknown and is counted afresh when next asked for.
    u64 f = u64{freeSectorsCache_} + g_.clustersToSectors(freed);
    freeSectorsCache_ = f > g_.totalSectors ? kUnknown : static_cast<u32>(f);
  }
  return true;
}

// ---- cluster data and the root area ----

u32 FATFileSystemBase::readCluster(void* dest, u32 cluster, u32 offset, u32 count) {
  const u32 cs = g_.bytesPerCluster();
  if (!isCluster(cluster) || offset > cs) return 0;
  // A request is cut at the end of the cluster: with 4096-byte clusters, offset 4000 and count
  // 200, 96 bytes are read and 96 is returned. The check above keeps the subtraction from
  // wrapping. A result of 0 covers a bad cluster number, an offset at the end and a read error
  // alike.
  count = std::min(count, cs - offset);
  if (count == 0) return 0;
  Mon::Guard guard(lock_);
  return sectorBuffer_->read(g_.clusterToSector(cluster), offset, dest, count) ? count : 0;
}

u32 FATFileSystemBase::writeCluster(const void* src, u32 cluster, u32 offset, u32 count) {
  const u32 cs = g_.bytesPerCluster();
  if (!isCluster(cluster) || offset > cs) return 0;
  count = std::min(count, cs - offset);
  if (count == 0) return 0;
  Mon::Guard guard(lock_);
  return sectorBuffer_->write(g_.clusterToSector(cluster), offset, src, count) ? count : 0;
}

bool FATFileSystemBase::readRootArea(u32 offset, void* dest, u32 count) {
  // Unlike cluster access, a request that passes the end of the root area is refused as a whole.
  // The sum is 64-bit so that a large offset cannot wrap into range.
  if (u64{offset} + count > u64{g_.rootDirSectors} * g_.bytesPerSector) return false;
  Mon::Guard guard(lock_);
  return sectorBuffer_->read(g_.rootDirStartSector(), offset, dest, count);
}

bool FATFileSystemBase::writeRootArea(u32 offset, const void* src, u32 count) {
  if (u64{offset} + count > u64{g_.rootDirSectors} * g_.bytesPerSector) return false;
  Mon::Guard guard(lock_);
  return sectorBuffer_->write(g_.rootDirStartSector(), offset, src, count);
}

bool FATFileSystemBase::flush() {
  Mon::Guard guard(lock_);
  // The FAT result is stored first so that the sector buffer is flushed even when a FAT copy
  // failed.
  const bool fatOk = flushFat();
  return sectorBuffer_->flush() && fatOk;
}

bool FATFileSystemBase::flushToMedium() {
  Mon::Guard guard(lock_);
  // flush() takes lock_ again while it is held here, so the lock must allow the same thread to
  // enter twice. The device is flushed last, after the caches have handed it their data.
  const bool ok = flush();
  return device_->flush() && ok;
}

// ---- the open-item table ----

Ref<FatFile> FATFileSystemBase::openItem(u64 key) {
  Mon::Guard guard(lock_);
  auto it = openItems_.find(key);
  if (it == openItems_.end()) return nullptr;
  // The table holds weak references and does not keep a file open. An entry whose file is gone is
  // removed when it is next looked up, and the caller gets null as for an unknown key.
  Ref<FatFile> f = it->second.lock();
  if (!f) openItems_.erase(it);
  return f;
}

void FATFileSystemBase::registerItem(u64 key, const Ref<FatFile>& file) {
  Mon::Guard guard(lock_);
  openItems_[key] = file;
}

// ---- time stamps ----

u16 FATFileSystemBase::dateStamp(const Ref<RTC>& rtc) {
  // Without a clock the stamp is 0, whose month and day fields are 0 and name no real day. A time
  // stamp of 0, by contrast, reads as midnight.
  if (!rtc) return 0;
  u32 y = 0, m = 0, d = 0;
  rtc->date(&y, &m, &d);
  return fat::packDate(y, m, d);
}

u16 FATFileSystemBase::timeStamp(const Ref<RTC>& rtc) {
  if (!rtc) return 0;
  u32 h = 0, m = 0, s = 0;
  rtc->time(&h, &m, &s);
  return fat::packTime(h, m, s);
}

// ---- FileSystem ----

bool FATFileSystemBase::clearBadClusters() {
  const u32 bad = specialValue(kBad), freeValue = specialValue(kFree);
  u32 cleared = 0;
  bool ok = true;
  for (u32 c = 2; c < g_.clusterCount + 2; ++c) {
    if (readEntry(c) != bad) continue;
    if (writeEntry(c, freeValue)) {
      ++cleared;
    } else {
      ok = false;
    }
  }
  if (freeSectorsCache_ != kUnknown) {
    // Bad clusters are not part of the free count, so each one released adds its sectors. A sum
    // beyond the volume size makes the count unknown, as in Fat32FileSystem::freeRuns.
    u64 f = u64{freeSectorsCache_} + g_.clustersToSectors(cleared);
    freeSectorsCache_ = f > g_.totalSectors ? kUnknown : static_cast<u32>(f);
  }
  return ok;
}

u64 FATFileSystemBase::freeSectors() {
  // A cached figure larger than the volume cannot be right and is treated like an unknown one. The
  // scan counts clusters, but what is stored and returned is sectors.
  if (freeSectorsCache_ == kUnknown || freeSectorsCache_ > g_.totalSectors) {
    const u32 freeValue = specialValue(kFree);
    u64 n = 0;
    for (u32 c = 2; c < g_.clusterCount + 2; ++c)
      if (readEntry(c) == freeValue) ++n;
    freeSectorsCache_ = static_cast<u32>(g_.clustersToSectors(n));
  }
  return freeSectorsCache_;
}

bool FATFileSystemBase::getVolumeId(u8* buffer, u32 length) {
  if (!buffer || length < 4) return false;
  std::vector<u8> b(g_.bytesPerSector);
  if (device_->read(0, 1, b.data()) != 1) return false;
  std::memcpy(buffer, b.data() + volumeIdOffset(), 4);
  return true;
}

// Applies edit to block 0 and, on FAT32, to the backup boot sector. The edit may run twice on
// different buffers, so it must only set fields at fixed offsets and give the same result each
// time. A backup that is absent, unreadable or different from the old block 0 is left alone, and
// the call still succeeds.
template <class Edit>
bool FATFileSystemBase::editBootSector(Edit edit) {
  const u32 bps = g_.bytesPerSector;
  std::vector<u8> b(bps), before;
  if (device_->read(0, 1, b.data()) != 1) return false;
  before = b;
  edit(b.data());
  if (device_->write(0, 1, b.data()) != 1) return false;
  // The FAT32 backup boot sector mirrors the parameters; it follows the
  // change only when it still held what block 0 held.
  u32 backup = g_.type == FatType::Fat32 ? g_.backupBootSector : 0;
  if (backup == 0 || backup >= g_.reservedSectors) return true;
  std::vector<u8> copy(bps);
  if (device_->read(backup, 1, copy.data()) != 1) return true;
  if (std::memcmp(copy.data(), before.data(), fat::bs::kMinLength) != 0) return true;
  edit(copy.data());
  return device_->write(backup, 1, copy.data()) == 1;
}

bool FATFileSystemBase::setVolumeId(const u8* buffer, u32 length) {
  if (!buffer || length != 4) return false;
  u32 at = volumeIdOffset();
  return editBootSector([&](u8* b) { std::memcpy(b + at, buffer, 4); });
}

// Only three arguments are used: w1 is the number of heads, w2 the sectors per track and w7 the
// hidden sectors. The first two are cut to the 16 bits of their fields.
bool FATFileSystemBase::setGeometry(u32, u32 w1, u32 w2, u32, u32, u32, u32, u32 w7) {
  return editBootSector([&](u8* b) {
    le::put16(b + fat::bs::kSectorsPerTrack, static_cast<u16>(w2));
    le::put16(b + fat::bs::kHeads, static_cast<u16>(w1));
    le::put32(b + fat::bs::kHiddenSectors, w7);
  });
}

Ref<String> FATFileSystemBase::label() {
  Ref<FatDirectory> root = rootDirectory_;
  if (!root) return String::create();
  u8 e[fat::de::kSize];
  for (u32 i = 0; i < fat::de::kMaxDirEntries && root->readEntry(i, e); ++i) {
    // The attribute byte is compared as a whole, because the entries of long file names also have
    // the volume-label bit set, along with others.
    if (e[fat::de::kAttributes] != fat::de::kAttrVolumeLabel || e[0] == fat::de::kDeleted) continue;
    return String::create(fat::shortNameText(e, true));
  }
  return String::create();
}

// ---- used areas ----

void FATFileSystemBase::reset(bool usedOnly) {
  enumState_ = 0;
  clusterCursor_ = 0;
  usedOnly_ = usedOnly;
  lastYielded_ = kAllOnes64;
}

// Yields one area per call, with both ends inclusive. enumState_ is 0 before the start, 2 for the
// reserved area, 3 and up for the FAT copies, 259 for the fixed root area, 260 for the clusters
// and 1 when finished. With two FATs and a fixed root it runs 0, 2, 3, 4, 259, 260. reset() must
// come first, as it also chooses between used clusters and the whole data area.
bool FATFileSystemBase::next(BlockArea* out) {
  BlockArea r;
  const u32 fats = g_.fatCount;
  u32 st = enumState_, ns;
  if (st == 0) {
    ns = 2;
  } else if (st == 1) {
    if (out) *out = r;
    return false;
  } else if (st >= 2 && st <= fats + 1) {
    ns = st + 1;
  } else if (st == fats + 2) {
    ns = g_.rootEntryCount != 0 ? 259 : 260;
    if (ns == 260) clusterCursor_ = 2;
  } else if (st == 259) {
    ns = 260;
    clusterCursor_ = 2;
  } else {
    ns = 260;
  }
  enumState_ = ns;
  bool have = false;
  if (ns == 2) {
    r = {0, u64{g_.reservedSectors} - 1};
    have = true;
  } else if (ns >= 3 && ns <= 258) {
    u64 k = ns - 3;
    r = {g_.reservedSectors + k * g_.fatSize, g_.reservedSectors + (k + 1) * g_.fatSize - 1};
    have = true;
  } else if (ns == 259) {
    if (g_.firstDataSector > g_.rootDirStartSector()) {
      r = {g_.rootDirStartSector(), u64{g_.firstDataSector} - 1};
      have = true;
    } else {
      // enumState_ is already 259, so the nested call goes straight on to the clusters.
      return next(out);
    }
  } else if (!usedOnly_) {
    // Everything from the first data sector to the end of the device is given as one area, even
    // beyond the volume's own last sector. A cursor of 2 means that this area is still to come;
    // the value set below makes the next call end the walk.
    u64 blocks = device_->blockCount();
    if (clusterCursor_ == 2 && g_.firstDataSector < blocks) {
      r = {g_.firstDataSector, blocks - 1};
      have = true;
    }
    clusterCursor_ = kAllOnes32;
    if (!have) enumState_ = 1;
  } else {
    const u32 end = g_.clusterCount + 2;
    u32 c = 0;
    while (clusterCursor_ < end) {
      if (clusterUse(clusterCursor_++) == ClusterUse::Used) {
        c = clusterCursor_ - 1;
        break;
      }
    }
    if (c == 0) {
      // The volume's last sector, on its own, ends the walk.
      enumState_ = 1;
      u64 lastSector = u64{g_.totalSectors} - 1;
      if (lastYielded_ == kAllOnes64 || lastSector > lastYielded_) {
        r = {lastSector, lastSector};
        have = true;
      }
    } else {
      u64 first = g_.clusterToSector(c);
      u64 last = first + g_.sectorsPerCluster - 1;
      u64 gap = 0;
      // Short stretches of free clusters are bridged so that the caller gets fewer, longer areas.
      // With 8 sectors per cluster and maxGap_ 16, used clusters 5 and 8 with 6 and 7 free form
      // one area; were 8 free as well, the gap of 24 would end the area at cluster 5. last moves
      // only on a used cluster, so trailing free ones are left out. A bad cluster always ends the
      // area and is never read across.
      while (clusterCursor_ < end && gap <= maxGap_) {
        const ClusterUse use = clusterUse(clusterCursor_);
        if (use == ClusterUse::Bad) break;
        ++clusterCursor_;
        if (use == ClusterUse::Free) {
          gap += g_.sectorsPerCluster;
        } else {
          last = g_.clusterToSector(clusterCursor_ - 1) + g_.sectorsPerCluster - 1;
          gap = 0;
        }
      }
      r = {first, last};
      have = true;
    }
  }
  if (!have) {
    if (out) out->setUnset();
    return false;
  }
  lastYielded_ = r.last;
  if (out) *out = r;
  return true;
}

FATFileSystemBase::ClusterUse FATFileSystemBase::clusterUse(u32 cluster) {
  const u32 freeValue = specialValue(kFree), bad = specialValue(kBad);
  bool anyBad = false;
  // A sector lost in one copy (zeroed, or written half) leaves the cluster
  // recorded in the others: whatever any kept copy holds is copied.
  for (u32 k = 0; k < g_.fatCount; ++k) {
    if (!keepsCopy(k)) continue;
    // An entry that cannot be read comes back as the end mark and so counts as used: in doubt the
    // cluster is copied. Bad is reported only when no kept copy shows the cluster in use.
    const u32 v = readEntryOf(k, cluster);
    if (v == bad) {
      anyBad = true;
    } else if (v != freeValue) {
      return ClusterUse::Used;
    }
  }
  return anyBad ? ClusterUse::Bad : ClusterUse::Free;
}

namespace {

// Holds one bit per index in 64-bit words: 130 bits take 3 words, and index 70 is bit 6 of word 1.
// Indexes are not checked, so callers must stay below the n given at construction.
struct BitSet {
  explicit BitSet(u64 n) : words((n + 63) / 64, 0) {}
  bool test(u64 i) const { return (words[i / 64] >> (i % 64)) & 1; }
  void set(u64 i) { words[i / 64] |= u64{1} << (i % 64); }
  std::vector<u64> words;
};

}  // namespace

const FATFileSystemBase::FatHealth& FATFileSystemBase::health() {
  // The scan reads the whole FAT, so its result is kept until an entry write advances fatWrites_.
  // The returned reference is to that stored result, which a later call may replace.
  if (healthAt_ == fatWrites_) return health_;
  FatHealth h;
  const u32 end = g_.clusterCount + 2;
  const u32 freeValue = specialValue(kFree), bad = specialValue(kBad), eoc = specialValue(kEndOfChain);
  // Only the first reason is kept, but the scan goes on after it, so that usedClusters and
  // highestUsed cover the whole FAT.
  auto damage = [&](const std::string& why) {
    if (!h.damaged) {
      h.damaged = true;
      h.reason = why;
    }
  };
  auto hex = [](u32 v) {
    char b[16];
    std::snprintf(b, sizeof b, "%x", v);
    return std::string(b);
  };
  BitSet linkedTo(end);
  entryFault_ = false;
  for (u32 c = 2; c < end; ++c) {
    const u32 v = readEntry(c);
    if (g_.mirrored && !h.damaged) {
      for (u32 k = 0; k < g_.fatCount; ++k)
        if (k != g_.activeFat && readEntryOf(k, c) != v) {
          damage("FAT copies " + hex(g_.activeFat + 1) + " and " + hex(k + 1) + " disagree at cluster " + hex(c));
          break;
        }
    }
    if (v == freeValue || v == bad) continue;
    // Any entry that is neither free nor bad counts here, including one with a broken link or one
    // in a chain that no file names.
    ++h.usedClusters;
    h.highestUsed = c;
    if (v >= eoc) continue;
    if (!isCluster(v)) {
      damage("cluster " + hex(c) + " links out of range to " + hex(v));
      continue;
    }
    if (v == c) {
      damage("cluster " + hex(c) + " links to itself");
      continue;
    }
    // Two entries leading to the same cluster, such as 5 to 9 and 7 to 9, mean that two chains
    // share their tail. The second link found reports it.
    if (linkedTo.test(v)) {
      damage("cluster " + hex(v) + " is cross-linked");
      continue;
    }
    linkedTo.set(v);
  }
  // Failed reads were returned as end marks and looked normal during the scan, so the flag has to
  // be checked separately.
  if (entryFault_) damage("FAT sectors unreadable");
  if (!h.damaged) {
    // Every link leads to its own cluster: the chains are paths from their
    // heads, and a used cluster that no head reaches lies on a loop.
    u64 reached = 0;
    for (u32 c = 2; c < end && !h.damaged; ++c) {
      // A cluster that something links to is not a head. In the loop 5, 6, 7, 5 each one is linked
      // to, so no walk starts there, and those 3 clusters are missing from reached when it is
      // compared with usedClusters.
      if (linkedTo.test(c)) continue;
      u32 v = readEntry(c);
      if (v == freeValue || v == bad) continue;
      for (u32 cur = c;; cur = v, v = readEntry(cur)) {
        ++reached;
        if (v >= eoc) break;
        // The first pass checked only that a link is in range. Here the entry it leads to must
        // also be in use, which catches a chain that runs into a cluster marked free or bad.
        if (!isCluster(v) || v == freeValue || readEntry(v) == freeValue || readEntry(v) == bad) {
          damage("chain of cluster " + hex(c) + " runs into a free or bad cluster at " + hex(v));
          break;
        }
        if (reached > h.usedClusters) break;
      }
    }
    if (!h.damaged && reached < h.usedClusters)
      damage("chains loop without an end (" + hex(static_cast<u32>(h.usedClusters - reached)) + " clusters)");
  }
  health_ = std::move(h);
  healthAt_ = fatWrites_;
  if (health_.damaged)
    elog(kLogWarning)->print("FAT damaged, the volume will not be shrunk: ").print(health_.reason.c_str()).endl();
  return health_;
}

// ---- FAT32: FSInfo ----

namespace {

bool fsInfoSignaturesHold(const u8* s) {
  return le::get32(s + fat::fsinfo::kLeadSignature) == fat::fsinfo::kLeadValue &&
         le::get32(s + fat::fsinfo::kStructSignature) == fat::fsinfo::kStructValue;
}

}  // namespace

bool Fat32FileSystem::openFsInfo() {
  u32 at = g_.fsInfoSector;
  // 0 and all ones mean "no FSInfo"; a sector outside the reserved area
  // would be someone else's.
  if (at == 0 || at >= g_.reservedSectors) return true;
  std::vector<u8> s(g_.bytesPerSector);
  if (device_->read(at, 1, s.data()) != 1) {
    elog(kLogError)->print("Couldn't read FSInfo sector ").hex().print(at).endl();
    return false;
  }
  if (!fsInfoSignaturesHold(s.data())) return true;
  fsInfoValid_ = true;
  u32 freeCount = le::get32(s.data() + fat::fsinfo::kFreeCount);
  // All ones means that the count is unknown, and a count above the number of clusters is ignored;
  // freeSectors() then scans the FAT. A stored count of 1000 clusters of 8 sectors becomes 8000
  // sectors.
  if (freeCount != kAllOnes32 && freeCount <= g_.clusterCount)
    freeSectorsCache_ = static_cast<u32>(g_.clustersToSectors(freeCount));
  u32 hint = le::get32(s.data() + fat::fsinfo::kNextFree);
  if (isCluster(hint)) nextFreeHint_ = hint;
  if (access_ == FatAccess::Write) {
    // While the volume is open for writing the counts on the device are
    // unknown, so that an interrupted run leaves no wrong count behind.
    le::put32(s.data() + fat::fsinfo::kFreeCount, kAllOnes32);
    le::put32(s.data() + fat::fsinfo::kNextFree, kAllOnes32);
    if (device_->write(at, 1, s.data()) != 1)
      elog(kLogError)->print("Couldn't write FSInfo sector ").hex().print(at).endl();
  }
  return true;
}

bool Fat32FileSystem::writeFsInfo() {
  if (!valid_ || !fsInfoValid_) return true;
  // A volume opened for writing had its counts blanked by openFsInfo, so they must be put back
  // even if nothing changed. In another mode the sector is touched only after a change to the FAT.
  if (access_ != FatAccess::Write && !fatChanged_) return true;
  u32 at = g_.fsInfoSector;
  std::vector<u8> s(g_.bytesPerSector);
  // The sector is read again and its signatures are checked once more, so the other bytes are kept
  // and a sector that no longer holds FSInfo is not overwritten.
  if (device_->read(at, 1, s.data()) != 1 || !fsInfoSignaturesHold(s.data())) return false;
  u64 freeClusters = freeSectors() / g_.sectorsPerCluster;
  le::put32(s.data() + fat::fsinfo::kFreeCount, static_cast<u32>(freeClusters));
  le::put32(s.data() + fat::fsinfo::kNextFree, nextFreeHint_);
  if (device_->write(at, 1, s.data()) != 1) {
    elog(kLogError)->print("Couldn't write FSInfo sector ").hex().print(at).endl();
    return false;
  }
  return true;
}

// The update has to happen here and not in the base destructor: freeSectors() may need to scan the
// FAT, and the FAT32 entry functions can no longer be reached once this part of the object is
// gone.
Fat32FileSystem::~Fat32FileSystem() { writeFsInfo(); }

}  // namespace Orvane14
