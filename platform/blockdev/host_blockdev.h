// Block devices over the host's media: disk image files and block-device
// nodes, whole or as a window (a partition of a drive).
//
// Transfers are pread/pwrite loops over whole blocks. A medium is opened
// read-only and reopened read-write on the first write; a block device is
// written only while this process holds an exclusive claim (O_EXCL) on the
// range, so a mounted file system is never written. Page-aligned transfer
// memory goes through an O_DIRECT descriptor where the file system allows
// it: on block devices always, on image files for writes, for reads of a
// file this process wrote, and for large reads of a range the page cache
// does not hold (a source file nobody here wrote is read through the page
// cache where it holds the range). A buffered write is flushed
// and its cached pages dropped before the next buffered read, so that a
// verify reads the medium and not the page cache.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/blockdev/blockdev.h"

namespace Orvane14 {

// Blocks first..last inclusive.
struct BlockSpan {
  u64 first = 0;
  u64 last = 0;
};

// The options of a registry entry: stand-ins for hardware that misbehaves.
struct MediumOptions {
  u32 sectorSize = 0;                // a file presented with these blocks; 0: 512
  std::vector<BlockSpan> badRead;   // reads of these blocks fail
  std::vector<BlockSpan> badWrite;  // writes of these blocks fail
  bool readOnly = false;             // a write-protected medium: writes answer 0
  u32 delayMs = 0;                   // a slow medium: each read and write waits this long first
};

// "sector=4096&bad=10-20&badwrite=5-5&readonly&delay=50" (options may repeat; an
// empty text gives no options). False, with a reason, on an unknown or
// malformed option; `out` then holds no meaning.
bool parseMediumOptions(std::string_view text, MediumOptions* out, std::string* error);

// How many of the `count` blocks from `first` come before the first block
// that one of `ranges` covers.
u64 blocksBeforeBad(const std::vector<BlockSpan>& ranges, u64 first, u64 count) noexcept;

// What a host device opens: a file or node, whole or a window of it.
struct HostMedium {
  std::string path;          // file or block-device node; empty: a device without sectors
  MediumOptions options;     // block numbers of bad ranges count on the whole medium
  u64 start = 0;             // first block of the window
  u64 length = kAllOnes64;   // blocks of the window; cut at the end of the medium
  std::string claimNode;     // block devices: the node whose O_EXCL claim guards the
                             // window (a partition node); empty: `path`
  bool identify = false;     // a whole drive: the identify block may be answered
};

namespace detail {
struct MediumState;
}

class HostBlockDev : public BlockDev {
 public:
  // Null when the medium cannot be opened or is neither a regular file nor
  // a block device, or when its block size is unusable.
  static Ref<HostBlockDev> create(const HostMedium& medium);
  ~HostBlockDev() override;

  u32 blockSize() override { return blockSize_; }
  u64 blockCount() override { return blockCount_; }
  u32 readDma(u64 block, u32 count, u32 offset) override;
  u32 read(u64 block, u32 count, void* buffer) override;
  u32 writeDma(u64 block, u32 count, u32 offset) override;
  u32 write(u64 block, u32 count, const void* buffer) override;
  bool setDmaMemory(Ref<PMem> memory) override;
  u32 supportedFlags() override;
  u32 flags() override;
  // The lock bit takes or releases exclusive access; a word holding the
  // update or dismount request bit is a command: the lock and the stored
  // bits stay as they were.
  void setFlags(u32 flags) override;

  bool hasMedium() const noexcept { return fd_ >= 0; }
  bool isBlockDevice() const noexcept { return blockDevice_; }
  const HostMedium& medium() const noexcept { return medium_; }
  // Blocks of the whole medium (the window's drive), and the window's
  // first byte on it.
  u64 mediumBlocks() const noexcept { return mediumBlocks_; }
  u64 windowOffset() const noexcept { return base_; }
  // Sends what was written through the page cache to the medium.
  bool sync();
  // fdatasync, whether the writes went through the page cache or not: for
  // a block device it also empties the drive's write cache. The cached
  // pages are left for the next buffered read to drop.
  bool flush() override;
  // fdatasync calls made so far (tests look at when the writes were sent).
  u32 syncCount() const noexcept { return syncs_.load(std::memory_order_relaxed); }

 protected:
  explicit HostBlockDev(HostMedium medium);
  // Opens the medium; false when it cannot be used.
  bool init();
  // The dismount request; nothing to do for a medium without a mount.
  virtual void dismount() {}
  // The update request, after the writes were synced.
  virtual void update() {}
  // Whether the lock may be taken now (a mounted volume refuses).
  virtual bool mayLock() { return true; }
  int descriptor() const noexcept { return fd_; }
  // The O_EXCL descriptor of this device's claim on a block device, or -1.
  int claimDescriptor() const;

 private:
  u32 doRead(u64 block, u32 count, void* buffer);
  u32 doWrite(u64 block, u32 count, const void* buffer);
  u32 identify(u32 count, void* buffer);
  // Waits the medium's delay= option before a transfer.
  void slowDown() const;
  bool ensureWritable();
  // The O_DIRECT descriptor for a transfer of `bytes` at byte `at` from
  // page-aligned memory, or -1 to go buffered.
  int directFor(const void* buffer, bool write, u64 at, u64 bytes);
  // Buffered writes of this medium reach it, and its cached pages go, before
  // a buffered read.
  void settleForRead();
  void takeLock();
  void dropLock();
  // Back to read-only descriptors once the claim is given up.
  void downgrade();
  Ref<PMem> dma() const;

  HostMedium medium_;
  int fd_ = -1;
  std::atomic<int> directFd_{-1};
  bool directTried_ = false;
  std::atomic<bool> directWritable_{false};
  bool blockDevice_ = false;
  u32 blockSize_ = 0;
  u64 blockCount_ = 0;
  u64 mediumBlocks_ = 0;
  u64 base_ = 0;  // byte offset of the window in the opened node
  dev_t ioDev_ = 0;
  ino_t ioIno_ = 0;

  // Exclusive-claim bookkeeping (see the claim table in the source).
  u64 claimKeyDev_ = 0;
  u64 claimKeyIno_ = 0;
  std::string claimNode_;
  u64 claimFirst_ = 0;
  u64 claimEnd_ = 0;

  std::shared_ptr<detail::MediumState> state_;
  std::mutex m_;  // slow paths: reopening, locking
  std::atomic<bool> writable_{false};
  std::atomic<bool> locked_{false};
  std::atomic<bool> wrote_{false};
  std::atomic<u32> stored_{0};
  std::atomic<u32> syncs_{0};
  mutable std::mutex dmaMutex_;
  Ref<PMem> dma_;
};

}  // namespace Orvane14
