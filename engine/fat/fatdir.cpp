/*
 * Reads, searches and edits FAT directories as arrays of 32-byte entries. The two directory
 * classes at the end supply entry reads and writes, one over the fixed root area and one over a
 * cluster chain, and the shared base builds lookup, listing, slot reservation and creation on
 * them. The iterator turns raw entries into items by joining long-name pieces to their base entry.
 * Directory writes raise the volume's directory generation, which tells a listing that its saved
 * position is stale. Lookup, listing and creation run under the volume's lock, which must be
 * re-entrant because creation calls lookup and reservation while holding it.
 */
#include "engine/fat/fatdir.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/enginelog.h"
#include "engine/fat/fatnames.h"
#include "engine/fat/fatvolume.h"
#include "platform/core/le.h"

namespace Orvane14 {

namespace de = fat::de;

// ---- FatDirEntry ----

Ref<FatDirEntry> FatDirEntry::create(Ref<FatDirectory> directory, u32 baseIndex) {
  return Ref<FatDirEntry>(new FatDirEntry(std::move(directory), baseIndex));
}

bool FatDirEntry::read(u8* e) { return directory_ && directory_->readEntry(index_, e); }

// Reads all 32 bytes, lets `change` alter them and writes them back, so fields it does not touch
// keep their values. When `change` returns false nothing is written and the caller sees false,
// just as after a failed read or write.
template <class Edit>
bool FatDirEntry::edit(Edit change) {
  u8 e[de::kSize];
  if (!read(e)) return false;
  if (!change(e)) return false;
  return directory_->writeEntry(index_, e);
}

u32 FatDirEntry::fileSize() {
  u8 e[de::kSize];
  return read(e) ? le::get32(e + de::kFileSize) : 0;
}

// The cluster number is split: a high half of 0x0002 and a low half of 0x1234 give 0x00021234. A
// failed read also gives 0, so 0 alone does not prove that the entry has no cluster.
u32 FatDirEntry::entryFirstCluster() {
  u8 e[de::kSize];
  if (!read(e)) return 0;
  return (u32{le::get16(e + de::kFirstClusterHigh)} << 16) | le::get16(e + de::kFirstClusterLow);
}

bool FatDirEntry::setFirstCluster(u32 c) {
  return edit([&](u8* e) {
    le::put16(e + de::kFirstClusterHigh, static_cast<u16>(c >> 16));
    le::put16(e + de::kFirstClusterLow, static_cast<u16>(c & 0xFFFF));
    return true;
  });
}

// Kind 0 sets or clears two bits together: attributes 0x20 become 0x25 when switched on and 0x20
// again when switched off. Switching it off therefore also drops a read-only bit that was set
// through kind 2.
bool FatDirEntry::setFlag(u32 kind, bool on) {
  u8 bits = kind == 0 ? (de::kAttrSystem | de::kAttrReadOnly) : kind == 1 ? de::kAttrHidden : de::kAttrReadOnly;
  if (kind > 2) return false;
  return edit([&](u8* e) {
    e[de::kAttributes] = on ? (e[de::kAttributes] | bits) : (e[de::kAttributes] & ~bits);
    return true;
  });
}

bool FatDirEntry::isDirectory() {
  u8 e[de::kSize];
  return read(e) && (e[de::kAttributes] & de::kAttrDirectory) != 0;
}

bool FatDirEntry::setSize(u32 size) {
  return edit([&](u8* e) {
    if (e[de::kAttributes] & de::kAttrDirectory) return false;
    le::put32(e + de::kFileSize, size);
    return true;
  });
}

// ---- items ----

std::string FatDirItem::shortName() const {
  return fat::shortNameText(base, base[de::kAttributes] == de::kAttrVolumeLabel, base[de::kCaseFlags]);
}

std::string FatDirItem::name() const { return longName.empty() ? shortName() : longName; }

namespace {

// The two top attribute bits are ignored. The long-name value 0x0F contains the volume-label bit,
// so this test has to come before any test for a label.
bool isLongNamePiece(const u8* e) { return (e[de::kAttributes] & 0x3F) == de::kAttrLongName; }

}  // namespace

bool FatEntryIterator::readAt(u32 index, u8* e) {
  if (index >= de::kMaxDirEntries || index >= dir_->entryCount()) return false;
  if (dir_->readEntry(index, e)) return true;
  failed_ = true;
  end_ = true;
  return false;
}

// Pieces lie on disk in reverse order, with the end of the name first. For a set at index 10 whose
// first byte is 0x43, n is 3: the pieces are numbered 3, 2, 1 at 10 to 12 and the base entry is at
// 13. Neither `item_` nor `nextIndex_` is changed until the whole set has passed, so after a
// refusal the caller can go on from the same index.
bool FatEntryIterator::gatherSet(u32 index, const u8* first) {
  // The low six bits count the pieces; anything past 20 is no long name.
  u32 n = first[0] & 0x3F;
  if (n == 0 || n > de::kMaxLfnEntries) return false;
  u32 baseIndex = index + n;
  if (baseIndex >= de::kMaxDirEntries) return false;
  u8 base[de::kSize];
  if (!readAt(baseIndex, base)) return false;
  if (base[0] == de::kEnd || base[0] == de::kDeleted || (base[de::kAttributes] & de::kAttrVolumeLabel)) return false;
  // Each piece carries a checksum of the short name it was written for. A mismatch means the
  // pieces do not belong to this base entry, for example because the short entry was replaced
  // without them.
  const u8 sum = fat::shortNameChecksum(base);
  if (first[de::kLfnChecksum] != sum) return false;
  std::string name = fat::decodeLongNamePiece(first);
  for (u32 k = 1; k < n; ++k) {
    u8 p[de::kSize];
    if (!readAt(index + k, p)) return false;
    if (!isLongNamePiece(p) || p[0] == de::kDeleted || (p[0] & de::kLfnLast) || (p[0] & 0x3F) != n - k ||
        p[de::kLfnChecksum] != sum) {
      return false;
    }
    // Later entries hold earlier parts of the name, so each one goes in front of what is already
    // gathered.
    name = fat::decodeLongNamePiece(p) + name;
  }
  item_.firstIndex = index;
  item_.baseIndex = baseIndex;
  item_.longName = std::move(name);
  std::memcpy(item_.base, base, de::kSize);
  nextIndex_ = baseIndex + 1;
  return true;
}

bool FatEntryIterator::next() {
  while (!end_) {
    u32 index = nextIndex_;
    u8 e[de::kSize];
    if (!readAt(index, e) || e[0] == de::kEnd) {
      end_ = true;
      break;
    }
    // The dot test drops "." and "..", which are entries of a subdirectory but not items of it.
    if (e[0] == de::kDeleted || e[0] == '.') {
      nextIndex_ = index + 1;
      continue;
    }
    // A long-name set that is not whole and consistent (an orphan) is
    // skipped piece by piece; its base entry, if any, is found on its own.
    if (isLongNamePiece(e) && (e[0] & de::kLfnLast) && gatherSet(index, e)) {
      ++seen_;
      return true;
    }
    if (failed_) break;
    // This skips real volume labels and also long-name pieces that formed no valid set, since
    // their attributes include the label bit.
    if (e[de::kAttributes] & de::kAttrVolumeLabel) {
      nextIndex_ = index + 1;
      continue;
    }
    item_.firstIndex = index;
    item_.baseIndex = index;
    item_.longName.clear();
    std::memcpy(item_.base, e, de::kSize);
    nextIndex_ = index + 1;
    ++seen_;
    return true;
  }
  return false;
}

// ---- FATDirBase ----

FATDirBase::FATDirBase(Ref<FATFileSystemBase> volume, bool ownedByVolume) {
  // A directory owned by its volume keeps only the weak reference, because a strong one would make
  // a cycle and neither object would be freed. `volume()` can then return null once the volume is
  // gone, so its callers check for that.
  if (!ownedByVolume) keep_ = volume;
  weak_ = volume;
}

Ref<FATFileSystemBase> FATDirBase::volume() const { return keep_ ? keep_ : weak_.lock(); }

bool FATDirBase::validName(std::string_view name) noexcept {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and be
    // refused as control characters.
    if (static_cast<u8>(c) < 0x20 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos) return false;
  }
  return true;
}

