#include "bootrepair/volumefiles.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "ntfscore/ntreplace.h"
#include "ntfscore/ntvolume.h"

namespace Orvane14 {

namespace {

constexpr u32 kRootRecord = 5;
constexpr u8 kDosOnlyNames = 2;
constexpr u32 kEntryHeader = 16, kFileNameLength = 64, kFileNameSpace = 65, kFileName = 66, kFileFlags = 56;
constexpr u32 kEntryLast = 2;
constexpr u32 kDirectoryFlag = 0x10000000;
// A directory holds fewer entries than this in any volume boot repair
// meets; more means a loop or a damaged index.
constexpr size_t kMaxEntries = 1u << 16;

// Entries of one index node: `at` is its index header, `limit` the bytes
// after it that belong to the node.
bool readNode(const u8* at, u32 limit, std::vector<VolumeFiles::Entry>* out, std::vector<u32>* records) {
  if (limit < 16) return false;
  const u32 first = le::get32(at), used = le::get32(at + 4);
  if (first < 16 || used > limit || first > used) return false;
  for (u32 pos = first; pos + kEntryHeader <= used;) {
    const u8* e = at + pos;
    const u32 length = le::get16(e + 8), keyLength = le::get16(e + 10), flags = le::get32(e + 12);
    if (flags & kEntryLast) return true;
    if (length < kEntryHeader || length % 8 || length > used - pos || keyLength > length - kEntryHeader ||
        keyLength < kFileName)
      return false;
    const u8* key = e + kEntryHeader;
    const u32 units = key[kFileNameLength];
    if (kFileName + 2 * units > keyLength) return false;
    if (key[kFileNameSpace] != kDosOnlyNames) {
      VolumeFiles::Entry entry;
      for (u32 i = 0; i < units; ++i) {
        const u16 c = le::get16(key + kFileName + 2 * i);
        entry.name.push_back(c < 0x80 ? static_cast<char>(c) : '?');
      }
      entry.directory = (le::get32(key + kFileFlags) & kDirectoryFlag) != 0;
      if (out->size() >= kMaxEntries) return false;
      out->push_back(std::move(entry));
      records->push_back(static_cast<u32>(le::get64(e) & 0xFFFFFFFFull));
    }
    pos += length;
  }
  return false;
}

}  // namespace

Ref<VolumeFiles> VolumeFiles::create(Ref<NTFileSystem> fs) {
  if (!fs || !fs->isValid() || !fs->volume() || !fs->volume()->mft()) return nullptr;
  return Ref<VolumeFiles>(new VolumeFiles(std::move(fs)));
}

std::string VolumeFiles::join(const std::string& directory, const std::string& name) {
  std::string p = directory;
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p + "/" + name;
}

// Every entry of the directory's index: the root's and those of every
// index block the directory's bitmap marks in use.
bool VolumeFiles::entriesOf(u32 record, std::vector<Entry>* out, std::vector<u32>* records) {
  Ref<NtMft> mft = fs_->volume()->mftRef();
  Ref<NtRecord> dir = NtRecord::open(mft, record);
  if (!dir || !(le::get16(dir->data() + ntfs::rec::kFlags) & ntfs::rec::kFlagDirectory)) return false;
  Ref<NtAttribute> root = dir->attribute(ntfs::kAttrIndexRoot);
  if (!root || !root->resident()) return false;
  std::vector<u8> value(root->dataSize());
  if (value.size() < 32 || root->readBytes(0, value.size(), value.data()) != value.size()) return false;
  if (!readNode(value.data() + 16, static_cast<u32>(value.size() - 16), out, records)) return false;
  Ref<NtAttribute> alloc = dir->attribute(ntfs::kAttrIndexAllocation);
  if (!alloc) return true;
  Ref<NtAttribute> bits = dir->attribute(ntfs::kAttrBitmap);
  const u32 blockBytes = le::get32(value.data() + 8);
  if (!bits || blockBytes < 512 || blockBytes > 65536 || blockBytes % 512) return false;
  std::vector<u8> bitmap(std::min<u64>(bits->dataSize(), 1u << 16));
  if (bits->readBytes(0, bitmap.size(), bitmap.data()) != bitmap.size()) return false;
  std::vector<u8> block(blockBytes);
  const u64 blocks = alloc->dataSize() / blockBytes;
  for (u64 b = 0; b < blocks && b / 8 < bitmap.size(); ++b) {
    if (!((bitmap[b / 8] >> (b % 8)) & 1)) continue;
    if (alloc->readBytes(b * blockBytes, blockBytes, block.data()) != blockBytes) return false;
    if (std::memcmp(block.data(), "INDX", 4) != 0 ||
        ntfs::applyFixups(block.data(), blockBytes) != ntfs::Fault::None)
      return false;
    if (!readNode(block.data() + 24, blockBytes - 24, out, records)) return false;
  }
  return true;
}

u32 VolumeFiles::lookup(const std::string& path, bool* directory) {
  u32 record = kRootRecord;
  bool isDir = true;
  size_t pos = 0;
  while (pos < path.size()) {
    const size_t slash = path.find('/', pos);
    const std::string name = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    if (name.empty()) continue;
    if (!isDir) return kAllOnes32;
    std::vector<Entry> entries;
    std::vector<u32> records;
    if (!entriesOf(record, &entries, &records)) return kAllOnes32;
    u32 found = kAllOnes32;
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].name == name) {
        found = records[i];
        isDir = entries[i].directory;
        break;
      }
    if (found == kAllOnes32) return kAllOnes32;
    record = found;
  }
  if (directory) *directory = isDir;
  return record;
}

bool VolumeFiles::list(const std::string& directory, std::vector<Entry>* out) {
  out->clear();
  bool isDir = false;
  const u32 record = lookup(directory, &isDir);
  std::vector<u32> records;
  return record != kAllOnes32 && isDir && entriesOf(record, out, &records);
}

bool VolumeFiles::findEntry(const std::string& directory, const std::string& name, Entry* out) {
  std::vector<Entry> entries;
  if (!list(directory, &entries)) return false;
  for (Entry& e : entries)
    if (strcasecmp(e.name.c_str(), name.c_str()) == 0) {
      *out = std::move(e);
      return true;
    }
  return false;
}

std::string VolumeFiles::walk(const std::vector<std::string>& names) {
  std::string path;
  for (const std::string& n : names) {
    Entry e;
    if (!findEntry(path, n, &e)) return std::string();
    path = join(path, e.name);
  }
  return path;
}

VolumeFiles::Load VolumeFiles::read(const std::string& path, u64 limit, std::vector<u8>* out, u32* record) {
  bool isDir = false;
  const u32 r = lookup(path, &isDir);
  if (r == kAllOnes32 || isDir) return Load::Missing;
  Ref<NtRecord> rec = NtRecord::open(fs_->volume()->mftRef(), r);
  Ref<NtAttribute> data = rec ? rec->attributeListed(ntfs::kAttrData) : nullptr;
  if (!data) return Load::Failed;
  const u64 size = data->dataSize();
  if (size > limit) return Load::TooLarge;
  out->assign(size, 0);
  if (data->readBytes(0, size, out->data()) != size) return Load::Failed;
  if (record) *record = r;
  return Load::Loaded;
}

bool VolumeFiles::replace(u32 record, const std::vector<u8>& bytes, std::string* reason) {
  return ntReplaceFileData(*fs_, record, bytes.data(), bytes.size(), reason);
}

}  // namespace Orvane14
