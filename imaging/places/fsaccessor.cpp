/*
 * Serves image files from a FileSys by turning a given name into a path from "/", refusing paths
 * that accessor::isContainedPath rejects, and working through numeric handles, where 0 means the
 * open failed. A handle kept beyond one call belongs to a stream, file or enumerator object, which
 * closes it at the latest in its destructor and holds a reference to the FileSys until then. The
 * streams pass data through a buffer of 0x20000 bytes and step from part file to part file by a
 * counter. Newly created names are flushed at once, and replacing a file relies on a strict order
 * of write, flush and rename.
 */
#include "imaging/places/fsaccessor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/enginelog.h"
#include "platform/core/memory.h"

namespace Orvane14 {

namespace {

// "/" followed by the name (separators at the seam collapse).
Ref<String> fullPath(const Ref<String>& name) { return accessor::joinSlash(String::create(), name); }

// Splits a full path at its last '/': the directory ("/" for the root) and
// the last name.
void splitLast(const Ref<String>& path, Ref<String>* dir, Ref<String>* last) {
  // "/a/b" gives "/a" and "b", and "/a" gives "/" and "a". The root "/" gives "/" and an empty
  // last name, which unlink uses to recognise it.
  const std::string& p = path->str();
  const size_t i = p.rfind('/');
  if (i == std::string::npos) {
    *dir = String::create("/");
    *last = path;
    return;
  }
  *dir = i == 0 ? String::create("/") : String::create(std::string_view(p).substr(0, i));
  *last = String::create(std::string_view(p).substr(i + 1));
}

// Sends what the file system holds to its medium.
bool flushAll(FileSys& fs) {
  // An empty name with the file-system type opens the file system itself, whose handle takes the
  // flush.
  const u32 h = fs.open(String::create(), FileSys::fsTypeFileSystem, false);
  const bool ok = h != 0 && fs.flush(h);
  if (h != 0) fs.close(h);
  return ok;
}

// Creates `name` in the open directory `d`. A new name goes to the medium
// with its record at once: a run killed later leaves no name in a
// directory whose record was never written, which would keep the name
// from being used or removed again.
u32 createIn(FileSys& fs, u32 d, const Ref<String>& name, u32 type) {
  const u32 made = fs.create(d, name, type);
  // The flush does not affect the answer: callers learn only whether the name was made.
  if (made != 0) flushAll(fs);
  return made;
}

// Creates `path` as a file when it is missing (an existing file stays).
void createFileIn(FileSys& fs, const Ref<String>& path) {
  // Nothing is reported from here. Callers open the path afterwards, and that open fails if the
  // directory was missing or the file could not be made.
  Ref<String> dir, last;
  splitLast(path, &dir, &last);
  const u32 d = fs.open(dir, FileSys::fsTypeDirectory, true);
  if (d == 0) return;
  createIn(fs, d, last, FileSys::fsTypeFile);
  fs.close(d);
}

// Reads the part files of one stream as continuous data. The first held_ bytes of buffer_ are what
// has been read and not yet consumed, and the window shows exactly those.
class FileSysInFilter : public InFilterBase {
 public:
  FileSysInFilter(Ref<FileSys> fs, Ref<String> base) : fs_(std::move(fs)), base_(std::move(base)) {
    // A path that is not contained starts with the end mark in counter_, so openNext opens nothing
    // and the stream reads as empty, just like a missing file.
    if (!accessor::isContainedPath(base_->view())) counter_ = kAllOnes32;
  }
  ~FileSysInFilter() override {
    if (handle_) fs_->close(handle_);
  }

 protected:
  void getDataInner(Ref<InMemBuffer>& window, u32 maxBytes) override {
    // Allocation without exceptions: when memory runs out the caller gets the window as it stands,
    // with no bytes added.
    if (!buffer_) buffer_.reset(new (std::nothrow) u8[accessor::kStreamBuffer]);
    if (!buffer_) {
      window = window_;
      return;
    }
    if (!handle_) openNext();
    const u32 wanted = std::min(maxBytes, accessor::kStreamBuffer);
    // Two rounds let one call cross from a finished part into the next. With 0x5000 bytes left in
    // a part and 0x20000 wanted, this call reads 0x5000 and stops; once they are consumed, the
    // next call finds the part at its end, opens the following one and reads from it in the second
    // round. A window may therefore be shorter than asked for before the stream has ended.
    for (int attempt = 0; attempt < 2 && held_ < wanted; ++attempt) {
      if (!handle_) break;
      const u64 size = fs_->size(handle_);
      if (size > position_) {
        // New bytes go behind those still held, so the read is limited by the room left up to
        // `wanted` as well as by the rest of the part.
        const u32 n = static_cast<u32>(std::min<u64>(size - position_, wanted - held_));
        const u32 got = fs_->read(handle_, MemAddr::of(buffer_.get() + held_), position_, n);
        position_ += got;
        if (got) {
          held_ += std::min(got, n);
          break;
        }
      } else {
        openNext();
      }
    }
    window_->assign(buffer_.get(), held_);
    window = window_;
  }