void FATDirBase::freeEntry(u32) { elog(kLogWarning)->print("FATDirBase::freeEntry not implemented!").endl(); }

u32 FATDirBase::reserveEntries(u32 count) {
  bool unreadable = false;
  return reserve(count, &unreadable);
}

// Finds the first run of `count` deleted or never-used slots; the largest request is 20 long-name
// pieces and a base entry. An end mark finishes the search even when the run is still short, as
// everything after it is free. With entries 5 and 6 deleted, the end mark at 7 and a count of 3,
// slots 5 to 7 are marked and entry 8 becomes the new end.
u32 FATDirBase::reserve(u32 count, bool* unreadable) {
  *unreadable = false;
  Ref<FATFileSystemBase> v = volume();
  if (!v || count == 0 || count > de::kMaxLfnEntries + 1) return kAllOnes32;
  Mon::Guard guard(v->lock());
  u32 runStart = 0, run = 0;
  u8 e[de::kSize];
  const u32 held = std::min(entryCount(), de::kMaxDirEntries);
  for (u32 i = 0; i < de::kMaxDirEntries; ++i) {
    if (i >= held) {
      // The directory ends here; the caller's writes extend it.
      u32 s = run > 0 ? runStart : i;
      return u64{s} + count <= de::kMaxDirEntries ? s : kAllOnes32;
    }
    if (!readEntry(i, e)) {
      // Entries in use may lie behind an unreadable one: slots taken here
      // could be theirs, or the walk could end before a name it must see.
      *unreadable = true;
      return kAllOnes32;
    }
    if (e[0] != de::kEnd && e[0] != de::kDeleted) {
      run = 0;
      continue;
    }
    if (run == 0) runStart = i;
    ++run;
    const bool atEnd = e[0] == de::kEnd;
    if (run < count && !atEnd) continue;
    if (u64{runStart} + count > de::kMaxDirEntries) return kAllOnes32;
    // The slots are held with a mark until the caller fills them, so that a
    // lookup meanwhile neither ends at them nor takes them.
    u8 mark[de::kSize] = {};
    mark[0] = de::kReservedMark;
    u32 k = 0;
    for (; k < count; ++k)
      if (!writeEntry(runStart + k, mark)) break;
    if (k < count) {
      u8 gone[de::kSize] = {};
      gone[0] = de::kDeleted;
      for (u32 j = 0; j < k; ++j) writeEntry(runStart + j, gone);
      // A slot the directory could not hold: it ends where it can grow.
      return kAllOnes32;
    }
    if (atEnd) {
      // The end mark was taken: the entry after the new ones ends the
      // directory again, whatever was left there.
      u8 after[de::kSize];
      if (readEntry(runStart + count, after) && after[0] != de::kEnd) {
        after[0] = de::kEnd;
        writeEntry(runStart + count, after);
      }
    }
    return runStart;
  }
  return kAllOnes32;
}

