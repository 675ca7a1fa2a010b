/*
 * Offers files on a FAT volume through the accessor interface and picks the accessor that fits a
 * device. The factory shares one volume with the stream filters it hands out. Streams are kept in
 * numbered parts: the output filter starts a new part when the current one would reach the part
 * size, and the input filter joins the parts again until a name doesn't open. Paths are checked
 * before the volume sees them, and calls that change the volume also need the accessor to be
 * writable. Written data is pushed to the medium by syncFile() and replaceFile(), not by the
 * filters.
 */
#include "imaging/places/fataccessor.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/enginelog.h"
#include "engine/fat/fatdir.h"
#include "engine/fat/fatfile.h"
#include "imaging/places/fsaccessor.h"
#include "ntfscore/ntfilesystem.h"

namespace Orvane14 {

namespace {

constexpr u32 kPlain = 1;
constexpr u32 kWritable = kFatOpenWrite;
constexpr u32 kCreate = kFatOpenCreate;

// NTFS through the NTFS library, writable only when the caller writes: a
// read-only mount never touches the device, and it also serves a volume
// that Windows left hibernated or dirty.
Ref<FileSys> mountNtfs(Ref<BlockDev> device, bool writable) { return NTFileSystem::create(std::move(device), writable); }

std::atomic<FileSysMounter> gMounter{&mountNtfs};

bool isDirectoryFile(const Ref<FatFile>& f) {
  Ref<FatDirEntry> e = f ? f->entry() : nullptr;
  return e && e->isDirectory();
}

// Joins the parts of a stored stream into one stream. The buffer's first held_ bytes are those
// read but not consumed yet, and window_ shows exactly them. counter_ is the number of the next
// part to open, or kAllOnes32 once there is no further part.
class MultiPartInFilter : public InFilterBase {
 public:
  MultiPartInFilter(Ref<FATFileSystemBase> volume, Ref<String> base) : volume_(std::move(volume)), base_(std::move(base)) {
    if (!accessor::isContainedPath(base_->view())) counter_ = kAllOnes32;
  }

 protected:
  void getDataInner(Ref<InMemBuffer>& window, u32 maxBytes) override {
    window = window_;
    if (!buffer_) buffer_.reset(new (std::nothrow) u8[accessor::kStreamBuffer]);
    if (!buffer_) return;
    if (!file_ && !openNext()) return;
    const u32 wanted = std::min(maxBytes, accessor::kStreamBuffer);
    if (held_ >= wanted) return;
    // Tops up behind the bytes still held: with 40 held and 100 wanted, up to 60 are read to
    // offset 40. A call may deliver less than maxBytes.
    u32 got = file_->read(buffer_.get() + held_, wanted - held_);
    // No bytes means that this part is used up, so the next one is tried. When there is none, the
    // window still shows the bytes held.
    if (got == 0) {
      if (!openNext()) return;
      got = file_->read(buffer_.get() + held_, wanted - held_);
    }
    held_ += got;
    window_->assign(buffer_.get(), held_);
  }

  void consumeInner(u32 n) override {
    n = std::min(n, held_);
    // memmove, because the ranges can overlap: with 100 held and 30 consumed, bytes 30 to 99 move
    // to the front.
    if (n && buffer_) std::memmove(buffer_.get(), buffer_.get() + n, held_ - n);
    held_ -= n;
    window_->assign(buffer_.get(), held_);
  }

 private:
  bool openNext() {
    if (counter_ == kAllOnes32) return false;
    Ref<String> name = accessor::partName(base_, counter_);
    file_ = volume_->openFile(name, kPlain);
    if (file_ && isDirectoryFile(file_)) file_ = nullptr;
    counter_ = file_ ? counter_ + 1 : kAllOnes32;
    return file_ != nullptr;
  }