  void consumeInner(u32 n) override {
    // Consuming more than is held takes just what is held. The rest moves to the front: with 100
    // bytes held and 30 consumed, 70 move to offset 0, and the next read appends at 70.
    n = std::min(n, held_);
    if (n && buffer_) std::memmove(buffer_.get(), buffer_.get() + n, held_ - n);
    held_ -= n;
    window_->assign(buffer_.get(), held_);
  }

 private:
  void openNext() {
    // kAllOnes32 marks the end of the stream. It is set when a part cannot be opened, so the first
    // gap in the numbering ends the data and later calls do not probe again.
    if (counter_ == kAllOnes32) return;
    Ref<String> name = accessor::partName(base_, counter_);
    if (handle_) fs_->close(handle_);
    // Overwrites the closed handle even on failure; the 0 keeps the destructor from closing the
    // old one a second time.
    handle_ = fs_->open(name, FileSys::fsTypeFile, false);
    position_ = 0;
    counter_ = handle_ ? counter_ + 1 : kAllOnes32;
  }

  Ref<FileSys> fs_;
  Ref<String> base_;
  u32 handle_ = 0;
  // Number of the part to open next, not of the one that is open.
  u32 counter_ = 0;
  std::unique_ptr<u8[]> buffer_;
  Ref<InMemBuffer> window_ = InMemBuffer::create();
  u32 held_ = 0;
  // Offset in the open part, not in the whole stream.
  u64 position_ = 0;
};

// Writes a stream into part files. A part is created at the first commit that needs it, so a
// stream that commits nothing creates no file.
class FileSysOutFilter : public OutFilterBase {
 public:
  FileSysOutFilter(Ref<FileSys> fs, Ref<String> path, u32 partSize)
      : fs_(std::move(fs)), path_(std::move(path)), partSize_(partSize) {}
  ~FileSysOutFilter() override { endPart(); }

 protected:
  void getBufferInner(Ref<MemBuffer>& out) override {
    if (!buffer_) buffer_ = MemBuffer::create(accessor::kStreamBuffer);
    if (buffer_) buffer_->setPosition(0);
    out = buffer_;
  }

  u32 commitInner(u32 n) override {
    if (!buffer_ || n == 0) return 0;
    n = std::min(n, buffer_->capacity());
    // The chunk is never divided between parts. With a part size of 0x100000 and chunks of
    // 0x20000, the chunk at 0xE0000 would reach the limit exactly, so it opens a new part and the
    // old one ends with seven chunks.
    if (!handle_ || position_ + n >= partSize_) {
      if (!startPart()) return 0;
    }
    if (position_ + n > allocated_) {
      // The file is grown before the write, and the size answered tells how much room there really
      // is. At position 0x30000 with n 0x20000, an answer of 0x48000 leaves len 0x18000: a short
      // write, by which the caller notices a full volume.
      allocated_ = fs_->setSize(handle_, position_ + n);
    }
    u32 len = n;
    if (allocated_ < position_ + n) len = allocated_ > position_ ? static_cast<u32>(allocated_ - position_) : 0;
    if (len == 0) return 0;
    const u32 done = fs_->write(handle_, MemAddr::of(buffer_->data()), position_, len);
    position_ += done;
    return done;
  }

  void eofInner() override { endPart(); }

 private:
  bool startPart() {
    Ref<String> name = accessor::partName(path_, counter_++);
    // The name was taken from the counter first; the previous part must be trimmed and closed
    // before handle_ is reused, or its handle would be lost.
    endPart();
    createFileIn(*fs_, name);
    handle_ = fs_->open(name, FileSys::fsTypeFile, true);
    if (!handle_) return false;
    // An existing file of this name is kept by createFileIn, so its old content is dropped here.
    fs_->setSize(handle_, 0);
    position_ = allocated_ = 0;
    return true;
  }

  void endPart() {
    if (!handle_) return;
    // Cuts off space that was allocated but not filled by a short write. Clearing the handle
    // afterwards makes a second call do nothing, as when the destructor follows eof.
    fs_->setSize(handle_, position_);
    fs_->close(handle_);
    handle_ = 0;
  }