Ref<FatDirEntry> FATDirBase::find(Ref<String> name) {
  Ref<FatDirEntry> entry;
  return lookup(std::move(name), &entry) == FatLookup::found ? entry : nullptr;
}

// A match on either name is enough, so an item with a long name is also found by its short one.
// `unreadable` is returned only if no match came before the bad entry.
FatLookup FATDirBase::lookup(Ref<String> name, Ref<FatDirEntry>* out) {
  *out = nullptr;
  Ref<FATFileSystemBase> v = volume();
  if (!v || !name) return FatLookup::absent;
  Mon::Guard guard(v->lock());
  FatEntryIterator it(this);
  while (it.next()) {
    const FatDirItem& item = it.item();
    if ((!item.longName.empty() && fat::sameName(name->view(), item.longName)) ||
        fat::sameName(name->view(), item.shortName())) {
      *out = FatDirEntry::create(Ref<FatDirectory>(this), item.baseIndex);
      return FatLookup::found;
    }
  }
  return it.failed() ? FatLookup::unreadable : FatLookup::absent;
}

// Does not check whether the long name is already present, so a caller has to look it up first.
// The pieces take slots s to s+n-1 and the base entry s+n. The new entry starts with size 0 and
// first cluster 0.
Ref<FatDirEntry> FATDirBase::createEntry(Ref<String> name, bool directory) {
  Ref<FATFileSystemBase> v = volume();
  if (!v || !name || !validName(name->view())) return nullptr;
  Mon::Guard guard(v->lock());
  // A candidate that cannot be checked is taken as free so that the search
  // stops at once; the name is then not created at all.
  bool unreadable = false;
  std::string shortName = fat::generateShortName(name->view(), [&](std::string_view candidate) {
    Ref<FatDirEntry> e;
    const FatLookup found = lookup(String::create(candidate), &e);
    if (found == FatLookup::unreadable) unreadable = true;
    return found == FatLookup::found;
  });
  const u32 n = fat::longNamePieces(name->view());
  const u32 s = unreadable || shortName.empty() ? kAllOnes32 : reserve(n + 1, &unreadable);
  if (unreadable) {
    elog(kLogError)->print("FAT: a directory entry cannot be read; ").print(name).print(" is not created").endl();
    return nullptr;
  }
  if (shortName.empty()) return nullptr;
  u8 base[de::kSize] = {};
  fat::shortNameBytes(shortName, base);
  base[de::kAttributes] = directory ? de::kAttrDirectory : 0;
  Ref<RTC> rtc = RTC::create();
  const u16 date = FATFileSystemBase::dateStamp(rtc), time = FATFileSystemBase::timeStamp(rtc);
  le::put16(base + de::kCreateTime, time);
  le::put16(base + de::kCreateDate, date);
  le::put16(base + de::kAccessDate, date);
  le::put16(base + de::kWriteTime, time);
  le::put16(base + de::kWriteDate, date);
  // The base entry goes first, at the highest slot, so a directory without enough room is noticed
  // before any piece is written. On failure all the slots are marked deleted, which releases those
  // that were reserved.
  if (s == kAllOnes32 || !writeEntry(s + n, base)) {
    elog(kLogWarning)->print("Couldn't create base entry").endl();
    if (s != kAllOnes32) {
      u8 gone[de::kSize] = {};
      gone[0] = de::kDeleted;
      for (u32 k = s; k <= s + n; ++k) writeEntry(k, gone);
    }
    return nullptr;
  }
  const u8 sum = fat::shortNameChecksum(base);
  // Walks down from the slot just before the base entry: with s = 10 and n = 2, slot 11 gets piece
  // 0 and slot 10 gets piece 1. Comparing before the decrement lets the loop stop correctly when s
  // is 0.
  for (u32 k = s + n; k-- > s;) {
    u8 piece[de::kSize];
    fat::encodeLongNamePiece(name->view(), s + n - 1 - k, sum, piece);
    if (!writeEntry(k, piece)) elog(kLogWarning)->print("Couldn't add long name entry").endl();
  }
  return FatDirEntry::create(Ref<FatDirectory>(this), s + n);
}

