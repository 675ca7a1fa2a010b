// An NTFS volume smaller than its partition: the partition is shrunk to
// fit it, with the copy of the boot sector in the new last sector.
#include "bootrepair/mbrhelper.h"
#include "bootrepair/tests/bootrepair_testutil.h"
#include "engine/fs/filesystem.h"
#include "engine/partition/disk.h"
#include "engine/partition/parttypes.h"

using namespace Orvane14;
using namespace brtest;

TEST(ResizePartition, ShrinksAnNtfsPartitionOntoItsFileSystem) {
  constexpr u64 kStart = 2048, kPartition = 2000000, kFileSystem = 1500000;
  testsupport::TempDir dir;
  const std::string image = dir.file("d.img"), volume = dir.file("v.img");
  ASSERT_EQ(run("truncate -s " + std::to_string((kStart + kPartition) * 512) + " " + shellQuote(image) +
                " && printf 'label: dos\\nstart=2048, size=2000000, type=7\\n' | sfdisk -q " + shellQuote(image) +
                " >/dev/null 2>&1 && truncate -s " + std::to_string(kPartition * 512) + " " + shellQuote(volume) +
                " && mkntfs -Q -F -q -s 512 -p 2048 -H 255 -S 63 " + shellQuote(volume) + " " +
                std::to_string(kFileSystem + 1) + " >/dev/null 2>&1 && dd if=" + shellQuote(volume) + " of=" +
                shellQuote(image) + " bs=512 seek=2048 conv=notrunc,sparse status=none"),
            0);

  // mkntfs keeps the last of the sectors it is given for the copy of the
  // boot sector: the file system has kFileSystem sectors. The copy is
  // zeroed here so that the check below sees the step's own write.
  ASSERT_EQ(peek(image, (kStart + kFileSystem) * 512 + 3, 4), (std::vector<u8>{'N', 'T', 'F', 'S'}));
  poke(image, (kStart + kFileSystem) * 512, std::vector<u8>(512, 0));

  parttest::ImageDrive drive(image);
  Ref<Medium> target = Medium::create(drive.device(), kStart, nullptr);
  Ref<Disk> disk = Disk::create(drive.device(), String::create());
  const bool engineKnowsNtfs = probeFileSystem(findPartitionByStart(disk, kStart))->fileSystemType() == kFsNtfs;
  MbrHelperOptions in;
  in.resizePartition = 1;
  in.newSize = kFileSystem + 1;
  if (engineKnowsNtfs) {
    u64 proposed = 0;
    MbrHelper::getRecommendedSettings(nullptr, target, nullptr, &proposed);
    EXPECT_EQ(proposed, kFileSystem + 1);
    // One sector short would put the copy of the boot sector inside the
    // file system.
    MbrHelperOptions tooSmall = in;
    tooSmall.newSize = kFileSystem;
    const std::string before = sha(image);
    EXPECT_FALSE(MbrHelper::process(nullptr, target, tooSmall).resizePartition);
    EXPECT_EQ(sha(image), before);
  } else {
    std::printf("proposed size and the refusal left out: the engine does not recognise NTFS in this build\n");
  }
  ASSERT_TRUE(MbrHelper::process(nullptr, target, in).resizePartition);

  EXPECT_EQ(parttest::sfdiskDump(image).at(0).sectors, kFileSystem + 1);
  const auto dumpAt = [&](u64 sector) {
    return tool("xxd -s " + std::to_string(sector * 512) + " -l 512 " + shellQuote(image) + " | cut -c10-");
  };
  EXPECT_EQ(dumpAt(kStart + kFileSystem), dumpAt(kStart));
  extract(image, 512, kStart, kFileSystem + 1, volume);
  std::string out;
  EXPECT_EQ(run("ntfsfix -n " + shellQuote(volume) + " 2>&1", &out), 0) << out;
  EXPECT_EQ(run("ntfsresize -i -f " + shellQuote(volume) + " 2>&1", &out), 0) << out;
}
