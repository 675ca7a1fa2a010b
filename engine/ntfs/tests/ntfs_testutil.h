// Helpers of the NTFS engine tests: volumes built with mkntfs and filled
// with ntfscp (mkntfsvol.sh), held in memory devices, written back to files
// for the field's tools to judge.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/blockdev/mem_blockdev.h"
#include "tests/support/testsupport.h"

namespace ntfstest {

using namespace Orvane14;
using namespace Orvane14::ntfsmodel;
using testsupport::run;
using testsupport::shellQuote;

struct VolumeShape {
  u32 sectorBytes;
  u32 clusterBytes;
  bool compress;
  u64 bytes = 16u << 20;
  // Leaves the free space after the files free (no pad, no fragments).
  bool noPad = false;
};

inline std::string describe(const VolumeShape& v) {
  return std::to_string(v.sectorBytes) + "-byte sectors, " + std::to_string(v.clusterBytes) + "-byte clusters" +
         (v.compress ? ", compressed" : "");
}

// Builds the volume at `path`; false when the script fails.
inline bool buildVolume(const std::string& path, const VolumeShape& v) {
  std::string cmd = "bash " + shellQuote(testsupport::sourceDir() + "/engine/ntfs/tests/mkntfsvol.sh") + " " +
                    shellQuote(path) + " " + std::to_string(v.bytes) + " " + std::to_string(v.sectorBytes) + " " +
                    std::to_string(v.clusterBytes) + " " + (v.compress ? "compress" : "-") + (v.noPad ? ",nopad" : "") +
                    " >/dev/null 2>&1";
  return run(cmd) == 0;
}

// A whole image file in a memory device of `blockSize` blocks, `extra`
// blocks of zeros after it.
inline Ref<MemBlockDev> loadDevice(const std::string& path, u32 blockSize, u64 extra = 0) {
  std::string bytes = testsupport::readFile(path);
  Ref<MemBlockDev> dev = MemBlockDev::create(blockSize, bytes.size() / blockSize + extra);
  if (dev) std::memcpy(dev->bytes(), bytes.data(), bytes.size() / blockSize * blockSize);
  return dev;
}

// The first `blocks` blocks of the device into a file.
inline bool saveDevice(const Ref<MemBlockDev>& dev, u64 blocks, const std::string& path) {
  return testsupport::writeFile(path, std::string(reinterpret_cast<const char*>(dev->bytes()), blocks * dev->blockSize()));
}

// ntfsfix -n and ntfsresize -i -f both accept the volume.
inline bool toolsAccept(const std::string& image, std::string* why = nullptr) {
  std::string out;
  if (run("ntfsfix -n " + shellQuote(image) + " 2>&1", &out) != 0) {
    if (why) *why = "ntfsfix: " + out;
    return false;
  }
  if (run("ntfsresize -i -f " + shellQuote(image) + " 2>&1", &out) != 0) {
    if (why) *why = "ntfsresize: " + out;
    return false;
  }
  return true;
}

// Every file of the checksum list reads back (ntfscat) with its checksum.
inline bool filesMatch(const std::string& image, const std::string& sums, std::string* why = nullptr) {
  std::istringstream in(testsupport::readFile(sums));
  std::string line;
  u32 files = 0;
  // "SUM  NAME": names may hold blanks.
  while (std::getline(in, line)) {
    if (line.size() < 67) continue;
    const std::string sum = line.substr(0, 64), name = line.substr(66);
    std::string got;
    if (run("ntfscat " + shellQuote(image) + " " + shellQuote(name) + " 2>/dev/null | sha256sum", &got) != 0 ||
        got.substr(0, 64) != sum) {
      if (why) *why = name + " differs";
      return false;
    }
    ++files;
  }
  if (files == 0 && why) *why = "no files listed";
  return files > 0;
}

// A number from a tool's output: the first run of digits after `key`.
inline u64 numberAfter(const std::string& text, const std::string& key) {
  auto at = text.find(key);
  if (at == std::string::npos) return ~u64{0};
  at += key.size();
  while (at < text.size() && (text[at] < '0' || text[at] > '9')) ++at;
  return std::stoull(text.substr(at));
}

}  // namespace ntfstest
