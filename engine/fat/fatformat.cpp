#include "engine/fat/fatformat.h"

#include <algorithm>
#include <cstring>

#include "engine/enginelog.h"
#include "engine/fat/fatvolume.h"
#include "platform/core/le.h"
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
constexpr u16 kBackupBootSectorNumber = 6;
constexpr u16 kFsInfoSectorNumber = 1;
constexpr u8 kFats = 2;
constexpr u32 kRootDirCluster = 2;
// The values every FAT32 volume of the program starts with: a short jump
// over the parameter block, the fixed-disk media byte, the translated
// geometry of 255 heads and 63 sectors a track, the first hard disk.
constexpr u8 kJumpCode[3] = {0xEB, 0x3E, 0x90};
constexpr u8 kFixedDiskMedia = 0xF8;
constexpr u16 kSectorsPerTrackValue = 63;
constexpr u16 kHeadsValue = 255;
constexpr u8 kFirstFixedDrive = 0x80;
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
  using namespace fat::bs;
  std::memcpy(bs + kJump, kJumpCode, sizeof(kJumpCode));
  std::memcpy(bs + kOemName, "Vortaly\0", sizeof(fat::BootSector::oemName));
  le::put16(bs + kBytesPerSector, static_cast<u16>(blockSize));
  bs[kSectorsPerCluster] = static_cast<u8>(spc);
  le::put16(bs + kReservedSectors, kReserved);
  bs[kFatCount] = kFats;
  bs[kMedia] = kFixedDiskMedia;
  le::put16(bs + kSectorsPerTrack, kSectorsPerTrackValue);
  le::put16(bs + kHeads, kHeadsValue);
  le::put32(bs + kTotalSectors32, static_cast<u32>(total));
  le::put32(bs + kSectorsPerFat32, fatSize);
  le::put32(bs + kRootCluster, kRootDirCluster);
  le::put16(bs + kFsInfoSector, kFsInfoSectorNumber);
  le::put16(bs + kBackupBootSector, kBackupBootSectorNumber);
  bs[kDriveNumber32] = kFirstFixedDrive;
  bs[kBootSignature32] = kExtendedBootSignature;
  le::put32(bs + kVolumeId32, random ? random->next(kAllOnes32) : 0);
  labelField(bs + kVolumeLabel32, label);
  std::memcpy(bs + kFsTypeText32, "FAT32   ", sizeof(fat::BootSector::ext.fat32.fsTypeText));
  le::put16(bs + kSignature, kSignatureValue);
  // A device sector larger than 512 bytes carries the signature at its end
  // as well, where checkers of such volumes look for it.
  if (blockSize > sizeof(fat::BootSector)) le::put16(bs + blockSize - sizeof(fat::BootSector::signature), kSignatureValue);
  std::memcpy(buf + static_cast<size_t>(kBackupBootSectorNumber) * blockSize, bs, blockSize);

  // FSInfo in the sector the boot sector names.
  u8* fsi = buf + static_cast<size_t>(kFsInfoSectorNumber) * blockSize;
  le::put32(fsi + fat::fsinfo::kLeadSignature, fat::fsinfo::kLeadValue);
  le::put32(fsi + fat::fsinfo::kStructSignature, fat::fsinfo::kStructValue);
  // The root directory's cluster is the only one in use.
  le::put32(fsi + fat::fsinfo::kFreeCount, static_cast<u32>(clusters - 1));
  le::put32(fsi + fat::fsinfo::kNextFree, kRootDirCluster + 1);
  le::put32(fsi + fat::fsinfo::kTrailSignature, fat::fsinfo::kTrailValue);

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
    labelField(buf + fat::de::kName, label);
    buf[fat::de::kAttributes] = fat::de::kAttrVolumeLabel;
    le::put16(buf + fat::de::kCreateTime, time);
    le::put16(buf + fat::de::kCreateDate, date);
    le::put16(buf + fat::de::kAccessDate, date);
    le::put16(buf + fat::de::kWriteTime, time);
    le::put16(buf + fat::de::kWriteDate, date);
    if (device->writeDma(dataStart, 1, 0) != 1) return false;
    std::memset(buf, 0, sizeof(fat::DirEntry));
  }

  // Entry 0 repeats the media byte, entry 1 is the end mark, and entry 2,
  // the root directory's one cluster, ends its chain.
  const u32 firstEntries[] = {0x0FFFFF00 | kFixedDiskMedia, 0x0FFFFFFF, 0x0FFFFFF8};
  for (u32 i = 0; i < 3; ++i) le::put32(buf + i * sizeof(u32), firstEntries[i]);
  if (device->writeDma(kReserved, 1, 0) != 1) return false;
  if (device->writeDma(kReserved + static_cast<u64>(fatSize), 1, 0) != 1) return false;
  return true;
}

}  // namespace Orvane14
