#include "platform/blockdev/host_blockdev.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "platform/blockdev/host_probe.h"
#include "platform/text/strconv.h"

namespace Orvane14 {

namespace detail {
// What every device over the same host inode shares: whether buffered
// writes may still sit in its page cache.
struct MediumState {
  std::atomic<bool> dirty{false};
  // This process wrote the medium: reads of it come from the medium too.
  std::atomic<bool> written{false};
};
}  // namespace detail

namespace {

using detail::MediumState;

// Linux moves at most this much in one call.
constexpr u64 kMaxChunk = 0x7FFFF000;
constexpr uintptr_t kDirectAlign = 0x1000;
// Reads of an image file this size and up come from the medium directly
// when the page cache does not hold them: filling the cache with what a
// copy reads once costs more processor time than the copy itself. Smaller
// reads (file-system metadata) keep the cache and its read-ahead.
constexpr u64 kDirectReadMin = 0x40000;

// The kernel's count of a file range's pages in its page cache
// (cachestat, the same number on every Linux architecture).
constexpr long kCachestat = 451;
struct CacheRange {
  u64 off;
  u64 len;
};
struct CacheCounts {
  u64 cached;
  u64 dirty;
  u64 writeback;
  u64 evicted;
  u64 recentlyEvicted;
};

// Whether the page cache holds every page of `bytes` at `offset` of the
// file; true as well when the kernel cannot tell.
bool wholeInPageCache(int fd, u64 offset, u64 bytes) {
  constexpr u64 kPage = 0x1000;
  CacheRange range{offset, bytes};
  CacheCounts counts{};
  if (::syscall(kCachestat, fd, &range, &counts, 0) != 0) return true;
  const u64 pages = (offset + bytes + kPage - 1) / kPage - offset / kPage;
  return counts.cached >= pages;
}

bool parseRange(std::string_view s, BlockSpan* r) {
  auto dash = s.find('-');
  u64 a = 0, b = 0;
  if (dash == std::string_view::npos) {
    if (!StrConv::num(s, &a)) return false;
    b = a;
  } else if (!StrConv::num(s.substr(0, dash), &a) || !StrConv::num(s.substr(dash + 1), &b)) {
    return false;
  }
  if (b < a) return false;
  *r = {a, b};
  return true;
}

// Moves `bytes` at byte `offset`; answers what moved before an error or the
// end of the medium. *err is the errno that stopped it (0 at the end).
u64 transferAll(int fd, u8* buf, u64 bytes, u64 offset, bool write, int* err) {
  u64 done = 0;
  *err = 0;
  while (done < bytes) {
    size_t chunk = static_cast<size_t>(std::min(bytes - done, kMaxChunk));
    off_t at = static_cast<off_t>(offset + done);
    ssize_t n = write ? ::pwrite(fd, buf + done, chunk, at) : ::pread(fd, buf + done, chunk, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      *err = errno;
      break;
    }
    if (n == 0) {
      *err = write ? ENOSPC : 0;
      break;
    }
    done += static_cast<u64>(n);
  }
  return done;
}

// One open description of every host inode a device uses, so that all
// devices over the same file share their page-cache state.
struct StateKey {
  u64 dev;
  u64 ino;
  bool operator<(const StateKey& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

std::shared_ptr<MediumState> mediumState(StateKey key) {
  static std::mutex* m = new std::mutex;
  static auto* states = new std::map<StateKey, std::weak_ptr<MediumState>>;
  std::lock_guard<std::mutex> g(*m);
  for (auto it = states->begin(); it != states->end();)
    it = it->second.expired() ? states->erase(it) : std::next(it);
  auto& slot = (*states)[key];
  std::shared_ptr<MediumState> s = slot.lock();
  if (!s) {
    s = std::make_shared<MediumState>();
    slot = s;
  }
  return s;
}

// The process's exclusive claims on host media.
//
// Files: a lock is a flock(LOCK_EX | LOCK_NB) that the process takes once
// per file while any of its devices holds a lock there, so another process
// cannot lock the file; inside the process, locks of overlapping byte
// ranges exclude each other (two volumes of one image lock independently).
//
// Block devices: a device writes, or holds its lock, only under a claim: an
// O_EXCL descriptor on its node (a partition node for a volume), which the
// kernel refuses while anything has the range mounted or claimed. A second
// claim of this process on the same disk meets its own first one (the
// kernel sees two holders): it is granted without a descriptor when the
// process already holds a real claim on that disk and no partition of the
// range is mounted, used as swap or stacked on. That lets the program lock
// a drive's volumes and then write the whole drive, as a Windows host does.
class ClaimTable {
 public:
  struct Target {
    bool blockDevice;
    u64 keyDev;   // files: st_dev; block devices: the whole disk
    u64 keyIno;   // files: st_ino; block devices: 0
    std::string node;
    u64 first;    // bytes on the medium
    u64 end;
  };

  bool acquire(const void* owner, const Target& t, bool lock) {
    std::lock_guard<std::mutex> g(m_);
    Entry* mine = find(owner);
    if (mine && (!lock || mine->lock)) return true;
    if (lock && conflicts(owner, t)) return false;
    if (mine) {  // a write claim becomes the lock
      mine->lock = true;
      return true;
    }
    Entry e{owner, t, lock, -1};
    if (!t.blockDevice) {
      if (!lockFile(t)) return false;
    } else {
      e.osFd = ::open(t.node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
      if (e.osFd < 0 && !(errno == EBUSY && holdsRealClaim(t.keyDev) && rangeIdleOnHost(t))) return false;
    }
    entries_.push_back(std::move(e));
    return true;
  }

  void release(const void* owner) {
    std::lock_guard<std::mutex> g(m_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.owner == owner; });
    if (it == entries_.end()) return;
    Entry e = std::move(*it);
    entries_.erase(it);
    if (!e.t.blockDevice) {
      unlockFile(e.t);
      return;
    }
    if (e.osFd < 0) return;
    ::close(e.osFd);
    // Claims that leaned on this one try to stand on their own now.
    for (Entry& other : entries_)
      if (other.t.blockDevice && other.t.keyDev == e.t.keyDev && other.osFd < 0)
        other.osFd = ::open(other.t.node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  }

  int osFd(const void* owner) {
    std::lock_guard<std::mutex> g(m_);
    Entry* e = find(owner);
    return e ? e->osFd : -1;
  }

 private:
  struct Entry {
    const void* owner;
    Target t;
    bool lock;
    int osFd;  // block devices: the O_EXCL descriptor, -1 when granted without one
  };
  struct FileLock {
    int fd = -1;
    u32 refs = 0;
  };

  Entry* find(const void* owner) {
    for (Entry& e : entries_)
      if (e.owner == owner) return &e;
    return nullptr;
  }

  bool conflicts(const void* owner, const Target& t) const {
    for (const Entry& e : entries_)
      if (e.owner != owner && e.lock && e.t.blockDevice == t.blockDevice && e.t.keyDev == t.keyDev &&
          e.t.keyIno == t.keyIno && e.t.first < t.end && t.first < e.t.end)
        return true;
    return false;
  }

  bool lockFile(const Target& t) {
    FileLock& fl = files_[{t.keyDev, t.keyIno}];
    if (fl.refs == 0) {
      int fd = ::open(t.node.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return false;
      int r;
      do r = ::flock(fd, LOCK_EX | LOCK_NB);
      while (r != 0 && errno == EINTR);
      if (r != 0) {
        ::close(fd);
        return false;
      }
      fl.fd = fd;
    }
    ++fl.refs;
    return true;
  }

  void unlockFile(const Target& t) {
    auto it = files_.find({t.keyDev, t.keyIno});
    if (it == files_.end() || it->second.refs == 0) return;
    if (--it->second.refs == 0) {
      ::close(it->second.fd);  // closing the only description drops the flock
      files_.erase(it);
    }
  }

  bool holdsRealClaim(u64 disk) const {
    for (const Entry& e : entries_)
      if (e.t.blockDevice && e.t.keyDev == disk && e.osFd >= 0) return true;
    return false;
  }

  static bool rangeIdleOnHost(const Target& t) {
    HostProbe::SysBlock disk;
    if (!HostProbe::sysBlockOf(static_cast<dev_t>(t.keyDev), &disk)) return false;
    std::vector<HostProbe::MountEntry> mounts = HostProbe::readMountInfo();
    std::vector<dev_t> swaps = HostProbe::swapDevices();
    if (HostProbe::inUseOnHost(disk.dev, mounts, swaps) || HostProbe::hasHolders(disk.dir)) return false;
    for (const HostProbe::SysBlock& p : HostProbe::sysPartitions(disk.dir)) {
      if (p.start512 > (kAllOnes64 >> 9) || p.size512 > (kAllOnes64 >> 9)) return false;
      u64 first = p.start512 << 9;
      u64 end = first + (p.size512 << 9);
      if (end < first) return false;
      if (first >= t.end || t.first >= end) continue;
      if (HostProbe::inUseOnHost(p.dev, mounts, swaps) || HostProbe::hasHolders(p.dir)) return false;
    }
    return true;
  }

  std::mutex m_;
  std::vector<Entry> entries_;
  std::map<std::pair<u64, u64>, FileLock> files_;
};

ClaimTable& claims() {
  static ClaimTable* t = new ClaimTable;  // outlives every device, even at exit
  return *t;
}

ClaimTable::Target targetOf(bool blockDevice, u64 dev, u64 ino, const std::string& node, u64 first, u64 end) {
  return ClaimTable::Target{blockDevice, dev, ino, node, first, end};
}

}  // namespace

bool parseMediumOptions(std::string_view text, MediumOptions* out, std::string* error) {
  *out = MediumOptions{};
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view opt = text.substr(pos, amp - pos);
    pos = amp + 1;
    if (opt.empty()) {
      if (amp == text.size()) break;
      continue;
    }
    auto eq = opt.find('=');
    std::string_view key = opt.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : opt.substr(eq + 1);
    BlockSpan r;
    u64 n = 0;
    if (key == "readonly" && eq == std::string_view::npos) {
      out->readOnly = true;
    } else if (key == "sector" && StrConv::num(value, &n) && n >= 512 && n <= 65536 && (n & (n - 1)) == 0) {
      out->sectorSize = static_cast<u32>(n);
    } else if (key == "bad" && parseRange(value, &r)) {
      out->badRead.push_back(r);
    } else if (key == "badwrite" && parseRange(value, &r)) {
      out->badWrite.push_back(r);
    } else if (key == "delay" && StrConv::num(value, &n) && n <= 60000) {
      out->delayMs = static_cast<u32>(n);
    } else {
      if (error) *error = "bad option '" + std::string(opt) + "'";
      return false;
    }
    if (amp == text.size()) break;
  }
  return true;
}

u64 blocksBeforeBad(const std::vector<BlockSpan>& ranges, u64 first, u64 count) noexcept {
  u64 n = count;
  for (const BlockSpan& r : ranges) {
    if (r.last < first) continue;
    if (r.first > first && r.first - first >= n) continue;
    n = r.first <= first ? 0 : r.first - first;
  }
  return n;
}

// ---- HostBlockDev ----

HostBlockDev::HostBlockDev(HostMedium medium) : medium_(std::move(medium)) {}

Ref<HostBlockDev> HostBlockDev::create(const HostMedium& medium) {
  Ref<HostBlockDev> dev(new HostBlockDev(medium));
  if (!dev->init()) return nullptr;
  return dev;
}

bool HostBlockDev::init() {
  if (medium_.path.empty()) return true;  // a device without sectors
  fd_ = ::open(medium_.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  u64 bytes = 0;
  if (S_ISREG(st.st_mode)) {
    blockSize_ = medium_.options.sectorSize ? medium_.options.sectorSize : 512;
    bytes = static_cast<u64>(st.st_size);
    ioDev_ = st.st_dev;
    ioIno_ = st.st_ino;
  } else if (S_ISBLK(st.st_mode)) {
    blockDevice_ = true;
    int ssz = 0;
    if (::ioctl(fd_, BLKSSZGET, &ssz) != 0 || ssz < 512 || ssz > 65536 || (ssz & (ssz - 1)) != 0) return false;
    if (::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return false;
    blockSize_ = static_cast<u32>(ssz);
    ioDev_ = st.st_rdev;
    ioIno_ = 0;
  } else {
    return false;
  }
  // A partial block at the end is not part of the device.
  mediumBlocks_ = bytes / blockSize_;
  u64 start = std::min(medium_.start, mediumBlocks_);
  blockCount_ = std::min(medium_.length, mediumBlocks_ - start);
  base_ = start * blockSize_;
  state_ = mediumState({static_cast<u64>(ioDev_), static_cast<u64>(ioIno_)});

  const u64 windowBytes = blockCount_ * blockSize_;
  if (!blockDevice_) {
    claimKeyDev_ = static_cast<u64>(st.st_dev);
    claimKeyIno_ = static_cast<u64>(st.st_ino);
    claimNode_ = medium_.path;
    claimFirst_ = base_;
    claimEnd_ = base_ + windowBytes;
    return true;
  }
  // The claim is counted in bytes of the whole disk, so that partitions and
  // windows of one disk meet in the claim table.
  claimNode_ = medium_.claimNode.empty() ? medium_.path : medium_.claimNode;
  HostProbe::SysBlock io;
  u64 ioStart = 0;
  claimKeyDev_ = static_cast<u64>(ioDev_);
  if (HostProbe::sysBlockOf(ioDev_, &io)) {
    claimKeyDev_ = static_cast<u64>(io.disk);
    if (io.start512 <= (kAllOnes64 >> 10)) ioStart = io.start512 << 9;
  }
  claimFirst_ = ioStart + base_;
  claimEnd_ = claimFirst_ + windowBytes;
  if (claimNode_ != medium_.path) {
    struct stat cs;
    HostProbe::SysBlock c;
    if (::stat(claimNode_.c_str(), &cs) == 0 && S_ISBLK(cs.st_mode) && HostProbe::sysBlockOf(cs.st_rdev, &c) &&
        c.start512 <= (kAllOnes64 >> 10) && c.size512 <= (kAllOnes64 >> 10)) {
      claimFirst_ = c.start512 << 9;
      claimEnd_ = claimFirst_ + (c.size512 << 9);
    } else {
      claimNode_ = medium_.path;  // the partition node is gone: claim the disk
    }
  }
  return true;
}

HostBlockDev::~HostBlockDev() {
  // What was written reaches the medium before the descriptors go.
  if (fd_ >= 0 && wrote_.load()) sync();
  claims().release(this);
  int d = directFd_.load();
  if (d >= 0) ::close(d);
  if (fd_ >= 0) ::close(fd_);
}

Ref<PMem> HostBlockDev::dma() const {
  std::lock_guard<std::mutex> g(dmaMutex_);
  return dma_;
}

bool HostBlockDev::setDmaMemory(Ref<PMem> memory) {
  std::lock_guard<std::mutex> g(dmaMutex_);
  dma_ = std::move(memory);
  return true;
}

u32 HostBlockDev::readDma(u64 block, u32 count, u32 offset) {
  Ref<PMem> m = dma();
  if (count == 0 || !dmaFits(m.get(), offset, count, blockSize_)) return 0;
  return doRead(block, count, m->addr(offset));
}

u32 HostBlockDev::writeDma(u64 block, u32 count, u32 offset) {
  Ref<PMem> m = dma();
  if (count == 0 || !dmaFits(m.get(), offset, count, blockSize_)) return 0;
  return doWrite(block, count, m->addr(offset));
}

u32 HostBlockDev::read(u64 block, u32 count, void* buffer) { return doRead(block, count, buffer); }

u32 HostBlockDev::write(u64 block, u32 count, const void* buffer) { return doWrite(block, count, buffer); }

u32 HostBlockDev::doRead(u64 block, u32 count, void* buffer) {
  if (count == 0 || !buffer) return 0;
  if (block == kIdentifyBlock) return identify(count, buffer);
  if (fd_ < 0 || block >= blockCount_) return 0;
  slowDown();
  u64 n = std::min<u64>(count, blockCount_ - block);
  n = blocksBeforeBad(medium_.options.badRead, medium_.start + block, n);
  if (n == 0) return 0;
  auto* p = static_cast<u8*>(buffer);
  const u64 at = base_ + block * blockSize_;
  int err = 0;
  int d = directFor(buffer, false, at, n * blockSize_);
  u64 moved = 0;
  if (d >= 0) moved = transferAll(d, p, n * blockSize_, at, false, &err);
  if (d < 0 || (moved == 0 && err == EINVAL)) {
    settleForRead();
    moved = transferAll(fd_, p, n * blockSize_, at, false, &err);
  }
  return static_cast<u32>(moved / blockSize_);
}

u32 HostBlockDev::doWrite(u64 block, u32 count, const void* buffer) {
  if (count == 0 || !buffer || fd_ < 0 || block >= blockCount_) return 0;
  slowDown();
  u64 n = std::min<u64>(count, blockCount_ - block);
  n = blocksBeforeBad(medium_.options.badWrite, medium_.start + block, n);
  if (n == 0 || !ensureWritable()) return 0;
  // pwrite does not change the bytes it is given.
  auto* p = const_cast<u8*>(static_cast<const u8*>(buffer));
  const u64 at = base_ + block * blockSize_;
  int err = 0;
  int d = directFor(buffer, true, at, n * blockSize_);
  u64 moved = 0;
  if (d >= 0) moved = transferAll(d, p, n * blockSize_, at, true, &err);
  if (moved && state_) state_->written.store(true, std::memory_order_release);
  if (d < 0 || (moved == 0 && err == EINVAL)) {
    state_->dirty.store(true, std::memory_order_release);
    state_->written.store(true, std::memory_order_release);
    moved = transferAll(fd_, p, n * blockSize_, at, true, &err);
  }
  if (moved) wrote_.store(true, std::memory_order_relaxed);
  return static_cast<u32>(moved / blockSize_);
}

void HostBlockDev::slowDown() const {
  if (medium_.options.delayMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(medium_.options.delayMs));
}

u32 HostBlockDev::identify(u32 count, void* buffer) {
  // Only a whole block device can have identify data; everything else, and
  // any request but one block, answers 0 blocks.
  if (!medium_.identify || !blockDevice_ || fd_ < 0 || count != 1 || blockSize_ < 512) return 0;
  u8 id[512];
  std::memset(id, 0, sizeof id);
  if (::ioctl(fd_, HDIO_GET_IDENTITY, id) != 0) return 0;
  std::memset(buffer, 0, blockSize_);
  std::memcpy(buffer, id, sizeof id);
  return 1;
}

int HostBlockDev::directFor(const void* buffer, bool write, u64 at, u64 bytes) {
  if ((reinterpret_cast<uintptr_t>(buffer) & (kDirectAlign - 1)) != 0) return -1;
  // An image file goes through the page cache where that is the point:
  // reading a medium nobody here wrote, where the cache holds the range.
  // Its writes, reads of what this process wrote and large reads of what
  // the cache does not hold go to the medium.
  if (!blockDevice_ && !write && !(state_ && state_->written.load(std::memory_order_acquire)) &&
      (bytes < kDirectReadMin || wholeInPageCache(fd_, at, bytes))) {
    return -1;
  }
  int d = directFd_.load(std::memory_order_acquire);
  if (d < 0) {
    std::lock_guard<std::mutex> g(m_);
    if (!directTried_) {
      directTried_ = true;
      bool rw = writable_.load();
      int nd = ::open(medium_.path.c_str(), (rw ? O_RDWR : O_RDONLY) | O_DIRECT | O_CLOEXEC);
      if (nd >= 0) {
        directWritable_.store(rw);
        directFd_.store(nd, std::memory_order_release);
      }
    }
    d = directFd_.load(std::memory_order_acquire);
  }
  if (d < 0 || (write && !directWritable_.load(std::memory_order_acquire))) return -1;
  return d;
}

void HostBlockDev::settleForRead() {
  if (!state_ || !state_->dirty.load(std::memory_order_acquire)) return;
  if (!state_->dirty.exchange(false)) return;
  // fdatasync works on the inode: it sends every device's buffered writes of
  // this medium, and DONTNEED then drops the now clean cached pages.
  syncs_.fetch_add(1, std::memory_order_relaxed);
  if (::fdatasync(fd_) != 0) state_->dirty.store(true);
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
}

bool HostBlockDev::sync() {
  if (fd_ < 0) return true;
  syncs_.fetch_add(1, std::memory_order_relaxed);
  bool ok = ::fdatasync(fd_) == 0;
  if (ok && state_) {
    state_->dirty.store(false);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
  }
  return ok;
}

bool HostBlockDev::flush() {
  if (fd_ < 0) return true;
  syncs_.fetch_add(1, std::memory_order_relaxed);
  // Only the writes are sent; the cached pages stay, and the medium stays
  // marked, until a buffered read needs them gone (settleForRead), so that
  // a copy without verify does not pay for dropping them.
  return ::fdatasync(fd_) == 0;
}

bool HostBlockDev::ensureWritable() {
  if (writable_.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> g(m_);
  if (writable_.load()) return true;
  if (fd_ < 0 || medium_.options.readOnly) return false;
  bool claimed = false;
  if (blockDevice_) {
    if (!claims().acquire(this, targetOf(true, claimKeyDev_, 0, claimNode_, claimFirst_, claimEnd_), false))
      return false;
    claimed = true;
  }
  auto giveUp = [&] {
    if (claimed && !locked_.load()) claims().release(this);
    return false;
  };
  int rw = ::open(medium_.path.c_str(), O_RDWR | O_CLOEXEC);
  if (rw < 0) return giveUp();
  // The path must still name the medium that was opened.
  struct stat st;
  if (::fstat(rw, &st) != 0 || (blockDevice_ ? st.st_rdev != ioDev_ : (st.st_dev != ioDev_ || st.st_ino != ioIno_))) {
    ::close(rw);
    return giveUp();
  }
  // dup2 swaps the description under the same number, so a transfer of
  // another thread uses either the old or the new one, never a closed one.
  bool ok = ::dup2(rw, fd_) >= 0;
  ::close(rw);
  if (!ok) return giveUp();
  int d = directFd_.load();
  if (d >= 0) {
    int rwd = ::open(medium_.path.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
    if (rwd >= 0) {
      if (::dup2(rwd, d) >= 0) directWritable_.store(true);
      ::close(rwd);
    }
  }
  writable_.store(true, std::memory_order_release);
  return true;
}

void HostBlockDev::downgrade() {
  if (!writable_.load()) return;
  if (wrote_.load()) sync();
  int ro = ::open(medium_.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ro >= 0) {
    if (::dup2(ro, fd_) >= 0) writable_.store(false);
    ::close(ro);
  }
  int d = directFd_.load();
  if (d >= 0) {
    int rod = ::open(medium_.path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (rod >= 0) {
      if (::dup2(rod, d) >= 0) directWritable_.store(false);
      ::close(rod);
    }
  }
}

int HostBlockDev::claimDescriptor() const { return claims().osFd(this); }

u32 HostBlockDev::supportedFlags() { return fd_ >= 0 ? kFlagLock : 0; }

u32 HostBlockDev::flags() {
  return stored_.load(std::memory_order_relaxed) | (locked_.load(std::memory_order_acquire) ? kFlagLock : 0);
}

void HostBlockDev::setFlags(u32 flags) {
  if (flags & (kFlagDismount | kFlagUpdate)) {
    if (flags & kFlagDismount) dismount();
    if (flags & kFlagUpdate) {
      sync();
      update();
    }
    return;
  }
  stored_.store(flags & ~kFlagLock, std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(m_);
  bool want = (flags & kFlagLock) != 0;
  if (want && !locked_.load()) takeLock();
  else if (!want && locked_.load()) dropLock();
}

void HostBlockDev::takeLock() {
  if (fd_ < 0 || !mayLock()) return;
  auto t = blockDevice_ ? targetOf(true, claimKeyDev_, 0, claimNode_, claimFirst_, claimEnd_)
                        : targetOf(false, claimKeyDev_, claimKeyIno_, claimNode_, claimFirst_, claimEnd_);
  if (claims().acquire(this, t, true)) locked_.store(true, std::memory_order_release);
}

void HostBlockDev::dropLock() {
  locked_.store(false, std::memory_order_release);
  // A block device gives up its claim with the lock, and with it the right
  // to write: the next write claims the range again.
  if (blockDevice_) downgrade();
  claims().release(this);
}

}  // namespace Orvane14