bool FATDirBase::entryInfo(u32 i, FatEntryInfo* out) {
  Ref<FATFileSystemBase> v = volume();
  if (!v || !out) return false;
  Mon::Guard guard(v->lock());
  // A listing asks for 0, 1, 2, ...: the walk goes on from the last item
  // unless the directory changed or an earlier item is asked for.
  if (!cursorValid_ || cursorGeneration_ != v->directoryGeneration() || cursor_.itemsSeen() > i + 1 ||
      cursor_.itemsSeen() == 0) {
    cursor_ = FatEntryIterator(this);
    cursorValid_ = true;
    cursorGeneration_ = v->directoryGeneration();
  }
  while (cursor_.itemsSeen() < u64{i} + 1) {
    if (!cursor_.next()) return false;
  }
  const FatDirItem& item = cursor_.item();
  const u8* b = item.base;
  out->name = String::create(item.name());
  out->size = le::get32(b + de::kFileSize);
  out->allocSize = out->size;
  // Packs date, time and tenths into one number that sorts by time: date 0x5A21, time 0x6000 and
  // tenths 0x64 give 0x5A2100600064.
  out->created = (u64{le::get16(b + de::kCreateDate)} << 32) | (u64{le::get16(b + de::kCreateTime)} << 8) |
                 b[de::kCreateTenths];
  out->accessed = u64{le::get16(b + de::kAccessDate)} << 32;
  out->isFile = (b[de::kAttributes] & de::kAttrDirectory) ? 0 : 1;
  return true;
}

// ---- FatRootDirectory ----

Ref<FatRootDirectory> FatRootDirectory::create(Ref<FATFileSystemBase> volume, u32 sizeBytes) {
  return Ref<FatRootDirectory>(new FatRootDirectory(std::move(volume), sizeBytes));
}