  Ref<FileSys> fs_;
  Ref<String> path_;
  u32 partSize_;
  u32 handle_ = 0;
  u32 counter_ = 0;
  Ref<MemBuffer> buffer_;
  u64 position_ = 0;
  u64 allocated_ = 0;
};

// Takes over an open handle and closes it when destroyed. The position is kept here and passed
// with each transfer.
class FileSysAccessorFile : public AccessorFile {
 public:
  FileSysAccessorFile(Ref<FileSys> fs, u32 handle, Ref<String> path)
      : AccessorFile(std::move(path)), fs_(std::move(fs)), handle_(handle) {}
  ~FileSysAccessorFile() override { fs_->close(handle_); }
  u32 position() override { return position_; }
  u32 setPosition(u32 p) override { return position_ = p; }
  u64 size() override { return fs_->size(handle_); }
  u64 setSize(u64 s) override { return fs_->setSize(handle_, s); }
  u32 read(void* buffer, u32 length) override {
    const u32 n = fs_->read(handle_, MemAddr::of(buffer), position_, length);
    position_ += n;
    return n;
  }
  u32 write(const void* buffer, u32 length) override {
    // The sum is taken in 64 bits: at position 0xFFFFFFF0 a length of 0x20 ends at 0x100000010,
    // where 32 bits would give 0x10 and the file would not be grown.
    const u64 end = static_cast<u64>(position_) + length;
    if (end > size()) fs_->setSize(handle_, end);
    const u32 n = fs_->write(handle_, MemAddr::of(buffer), position_, length);
    position_ += n;
    return n;
  }

 private:
  Ref<FileSys> fs_;
  u32 handle_;
  u32 position_ = 0;
};

// Lists by index over a directory handle that stays open as long as the enumerator lives. Release
// the enumerator before removing the directory, as claimDirectory does, since an open directory
// stays.
class FileSysDirEnumerator : public AccessorDirEnumerator {
 public:
  FileSysDirEnumerator(Ref<FileSys> fs, u32 handle) : fs_(std::move(fs)), handle_(handle) {}
  ~FileSysDirEnumerator() override { fs_->close(handle_); }
  Ref<AccessorDirEntry> next() override {
    if (index_ >= fs_->entryCount(handle_)) return nullptr;
    Ref<FSEntryInfo> info = fs_->entryInfoAt(handle_, index_++);
    // An entry without information ends the listing early, just as the last entry does.
    if (!info) return nullptr;
    const PackedDateFields f = unpackDateTime(info->creationTime());
    DateTimeFields d{f.day, f.month, f.year, f.hour, f.minute, f.second};
    return AccessorDirEntry::create(info->name(), info->type() == FileSys::fsTypeDirectory ? 0 : 1, d);
  }