  Ref<FATFileSystemBase> volume_;
  Ref<String> base_;
  Ref<FatFile> file_;
  u32 counter_ = 0;
  std::unique_ptr<u8[]> buffer_;
  Ref<InMemBuffer> window_ = InMemBuffer::create();
  u32 held_ = 0;
};

class NativeOutFilter : public OutFilterBase {
 public:
  NativeOutFilter(Ref<FATFileSystemBase> volume, Ref<String> path, u32 partSize)
      : volume_(std::move(volume)), path_(std::move(path)), partSize_(partSize) {}

 protected:
  // The same buffer is handed out each time, so its content counts only until the next call;
  // commitInner() writes its first n bytes.
  void getBufferInner(Ref<MemBuffer>& out) override {
    if (!buffer_) buffer_ = MemBuffer::create(accessor::kStreamBuffer);
    if (buffer_) buffer_->setPosition(0);
    out = buffer_;
  }

  u32 commitInner(u32 n) override {
    if (!buffer_ || n == 0) return 0;
    n = std::min(n, buffer_->capacity());
    // A commit is never divided between parts. With a part size of 1000 and 900 bytes in the file,
    // 99 more stay, but 100 would reach the limit and open the next part. A single commit of the
    // limit or more gets a part of its own.
    if (!file_ || file_->size() + n >= partSize_) {
      Ref<String> name = accessor::partName(path_, counter_++);
      // The part before is released first, which writes its directory entry.
      file_ = nullptr;
      file_ = volume_->openFile(name, kWritable | kCreate);
      if (!file_ || isDirectoryFile(file_)) {
        file_ = nullptr;
        return 0;
      }
      // The name may belong to an older file; without the cut its tail would follow the new data.
      file_->seek(0, false);
      file_->truncate();
    }
    return file_->write(buffer_->data(), n);
  }

  void eofInner() override { file_ = nullptr; }

 private:
  Ref<FATFileSystemBase> volume_;
  Ref<String> path_;
  u32 partSize_;
  Ref<FatFile> file_;
  u32 counter_ = 0;
  Ref<MemBuffer> buffer_;
};

class NativeAccessorFile : public AccessorFile {
 public:
  NativeAccessorFile(Ref<FatFile> file, Ref<String> path) : AccessorFile(std::move(path)), file_(std::move(file)) {}
  u32 position() override { return static_cast<u32>(file_->position()); }
  u32 setPosition(u32 p) override {
    file_->seek(p, false);
    return position();
  }
  u64 size() override { return file_->size(); }
  // The seek stops at the end of the file, so a file cannot grow this way.
  u64 setSize(u64 s) override {
    // Truncation cuts at the position, so the seek comes first. The result is the size reached:
    // asking 800 for a file of 500 bytes gives 500.
    file_->seek(static_cast<s64>(std::min<u64>(s, file_->size())), false);
    file_->truncate();
    return file_->position();
  }
  u32 read(void* buffer, u32 length) override { return file_->read(buffer, length); }
  u32 write(const void* buffer, u32 length) override { return file_->write(buffer, length); }

 private:
  Ref<FatFile> file_;
};

class FatDirEnumerator : public AccessorDirEnumerator {
 public:
  explicit FatDirEnumerator(Ref<FatDirectory> dir) : dir_(std::move(dir)) {}
  Ref<AccessorDirEntry> next() override {
    FatEntryInfo info;
    if (!dir_->entryInfo(index_++, &info) || !info.name) return nullptr;
    return AccessorDirEntry::create(info.name, info.isFile ? 1 : 0, fatStampFields(info.created));
  }

