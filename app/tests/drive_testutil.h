// Helpers of the drive tests: fixture images, the catalogue, and a memory
// device that answers scripted information texts.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/texttable.h"
#include "platform/blockdev/device_registry.h"
#include "platform/blockdev/mem_blockdev.h"
#include "tests/support/testsupport.h"

namespace drivetest {

using namespace Orvane14;

inline void loadCatalogue() {
  if (!textCatalog) textCatalog = TextTable::create(String::create("vortaly.i18n.txt"), String::create("en"));
}

// Builds an image with the fixture script; false when the script fails.
inline bool mkdisk(const std::string& image, const std::string& args) {
  return testsupport::run("bash " + testsupport::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") +
                          " -o " + testsupport::shellQuote(image) + " " + args + " >/dev/null 2>&1") == 0;
}

// Writes `bytes` at byte `offset` of a file.
inline bool patch(const std::string& file, unsigned long long offset, const std::vector<unsigned char>& bytes) {
  FILE* f = std::fopen(file.c_str(), "r+b");
  if (!f) return false;
  bool ok = std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 &&
            std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

inline std::vector<unsigned char> readBytes(const std::string& file, unsigned long long offset, size_t n) {
  std::vector<unsigned char> out(n);
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return {};
  bool ok = std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(out.data(), 1, n, f) == n;
  std::fclose(f);
  return ok ? out : std::vector<unsigned char>{};
}

// The environment of one test: the road, the drives and the volumes, with
// the registry rebuilt on entry and on exit.
class Host {
 public:
  Host(const std::string& drives, const char* volumes = nullptr, bool boot = false)
      : drives_("VORTALY_DRIVES", drives.c_str()), volumes_("VORTALY_VOLUMES", volumes), host_("VORTALY_HOST", boot ? "boot" : nullptr) {
    DeviceRegistry::reload();
  }
  ~Host() { DeviceRegistry::reload(); }

 private:
  testsupport::ScopedEnv drives_, volumes_, host_;
};

// A device with scripted texts and a count of identify reads. Its first
// kMemBlocks blocks are memory; the rest of a large one reads as zeros
// and takes no writes.
class ScriptedDev : public BlockDev {
 public:
  static Ref<ScriptedDev> create(u32 blockSize, u64 blockCount) {
    Ref<ScriptedDev> d(new ScriptedDev());
    d->mem_ = MemBlockDev::create(blockSize ? blockSize : 512, blockSize ? std::min<u64>(blockCount, kMemBlocks) : 1);
    d->blockSize_ = blockSize;
    d->blockCount_ = blockSize ? blockCount : 0;
    return d;
  }
  static constexpr u64 kMemBlocks = 16384;
  std::string firmwareText, controllerText = "FILE/0/0/0/0/0/0", descriptionText = "Scripted";
  std::atomic<u32> identifyReads{0};
  Ref<MemBlockDev> mem() const { return mem_; }

  u32 blockSize() override { return blockSize_; }
  u64 blockCount() override { return blockCount_; }
  u32 read(u64 b, u32 n, void* p) override {
    if (b == kIdentifyBlock) {
      ++identifyReads;
      return 0;
    }
    if (!blockSize_ || b >= blockCount_) return 0;
    if (b >= mem_->blockCount()) {
      const u32 k = static_cast<u32>(std::min<u64>(n, blockCount_ - b));
      std::memset(p, 0, size_t{k} * blockSize_);
      return k;
    }
    return mem_->read(b, n, p);
  }
  u32 write(u64 b, u32 n, const void* p) override { return blockSize_ ? mem_->write(b, n, p) : 0; }
  u32 readDma(u64 b, u32 n, u32 o) override { return blockSize_ ? mem_->readDma(b, n, o) : 0; }
  u32 writeDma(u64 b, u32 n, u32 o) override { return blockSize_ ? mem_->writeDma(b, n, o) : 0; }
  bool setDmaMemory(Ref<PMem> m) override { return mem_->setDmaMemory(std::move(m)); }
  Ref<String> firmware() override { return String::create(firmwareText); }
  Ref<String> controller() override { return String::create(controllerText); }
  Ref<String> description() override { return String::create(descriptionText); }
  u32 supportedFlags() override { return mem_->supportedFlags(); }
  u32 flags() override { return mem_->flags(); }
  void setFlags(u32 f) override { mem_->setFlags(f); }

 private:
  ScriptedDev() = default;
  Ref<MemBlockDev> mem_;
  u32 blockSize_ = 512;
  u64 blockCount_ = 0;
};

// "N/A", "logical", extents, number, path, "", file system, name, MB, free MB, type.
inline std::string volumeInfo(const std::string& extents, int letter, const std::string& name,
                              const std::string& fs = "FAT16", const std::string& freeMB = "7") {
  std::string path = letter >= 0 ? std::string(1, static_cast<char>('A' + letter)) + ":\\" : "";
  return "N/A\nlogical\n" + extents + "\n" + std::to_string(letter) + "\n" + path + "\n\n" + fs + "\n" + name +
         "\n8\n" + freeMB + "\n3";
}

inline std::string driveInfo(int number, const std::string& model = "Model") {
  return "1.0\nphysical\n\n" + std::to_string(number) + "\n\n\n\n" + model + "\n0\n0\n0";
}

}  // namespace drivetest
