// The platform file-system operations of a mounted NTFS volume: paths
// walked through the directory indexes, handles over the table, file data
// through data streams. Directories and streams are built afresh for each
// operation from the record cache.
#include <algorithm>
#include <cstring>

#include "ntfscore/format/ntindexformat.h"
#include "ntfscore/ntdatetime.h"
#include "ntfscore/ntdir.h"
#include "ntfscore/ntfilesystem.h"
#include "ntfscore/nthandles.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

// Records 0 to 23 belong to the volume's metadata.
constexpr u32 kLastSystemRecord = 23;

class NtEntryInfo : public FSEntryInfo {
 public:
  static Ref<NtEntryInfo> create(const NtIndexEntry& e) {
    Ref<NtEntryInfo> i(new NtEntryInfo());
    i->size_ = e.realSize;
    i->modification_ = nttime::ntfsTimeToPacked(e.modification);
    i->access_ = nttime::ntfsTimeToPacked(e.access);
    i->creation_ = nttime::ntfsTimeToPacked(e.creation);
    i->type_ = e.isDirectory() ? FileSys::fsTypeDirectory : FileSys::fsTypeFile;
    i->name_ = String::create(e.name);
    return i;
  }
  u64 size() override { return size_; }
  PackedDateTime lastAccessTime() override { return access_; }
  PackedDateTime creationTime() override { return creation_; }
  PackedDateTime modificationTime() override { return modification_; }
  Ref<String> name() override { return name_; }
  u32 type() override { return type_; }

 private:
  NtEntryInfo() = default;
  u64 size_ = 0;
  PackedDateTime modification_ = 0, access_ = 0, creation_ = 0;
  u32 type_ = 0;
  Ref<String> name_;
};

// The runs of a file's data, copied when it was made.
class NtExtentEnumerator : public FSExtentEnumerator {
 public:
  static Ref<NtExtentEnumerator> create(const NtRunList* runs, u32 clusterBytes) {
    Ref<NtExtentEnumerator> x(new NtExtentEnumerator());
    if (runs) x->runs_ = runs->runs();
    x->cluster_ = clusterBytes;
    u64 at = 0;
    for (const NtRun& r : x->runs_) {
      x->starts_.push_back(at);
      at += r.length;
    }
    return x;
  }
  u64 fileOffset() override { return valid() ? starts_[i_] * cluster_ : kAllOnes64; }
  u64 volumeOffset() override { return valid() ? runs_[i_].lcn * cluster_ : kAllOnes64; }
  u64 length() override { return valid() ? runs_[i_].length * cluster_ : kAllOnes64; }
  u32 sparse() override { return valid() ? (runs_[i_].sparse ? 1 : 0) : kAllOnes32; }
  // Kind 0: the next run on disk; 1: the next hole; 2: the next run.
  bool next(u32 kind) override {
    while (++i_ < static_cast<s64>(runs_.size()))
      if (kind > 1 || sparse() == kind) return true;
    i_ = static_cast<s64>(runs_.size());
    return false;
  }
  void rewind() override { i_ = -1; }

 private:
  NtExtentEnumerator() = default;
  bool valid() const noexcept { return i_ >= 0 && i_ < static_cast<s64>(runs_.size()); }
  std::vector<NtRun> runs_;
  std::vector<u64> starts_;
  u64 cluster_ = 0;
  s64 i_ = -1;
};

std::string inRootPath(const std::string& name) {
  std::string p(1, '/');
  p += name;
  return p;
}

}  // namespace

bool NTFileSystem::isValidName(const Ref<String>& name) {
  // At most 255 UTF-16 units, however many bytes they take here.
  if (!name || name->isEmpty() || ntWiden(name->str()).size() > 255) return false;
  for (char c : name->view())
    if (std::strchr("/\\:*?\"|<>", c) || c == '\0') return false;
  return true;
}

