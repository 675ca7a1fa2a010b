#include "engine/fat/fatformat.h"

#include <algorithm>
#include <cstring>

#include "engine/enginelog.h"
#include "engine/fat/fatvolume.h"
#include "engine/le.h"
#include "platform/random/random.h"
#include "platform/sysint/rtc.h"

namespace Orvane14 {

namespace fat {

u32 fat32SectorsPerCluster(u64 totalSectors) noexcept {
  if (totalSectors <= 66600) return 0;
  if (totalSectors < 532480) return 1;
  if (totalSectors < 16777216) return 8;
  if (totalSectors < 33554432) return 16;
  if (totalSectors < 67108864) return 32;
  if (totalSectors < 0xFFFFFFFFull) return 64;
  return 0;
}

u32 fat32FatSectors(u64 totalSectors, u32 reserved, u32 sectorsPerCluster, u32 bytesPerSector) noexcept {
  // The smallest FAT that holds an entry for every cluster the rest of the
  // volume can make: ceil((total - reserved) / (entries per sector x spc + 2) x 2)
  // in the usual closed form for two FATs.
  const u64 perFatSector = static_cast<u64>(bytesPerSector / 4) * sectorsPerCluster;
  if (totalSectors <= reserved || perFatSector == 0) return 0;
  const u64 fatSectors = (totalSectors - reserved + perFatSector) / (perFatSector + 1);
  return static_cast<u32>(std::min<u64>(fatSectors, kAllOnes32));
}

}  // namespace fat

namespace {

constexpr u32 kReserved = 32;
constexpr u32 kBackupBootSector = 6;
constexpr u32 kFsInfoSector = 1;
constexpr u32 kBufferBytes = 65536;
// Below this many sectors the driver's table would choose FAT16.
constexpr u64 kFat16Limit = 8388608;
constexpr u32 kMinFat32Clusters = 65525;
constexpr u32 kMaxFat32Clusters = 0x0FFFFFF5;

// Clears the device's transfer memory on every way out.
struct DmaBinding {
  Ref<BlockDev> device;
  ~DmaBinding() {
    if (device) device->setDmaMemory(nullptr);
  }
};

// `count` blocks from `first`, zeros out of the (zeroed) buffer in pieces
// that fit it.
bool writeZeros(BlockDev* device, u64 first, u64 count, u32 blocksPerBuffer) {
  while (count > 0) {
    const u32 n = static_cast<u32>(std::min<u64>(count, blocksPerBuffer));
    if (device->writeDma(first, n, 0) != n) return false;
    first += n;
    count -= n;
  }
  return true;
}

// The 11-byte label field: the first 11 characters, blank-padded.
void labelField(u8* field, const Ref<String>& label) {
  std::memset(field, ' ', 11);
  const u32 n = label ? std::min<u32>(label->length(), 11) : 0;
  if (n == 0) {
    std::memcpy(field, "NO NAME    ", 11);
    return;
  }
  std::memcpy(field, label->c_str(), n);
}

}  // namespace

bool formatFat32(Ref<BlockDev> device, Ref<String> label, bool fat32Only, u32 sizeSectors) {
  if (!device) return false;
  const u32 blockSize = device->blockSize();
  if (blockSize < 512 || blockSize > 4096 || (blockSize & (blockSize - 1)) != 0) return false;
  const u64 total = std::min<u64>(sizeSectors, device->blockCount());
  if (!fat32Only && total < kFat16Limit) return false;
  const u32 spc = fat::fat32SectorsPerCluster(total);
  if (spc == 0) return false;
  const u32 fatSize = fat::fat32FatSectors(total, kReserved, spc, blockSize);
  const u64 dataStart = kReserved + 2ull * fatSize;
  if (fatSize == 0 || dataStart + spc > total) return false;
  const u64 clusters = (total - dataStart) / spc;
  if (clusters < kMinFat32Clusters || clusters >= kMaxFat32Clusters) return false;

  // The buffer holds the reserved sectors at once, whatever the block size.
  const u32 bufferBytes = std::max<u32>(kBufferBytes, kReserved * blockSize);
  elog(kLogInfo)->print("Creating PMem, size = ").print(bufferBytes).endl();
  Ref<PMem> memory = PMem::create(bufferBytes);
  if (!memory || memory->size() < bufferBytes) return false;
  if (!device->setDmaMemory(memory)) return false;
  DmaBinding binding{device};
  u8* buf = memory->base();
  const u32 blocksPerBuffer = bufferBytes / blockSize;
  Ref<RandomInt> random = Random::create();

  std::memset(buf, 0, bufferBytes);
  u8* bs = buf;
  bs[0] = 0xEB;
  bs[1] = 0x3E;
  bs[2] = 0x90;
  std::memcpy(bs + 3, "Vortaly\0", 8);
  le::put16(bs + 11, static_cast<u16>(blockSize));
  bs[13] = static_cast<u8>(spc);
  le::put16(bs + 14, kReserved);
  bs[16] = 2;
  bs[21] = 0xF8;
  le::put16(bs + 24, 63);
  le::put16(bs + 26, 255);
  le::put32(bs + 32, static_cast<u32>(total));
  le::put32(bs + 36, fatSize);
  le::put32(bs + 44, 2);
  le::put16(bs + 48, kFsInfoSector);
  le::put16(bs + 50, kBackupBootSector);
  bs[64] = 0x80;
  bs[66] = 0x29;
  le::put32(bs + 67, random ? random->next(kAllOnes32) : 0);
  labelField(bs + 71, label);
  std::memcpy(bs + 82, "FAT32   ", 8);
  le::put16(bs + 510, 0xAA55);
  // A device sector larger than 512 bytes carries the signature at its end
  // as well, where checkers of such volumes look for it.
  if (blockSize > 512) le::put16(bs + blockSize - 2, 0xAA55);
  std::memcpy(buf + static_cast<size_t>(kBackupBootSector) * blockSize, bs, blockSize);

  // FSInfo in the sector the boot sector names.
  u8* fsi = buf + static_cast<size_t>(kFsInfoSector) * blockSize;
  le::put32(fsi + 0, 0x41615252);
  le::put32(fsi + 484, 0x61417272);
  le::put32(fsi + 488, static_cast<u32>(clusters - 1));
  le::put32(fsi + 492, 3);
  le::put32(fsi + 508, 0xAA550000);

  if (device->writeDma(0, kReserved, 0) != kReserved) return false;

  std::memset(buf, 0, bufferBytes);
  for (u32 copy = 0; copy < 2; ++copy) {
    const u64 fatStart = kReserved + static_cast<u64>(copy) * fatSize;
    if (!writeZeros(device.get(), fatStart + 1, fatSize - 1, blocksPerBuffer)) return false;
  }
  if (!writeZeros(device.get(), dataStart, spc, blocksPerBuffer)) return false;

  if (label && label->length() > 0) {
    Ref<RTC> rtc = RTC::create();
    const u16 time = FATFileSystemBase::timeStamp(rtc), date = FATFileSystemBase::dateStamp(rtc);
    labelField(buf, label);
    buf[11] = 0x08;
    le::put16(buf + 14, time);
    le::put16(buf + 16, date);
    le::put16(buf + 18, date);
    le::put16(buf + 22, time);
    le::put16(buf + 24, date);
    if (device->writeDma(dataStart, 1, 0) != 1) return false;
    std::memset(buf, 0, 32);
  }

  le::put32(buf + 0, 0x0FFFFFF8);
  le::put32(buf + 4, 0x0FFFFFFF);
  le::put32(buf + 8, 0x0FFFFFF8);
  if (device->writeDma(kReserved, 1, 0) != 1) return false;
  if (device->writeDma(kReserved + static_cast<u64>(fatSize), 1, 0) != 1) return false;
  return true;
}

}  // namespace Orvane14
