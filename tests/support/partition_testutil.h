// Devices and table builders for the partition tests.
#pragma once

#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/enginelog.h"
#include "platform/core/le.h"
#include "engine/partition/mbr.h"
#include "platform/core/sys.h"
#include "platform/blockdev/blockdev.h"
#include "platform/blockdev/device_registry.h"
#include "platform/stream/debug.h"
#include "platform/text/stdio.h"
#include "tests/support/testsupport.h"

namespace parttest {

using namespace Orvane14;

// A device whose blocks live in a map, so that it can be as large as a
// test needs (2^33 blocks included); unwritten blocks read as zeros. It can
// answer the identify block with given data, fail reads of given blocks,
// and counts its writes.
class SparseDev : public BlockDev {
 public:
  static Ref<SparseDev> create(u64 blockCount, u32 blockSize = 512) {
    return Ref<SparseDev>(new SparseDev(blockCount, blockSize));
  }

  u8* block(u64 n) {
    auto& b = blocks_[n];
    if (b.empty()) b.assign(blockSize_, 0);
    return b.data();
  }
  void setIdentify(const std::vector<u8>& data) { identify_ = data; }
  void failRead(u64 n) { badReads_.insert(n); }
  void failWrite(u64 n) { badWrites_.insert(n); }
  u32 writes() const { return writes_; }
  u32 reads() const { return reads_; }
  bool hasBlock(u64 n) const { return blocks_.count(n) != 0; }

  u32 blockSize() override { return blockSize_; }
  u64 blockCount() override { return blockCount_; }
  u32 read(u64 first, u32 count, void* buffer) override {
    ++reads_;
    if (first == kIdentifyBlock) {
      if (identify_.empty() || count != 1) return 0;
      std::memset(buffer, 0, blockSize_);
      std::memcpy(buffer, identify_.data(), std::min<size_t>(identify_.size(), blockSize_));
      return 1;
    }
    u32 done = 0;
    for (; done < count && first + done < blockCount_; ++done) {
      if (badReads_.count(first + done)) break;
      u8* dst = static_cast<u8*>(buffer) + size_t{done} * blockSize_;
      auto it = blocks_.find(first + done);
      if (it == blocks_.end()) std::memset(dst, 0, blockSize_);
      else std::memcpy(dst, it->second.data(), blockSize_);
    }
    return done;
  }
  u32 write(u64 first, u32 count, const void* buffer) override {
    u32 done = 0;
    for (; done < count && first + done < blockCount_; ++done) {
      if (badWrites_.count(first + done)) break;
      std::memcpy(block(first + done), static_cast<const u8*>(buffer) + size_t{done} * blockSize_, blockSize_);
    }
    if (done) ++writes_;
    return done;
  }
  u32 readDma(u64, u32, u32) override { return 0; }
  u32 writeDma(u64, u32, u32) override { return 0; }
  bool setDmaMemory(Ref<PMem>) override { return true; }

 private:
  SparseDev(u64 count, u32 size) : blockCount_(count), blockSize_(size) {}
  u64 blockCount_;
  u32 blockSize_;
  std::map<u64, std::vector<u8>> blocks_;
  std::vector<u8> identify_;
  std::set<u64> badReads_;
  std::set<u64> badWrites_;
  u32 writes_ = 0;
  u32 reads_ = 0;
};

// An image file as the layer's physical drive 0 ("W32_PHYS_BD0", through
// VORTALY_DRIVES, with `sector=` for other block sizes) for the scope.
class ImageDrive {
 public:
  explicit ImageDrive(const std::string& path, u32 sectorSize = 512)
      : env_("VORTALY_DRIVES",
             (path + (sectorSize != 512 ? "#sector=" + std::to_string(sectorSize) : std::string())).c_str()) {
    DeviceRegistry::reload();
    device_ = BlockDev::create(String::create(kName));
  }
  ~ImageDrive() {
    device_ = nullptr;
    DeviceRegistry::reload();
  }
  ImageDrive(const ImageDrive&) = delete;
  ImageDrive& operator=(const ImageDrive&) = delete;

  static constexpr const char* kName = "W32_PHYS_BD0";
  const Ref<BlockDev>& device() const { return device_; }