u32 NTFileSystem::open(const Ref<String>& pathIn, u32 type, bool write) {
  if (type == fsTypeFileSystem) return fsHandleFileSystem;
  if (!isValid()) return 0;
  std::string path = pathIn ? pathIn->str() : std::string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.size() > 1 && path[1] == '/') path = path.substr(1);
  Ref<NtMft> mft = volume_->mftRef();
  NtHandle h;
  if (path.size() < 2) {
    h.type = fsTypeDirectory;
    h.name.assign(1, '/');
    h.path.assign(1, '/');
    h.parent = ntfs::kRecordRoot;
    h.record = ntfs::kRecordRoot;
    h.root = true;
    h.writer = true;
    return handles_->allocate(std::move(h));
  }
  u32 record = ntfs::kRecordRoot, parent = ntfs::kRecordRoot;
  NtIndexEntry found;
  size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') ++pos;
    const size_t end = std::min(path.find('/', pos), path.size());
    const std::string component = path.substr(pos, end - pos);
    pos = end;
    Ref<NtDir> dir = NtDir::open(mft, record);
    if (component.empty() || !dir || !dir->lookup(component, &found)) return 0;
    parent = record;
    record = found.record();
    if (record == kAllOnes32) return 0;
  }
  const u32 foundType = found.isDirectory() ? fsTypeDirectory : fsTypeFile;
  if (foundType != type) return 0;
  // The volume's own files are read, never written, through here.
  if (write && foundType == fsTypeFile && record <= kLastSystemRecord) return 0;
  h.type = foundType;
  h.name = found.name;
  h.path = path;
  h.parent = parent;
  h.record = record;
  h.root = record == ntfs::kRecordRoot;
  h.writer = foundType == fsTypeDirectory || write;
  return handles_->allocate(std::move(h));
}

u32 NTFileSystem::type(u32 handle) {
  if (handle == fsHandleFileSystem) return fsTypeFileSystem;
  const NtHandle* h = handles_->get(handle);
  return h ? h->type : 0;
}

bool NTFileSystem::flush(u32 handle) {
  if (handle != fsHandleFileSystem) {
    StdIO::stdOutPrinter()->print("Error: Request to flush type ").endl();
    return false;
  }
  return flush();
}

void NTFileSystem::close(u32 handle) {
  NtHandle* h = handles_->get(handle);
  if (!h) return;
  // A file opened for writing leaves its sizes and times in every parent's
  // entry.
  if (h->writer && h->type == fsTypeFile && canWrite()) {
    Ref<NtMft> mft = volume_->mftRef();
    Ref<NtDataStream> s = NtDataStream::open(mft, h->record);
    Ref<NtDir> parent = NtDir::open(mft, h->parent);
    if (s) s->finish(parent.get());
    ++changes_;
  }
  handles_->release(handle);
}

u64 NTFileSystem::capacity(u32 handle) {
  if (handle != fsHandleFileSystem || !isValid()) return 0;
  return volume_->mft()->context().clustersToBytes(volume_->mft()->context().totalClusters);
}

// "hidden" and "system" set or clear their file attribute from the first
// byte of `value`; 64 for other names and when the record cannot be
// written.
u32 NTFileSystem::setAttribute(u32 handle, const Ref<String>& name, const void* value, u32 size) {
  const NtHandle* h = handles_->get(handle);
  if (!h) return fsStatusBadHandle;
  u32 bit = 0;
  if (name && name->equals("hidden")) bit = stdinfo::kHidden;
  if (name && name->equals("system")) bit = stdinfo::kSystem;
  if (!bit || !value || size == 0 || !canWrite()) return fsStatusUnsupported;
  Ref<NtRecord> rec = NtRecord::open(volume_->mftRef(), h->record);
  ntfs::AttributeRef a;
  if (!rec || !rec->find(ntfs::kAttrStandardInformation, 0, &a) || a.nonResident || a.valueLength < 36)
    return fsStatusUnsupported;
  u8* attrs = rec->data() + a.offset + a.valueOffset + stdinfo::kAttributes;
  const u32 old = le::get32(attrs);
  le::put32(attrs, *static_cast<const u8*>(value) ? old | bit : old & ~bit);
  if (!rec->write()) return fsStatusUnsupported;
  ++changes_;
  return fsStatusOk;
}

u32 NTFileSystem::read(u32 handle, MemAddr buffer, u64 position, u32 length) {
  const NtHandle* h = handles_->get(handle);
  if (!h || h->type != fsTypeFile || !isValid()) return 0;
  Ref<NtDataStream> s = NtDataStream::open(volume_->mftRef(), h->record);
  if (!s) return 0;
  return static_cast<u32>(s->read(position, length, buffer.address()));
}

u32 NTFileSystem::write(u32 handle, MemAddr buffer, u64 position, u32 length) {
  const NtHandle* h = handles_->get(handle);
  if (!h || h->type != fsTypeFile || !h->writer || !canWrite()) return 0;
  Ref<NtDataStream> s = NtDataStream::open(volume_->mftRef(), h->record);
  if (!s) return 0;
  return static_cast<u32>(s->write(position, length, buffer.address()));
}

u64 NTFileSystem::size(u32 handle) {
  if (handle == fsHandleFileSystem) return isValid() ? volume_->mft()->context().clustersToBytes(usedClusters()) : 0;
  const NtHandle* h = handles_->get(handle);
  if (!h || h->type != fsTypeFile || !isValid()) return 0;
  Ref<NtDataStream> s = NtDataStream::open(volume_->mftRef(), h->record);
  return s ? s->size() : 0;
}