 private:
  Ref<FileSys> fs_;
  u32 handle_;
  u32 index_ = 0;
};

}  // namespace

Ref<FileSysFileAccessorFactory> FileSysFileAccessorFactory::create(Ref<FileSys> fileSys) {
  // The methods use fileSys_ without checking it, so no factory is made without one.
  if (!fileSys) return nullptr;
  return Ref<FileSysFileAccessorFactory>(new FileSysFileAccessorFactory(std::move(fileSys)));
}

Ref<InFilterBase> FileSysFileAccessorFactory::openRead(Ref<String> name) {
  return Ref<InFilterBase>(new FileSysInFilter(fileSys_, fullPath(name)));
}

Ref<OutFilterBase> FileSysFileAccessorFactory::openWrite(Ref<String> name, u64 partSize) {
  Ref<String> p = fullPath(name);
  if (!accessor::isContainedPath(p->view())) return nullptr;
  // Every directory on the way is created when missing.
  const std::string& s = p->str();
  size_t i = 0;
  // Each round opens the directory up to i and creates the name between i and j in it. For
  // "/a/b/f" that is "a" in "/", then "b" in "/a"; in the last round j is the end of the path, and
  // "f" is left for the stream to create. Failures here are passed over and show when the first
  // part cannot be opened.
  while (i < s.size()) {
    size_t j = s.find('/', i + 1);
    if (j == std::string::npos) j = s.size();
    const u32 d = fileSys_->open(i == 0 ? String::create("/") : String::create(std::string_view(s).substr(0, i)),
                                 FileSys::fsTypeDirectory, true);
    if (d) {
      if (j < s.size()) createIn(*fileSys_, d, String::create(std::string_view(s).substr(i + 1, j - i - 1)),
                                 FileSys::fsTypeDirectory);
      fileSys_->close(d);
    }
    i = j;
  }
  return Ref<OutFilterBase>(new FileSysOutFilter(fileSys_, p, accessor::partSizeOf(partSize)));
}

Ref<AccessorDirEnumerator> FileSysFileAccessorFactory::list(Ref<String> directory) {
  Ref<String> p = fullPath(directory);
  if (!accessor::isContainedPath(p->view())) return nullptr;
  const u32 h = fileSys_->open(p, FileSys::fsTypeDirectory, false);
  if (!h) return nullptr;
  return Ref<AccessorDirEnumerator>(new FileSysDirEnumerator(fileSys_, h));
}

Ref<String> FileSysFileAccessorFactory::join(Ref<String> a, Ref<String> b) { return accessor::joinSlash(a, b); }

bool FileSysFileAccessorFactory::exists(Ref<String> name) {
  Ref<String> p = fullPath(name);
  if (!accessor::isContainedPath(p->view())) return false;
  u32 h = fileSys_->open(p, FileSys::fsTypeFile, false);
  // The type is part of an open, so a name has to be tried as a file and then as a directory.
  if (!h) h = fileSys_->open(p, FileSys::fsTypeDirectory, false);
  if (!h) return false;
  fileSys_->close(h);
  return true;
}

u64 FileSysFileAccessorFactory::freeSpace() {
  const u32 h = fileSys_->open(String::create(), FileSys::fsTypeFileSystem, false);
  if (h == 0) return kFreeSpaceUnknown;
  const u64 cap = fileSys_->capacity(h);
  const u64 used = fileSys_->size(h);
  fileSys_->close(h);
  // A file system without a capacity has not told its size.
  if (cap == 0) return kFreeSpaceUnknown;
  // Whole units only: 1048576 bytes of capacity with 1000000 used leave 48576 bytes, or 94 units.
  // Usage at or above the capacity gives 0 instead of wrapping around.
  return cap > used ? (cap - used) / 512 : 0;
}

bool FileSysFileAccessorFactory::setAttribute(Ref<String> name, Ref<String> key, Ref<String> value) {
  Ref<String> p = fullPath(name);
  if (!accessor::isContainedPath(p->view()) || !key) return false;
  u32 h = fileSys_->open(p, FileSys::fsTypeFile, true);
  if (!h) h = fileSys_->open(p, FileSys::fsTypeDirectory, true);
  if (!h) return false;
  bool ok = false;
  const char* attr = key->equals("readonly") ? "system" : key->equals("hidden") ? "hidden" : nullptr;
  if (attr) {
    // A null value counts as off, like a text other than "true".
    const u8 on = value && value->equals("true") ? 1 : 0;
    ok = fileSys_->setAttribute(h, String::create(attr), &on, 1) == FileSys::fsStatusOk;
  }
  fileSys_->close(h);
  return ok;
}

void FileSysFileAccessorFactory::flush() {
  const u32 h = fileSys_->open(String::create(), FileSys::fsTypeFileSystem, false);
  fileSys_->flush(h);
  fileSys_->close(h);
}

Ref<AccessorFile> FileSysFileAccessorFactory::openFile(Ref<String> name, u32 mode) {
  Ref<String> p = fullPath(name);
  if (!accessor::isContainedPath(p->view())) return nullptr;
  u32 h = fileSys_->open(p, FileSys::fsTypeFile, (mode & 1) != 0);
  // Creation needs only bit 1: a missing file is created even when it is then opened for reading.
  // Missing parent directories are not made here, unlike in openWrite, and lead to null.
  if (!h && (mode & 2)) {
    createFileIn(*fileSys_, p);
    h = fileSys_->open(p, FileSys::fsTypeFile, (mode & 1) != 0);
  }
  if (!h) return nullptr;
  return Ref<AccessorFile>(new FileSysAccessorFile(fileSys_, h, p));
}

// The set and those derived from it hold a reference to this factory, which keeps it alive for
// their joins.
Ref<FileNameSet> FileSysFileAccessorFactory::pathObject() { return FileNameSet::create(Ref<FileAccessorFactory>(this)); }

bool FileSysFileAccessorFactory::createDirectory(Ref<String> parent, Ref<String> name) {
  Ref<String> p = fullPath(parent);
  if (!accessor::isContainedPath(p->view())) return false;
  const u32 h = fileSys_->open(p, FileSys::fsTypeDirectory, true);
  if (!h) return false;
  bool ok = false;
  // Just one level is made, in a parent that must exist; a name with a separator in it is refused.
  if (name && accessor::isPlainName(name->view())) ok = createIn(*fileSys_, h, name, FileSys::fsTypeDirectory) != 0;
  fileSys_->close(h);
  return ok;
}

bool FileSysFileAccessorFactory::unlink(Ref<String> name, bool recursive) {
  Ref<String> p = fullPath(name);
  if (!accessor::isContainedPath(p->view())) return false;
  Ref<String> dir, last;
  splitLast(p, &dir, &last);
  // The root stays.
  if (!last || last->isEmpty()) return false;
  bool ok = true;
  if (recursive) {
    // The names first: the listing changes as they go. The directory's own
    // handle is closed before it is removed, since an open one stays.
    std::vector<Ref<String>> names;
    // A file does not open as a directory, so it yields no names and goes straight to the removal
    // below. This lets the recursion treat files and directories alike.
    if (const u32 self = fileSys_->open(p, FileSys::fsTypeDirectory, false)) {
      const u32 n = fileSys_->entryCount(self);
      for (u32 i = 0; i < n; ++i) {
        Ref<FSEntryInfo> e = fileSys_->entryInfoAt(self, i);
        Ref<String> entry = e ? e->name() : nullptr;
        if (entry && !entry->equals(".") && !entry->equals("..")) names.push_back(entry);
      }
      fileSys_->close(self);
    }
    for (const Ref<String>& entry : names) {
      // The first failure stops the work and leaves the directory in place; entries already
      // removed stay removed.
      if (!unlink(join(p, entry), true)) {
        ok = false;
        break;
      }
    }
  }
  if (ok) {
    const u32 d = fileSys_->open(dir, FileSys::fsTypeDirectory, true);
    ok = d != 0 && fileSys_->remove(d, last);
    if (d) fileSys_->close(d);
  }
  return ok;
}

bool FileSysFileAccessorFactory::replaceFile(Ref<String> name, const void* data, u32 length) {
  Ref<String> p = fullPath(name);
  if (!accessor::isContainedPath(p->view())) return false;
  Ref<String> dir, last;
  splitLast(p, &dir, &last);
  // `scratch` is a full path for openWrite, while `keep` is a bare name, as the remove and rename
  // helpers expect names inside `dir`.
  Ref<String> scratch = p->concat(".new");
  Ref<String> keep = last->concat(".old");
  auto removeIn = [&](const Ref<String>& entry) {
    if (const u32 d = fileSys_->open(dir, FileSys::fsTypeDirectory, true)) {
      fileSys_->remove(d, entry);
      fileSys_->close(d);
    }
  };
  // The file named `from` in the directory gets the name `to`.
  auto renameIn = [&](const Ref<String>& from, const Ref<String>& to) {
    const u32 d = fileSys_->open(dir, FileSys::fsTypeDirectory, true);
    const u32 f = fileSys_->open(accessor::joinSlash(dir, from), FileSys::fsTypeFile, true);
    const bool ok = d && f && fileSys_->rename(d, to, f) != 0;
    if (f) fileSys_->close(f);
    if (d) fileSys_->close(d);
    return ok;
  };
  auto flushed = [&] {
    const u32 h = fileSys_->open(String::create(), FileSys::fsTypeFileSystem, false);
    const bool ok = h && fileSys_->flush(h);
    if (h) fileSys_->close(h);
    return ok;
  };
  // The new bytes are on the device before any name moves.
  if (!accessor::writeWhole(openWrite(scratch, kAllOnes32), data, length) || !flushed()) {
    elog(kLogError)->print("Cannot write ").print(scratch).endl();
    removeIn(last->concat(".new"));
    return false;
  }
  // The interface renames only onto a free name: the old file steps aside
  // under a name of its own first and comes back should the new one fail
  // to take its place, so that one of the two is always there whole.
  const u32 old = fileSys_->open(p, FileSys::fsTypeFile, false);
  // From here on `old` only tells whether there was a previous file. Its handle is closed so that
  // it is not open during the rename.
  if (old) fileSys_->close(old);
  // A leftover ".old" of an earlier replacement would occupy the name the current file is about to
  // take.
  removeIn(keep);
  if (old && !renameIn(last, keep)) {
    elog(kLogError)->print("Cannot replace ").print(p).print(" (the new content is in ").print(scratch).print(")").endl();
    return false;
  }
  if (!renameIn(last->concat(".new"), last)) {
    elog(kLogError)->print("Cannot replace ").print(p).print("; the previous content is kept").endl();
    // The previous file returns to its name before the new content is discarded.
    if (old) renameIn(keep, last);
    removeIn(last->concat(".new"));
    return false;
  }
  // The previous content is given up only after the new file bears the name. The closing flush
  // then decides the answer, since success means the renames are on the medium too.
  if (old) removeIn(keep);
  if (flushed()) return true;
  elog(kLogError)->print("Cannot write the new name of ").print(p).endl();
  return false;
}

}  // namespace Orvane14
