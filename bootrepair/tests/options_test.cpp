// The record as it comes back, and the one generator of new volume IDs.
#include <cstring>

#include "bootrepair/mbrhelper.h"
#include "bootrepair/tests/bootrepair_testutil.h"

using namespace Orvane14;
using namespace brtest;

TEST(MbrHelperOptions, NoStepRequestedComesBackAsGiven) {
  testsupport::TempDir dir;
  const std::string image = dir.file("d.img");
  ASSERT_TRUE(makeDisk(image, "-s 20M -p fat16:16M --no-fill"));
  const std::string before = sha(image);
  parttest::ImageDrive drive(image);
  MbrHelperOptions in;
  // These fields only carry values and request no step. They are non-zero so that a record cleared
  // on its way back would not compare equal.
  in.partitionType = 0x0C;
  in.newSize = 1234;
  in.chsMode = 2;
  in.chsHeads[2] = 255;
  in.adjustDriver = 1;  // without its step it changes nothing
  const MbrHelperOptions out = MbrHelper::process(nullptr, Medium::create(drive.device(), 2048, nullptr), in);
  EXPECT_EQ(std::memcmp(&in, &out, sizeof in), 0);
  EXPECT_EQ(sha(image), before);

  // No device: nothing can be opened, and the whole record is zero.
  const MbrHelperOptions none = MbrHelper::process(nullptr, Medium::create(), in);
  const MbrHelperOptions zero{};
  EXPECT_EQ(std::memcmp(&none, &zero, sizeof none), 0);
}

TEST(MbrHelperRandom, TwoRunsDrawSuccessiveNumbersOfOneSequence) {
  MbrHelper::seedRandom(99);
  u8 expected[8];
  for (u8& b : expected) b = static_cast<u8>(MbrHelper::random()->next(255));
  // Seeding again restarts the sequence. Without it the runs would draw numbers 9 to 16 while
  // expected holds 1 to 8.
  MbrHelper::seedRandom(99);

  testsupport::TempDir dir;
  const std::string image = dir.file("d.img");
  ASSERT_TRUE(makeDisk(image, "-s 20M -p fat16:16M --no-fill"));
  MbrHelperOptions in;
  in.changeTargetVolumeID = 1;
  // The generator carries on from run to run: run 0 must write expected[0] to expected[3] and run
  // 1 expected[4] to expected[7], so a run has to draw exactly four numbers.
  for (u32 run = 0; run < 2; ++run) {
    parttest::ImageDrive drive(image);
    const MbrHelperOptions out = MbrHelper::process(nullptr, Medium::create(drive.device(), 2048, nullptr), in);
    ASSERT_TRUE(out.changeTargetVolumeID);
    // The FAT16 volume ID sits at byte 39 of the boot sector.
    EXPECT_EQ(peek(image, 2048 * 512 + 39, 4), std::vector<u8>(expected + 4 * run, expected + 4 * run + 4));
  }
}

TEST(MbrHelperSteps, AWriteThatFailsIsAFailedStep) {
  struct Case {
    const char* what;
    bool whole;
    void (*set)(MbrHelperOptions&);
  };
  const Case cases[] = {
      {"type", false, [](MbrHelperOptions& o) { o.adjustPartitionType = 1; }},
      {"resize", false, [](MbrHelperOptions& o) { o.resizePartition = 1; }},
      {"table CHS", true, [](MbrHelperOptions& o) { o.adjustMBRCHS = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Ref<parttest::SparseDev> dev = parttest::SparseDev::create(20000);
    // The entry starts at 2048, where the partition cases aim their medium. Its type 0x83 and size
    // 8192 differ from the requested 0x07 and 4096, so both steps have something to write.
    parttest::putEntry(*dev, 0, 0, 0x00, 0x83, 2048, 8192);
    parttest::sign(*dev, 0);
    // The partition table lies in block 0, so this one refusal hits each of the three steps.
    dev->failWrite(0);
    MbrHelperOptions in;
    in.partitionType = 0x07;
    in.newSize = 4096;
    in.chsCylinders[0] = 1024, in.chsHeads[0] = 16, in.chsSectors[0] = 63;
    c.set(in);
    const MbrHelperOptions out =
        MbrHelper::process(nullptr, Medium::create(dev, c.whole ? kAllOnes64 : 2048, nullptr), in);
    // The flags are unsigned, so the sum is 0 just when each of them is 0.
    EXPECT_EQ(out.adjustPartitionType + out.resizePartition + out.adjustMBRCHS, 0);
    EXPECT_EQ(out.adjustDriver, 0u);
    EXPECT_EQ(out.chsHeads[0], 16u);  // a run that happened: the record is not the all-zero one
  }
  Ref<parttest::SparseDev> dev = parttest::SparseDev::create(100);
  // The bad block is 3, not 0: one refused write further in must also turn the answer to false.
  dev->failWrite(3);
  EXPECT_FALSE(MbrHelper::removeMediaDirect(Medium::createWhole(dev)));
}