u32 NTFileSystem::setSize(u32 handle, u64 size) {
  const NtHandle* h = handles_->get(handle);
  if (!h || h->type != fsTypeFile || !h->writer || !canWrite()) return 0;
  Ref<NtDataStream> s = NtDataStream::open(volume_->mftRef(), h->record);
  if (!s || !s->setSize(size)) return 0;
  return static_cast<u32>(std::min<u64>(s->size(), kAllOnes32));
}

namespace {

// Names are taken from and added to the base record alone: a file whose
// list places a $FILE_NAME in an extension record (or whose list cannot
// be read) is not relinked, so that a change never stops halfway.
bool namesElsewhere(const NtRecord& rec) {
  if (!rec.hasList()) return false;
  std::vector<ntfs::AttributeListEntry> entries;
  if (!rec.listEntries(&entries)) return true;
  return std::any_of(entries.begin(), entries.end(), [&](const ntfs::AttributeListEntry& e) {
    return e.type == ntfs::kAttrFileName && e.record() != rec.number();
  });
}

}  // namespace

bool NTFileSystem::remove(u32 directory, const Ref<String>& name) {
  const NtHandle* d = handles_->get(directory);
  if (!d || d->type != fsTypeDirectory || !name || name->isEmpty() || !canWrite()) return false;
  Ref<NtMft> mft = volume_->mftRef();
  Ref<NtDir> dir = NtDir::open(mft, d->record);
  NtIndexEntry e;
  if (!dir || !dir->lookup(name->str(), &e)) return false;
  const u32 child = e.record();
  // System files stay; an open file or directory stays until it is closed.
  if (child <= kLastSystemRecord || child == kAllOnes32 || handles_->findByRecord(child)) return false;
  Ref<NtRecord> rec = NtRecord::open(mft, child);
  if (!rec) return false;
  if (e.isDirectory()) {
    // A directory goes only once it is empty: its entries would be lost.
    Ref<NtDir> sub = NtDir::open(mft, child);
    std::vector<NtIndexEntry> entries;
    if (!sub || !sub->index().allEntries(&entries) || !entries.empty()) return false;
  }
  ++changes_;
  if (namesElsewhere(*rec)) {
    // Its only name lies in an extension record: the file goes whole,
    // that record with the others.
    if (!dir->unlinkLast(name->str(), e)) return false;
    rec = NtRecord::open(mft, child);
    if (!rec) return false;
    le::put16(rec->data() + ntfs::rec::kLinkCount, 0);
    return ntlink::release(mft, *rec);
  }
  if (!dir->unlinkChild(name->str(), e)) return false;
  rec = NtRecord::open(mft, child);
  if (!rec) return false;
  return rec->linkCount() != 0 || ntlink::release(mft, *rec);
}

u32 NTFileSystem::openHandleOf(u32 directory, const Ref<String>& name) {
  const NtHandle* h = handles_->get(directory);
  if (!h || h->type != fsTypeDirectory || !name || name->isEmpty() || !isValid()) return 0;
  Ref<NtDir> dir = NtDir::open(volume_->mftRef(), h->record);
  NtIndexEntry e;
  if (!dir || !dir->lookup(name->str(), &e)) return 0;
  const NtHandle* other = handles_->findByRecord(e.record());
  return other ? other->id : 0;
}

u32 NTFileSystem::create(u32 directory, const Ref<String>& name, u32 type) {
  const NtHandle* d = handles_->get(directory);
  if (!d || d->type != fsTypeDirectory || !isValidName(name) || !canWrite()) return 0;
  if (type != fsTypeFile && type != fsTypeDirectory) return 0;
  Ref<NtMft> mft = volume_->mftRef();
  Ref<NtDir> dir = NtDir::open(mft, d->record);
  if (!dir || dir->lookup(name->str(), nullptr)) return 0;
  // The name must find its place before a record is taken for it.
  if (!dir->canLink(name->str(), type == fsTypeDirectory)) return 0;
  ++changes_;
  Ref<NtDataStream> file;
  Ref<NtDir> sub;
  NtRecord* rec = nullptr;
  if (type == fsTypeFile) {
    file = NtDataStream::createNew(mft);
    rec = file ? &file->record() : nullptr;
  } else {
    sub = NtDir::createNew(mft);
    rec = sub ? &sub->record() : nullptr;
  }
  if (!rec) return 0;
  if (!dir->createlink(name->str(), file.get(), sub.get())) {
    // Never linked: the record goes back.
    Ref<NtRecord> fresh = NtRecord::open(mft, rec->number());
    if (fresh && fresh->linkCount() == 0) ntlink::release(mft, *fresh);
    return 0;
  }
  return 1;
}

