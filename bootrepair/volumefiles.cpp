/*
 * Resolves slash-separated paths on an NTFS volume to file records, and reads or replaces whole
 * files through those records. Reading and listing both go through one path walk from the root
 * directory, which keeps "not there" apart from "could not be read", and the callers pass that
 * difference on in their results. Searches without regard to case work on full directory listings
 * and return names as stored. A replacement takes the record number that an earlier read handed
 * out, not a path.
 */
#include "bootrepair/volumefiles.h"

#include <strings.h>

#include "ntfscore/ntdir.h"
#include "ntfscore/ntreplace.h"
#include "ntfscore/ntvolume.h"

namespace Orvane14 {

namespace {

// NTFS keeps the root directory in file record 5.
constexpr u32 kRootRecord = 5;

}  // namespace

// Checking volume and MFT once here lets the other methods use them without testing again.
Ref<VolumeFiles> VolumeFiles::create(Ref<NTFileSystem> fs) {
  if (!fs || !fs->isValid() || !fs->volume() || !fs->volume()->mft()) return nullptr;
  return Ref<VolumeFiles>(new VolumeFiles(std::move(fs)));
}

std::string VolumeFiles::join(const std::string& directory, const std::string& name) {
  // Trailing slashes are dropped first, so "" and "/" both give "/name", and "/Boot/" with "BCD"
  // gives "/Boot/BCD".
  std::string p = directory;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p + "/" + name;
}

// Appends to both vectors in step, so equal indexes belong together. Neither is cleared here, and
// neither changes when the listing fails.
bool VolumeFiles::entriesOf(u32 record, std::vector<Entry>* out, std::vector<u32>* records) {
  Ref<NtDir> dir = NtDir::open(fs_->volume()->mftRef(), record);
  std::vector<NtIndexEntry> entries;
  if (!dir || !dir->list(&entries)) return false;
  for (const NtIndexEntry& e : entries) {
    out->push_back(Entry{e.name, e.isDirectory()});
    records->push_back(e.record());
  }
  return true;
}

// For "/Boot/BCD" the empty part before the first slash is skipped, "Boot" is looked up in record
// 5 and "BCD" in the record found for it. A path without names yields the root. `directory` may be
// null, `unreadable` may not.
u32 VolumeFiles::lookup(const std::string& path, bool* directory, bool* unreadable) {
  Ref<NtMft> mft = fs_->volume()->mftRef();
  u32 record = kRootRecord;
  bool isDir = true;
  *unreadable = false;
  size_t pos = 0;
  while (pos < path.size()) {
    const size_t slash = path.find('/', pos);
    const std::string name = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    if (name.empty()) continue;
    // A path that continues below a file is simply not there, so `unreadable` stays false.
    if (!isDir) return kAllOnes32;
    Ref<NtDir> dir = NtDir::open(mft, record);
    // An entry that says directory but whose record or index cannot be
    // read hides whatever lies below it.
    if (!dir) {
      *unreadable = true;
      return kAllOnes32;
    }
    NtIndexEntry e;
    if (!dir->lookup(name, &e) || e.record() == kAllOnes32) {
      // A lookup also fails on a damaged index: only one that can be
      // listed whole says that the name is not there.
      std::vector<NtIndexEntry> all;
      *unreadable = !dir->list(&all);
      return kAllOnes32;
    }
    record = e.record();
    isDir = e.isDirectory();
  }
  if (directory) *directory = isDir;
  return record;
}

bool VolumeFiles::list(const std::string& directory, std::vector<Entry>* out) {
  return listing(directory, out) == Find::Found;
}

VolumeFiles::Find VolumeFiles::listing(const std::string& directory, std::vector<Entry>* out) {
  out->clear();
  bool isDir = false, unreadable = false;
  const u32 record = lookup(directory, &isDir, &unreadable);
  if (record == kAllOnes32) return unreadable ? Find::Unreadable : Find::Missing;
  // A file where a directory was asked for counts as Missing, not as Unreadable.
  if (!isDir) return Find::Missing;
  std::vector<u32> records;
  return entriesOf(record, out, &records) ? Find::Found : Find::Unreadable;
}

VolumeFiles::Find VolumeFiles::findEntry(const std::string& directory, const std::string& name, bool wantDirectory,
                                         Entry* out) {
  std::vector<Entry> entries;
  const Find listed = listing(directory, &entries);
  if (listed != Find::Found) return listed;
  // An entry of the right name but the wrong kind is passed over. If names differ only in case,
  // the first one listed wins.
  for (Entry& e : entries)
    if (e.directory == wantDirectory && strcasecmp(e.name.c_str(), name.c_str()) == 0) {
      *out = std::move(e);
      return Find::Found;
    }
  return Find::Missing;
}

std::string VolumeFiles::walk(const std::vector<std::string>& names, std::string* unreadable) {
  if (unreadable) unreadable->clear();
  std::string path;
  for (size_t i = 0; i < names.size(); ++i) {
    Entry e;
    // Every name but the last must be a directory. The path grows with the stored spelling, so
    // "boot", "bcd" can become "/Boot/BCD".
    const Find found = findEntry(path, names[i], i + 1 < names.size(), &e);
    if (found != Find::Found) {
      if (found == Find::Unreadable && unreadable) *unreadable = path.empty() ? "/" : path;
      return std::string();
    }
    path = join(path, e.name);
  }
  return path;
}

VolumeFiles::Load VolumeFiles::read(const std::string& path, u64 limit, std::vector<u8>* out, u32* record) {
  bool isDir = false, unreadable = false;
  const u32 r = lookup(path, &isDir, &unreadable);
  if (r == kAllOnes32) return unreadable ? Load::Failed : Load::Missing;
  if (isDir) return Load::Missing;
  Ref<NtRecord> rec = NtRecord::open(fs_->volume()->mftRef(), r);
  Ref<NtAttribute> data = rec ? rec->attributeListed(ntfs::kAttrData) : nullptr;
  if (!data) return Load::Failed;
  const u64 size = data->dataSize();
  // Tested before the buffer is sized, so an oversized file costs no memory; a file of exactly
  // `limit` bytes still loads.
  if (size > limit) return Load::TooLarge;
  out->assign(size, 0);
  // A short read fails, but `out` has already been resized by then; its contents count only when
  // the result is Loaded.
  if (data->readBytes(0, size, out->data()) != size) return Load::Failed;
  if (record) *record = r;
  return Load::Loaded;
}

// `record` is the number that read() stores on success. Flushing is a separate call, left to the
// caller.
bool VolumeFiles::replace(u32 record, const std::vector<u8>& bytes, std::string* reason) {
  return ntReplaceFileData(*fs_, record, bytes.data(), bytes.size(), reason);
}

}  // namespace Orvane14