 private:
  Ref<FatDirectory> dir_;
  u32 index_ = 0;
};

}  // namespace

// The stamp has the date in bits 32 to 47 and the time in bits 8 to 23; the lowest byte is
// dropped. Date 0x2821 gives year 1980 + 20, month 1, day 1. Seconds are stored halved, so 29
// means 58. Nothing is range-checked: a stamp of 0 gives year 1980 with month 0 and day 0.
DateTimeFields fatStampFields(u64 created) noexcept {
  const u32 date = static_cast<u32>(created >> 32) & 0xFFFF;
  const u32 time = static_cast<u32>(created >> 8) & 0xFFFF;
  DateTimeFields f;
  f.day = date & 0x1F;
  f.month = (date >> 5) & 0xF;
  f.year = 1980 + ((date >> 9) & 0x7F);
  f.hour = time >> 11;
  f.minute = (time >> 5) & 0x3F;
  f.second = (time & 0x1F) * 2;
  return f;
}

Ref<NativeFileAccessorFactory> NativeFileAccessorFactory::create(Ref<FATFileSystemBase> volume, bool writable) {
  if (!volume) return nullptr;
  return Ref<NativeFileAccessorFactory>(new NativeFileAccessorFactory(std::move(volume), writable));
}

// Never gives null: a missing file or a refused path shows up as a stream without data.
Ref<InFilterBase> NativeFileAccessorFactory::openRead(Ref<String> name) {
  return Ref<InFilterBase>(new MultiPartInFilter(volume_, name ? name : String::create()));
}

Ref<OutFilterBase> NativeFileAccessorFactory::openWrite(Ref<String> name, u64 partSize) {
  if (!writable_ || !name || !accessor::isContainedPath(name->view())) return nullptr;
  const std::string& s = name->str();
  // Opens each parent directory, creating it where needed: for "a/b/c.img" first "a", then "a/b".
  // The file itself is made by the first commit, so a stream without data makes none.
  for (size_t i = s.find('/'); i != std::string::npos; i = s.find('/', i + 1)) {
    if (i == 0) continue;  // the root is there
    if (!volume_->openDirectory(String::create(std::string_view(s).substr(0, i)), kPlain | kWritable | kCreate))
      return nullptr;
  }
  return Ref<OutFilterBase>(new NativeOutFilter(volume_, name, accessor::partSizeOf(partSize)));
}

Ref<AccessorDirEnumerator> NativeFileAccessorFactory::list(Ref<String> directory) {
  if (!directory) directory = String::create();
  if (!accessor::isContainedPath(directory->view())) return nullptr;
  Ref<FatDirectory> d = volume_->openDirectory(directory, kPlain);
  if (!d) return nullptr;
  return Ref<AccessorDirEnumerator>(new FatDirEnumerator(d));
}

Ref<String> NativeFileAccessorFactory::join(Ref<String> a, Ref<String> b) { return accessor::joinSlash(a, b); }

bool NativeFileAccessorFactory::exists(Ref<String> name) {
  if (!name || !accessor::isContainedPath(name->view())) return false;
  Ref<FatFile> f = volume_->openFile(name, kPlain);
  return f && !isDirectoryFile(f);
}

// In 512-byte units, whatever the volume's sector size.
u64 NativeFileAccessorFactory::freeSpace() { return volume_->freeSectors() * (volume_->geometry().bytesPerSector / 512); }

bool NativeFileAccessorFactory::setAttribute(Ref<String> name, Ref<String> key, Ref<String> value) {
  if (!writable_ || !name || !accessor::isContainedPath(name->view())) return false;
  Ref<FatFile> f = volume_->openFile(name, kPlain | kWritable);
  if (!f || isDirectoryFile(f)) return false;
  f->setAttribute(key, value);
  return true;
}

void NativeFileAccessorFactory::flush() {
  if (writable_ && !volume_->flush()) elog(kLogError)->print("FAT volume flush failed").endl();
}

// The name isn't used, because the whole volume is flushed; this is why syncDirectory() can share
// the code. A read-only accessor has nothing to write out and reports success.
bool NativeFileAccessorFactory::syncFile(Ref<String>) {
  if (!writable_) return true;
  if (volume_->flushToMedium()) return true;
  elog(kLogError)->print("FAT volume flush to the medium failed").endl();
  return false;
}

bool NativeFileAccessorFactory::syncDirectory(Ref<String> directory) { return syncFile(directory); }

Ref<AccessorFile> NativeFileAccessorFactory::openFile(Ref<String> name, u32 mode) {
  // Without mode bit 0 the file is opened to be read, also on a volume
  // opened to read.
  const bool write = (mode & 1) != 0;
  if ((write && !writable_) || !name || !accessor::isContainedPath(name->view())) return nullptr;
  Ref<FatFile> f = volume_->openFile(name, write ? kPlain | kWritable : kPlain);
  if (!f || isDirectoryFile(f)) return nullptr;
  return Ref<AccessorFile>(new NativeAccessorFile(f, name));
}

Ref<FileNameSet> NativeFileAccessorFactory::pathObject() { return FileNameSet::create(Ref<FileAccessorFactory>(this)); }

bool NativeFileAccessorFactory::createDirectory(Ref<String> parent, Ref<String> name) {
  if (!writable_ || !name || !accessor::isPlainName(name->view())) return false;
  Ref<String> p = join(parent ? parent : String::create(), name);
  if (!accessor::isContainedPath(p->view())) return false;
  return volume_->openDirectory(p, kPlain | kWritable | kCreate) != nullptr;
}

bool NativeFileAccessorFactory::unlink(Ref<String> name, bool recursive) {
  // The root stays.
  if (!writable_ || !name || name->isEmpty() || !accessor::isContainedPath(name->view())) return false;
  bool ok = true;
  if (recursive) {
    // The names first: the listing changes as they go. The directory
    // object is let go before the directory is removed, since an open
    // item stays.
    std::vector<Ref<String>> names;
    if (Ref<FatDirectory> d = volume_->openDirectory(name, kPlain)) {
      FatEntryInfo info;
      for (u32 i = 0; d->entryInfo(i, &info) && info.name; ++i) names.push_back(info.name);
    }
    for (const Ref<String>& entry : names) {
      // The first failure stops the loop and keeps the directory itself, but entries already
      // removed stay removed.
      if (!unlink(join(name, entry), true)) {
        ok = false;
        break;
      }
    }
  }
  if (ok) ok = volume_->remove(name);
  if (!volume_->flush()) ok = false;
  return ok;
}

bool NativeFileAccessorFactory::replaceFile(Ref<String> name, const void* data, u32 length) {
  if (!writable_ || !name || !accessor::isContainedPath(name->view())) return false;
  // A file that is not there yet has nothing to keep.
  if (!exists(name)) return accessor::writeWhole(openWrite(name, kAllOnes32), data, length) && volume_->flushToMedium();
  Ref<String> scratch = name->concat(".new");
  const bool written = accessor::writeWhole(openWrite(scratch, kAllOnes32), data, length);
  // The new data and its chain are on the medium before any entry points
  // at them.
  if (written && volume_->flushToMedium() && volume_->renameOnto(scratch, name)) return volume_->flushToMedium();
  elog(kLogError)->print("Cannot replace ").print(name).print("; the previous content is kept").endl();
  // The scratch file's clusters are given back; its empty entry is reused
  // by the next attempt.
  if (Ref<FatFile> f = volume_->openFile(scratch, kPlain | kWritable)) {
    f->seek(0, false);
    f->truncate();
  }
  volume_->flush();
  return false;
}

void setFileSysMounter(FileSysMounter mounter) noexcept { gMounter.store(mounter); }

FileSysMounter fileSysMounter() noexcept { return gMounter.load(); }

Ref<FileSys> mountFileSys(Ref<BlockDev> device, bool writable) {
  if (!device) return nullptr;
  // Loaded once, so the pointer tested is the one called even if another thread sets a new mounter
  // in between.
  FileSysMounter m = gMounter.load();
  return m ? m(std::move(device), writable) : nullptr;
}

Ref<FileAccessorFactory> createFileAccessorFactoryForDevice(Ref<BlockDev> device, bool writable) {
  if (!device) return nullptr;
  if (Ref<FATFileSystemBase> fat = openFatFileSystem(device, writable ? FatAccess::Write : FatAccess::Probe))
    return NativeFileAccessorFactory::create(fat, writable);
  if (Ref<FileSys> fs = mountFileSys(device, writable)) return FileSysFileAccessorFactory::create(fs);
  return nullptr;
}

}  // namespace Orvane14
