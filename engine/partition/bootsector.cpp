#include "engine/partition/bootsector.h"

#include <algorithm>
#include <cstring>

#include "platform/core/le.h"

namespace Orvane14::bootsector {

bool hasSignature(std::span<const u8> sector) noexcept {
  return sector.size() >= kSectorBytes && le::get16(sector.data() + kSignature) == kSignatureValue;
}

bool isNtfs(std::span<const u8> sector) noexcept {
  return sector.size() >= kSectorBytes && std::memcmp(sector.data() + kOemId, "NTFS    ", kOemIdBytes) == 0;
}

bool setHiddenSectors(std::span<u8> sector, u64 start) noexcept {
  if (sector.size() < kSectorBytes) return false;
  le::put32(sector.data() + kHiddenSectors, static_cast<u32>(std::min<u64>(start, kAllOnes32)));
  return true;
}

bool setTotalSectors(std::span<u8> sector, u64 count) noexcept {
  if (sector.size() < kSectorBytes || isNtfs(sector)) return false;
  const u32 count32 = static_cast<u32>(std::min<u64>(count, kAllOnes32));
  le::put32(sector.data() + kFatTotalSectors32, count32);
  le::put16(sector.data() + kFatTotalSectors16, count32 < 65536 ? static_cast<u16>(count32) : u16{0});
  return true;
}

bool setGeometry(std::span<u8> sector, u32 heads, u32 sectorsPerTrack) noexcept {
  if (sector.size() < kSectorBytes) return false;
  le::put16(sector.data() + kSectorsPerTrack, static_cast<u16>(sectorsPerTrack));
  le::put16(sector.data() + kHeads, static_cast<u16>(heads));
  return true;
}

bool patchLbaOnly(std::span<u8> sector) noexcept {
  if (sector.size() < kSectorBytes || le::get32(sector.data() + kChsFallbackOffset) != kChsFallbackJump) return false;
  le::put32(sector.data() + kChsFallbackOffset, kNoOps);
  return true;
}

}  // namespace Orvane14::bootsector
