// Volumes for the NTFS library's tests: built by mkvol.sh at test time,
// loaded into a memory device, written back to the image for the field's
// tools to judge.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ntfscore/ntfilesystem.h"
#include "ntfscore/ntvolume.h"
#include "platform/blockdev/mem_blockdev.h"
#include "tests/support/testsupport.h"

namespace nttest {

using namespace Orvane14;

inline std::string tools() { return "export PATH=\"$PATH:/usr/sbin:/sbin\"; "; }

// Builds the volume; false when the tools fail.
inline bool makeVolume(const std::string& img, u64 bytes, u32 sector, u32 cluster, const char* mode = "") {
  const std::string cmd = tools() + "bash " + testsupport::shellQuote(testsupport::sourceDir() + "/ntfscore/tests/mkvol.sh") +
                          " " + testsupport::shellQuote(img) + " " + std::to_string(bytes) + " " +
                          std::to_string(sector) + " " + std::to_string(cluster) + " " + mode;
  return testsupport::run(cmd) == 0;
}

inline Ref<MemBlockDev> load(const std::string& img, u32 blockSize) {
  const std::string bytes = testsupport::readFile(img);
  Ref<MemBlockDev> dev = MemBlockDev::create(blockSize, bytes.size() / blockSize);
  if (dev) std::memcpy(dev->bytes(), bytes.data(), dev->byteCount());
  return dev;
}

inline bool save(MemBlockDev& dev, const std::string& img) {
  return testsupport::writeFile(img, std::string(reinterpret_cast<const char*>(dev.bytes()), dev.byteCount()));
}

// The record whose $FILE_NAME is `name` (the library's directory index is
// not used here), 0 when none.
inline u32 findRecord(NtMft& mft, const std::string& name) {
  const u32 rs = mft.context().recordBytes;
  std::vector<u8> rec(rs);
  for (u32 n = 16; n < mft.recordCount(); ++n) {
    if (!mft.readRecord(n, rec.data()) || !(le::get16(rec.data() + 22) & 1)) continue;
    ntfs::AttributeWalk walk(rec.data(), rs);
    ntfs::AttributeRef a;
    while (walk.next(&a)) {
      if (a.type != ntfs::kAttrFileName || a.nonResident || a.valueLength < 66) continue;
      const u8* v = a.at + a.valueOffset;
      const u32 len = v[64];
      if (66 + 2 * len > a.valueLength || len != name.size()) continue;
      bool same = true;
      for (u32 i = 0; i < len; ++i) same = same && v[66 + 2 * i] == static_cast<u8>(name[i]);
      if (same) return n;
    }
  }
  return 0;
}

}  // namespace nttest