bool FatRootDirectory::readEntry(u32 index, u8* e) {
  Ref<FATFileSystemBase> v = volume();
  // The product is taken in 64 bits, since index 0x08000000 times 32 would wrap to 0 and pass. A
  // root of 16384 bytes accepts indexes 0 to 511.
  if (!v || u64{index} * de::kSize >= sizeBytes_) return false;
  return v->readRootArea(index * de::kSize, e, de::kSize);
}

bool FatRootDirectory::writeEntry(u32 index, const u8* e) {
  Ref<FATFileSystemBase> v = volume();
  if (!v || u64{index} * de::kSize >= sizeBytes_) return false;
  v->bumpDirectoryGeneration();
  return v->writeRootArea(index * de::kSize, e, de::kSize);
}

// ---- FatClusterDirectory ----

Ref<FatClusterDirectory> FatClusterDirectory::create(Ref<FATFileSystemBase> volume, Ref<FatFile> file, bool root) {
  if (!volume || !file) return nullptr;
  return Ref<FatClusterDirectory>(new FatClusterDirectory(std::move(volume), std::move(file), root));
}

u32 FatClusterDirectory::entryCount() {
  return static_cast<u32>(std::min<u64>(file_->size() / de::kSize, de::kMaxDirEntries));
}

bool FatClusterDirectory::readEntry(u32 index, u8* e) {
  if (index >= de::kMaxDirEntries) return false;
  return file_->readAt(u64{index} * de::kSize, e, de::kSize) == de::kSize;
}

bool FatClusterDirectory::writeEntry(u32 index, const u8* e) {
  Ref<FATFileSystemBase> v = volume();
  if (!v || index >= de::kMaxDirEntries) return false;
  Mon::Guard guard(v->lock());
  v->bumpDirectoryGeneration();
  const u64 at = u64{index} * de::kSize;
  if (at >= file_->size()) {
    // A directory grows by a whole cluster of zeros: every entry past the
    // written one then reads as the end of the directory.
    const u32 cs = v->geometry().bytesPerCluster();
    // With 4096-byte clusters and a 4096-byte directory, index 130 lies at byte 4160, so the zeros
    // are written from 4096 and the entry then goes inside them.
    const u64 clusterStart = at / cs * cs;
    if (clusterStart > file_->size()) return false;
    std::vector<u8> zeros(cs);
    if (file_->writeAt(clusterStart, zeros.data(), cs) != cs) return false;
  }
  return file_->writeAt(at, e, de::kSize) == de::kSize;
}

bool FatClusterDirectory::initDirectory(u32 parentCluster) {
  Ref<FATFileSystemBase> v = volume();
  if (!v) return false;
  Ref<RTC> rtc = RTC::create();
  u8 dot[de::kSize] = {};
  // Blanks fill the name and the extension, which are adjacent and 11 bytes together.
  std::memset(dot, ' ', 11);
  dot[0] = '.';
  dot[de::kAttributes] = de::kAttrDirectory;
  le::put16(dot + de::kCreateTime, FATFileSystemBase::timeStamp(rtc));
  le::put16(dot + de::kCreateDate, FATFileSystemBase::dateStamp(rtc));
  le::put16(dot + de::kWriteTime, FATFileSystemBase::timeStamp(rtc));
  le::put16(dot + de::kWriteDate, FATFileSystemBase::dateStamp(rtc));
  // The first write gives the directory its first cluster, which "." then
  // names.
  if (!writeEntry(0, dot)) return false;
  u32 self = firstCluster();
  le::put16(dot + de::kFirstClusterHigh, static_cast<u16>(self >> 16));
  le::put16(dot + de::kFirstClusterLow, static_cast<u16>(self & 0xFFFF));
  // A failure here is remembered while ".." is still written, and the result is true only if both
  // succeed.
  bool ok = writeEntry(0, dot);
  u8 dotdot[de::kSize];
  std::memcpy(dotdot, dot, de::kSize);
  dotdot[1] = '.';
  le::put16(dotdot + de::kFirstClusterHigh, static_cast<u16>(parentCluster >> 16));
  le::put16(dotdot + de::kFirstClusterLow, static_cast<u16>(parentCluster & 0xFFFF));
  return writeEntry(1, dotdot) && ok;
}

}  // namespace Orvane14
