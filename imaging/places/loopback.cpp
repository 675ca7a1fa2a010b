/*
 * Presents a named file, or a row of equally sized files, on another file system as a block
 * device. The common read and write cut a sector range at file borders, have openIndex() bring up
 * the file for each piece and move its bytes through the readFile, extendFile and writeFile of the
 * concrete class. One file is open at a time, and the open index is all ones when there is none.
 * FAT volumes work on a file object; the platform and Windows file systems share a layer built on
 * handles. flush() closes the current file before it flushes the file system.
 */
#include "imaging/places/loopback.h"

#include <algorithm>
#include <vector>

#include "engine/enginelog.h"
#include "engine/fat/fatdir.h"
#include "engine/fat/fatfile.h"
#include "imaging/places/fataccessor.h"
#include "imaging/places/fsaccessor.h"
#include "imaging/places/w32accessor.h"
#include "platform/text/strconv.h"

namespace Orvane14 {

namespace {

constexpr u32 kFatPlain = 1;
// One call of the file systems moves at most this much, whatever the piece.
constexpr u64 kMaxCall = 0x40000000;
// Size of one step when a gap in a FAT file is filled, so a large gap needs no buffer of its own
// size.
constexpr u32 kZeroBytes = 0x10000;
const u8 kZeros[kZeroBytes] = {};

// Rounds down, and gives 0 for a file smaller than one sector. The create functions refuse 0,
// since the common code divides by the sectors per file.
u64 sectorsOfFile(u64 fileBytes) noexcept { return fileBytes / LoopbackBlockDev::kSectorBytes; }

}  // namespace

// ---- the common algorithm ----

LoopbackBlockDev::LoopbackBlockDev(Ref<String> name, u64 sectorsPerFile, bool writable, u64 limit)
    : name_(std::move(name)), sectorsPerFile_(sectorsPerFile), writable_(writable), limit_(limit) {}

// The first file has the plain name and the later ones a suffix in base 16: index 1 gives ".1" and
// index 16 gives ".10".
Ref<String> LoopbackBlockDev::fileName(const Ref<String>& base, u32 index) {
  if (index == 0) return base;
  return base->concat(".")->concat(StrConv::str(index, 16));
}

// Cuts a request at the device's limit. With a limit of 100, five sectors from 98 become 2, and a
// start at 100 or beyond gives 0. A limit of all ones means none.
u32 LoopbackBlockDev::accepted(u64 sector, u32 count) const noexcept {
  if (limit_ == kAllOnes64) return count;
  if (sector >= limit_) return 0;
  return static_cast<u32>(std::min<u64>(count, limit_ - sector));
}

// Asks the listener what to do about a code. The listener is held weakly, so it may be gone; that
// counts as no, and a waiting write then stops.
bool LoopbackBlockDev::tell(s32 code) {
  Ref<SettingsErrorSink> listener = failureListener_.lock();
  return listener && listener->onSettingsError(code);
}

// Returns the sectors read in full, which may be fewer than asked for. With 1000 sectors per file,
// 10 sectors from 995 are read as 5 at the end of file 0 and 5 at the start of file 1.
u32 LoopbackBlockDev::read(u64 sector, u32 count, void* buffer) {
  // The last test refuses a range whose end wraps past the largest sector number.
  if (count == 0 || !buffer || sector + count < sector) return 0;
  const u32 wanted = accepted(sector, count);
  u8* out = static_cast<u8*>(buffer);
  u32 done = 0;
  while (done < wanted) {
    const u64 s = sector + done;
    const u64 index = s / sectorsPerFile_;
    // All ones marks that no file is open, so it cannot serve as an index.
    if (index >= kAllOnes32) break;
    const u64 within = s % sectorsPerFile_;
    const u32 piece = static_cast<u32>(std::min<u64>(sectorsPerFile_ - within, wanted - done));
    // A read does not create anything: a missing file ends it and the sectors read so far are
    // reported.
    if (!openIndex(static_cast<u32>(index), false)) break;
    const u64 bytes = u64{piece} * kSectorBytes;
    const u64 got = readFile(within * kSectorBytes, bytes, out + u64{done} * kSectorBytes);
    // A sector read in part is not counted, and the minimum keeps the answer within the piece
    // asked for.
    const u32 whole = static_cast<u32>(std::min(got, bytes) / kSectorBytes);
    done += whole;
    // A short piece means the end of the file's data or an error, so the following file is not
    // read after a hole.
    if (whole < piece) break;
  }
  return done;
}

// Returns the sectors written in full. Files are made when a write first reaches them.
u32 LoopbackBlockDev::write(u64 sector, u32 count, const void* buffer) {
  if (!writable_ || count == 0 || !buffer || sector + count < sector) return 0;
  const u32 wanted = accepted(sector, count);
  const u8* in = static_cast<const u8*>(buffer);
  u32 done = 0;
  while (done < wanted) {
    const u64 s = sector + done;
    const u64 index = s / sectorsPerFile_;
    if (index >= kAllOnes32) break;
    const u64 within = s % sectorsPerFile_;
    const u32 piece = static_cast<u32>(std::min<u64>(sectorsPerFile_ - within, wanted - done));
    if (!openIndex(static_cast<u32>(index), true)) {
      elog(kLogError)->print("Cannot create ").print(fileName(name_, static_cast<u32>(index))).endl();
      // The listener is told, but its answer is not used: a file that cannot be opened ends the
      // write at once.
      tell(kCannotOpen);
      return done;
    }
    const u64 position = within * kSectorBytes;
    const u64 bytes = u64{piece} * kSectorBytes;
    const u8* data = in + u64{done} * kSectorBytes;
    // Counts the bytes of this piece that are already stored. It survives the retry loop, so after
    // a wait the write goes on where it broke off.
    u64 put = 0;
    while (put < bytes) {
      // Room is made on every round, since an earlier attempt may have failed for lack of it. If
      // that fails, put stays as it is and the code below asks the listener.
      if (extendFile(position, position + bytes)) put += writeFile(position + put, bytes - put, data + put);
      if (put >= bytes) break;
      // Disk full or a failing target: the task decides whether to wait
      // for room and try the rest again, or to stop here.
      elog(kLogError)->print("Short write to ").print(fileName(name_, static_cast<u32>(index))).endl();
      // On a refusal only whole sectors of the piece are added to the count; bytes of a partly
      // written sector may be in the file but are not reported.
      if (!tell(kTargetWaiting)) return done + static_cast<u32>(put / kSectorBytes);
      // Sent just before the retry, so the listener learns that the wait is over.
      tell(kGoOn);
    }
    done += piece;
  }
  return done;
}

u32 LoopbackBlockDev::readDma(u64 sector, u32 count, u32 offset) {
  // Checks that the whole transfer lies within the DMA memory before its address is taken.
  if (!dmaFits(dmaMemory_.get(), offset, count, kSectorBytes)) return 0;
  return read(sector, count, dmaMemory_->addr(offset));
}

u32 LoopbackBlockDev::writeDma(u64 sector, u32 count, u32 offset) {
  if (!dmaFits(dmaMemory_.get(), offset, count, kSectorBytes)) return 0;
  return write(sector, count, dmaMemory_->addr(offset));
}

bool LoopbackBlockDev::setDmaMemory(Ref<PMem> memory) {
  dmaMemory_ = std::move(memory);
  return true;
}

Ref<String> LoopbackBlockDev::controller() { return String::create("Virtual loopback controller"); }

Ref<String> LoopbackBlockDev::description() { return String::create("Virtual loopback device"); }

bool LoopbackBlockDev::flush() {
  // Closing comes first, because it can still change the file system, as with the size in a FAT
  // directory entry. A device that is not writable has nothing more to flush.
  closeFile();
  if (!writable_) return true;
  if (flushFileSystem()) return true;
  elog(kLogError)->print("Flushing the file system of ").print(name_).print(" failed").endl();
  return false;
}

// ---- FAT ----

Ref<FatLoopbackBlockDev> FatLoopbackBlockDev::create(Ref<BlockDev> device, Ref<FATFileSystemBase> volume,
                                                     Ref<String> name, u64 fileBytes, bool writable, u64 limit) {
  // The driver's files stay below 2 GiB.
  if (!volume || !name || sectorsOfFile(fileBytes) == 0 || fileBytes > FatFile::kMaxWriteSize) return nullptr;
  return Ref<FatLoopbackBlockDev>(new FatLoopbackBlockDev(std::move(device), std::move(volume), std::move(name),
                                                          sectorsOfFile(fileBytes), writable, limit));
}

FatLoopbackBlockDev::FatLoopbackBlockDev(Ref<BlockDev> device, Ref<FATFileSystemBase> volume, Ref<String> name,
                                         u64 sectorsPerFile, bool writable, u64 limit)
    : LoopbackBlockDev(std::move(name), sectorsPerFile, writable, limit),
      device_(std::move(device)),
      volume_(std::move(volume)) {}

// Done here and not in the base class: once the base destructor runs, file_ and volume_ are gone
// and its virtual calls no longer reach this class.
FatLoopbackBlockDev::~FatLoopbackBlockDev() { flush(); }

Ref<FileAccessorFactory> FatLoopbackBlockDev::createFileAccessorFactory() {
  return NativeFileAccessorFactory::create(volume_, writable());
}

bool FatLoopbackBlockDev::openIndex(u32 index, bool forWriting) {
  // The open file is reused unless a write meets one opened read-only, which has to be opened
  // again.
  if (file_ && index == openIndex_ && (!forWriting || !file_->isReadOnly())) return true;
  closeFile();
  // On a writable device even a read opens the file for writing, so a write that follows can reuse
  // it. The create flag is set for writes alone.
  const u32 flags = kFatPlain | (writable() ? kFatOpenWrite : 0) | (forWriting ? kFatOpenCreate : 0);
  Ref<FatFile> f = volume_->openFile(fileName(name(), index), flags);
  Ref<FatDirEntry> e = f ? f->entry() : nullptr;
  // A directory of that name is refused, as is a file that stays read-only when a write needs it.
  // No file is open afterwards, since the old one was closed above.
  if (!f || (e && e->isDirectory()) || (forWriting && f->isReadOnly())) return false;
  file_ = f;
  openIndex_ = index;
  return true;
}

void FatLoopbackBlockDev::closeFile() {
  // Releasing the file writes its size into its directory entry.
  file_ = nullptr;
  openIndex_ = kAllOnes32;
}

u64 FatLoopbackBlockDev::fileSize() { return file_ ? file_->size() : 0; }

u64 FatLoopbackBlockDev::readFile(u64 position, u64 bytes, void* buffer) {
  // A position at or past the end gives 0, which the common read reports as a short count.
  if (!file_ || position >= file_->size()) return 0;
  return file_->readAt(position, buffer, static_cast<u32>(std::min<u64>(bytes, kMaxCall)));
}

u64 FatLoopbackBlockDev::writeFile(u64 position, u64 bytes, const void* buffer) {
  if (!file_) return 0;
  return file_->writeAt(position, buffer, static_cast<u32>(std::min<u64>(bytes, kMaxCall)));
}

// The end of the piece is not used: the file is only brought up to the position, and the write
// itself makes it grow further.
bool FatLoopbackBlockDev::extendFile(u64 position, u64) {
  // The driver writes at or before the end of a file only: the gap up to
  // the position is filled with zeros first.
  while (file_ && file_->size() < position) {
    const u64 at = file_->size();
    // A gap of 150000 bytes is filled in steps of 65536, 65536 and 18928. After a short step the
    // next attempt resumes from the size reached, not from the start.
    const u32 n = static_cast<u32>(std::min<u64>(kZeroBytes, position - at));
    if (file_->writeAt(at, kZeros, n) < n) return false;
  }
  return file_ != nullptr;
}

bool FatLoopbackBlockDev::flushFileSystem() {
  // The volume goes first, so that what it writes out is covered by the device flush. Both run
  // even when the first fails, and both must succeed.
  const bool fat = volume_->flush();
  const bool dev = !device_ || device_->flush();
  return fat && dev;
}

// ---- by handle ----

bool HandleLoopbackBlockDev::openIndex(u32 index, bool forWriting) {
  // One handle serves reads and writes, because it is opened with the device's own write setting
  // whichever comes first.
  if (handle_ != 0 && index == openIndex_) return true;
  closeFile();
  const Ref<String> path = fileName(name(), index);
  u32 h = openHandle(path, FileSys::fsTypeFile, writable());
  // Creation is tried only after a plain open has failed, so an existing file is kept. The second
  // open decides whether it worked.
  if (h == 0 && forWriting) {
    createPath(path);
    h = openHandle(path, FileSys::fsTypeFile, writable());
  }
  if (h == 0) return false;
  handle_ = h;
  openIndex_ = index;
  return true;
}

// May be called with nothing open. Zero stands for no handle, and clearing both fields keeps a
// stale handle from being matched by its index.
void HandleLoopbackBlockDev::closeFile() {
  if (handle_ != 0) closeHandle(handle_);
  handle_ = 0;
  openIndex_ = kAllOnes32;
}

// Makes the missing folders of a path and the file at its end. Nothing is returned: the caller
// finds out by opening the path again.
void HandleLoopbackBlockDev::createPath(const Ref<String>& path) {
  const std::string& p = path->str();
  const char sep = separator();
  std::vector<std::string> parts;
  // Splits at the separator and skips empty parts, so "/a//b" gives "a" and "b". Without a further
  // separator, j becomes the end of the string and the loop finishes after that part.
  for (size_t i = 0; i <= p.size();) {
    const size_t j = std::min(p.find(sep, i), p.size());
    if (j > i) parts.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  if (parts.empty()) return;
  // Each prefix is opened as a directory and the next name made in it: a
  // directory for all but the last, which becomes the file. A name that is
  // already there fails to be made and is simply passed.
  std::string prefix = !p.empty() && p[0] == sep ? std::string(1, sep) : std::string();
  // For "/a/b/c" with '/' as separator, "a" is made in "/", "b" in "/a" and the file "c" in
  // "/a/b".
  for (size_t k = 0; k < parts.size(); ++k) {
    const bool last = k + 1 == parts.size();
    // A prefix that cannot be opened is skipped and the walk goes on, as a deeper folder may still
    // open.
    const u32 dir = openHandle(String::create(prefix), FileSys::fsTypeDirectory, true);
    if (dir != 0) {
      createIn(dir, String::create(parts[k]), last ? FileSys::fsTypeFile : FileSys::fsTypeDirectory);
      closeHandle(dir);
    }
    // Adds a separator only where one is needed: the root prefix already ends in one, and an empty
    // prefix must not gain one or a relative path would turn absolute.
    if (!prefix.empty() && prefix.back() != sep) prefix += sep;
    prefix += parts[k];
  }
}

u64 HandleLoopbackBlockDev::readFile(u64 position, u64 bytes, void* buffer) {
  return handle_ ? readHandle(handle_, position, bytes, buffer) : 0;
}

u64 HandleLoopbackBlockDev::writeFile(u64 position, u64 bytes, const void* buffer) {
  return handle_ ? writeHandle(handle_, position, bytes, buffer) : 0;
}

bool HandleLoopbackBlockDev::extendFile(u64, u64 end) {
  // A file that ends before the piece does grows to its end first, so a
  // full disk shows before any byte moves; the file system fills the gap
  // with zeros.
  if (handle_ == 0) return false;
  // Grows and never shrinks: for a piece ending at 8192 a file of 5000 bytes is set to 8192, while
  // one of 10000 is left alone. On a retry the first test is usually enough.
  return sizeOf(handle_) >= end || setSizeOf(handle_, end);
}

// ---- the platform file-system interface ----

Ref<NtfsLoopbackBlockDev> NtfsLoopbackBlockDev::create(Ref<BlockDev> device, Ref<FileSys> fs, Ref<String> name,
                                                       u64 fileBytes, bool writable, u64 limit) {
  if (!fs || !name || sectorsOfFile(fileBytes) == 0) return nullptr;
  return Ref<NtfsLoopbackBlockDev>(new NtfsLoopbackBlockDev(std::move(device), std::move(fs), std::move(name),
                                                            sectorsOfFile(fileBytes), writable, limit));
}

// Flushes while this class is still whole: closeFile() needs its closeHandle(), and that needs
// fs_.
NtfsLoopbackBlockDev::~NtfsLoopbackBlockDev() { flush(); }

Ref<FileAccessorFactory> NtfsLoopbackBlockDev::createFileAccessorFactory() {
  return FileSysFileAccessorFactory::create(fs_);
}

u32 NtfsLoopbackBlockDev::openHandle(const Ref<String>& path, u32 type, bool writable) {
  // Paths are made absolute: "a/b" becomes "/a/b" and an empty path becomes "/", which is how
  // createPath() reaches the root for a relative name. The empty test has to precede the look at
  // the first character.
  const Ref<String> p = !path->isEmpty() && path->at(0) == '/' ? path : String::create("/")->concat(path);
  return fs_->open(p, type, writable);
}

void NtfsLoopbackBlockDev::closeHandle(u32 handle) { fs_->close(handle); }

u64 NtfsLoopbackBlockDev::readHandle(u32 handle, u64 position, u64 length, void* buffer) {
  u8* out = static_cast<u8*>(buffer);
  u64 done = 0;
  while (done < length) {
    // Lengths are 64 bits wide but one call takes 32, so 2.5 GiB go as 1, 1 and 0.5 GiB.
    const u32 n = static_cast<u32>(std::min(length - done, kMaxCall));
    const u32 got = fs_->read(handle, MemAddr::of(out + done), position + done, n);
    // The answer is capped at the amount asked for, so done cannot pass length and the next
    // subtraction cannot wrap.
    done += std::min(got, n);
    if (got < n) break;
  }
  return done;
}

u64 NtfsLoopbackBlockDev::writeHandle(u32 handle, u64 position, u64 length, const void* buffer) {
  const u8* in = static_cast<const u8*>(buffer);
  u64 done = 0;
  while (done < length) {
    const u32 n = static_cast<u32>(std::min(length - done, kMaxCall));
    const u32 put = fs_->write(handle, MemAddr::of(in + done), position + done, n);
    done += std::min(put, n);
    // A short write ends the loop without a retry here; the common write compares the total and
    // asks the listener.
    if (put < n) break;
  }
  return done;
}

u64 NtfsLoopbackBlockDev::sizeOf(u32 handle) { return fs_->size(handle); }

bool NtfsLoopbackBlockDev::setSizeOf(u32 handle, u64 size) {
  // Implementations answer the new size or a status: the size itself is
  // what counts.
  fs_->setSize(handle, size);
  return fs_->size(handle) >= size;
}

bool NtfsLoopbackBlockDev::createIn(u32 directory, const Ref<String>& name, u32 type) {
  if (fs_->create(directory, name, type) == 0) return false;
  // The new name goes to the medium with its record at once, so that a run
  // killed later leaves no name whose record was never written.
  const u32 h = fs_->open(String::create(), FileSys::fsTypeFileSystem, true);
  // The result of this flush is not passed on: true says that the name was made, not that it has
  // reached the medium.
  if (h != 0) {
    fs_->flush(h);
    fs_->close(h);
  }
  return true;
}

bool NtfsLoopbackBlockDev::flushFileSystem() {
  // An empty path with the file-system type gives a handle for the volume as a whole, which is
  // what gets flushed. Failing to open it counts as a failed flush.
  const u32 h = fs_->open(String::create(), FileSys::fsTypeFileSystem, true);
  const bool ok = h != 0 && fs_->flush(h);
  if (h != 0) fs_->close(h);
  // The device is flushed even when the file system failed, but success needs both. Without a
  // device that part counts as done.
  const bool dev = !device_ || device_->flush();
  return ok && dev;
}

// ---- the Windows file system ----

Ref<Win32LoopbackBlockDev> Win32LoopbackBlockDev::create(Ref<W32FileSys> fs, Ref<String> name, u64 fileBytes,
                                                         bool writable, u64 limit) {
  if (!fs || !name || sectorsOfFile(fileBytes) == 0) return nullptr;
  return Ref<Win32LoopbackBlockDev>(
      new Win32LoopbackBlockDev(std::move(fs), std::move(name), sectorsOfFile(fileBytes), writable, limit));
}

// Closes the open handle while closeHandle() and fs_ of this class can still be reached. Unlike
// the other two devices, it does not call flush().
Win32LoopbackBlockDev::~Win32LoopbackBlockDev() { closeFile(); }

Ref<FileAccessorFactory> Win32LoopbackBlockDev::createFileAccessorFactory() {
  // The drive is the letter in front of the path ("D:\\...").
  const Ref<String> n = name();
  const char letter = String::upper(n->at(0));
  if (n->length() < 2 || n->at(1) != ':' || letter < 'A' || letter > 'Z') return nullptr;
  // The factory takes a drive number counted from A, so "D:" gives 3.
  return W32FileAccessorFactory::create(fs_, static_cast<u32>(letter - 'A'));
}

u32 Win32LoopbackBlockDev::openHandle(const Ref<String>& path, u32 type, bool writable) {
  return fs_->open(path, type, writable);
}

void Win32LoopbackBlockDev::closeHandle(u32 handle) { fs_->close(handle); }

u64 Win32LoopbackBlockDev::readHandle(u32 handle, u64 position, u64 length, void* buffer) {
  u8* out = static_cast<u8*>(buffer);
  u64 done = 0;
  while (done < length) {
    // Split into calls of at most 1 GiB like the platform version, here with plain pointers
    // instead of MemAddr.
    const u32 n = static_cast<u32>(std::min(length - done, kMaxCall));
    const u32 got = fs_->read(handle, position + done, n, out + done);
    done += std::min(got, n);
    if (got < n) break;
  }
  return done;
}

u64 Win32LoopbackBlockDev::writeHandle(u32 handle, u64 position, u64 length, const void* buffer) {
  const u8* in = static_cast<const u8*>(buffer);
  u64 done = 0;
  while (done < length) {
    const u32 n = static_cast<u32>(std::min(length - done, kMaxCall));
    const u32 put = fs_->write(handle, position + done, n, in + done);
    done += std::min(put, n);
    // Stops at the first short call and leaves the decision about a retry to the common write.
    if (put < n) break;
  }
  return done;
}

u64 Win32LoopbackBlockDev::sizeOf(u32 handle) { return fs_->size(handle); }

// The file system's own answer is taken here, without asking for the size again.
bool Win32LoopbackBlockDev::setSizeOf(u32 handle, u64 size) { return fs_->setSize(handle, size); }

bool Win32LoopbackBlockDev::createIn(u32 directory, const Ref<String>& name, u32 type) {
  return fs_->create(directory, name, type) != 0;
}

// ---- factories ----

Ref<LoopbackBlockDev> createLoopbackBlockDev(Ref<BlockDev> targetDevice, Ref<String> name, u64 fileBytes,
                                             bool writable) {
  if (!targetDevice || !name) return nullptr;
  // FAT is tried first. Once it is recognised the choice is final: if the FAT device refuses the
  // file size, the answer is null and the other file systems are not tried. A read-only device
  // opens the volume just to probe it.
  if (Ref<FATFileSystemBase> fat = openFatFileSystem(targetDevice, writable ? FatAccess::Write : FatAccess::Probe))
    return FatLoopbackBlockDev::create(targetDevice, fat, name, fileBytes, writable, kAllOnes64);
  if (Ref<FileSys> fs = mountFileSys(targetDevice, writable))
    return NtfsLoopbackBlockDev::create(targetDevice, fs, name, fileBytes, writable, kAllOnes64);
  return nullptr;
}

Ref<LoopbackBlockDev> createWin32LoopbackBlockDev(Ref<W32FileSys> fs, Ref<String> name, u64 fileBytes,
                                                  bool writable, u64 limit) {
  // No probing is needed as the file system is given. This is the factory that lets the caller set
  // a sector limit; the one above passes all ones.
  return Win32LoopbackBlockDev::create(std::move(fs), std::move(name), fileBytes, writable, limit);
}

}  // namespace Orvane14
