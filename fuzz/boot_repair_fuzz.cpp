// Boot repair over mutated disks: every step of a run on the whole disk
// (the disk ID rewritten in the boot store and the system hive included)
// and on each partition, the proposed settings, the activator, the decider
// and finally the wipe, on a sparse memory device.
//
// The input is a u32 block count (cut to 2^18 blocks; its top bit set:
// blocks of 4096 bytes, else 512) followed by any number of (u32 block,
// 512 bytes) records, each filling the first 512 bytes of its block; blocks
// no record names read as zeros.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bootrepair/mbrhelper.h"
#include "bootrepair/partactivator.h"
#include "engine/enginelog.h"
#include "engine/partition/disk.h"
#include "fuzz/fuzz_devices.h"

using namespace Orvane14;

namespace {

MbrHelperOptions everyStep(u32 mode) {
  MbrHelperOptions o;
  o.adjustPartitionType = o.resizePartition = o.adjustMBRCHS = 1;
  o.adjustBSOffset = o.adjustBSCHS = o.patchLBA = o.changeTargetVolumeID = 1;
  // The disk ID with the BCD store and the SYSTEM hive: a step of the
  // whole disk (a partition's run leaves it out).
  o.changeMBRWinIDAndBCD = 1;
  o.adjustDriver = mode & 1;
  o.partitionType = 0x07;
  o.newSize = 100;
  o.chsMode = mode;
  for (u32 i = 0; i < 4; ++i) o.chsCylinders[i] = 1024, o.chsHeads[i] = 255, o.chsSectors[i] = 63;
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    MbrHelper::seedRandom(1);
    return true;
  }();
  (void)quiet;
  Ref<fuzzing::SparseDev> dev = fuzzing::sparseDevFromRecords(data, size);
  if (!dev) return 0;
  std::vector<u64> starts;
  if (Ref<Disk> disk = Disk::create(dev, String::create())) {
    for (u32 i = 0; i < disk->partitionCount() && i < 8; ++i)
      if (Ref<Partition> p = disk->partition(i)) starts.push_back(p->startSector());
    PartActivator activator(disk);
    (void)activator.activated();
    (void)activator.activate(data[size - 1] % 6);
  }
  (void)MbrHelper::process(nullptr, Medium::createWhole(dev), everyStep(size % 5));
  for (u64 s : starts) {
    (void)MbrHelper::process(nullptr, Medium::create(dev, s, nullptr), everyStep(3));
    u32 type = 0;
    u64 sectors = 0;
    MbrHelper::getRecommendedSettings(nullptr, Medium::create(dev, s, nullptr), &type, &sectors);
    PartDecider decider(Medium::create(dev, s, nullptr)->device());
    (void)decider.winPartition();
  }
  PartDecider whole(dev);
  (void)whole.bootPartition();
  if (!starts.empty()) MbrHelper::annihilateDiskStructures(Medium::create(dev, starts[0], nullptr));
  MbrHelper::annihilateDiskStructures(Medium::createWhole(dev));
  (void)MbrHelper::removeMediaDirect(Medium::createWhole(dev));
  EngineLog::instance()->setLevel(0);
  return 0;
}