u32 NTFileSystem::rename(u32 directory, const Ref<String>& name, u32 handle) {
  const NtHandle* d = handles_->get(directory);
  NtHandle* h = handles_->get(handle);
  if (!d || d->type != fsTypeDirectory || !h || h->root || h->record <= kLastSystemRecord || !isValidName(name) ||
      !canWrite())
    return 0;
  Ref<NtMft> mft = volume_->mftRef();
  Ref<NtDir> target = NtDir::open(mft, d->record);
  if (!target || target->lookup(name->str(), nullptr)) return 0;
  if (h->type == fsTypeDirectory) {
    // Not into itself or below itself: walk from the target up to the root.
    u32 at = d->record;
    for (u32 steps = 0; at != ntfs::kRecordRoot; ++steps) {
      if (at == h->record || steps > 4096) return 0;
      Ref<NtRecord> r = NtRecord::open(mft, at);
      ntfs::AttributeRef a;
      if (!r || !r->find(ntfs::kAttrFileName, 0, &a) || a.nonResident || a.valueLength < ntfs::fname::kFixedBytes)
        return 0;
      const u64 up = le::get64(a.at + a.valueOffset + ntfs::fname::kParent) & ntfs::kReferenceRecordMask;
      if (up > 0xFFFFFFFE) return 0;
      at = static_cast<u32>(up);
    }
  }
  Ref<NtRecord> rec = NtRecord::open(mft, h->record);
  if (!rec || namesElsewhere(*rec)) return 0;
  ++changes_;
  Ref<NtDataStream> file;
  Ref<NtDir> sub;
  if (h->type == fsTypeFile)
    file = NtDataStream::open(mft, h->record);
  else
    sub = NtDir::open(mft, h->record);
  if (!file && !sub) return 0;
  if (!target->createlink(name->str(), file.get(), sub.get())) {
    // A small file's data kept in its record may leave no room there for
    // the second name that a rename holds for a moment: the data goes
    // into clusters and the link is tried once more.
    if (!file || !file->moveOutOfRecord()) return 0;
    target = NtDir::open(mft, d->record);
    if (!target || !target->createlink(name->str(), file.get(), sub.get())) return 0;
  }
  // The old name goes from the old parent as it is now.
  Ref<NtDir> old = NtDir::open(mft, h->parent);
  NtIndexEntry e;
  if (!old || !old->lookup(h->name, &e) || !old->unlinkChild(h->name, e)) return 0;
  h->name = name->str();
  h->path = d->root ? inRootPath(h->name) : d->path + "/" + h->name;
  h->parent = d->record;
  return 1;
}

u32 NTFileSystem::entryCount(u32 directory) {
  NtHandle* h = handles_->get(directory);
  if (!h || h->type != fsTypeDirectory || !isValid()) return 0;
  if (h->listedAt != changes_) {
    Ref<NtDir> dir = NtDir::open(volume_->mftRef(), h->record);
    h->listing.clear();
    if (!dir || !dir->list(&h->listing)) h->listing.clear();
    h->listedAt = changes_;
  }
  return static_cast<u32>(std::min<size_t>(h->listing.size(), kAllOnes32));
}

Ref<FSEntryInfo> NTFileSystem::entryInfoAt(u32 directory, u32 index) {
  if (index >= entryCount(directory)) return nullptr;
  return NtEntryInfo::create(handles_->get(directory)->listing[index]);
}

Ref<FSEntryInfo> NTFileSystem::entryInfo(u32 handle) {
  const NtHandle* h = handles_->get(handle);
  if (!h || !isValid()) return nullptr;
  Ref<NtDir> dir = NtDir::open(volume_->mftRef(), h->parent);
  NtIndexEntry e;
  if (!dir || !dir->lookup(h->root ? std::string(".") : h->name, &e)) return nullptr;
  return NtEntryInfo::create(e);
}

Ref<FSExtentEnumerator> NTFileSystem::extents(u32 handle) {
  const NtHandle* h = handles_->get(handle);
  if (!h || h->type != fsTypeFile || !isValid()) return nullptr;
  Ref<NtDataStream> s = NtDataStream::open(volume_->mftRef(), h->record);
  if (!s) return nullptr;
  return NtExtentEnumerator::create(s->runs(), volume_->mft()->context().clusterBytes());
}

}  // namespace Orvane14