 private:
  testsupport::ScopedEnv env_;
  Ref<BlockDev> device_;
};

// Writes entry `pos` of the table sector `sector`.
inline void putEntry(SparseDev& d, u64 sector, u32 pos, u8 boot, u8 type, u32 start, u32 count,
                     u32 firstChs24 = 0, u32 lastChs24 = 0) {
  u8* e = d.block(sector) + kMbrEntriesOffset + pos * kMbrEntrySize;
  e[0] = boot;
  e[1] = static_cast<u8>(firstChs24);
  e[2] = static_cast<u8>(firstChs24 >> 8);
  e[3] = static_cast<u8>(firstChs24 >> 16);
  e[4] = type;
  e[5] = static_cast<u8>(lastChs24);
  e[6] = static_cast<u8>(lastChs24 >> 8);
  e[7] = static_cast<u8>(lastChs24 >> 16);
  le::put32(e + 8, start);
  le::put32(e + 12, count);
}

inline void sign(SparseDev& d, u64 sector) {
  d.block(sector)[510] = 0x55;
  d.block(sector)[511] = 0xAA;
}

// Standard output captured for the scope (the diagnostic lines).
class CaptureStdOut {
 public:
  CaptureStdOut() : strm_(testsupport::CaptureStrm::create()) { StdIO::setStdOut(strm_); }
  ~CaptureStdOut() { StdIO::setStdOut(nullptr); }
  std::string text() const { return strm_->text(); }

 private:
  Ref<testsupport::CaptureStrm> strm_;
};

// The engine log's lines of every level while it lives.
class CaptureEngineLog {
 public:
  CaptureEngineLog() : strm_(testsupport::CaptureStrm::create()), level_(EngineLog::instance()->level()) {
    EngineLog::instance()->setOutput(0, strm_);
    EngineLog::instance()->setLevel(kLogTrace);
  }
  ~CaptureEngineLog() {
    EngineLog::instance()->setLevel(level_);
    EngineLog::instance()->setOutput(0, Debug::out());
  }
  std::string text() const { return strm_->text(); }

 private:
  Ref<testsupport::CaptureStrm> strm_;
  s32 level_;
};

// One partition as the field's tools report it.
struct ToolPartition {
  u32 number = 0;
  u64 start = 0;
  u64 sectors = 0;
  u32 type = 0;
  bool bootable = false;
};

// `sfdisk -d` of an image: its partitions in the tool's numbering.
inline std::vector<ToolPartition> sfdiskDump(const std::string& image) {
  std::string out;
  testsupport::run("sfdisk -d " + testsupport::shellQuote(image) + " 2>/dev/null", &out);
  std::vector<ToolPartition> parts;
  std::regex line(R"(^\S*?(\d+) : start=\s*(\d+), size=\s*(\d+), type=([0-9a-fA-F]+)(, bootable)?)");
  std::istringstream in(out);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    parts.push_back(ToolPartition{static_cast<u32>(std::stoul(m[1])), std::stoull(m[2]), std::stoull(m[3]),
                                  static_cast<u32>(std::stoul(m[4], nullptr, 16)), m[5].matched});
  }
  return parts;
}

// `partx` of an image, in the given sector size (partx itself reports
// 512-byte sectors; they are turned back into the image's sectors).
inline std::vector<ToolPartition> partxShow(const std::string& image, u32 sectorSize = 512) {
  std::string out;
  testsupport::run("partx -g -r -o NR,START,SECTORS,TYPE,FLAGS -S " + std::to_string(sectorSize) + " " +
                       testsupport::shellQuote(image) + " 2>/dev/null",
                   &out);
  std::vector<ToolPartition> parts;
  std::istringstream in(out);
  std::string l;
  const u64 scale = sectorSize / 512;
  while (std::getline(in, l)) {
    std::istringstream w(l);
    ToolPartition p;
    std::string type, flags;
    if (!(w >> p.number >> p.start >> p.sectors >> type >> flags)) continue;
    p.start /= scale;
    p.sectors /= scale;
    p.type = static_cast<u32>(std::stoul(type, nullptr, 16));
    p.bootable = std::stoul(flags, nullptr, 16) == 0x80;
    parts.push_back(p);
  }
  return parts;
}

// A sparse image file of `bytes`, partitioned by an sfdisk script (empty:
// no table at all).
inline bool makeImage(const std::string& path, u64 bytes, const std::string& script) {
  if (testsupport::run("truncate -s " + std::to_string(bytes) + " " + testsupport::shellQuote(path)) != 0) {
    return false;
  }
  if (script.empty()) return true;
  testsupport::writeFile(path + ".sfdisk", script);
  return testsupport::run("sfdisk -q --no-reread --no-tell-kernel " + testsupport::shellQuote(path) + " < " +
                          testsupport::shellQuote(path + ".sfdisk") + " >/dev/null 2>&1") == 0;
}

}  // namespace parttest
