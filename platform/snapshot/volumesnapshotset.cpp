/*
 * Copies the byte ranges of volumes into image files in a private temporary directory, and keeps a
 * process-wide table of the finished ones. create() resolves each drive letter through the device
 * registry, freezes the volume if it is mounted, copies its range, and enters the paths in the
 * table only after the last copy has succeeded. lookup() answers from that table, and the
 * destructor takes a set's entries out before it deletes the files. The table is shared by all
 * sets and guarded by its mutex.
 */
#include "platform/snapshot/volumesnapshotset.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/blockdev/device_info.h"
#include "platform/blockdev/device_registry.h"
#include "platform/blockdev/host_probe.h"
#include "platform/core/sys.h"
#include "platform/stream/debug.h"

namespace Orvane14 {

namespace {

struct Live {
  std::mutex m;
  std::map<std::string, u32> blockSizes;  // shadow path -> block size
};
// Allocated once and never deleted, so a set released late in process exit still finds a valid
// table and mutex.
Live& live() {
  static Live* l = new Live;
  return *l;
}

void debugLine(const std::string& text) {
  std::string line = "snapshot: " + text + "\n";
  if (Ref<OutStrm> out = Debug::out()) out->write(line.data(), static_cast<u32>(line.size()));
}

// The letter number of "C:\" or "c:" (0 = A), or -1.
int letterOf(const Ref<String>& path) {
  // Only the first two characters count: "c:\dir" gives 2, just as "C:" does.
  if (!path || path->length() < 2 || path->at(1) != ':') return -1;
  char c = String::upper(path->at(0));
  return (c >= 'A' && c <= 'Z') ? c - 'A' : -1;
}

// Fills dst from byte 0 with `length` bytes of src starting at `offset`. The reflink is tried
// first even with plainCopy set, which only permits the fallback. On false, *why holds the reason.
bool copyRange(int src, int dst, u64 offset, u64 length, bool plainCopy, std::string* why) {
  struct file_clone_range r{};
  r.src_fd = src;
  r.src_offset = offset;
  r.src_length = length;
  r.dest_offset = 0;
  if (::ioctl(dst, FICLONERANGE, &r) == 0) return true;
  if (!plainCopy) {
    *why = std::string("the host file system cannot share the volume's blocks (") + std::strerror(errno) + ")";
    return false;
  }
  std::vector<u8> buf(1 << 20);
  u64 done = 0;
  while (done < length) {
    // The last request is cut to the range: 2.5 MiB is asked for as 1, 1 and 0.5 MiB when no read
    // comes up short.
    const size_t want = static_cast<size_t>(std::min<u64>(buf.size(), length - done));
    ssize_t got = ::pread(src, buf.data(), want, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // An end of file before `length` counts as a failure too, so a source that is too short never
    // yields a short copy.
    if (got <= 0) {
      *why = "the volume cannot be read";
      return false;
    }
    // pwrite may take only part of the block; the rest is written before the next read reuses the
    // buffer.
    size_t put = 0;
    while (put < static_cast<size_t>(got)) {
      ssize_t w = ::pwrite(dst, buf.data() + put, static_cast<size_t>(got) - put, static_cast<off_t>(done + put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *why = "the copy cannot be written";
        return false;
      }
      put += static_cast<size_t>(w);
    }
    done += static_cast<u64>(got);
  }
  return true;
}

// Freezes the file system mounted at `point` for the scope; `ok` tells
// whether it holds.
class Freeze {
 public:
  explicit Freeze(const std::string& point) {
    fd_ = ::open(point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok_ = fd_ >= 0 && ::ioctl(fd_, FIFREEZE, 0) == 0;
  }
  ~Freeze() {
    // Thaws only what this object froze: when FIFREEZE failed, a freeze held by someone else stays
    // in place.
    if (ok_) (void)::ioctl(fd_, FITHAW, 0);
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would thaw and close the same descriptor a second time.
  Freeze(const Freeze&) = delete;
  Freeze& operator=(const Freeze&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace

Ref<SnapshotErrors> SnapshotErrors::create() { return Ref<SnapshotErrors>(new SnapshotErrors()); }

Ref<VolumeSnapshotSet> VolumeSnapshotSet::create(const Ref<TList<Ref<String>>>& volumePaths, const Ref<Object>& errors) {
  Ref<SnapshotErrors> sink = refCast<SnapshotErrors>(Ref<Object>(errors));
  // Every refusal goes through here. Without a sink the reason reaches only the debug channel.
  auto fail = [&](const std::string& why) -> Ref<VolumeSnapshotSet> {
    debugLine(why);
    if (sink) sink->set(why);
    return nullptr;
  };
  if (!volumePaths || volumePaths->count() == 0) return fail("no volume given");
  const char* mode = std::getenv("VORTALY_SNAPSHOT");
  const bool plainCopy = mode && std::strcmp(mode, "copy") == 0;
  // Held for the whole call, so the volume and drive pointers taken from it below stay valid and
  // all letters are resolved against the same registry.
  std::shared_ptr<const DeviceRegistry> reg = DeviceRegistry::current();

  // The set is built before any copy, so that its destructor removes what
  // a failure half way leaves behind.
  Ref<VolumeSnapshotSet> set(new VolumeSnapshotSet());
  for (const Ref<String>& path : *volumePaths) {
    const int letter = letterOf(path);
    if (letter < 0) return fail("not a volume path");
    const std::string what = std::string(1, static_cast<char>('A' + letter)) + ":";
    const RegistryVolume* v = reg->volume(static_cast<u32>(letter));
    const RegistryDrive* d = v && v->drive >= 0 ? reg->drive(static_cast<u32>(v->drive)) : nullptr;
    if (!v || !v->hasSectors() || !d || !d->usable) return fail(what + " is no volume with sectors on a listed drive");
    if (d->blockDevice) return fail(what + " lies on a block device; no shadow copy");
    // Made for the first volume only; the later copies of the set go into the same directory.
    if (set->dir_.empty()) {
      // Beside the image, so that a reflink stays on its file system.
      std::string image = HostProbe::realPath(d->path);
      // "/img/disk.img" gives "/img/.vortaly-snapshot-XXXXXX". Without a slash rfind answers npos,
      // npos + 1 wraps to 0, and the template is relative to the working directory.
      std::string tmpl = image.substr(0, image.rfind('/') + 1) + ".vortaly-snapshot-XXXXXX";
      // mkdtemp replaces the X's in place, so it needs a writable, terminated buffer.
      std::vector<char> buf(tmpl.begin(), tmpl.end());
      buf.push_back('\0');
      if (!::mkdtemp(buf.data())) return fail("no room for the shadow copies beside " + d->path);
      set->dir_ = buf.data();
    }
    Copy c;
    c.letter = static_cast<u32>(letter);
    c.path = set->dir_ + "/" + static_cast<char>('A' + letter) + ".img";
    c.blockSize = v->blockSize;
    // The registry counts in blocks, the copy in bytes: start 2048 with 512-byte blocks is offset
    // 1048576.
    const u64 offset = v->start * v->blockSize;
    const u64 length = v->length * v->blockSize;

    int src = ::open(d->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return fail(what + " cannot be opened");
    // O_EXCL also catches a letter given twice: for "C:\" and "c:" the second finds C.img already
    // there and the whole set is refused.
    int dst = ::open(c.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (dst < 0) {
      ::close(src);
      return fail(what + ": the shadow copy cannot be created");
    }
    // Recorded before any byte is copied, so that the destructor also unlinks a partial file;
    // otherwise its rmdir would find the directory not empty.
    set->copies_.push_back(c);
    std::string why;
    bool ok;
    {
      // A mounted volume holds still only while its bytes are taken.
      std::string point = DeviceRegistry::mountPoint(String::create(DeviceNames::volume(c.letter)));
      // Lives to the end of this block, so the thaw comes after the copy has been synced and on
      // the failure paths as well.
      std::unique_ptr<Freeze> freeze;
      if (!point.empty()) freeze = std::make_unique<Freeze>(point);
      if (freeze && !freeze->ok()) {
        why = what + " is mounted at " + point + " and cannot be frozen";
        ok = false;
      } else {
        ok = copyRange(src, dst, offset, length, plainCopy, &why) && ::ftruncate(dst, static_cast<off_t>(length)) == 0 &&
             ::fdatasync(dst) == 0;
        // copyRange gives its own reason; `why` is still empty only when ftruncate or fdatasync
        // failed.
        if (!ok && why.empty()) why = what + ": the shadow copy cannot be completed";
      }
    }
    ::close(src);
    ::close(dst);
    if (!ok) return fail(why);
  }
  // All paths are entered under one lock once every copy is complete, so lookup() never answers
  // for an unfinished set.
  Live& l = live();
  std::lock_guard<std::mutex> g(l.m);
  for (const Copy& c : set->copies_) l.blockSizes[c.path] = c.blockSize;
  return set;
}

// Also runs for a set that create() gave up half way; erasing paths that were never entered does
// nothing.
VolumeSnapshotSet::~VolumeSnapshotSet() {
  {
    Live& l = live();
    std::lock_guard<std::mutex> g(l.m);
    for (const Copy& c : copies_) l.blockSizes.erase(c.path);
  }
  // Devices still open on a copy keep reading it; the names go now.
  for (const Copy& c : copies_) ::unlink(c.path.c_str());
  if (!dir_.empty()) ::rmdir(dir_.c_str());
}

Ref<String> VolumeSnapshotSet::shadowPath(const Ref<String>& volumePath) const {
  // A path that is no volume path gives -1, which matches no copy, so the answer is null.
  const int letter = letterOf(volumePath);
  for (const Copy& c : copies_)
    if (static_cast<int>(c.letter) == letter) return String::create(c.path);
  return nullptr;
}

// Matches the exact text that shadowPath() hands out; another spelling of the same file is not
// found. *blockSize is left alone on false.
bool VolumeSnapshotSet::lookup(const std::string& path, u32* blockSize) {
  Live& l = live();
  std::lock_guard<std::mutex> g(l.m);
  auto it = l.blockSizes.find(path);
  if (it == l.blockSizes.end()) return false;
  if (blockSize) *blockSize = it->second;
  return true;
}

}  // namespace Orvane14
