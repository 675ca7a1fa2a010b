#include "app/copyplaces.h"

#include <sys/stat.h>

#include <memory>

#include "app/configuration.h"
#include "app/drivepartition.h"
#include "app/entry.h"
#include "engine/partition/disk.h"
#include "platform/blockdev/device_registry.h"
#include "platform/blockdev/partition_table.h"

namespace Orvane14 {

namespace {

enum : u32 {
  // 325 to 328 are the window's same-disk notice.
  txtTargetHoldsSource = 690,
  txtTargetsOverlap = 691,
  txtGuidPartitionTable = 692,
  txtImagePlaceMounted = 329,
};

// Where an image place keeps its images on the host: a volume with
// sectors is its own range; a directory is itself, on the medium its file
// system lives on.
struct PlaceRanges {
  bool known = false;
  DeviceIdentity self;
  bool mediumKnown = false;
  DeviceIdentity medium;
};

PlaceRanges placeRanges(const Ref<Drive>& place) {
  PlaceRanges p;
  if (identityOf(place, &p.self)) {
    p.known = p.mediumKnown = true;
    p.medium = p.self;
    return p;
  }
  const s32 letter = place ? place->w32GetWindowsDriveNr() : -1;
  if (letter < 0) return p;
  std::shared_ptr<const DeviceRegistry> registry = DeviceRegistry::current();
  const RegistryVolume* v = registry ? registry->volume(static_cast<u32>(letter)) : nullptr;
  if (!v || v->hasSectors()) return p;
  struct stat st;
  if (v->root.empty() || ::stat(v->root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return p;
  // Two names of one directory meet in the directory itself.
  p.self.extents.assign(1, DeviceExtent{st.st_dev, st.st_ino, 0, 1});
  p.known = true;
  // The file system's own device, followed down to the sectors it stands
  // for; a device number sysfs does not know (a file system without a
  // disk) meets nothing but itself.
  identifyBlockDevice(st.st_dev, 0, kAllOnes64, &p.medium);
  p.mediumKnown = !p.medium.extents.empty();
  return p;
}

// A GUID partition table survives a copy only as the raw sectors it is:
// its backup header sits in the disk's last block and both headers name
// the disk's size, so every sector goes unchanged (none skipped as unused,
// no volume moved, nothing between partitions left behind where a hybrid
// table names some) onto drives of exactly the source's size.
bool keepsGuidPartitionTable(const CopyPlaces& c) {
  if (c.usedOnly || c.rearranged || c.targetKind != kKindDrive || c.targets.empty()) return false;
  if (!c.betweenPartitions) {
    // The copy then plans from the table the engine reads, which passes
    // the protective entry over: with other entries beside it, only those
    // would be copied.
    Ref<Disk> disk = Disk::create(c.source, String::create());
    if (!disk || disk->partition(0)) return false;
  }
  for (const Ref<Drive>& t : c.targets) {
    if (!t || t->blockSize() != c.source->blockSize() || t->blockCount() != c.source->blockCount()) return false;
  }
  return true;
}

}  // namespace

u32 placeRefusalText(PlaceRefusal why) noexcept {
  switch (why) {
    case PlaceRefusal::kTargetHoldsSource:
      return txtTargetHoldsSource;
    case PlaceRefusal::kTargetsOverlap:
      return txtTargetsOverlap;
    case PlaceRefusal::kGuidPartitionTable:
      return txtGuidPartitionTable;
    case PlaceRefusal::kImagePlaceMounted:
      return txtImagePlaceMounted;
    case PlaceRefusal::kNone:
      break;
  }
  return 0;
}

bool identityOf(const Ref<BlockDev>& device, DeviceIdentity* out) {
  if (!device || !out) return false;
  if (Ref<Drive> d = refCast<Drive>(device)) return DeviceRegistry::identify(d->deviceName(), 0, kAllOnes64, out);
  Ref<DrivePartition> p = refCast<DrivePartition>(device);
  Ref<Drive> d = p ? p->drive() : nullptr;
  if (!d) return false;
  const u64 bs = d->blockSize();
  if (bs == 0 || p->startBlock() > kAllOnes64 / bs || p->blockCount() > kAllOnes64 / bs) return false;
  return DeviceRegistry::identify(d->deviceName(), p->startBlock() * bs, p->blockCount() * bs, out);
}

bool isPartitionPlace(const Ref<Drive>& place) {
  const s32 letter = place ? place->w32GetWindowsDriveNr() : -1;
  if (!isHostedOnWindows() || letter < 0 || letter >= 26 || !place->isLogical()) return false;
  std::shared_ptr<const DeviceRegistry> registry = DeviceRegistry::current();
  const RegistryVolume* v = registry ? registry->volume(static_cast<u32>(letter)) : nullptr;
  return v && v->hasSectors() && !v->namedByDirectory;
}

bool holdsGuidPartitionTable(const Ref<Drive>& drive) {
  const u32 size = drive ? drive->blockSize() : 0;
  if (size < MbrLayout::kTableBytes) return false;
  std::vector<u8> block(size, 0);
  return drive->read(0, 1, block.data()) == 1 && MbrLayout::hasProtectiveEntry(block.data());
}

PlaceRefusal checkCopyPlaces(const CopyPlaces& c) {
  const bool sourceImage = c.sourceKind == kKindImage, targetImage = c.targetKind == kKindImage;
  // The program's own drivers would write (or read) a file system under
  // the host's, which keeps its own picture of it: either would see the
  // other's changes as damage.
  auto mounted = [](const Ref<Drive>& place) {
    Ref<String> at = isPartitionPlace(place) ? place->mountPoint() : nullptr;
    return at && at->length() != 0;
  };
  if (sourceImage && mounted(c.source)) return PlaceRefusal::kImagePlaceMounted;
  if (targetImage) {
    for (const Ref<Drive>& t : c.targets)
      if (mounted(t)) return PlaceRefusal::kImagePlaceMounted;
  }
  Ref<BlockDev> srcDev = c.source;
  if (c.source && c.sourceKind == kKindPartition && c.sourcePartition >= 0)
    srcDev = c.source->partition(static_cast<u32>(c.sourcePartition));
  // An image is read from the medium its place lies on.
  DeviceIdentity s;
  bool sourceKnown = false;
  if (sourceImage) {
    PlaceRanges place = placeRanges(c.source);
    sourceKnown = place.mediumKnown;
    s = std::move(place.medium);
  } else {
    sourceKnown = identityOf(srcDev, &s);
  }
  std::vector<DeviceIdentity> seen;
  for (size_t i = 0; i < c.targets.size(); ++i) {
    const Ref<Drive>& t = c.targets[i];
    const s32 part = i < c.targetPartitions.size() ? c.targetPartitions[i] : -1;
    Ref<BlockDev> dev = t;
    if (t && c.targetKind == kKindPartition && part >= 0) dev = t->partition(static_cast<u32>(part));
    // A target that is not there meets nothing; resolving the targets and
    // the set-up refuse it in their own words.
    if (!dev) continue;
    if (srcDev && dev.get() == srcDev.get()) return PlaceRefusal::kTargetHoldsSource;
    for (size_t j = 0; j < i; ++j) {
      const s32 other = j < c.targetPartitions.size() ? c.targetPartitions[j] : -1;
      if (c.targets[j].get() == t.get() && (c.targetKind != kKindPartition || other == part))
        return PlaceRefusal::kTargetsOverlap;
    }
    DeviceIdentity self, medium;
    bool known = false, mediumKnown = false;
    if (targetImage) {
      // Two names of one image place would write one image twice; a place
      // on the source's medium would write into what is read.
      PlaceRanges place = placeRanges(t);
      known = place.known;
      self = std::move(place.self);
      mediumKnown = place.mediumKnown;
      medium = std::move(place.medium);
    } else {
      known = mediumKnown = identityOf(dev, &self);
      medium = self;
    }
    if (sourceKnown && mediumKnown && medium.sharesSectors(s)) return PlaceRefusal::kTargetHoldsSource;
    if (!known) continue;
    for (const DeviceIdentity& o : seen) {
      if (o.sharesSectors(self)) return PlaceRefusal::kTargetsOverlap;
    }
    seen.push_back(std::move(self));
  }
  if (c.sourceKind == kKindDrive && holdsGuidPartitionTable(c.source) && !keepsGuidPartitionTable(c))
    return PlaceRefusal::kGuidPartitionTable;
  return PlaceRefusal::kNone;
}

}  // namespace Orvane14
