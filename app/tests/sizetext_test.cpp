// Texts of sizes, times, rates, drives and lists.
#include <gtest/gtest.h>

#include "app/drive.h"
#include "app/drivepartition.h"
#include "app/sizetext.h"
#include "drive_testutil.h"

using namespace Orvane14;

namespace {

// Shows a null result as "<null>", so that it cannot pass for an empty text.
std::string s(const Ref<String>& t) { return t ? t->str() : std::string("<null>"); }
std::string text(u32 i) { return catalogText(i)->str(); }

Ref<TVector<u32>> vec(std::initializer_list<u32> v) {
  Ref<TVector<u32>> out = TVector<u32>::create();
  for (u32 x : v) out->append(x);
  return out;
}

class SizeText : public ::testing::Test {
 protected:
  // Many expected texts are taken from the catalogue by number; without a catalogue, catalogText
  // answers "<undefined>" for any number.
  void SetUp() override { drivetest::loadCatalogue(); }
};

}  // namespace

TEST_F(SizeText, Sizes) {
  struct Row {
    u64 count;
    u32 blockSize;
    const char* size;
    u64 mb;
  };
  // Sizes round up to whole MB: 257 blocks of 4096 bytes are one block over 1 MB and give 2. At
  // 9999 MB the text has changed to GB of 1024 MB, and a dot sets off the last three digits. The
  // last row is 2^53 MB, or 2^43 = 8796093022208 GB; its byte count does not fit in 64 bits.
  const Row rows[] = {
      {9998ull * 2048, 512, "9.998 MB", 9998},
      {9999ull * 2048, 512, "10 GB", 9999},
      {1023, 512, "1 MB", 1},
      {0, 512, "0 MB", 0},
      {1, 4096, "1 MB", 1},                     // rounded up in bytes, not by "+ 2047"
      {257, 4096, "2 MB", 2},
      {3, 2 * 1048576, "6 MB", 6},              // blocks larger than 1 MiB
      {100, 0, "0 MB", 0},                      // a directory volume: no sectors
      {kAllOnes64, 512, "8796093022.208 GB", 9007199254740992ull},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(s(formatSize(r.count, r.blockSize)), r.size) << r.count << " x " << r.blockSize;
    EXPECT_EQ(sizeMB(r.count, r.blockSize), r.mb) << r.count << " x " << r.blockSize;
  }
  EXPECT_EQ(s(sizeCellText(1234567ull * 2048, 512)), "1,234,567 MB");
  // The product needs more than 64 bits; cut to 64 it would give about a quarter of the right
  // result.
  EXPECT_EQ(muldiv64(kAllOnes64, 4, 8), kAllOnes64 / 2);  // exact in between
  EXPECT_EQ(muldiv64(5, 5, 0), 0u);
}

TEST_F(SizeText, NumbersTimesAndRates) {
  EXPECT_EQ(s(groupThousands(1234567)), "1,234,567");
  EXPECT_EQ(s(groupThousands(999)), "999");
  EXPECT_EQ(s(groupThousands(1000)), "1,000");
  EXPECT_EQ(s(groupThousands(0)), "0");
  EXPECT_EQ(s(formatDuration(59)), "00:59");
  EXPECT_EQ(s(formatDuration(3661)), "01:01:01");
  // Hours are not cut to two digits: 360000 s is 100 h.
  EXPECT_EQ(s(formatDuration(360000)), "100:00:00");
  // A started minute counts as a whole one, so 61 s becomes 2.
  EXPECT_EQ(s(formatTransferTime(61)), "2 " + text(517));
  EXPECT_EQ(s(formatTransferTime(3600)), "1:00 " + text(516));
  EXPECT_EQ(s(formatTransferTime(0)), "0 " + text(517));
  EXPECT_EQ(s(formatSpeed(4095)), "4,095 KB/s");
  EXPECT_EQ(s(formatSpeed(4096)), std::string("4").append(text(574)).append("0 MB/s"));
  // 4294967295 / 1024 is 4194303.999: the single decimal is cut, not rounded up.
  EXPECT_EQ(s(formatSpeed(0xFFFFFFFF)), "4194303" + text(574) + "9 MB/s");
}

TEST_F(SizeText, ListsAndTrims) {
  EXPECT_EQ(countDistinct(vec({3, 1, 3})), 2u);
  EXPECT_EQ(countDistinct(vec({})), 1u);
  // Drives count from 0 but are shown from 1, in rising order whatever the order of the list.
  EXPECT_EQ(s(joinedDriveText(vec({2, 0}))), "#1, #3");
  EXPECT_EQ(s(targetListText(vec({4}))), text(62) + " #5");
  EXPECT_EQ(s(targetListText2(vec({1, 0}))), text(61) + " #1, #2");
  // The two lists pair by position: drive 0 with partition 1 gives #1:2, drive 2 with partition 0
  // gives #3:1.
  EXPECT_EQ(s(partitionListText2(vec({0, 2}), vec({1, 0}))), text(61) + " #1:2, #3:1");
  EXPECT_EQ(s(trim(String::create(" \t a b \r\n"))), "a b");
  EXPECT_EQ(s(trimLeft(String::create("  x "))), "x ");
  EXPECT_EQ(s(trim(String::create(" \f "))), "");
  EXPECT_FALSE(trim(nullptr));
  EXPECT_EQ(s(imageBaseName(String::create("Backup.img"))), "Backup");
  // The ending stays when removing it would leave no name.
  EXPECT_EQ(s(imageBaseName(String::create(".IMG"))), ".IMG");
  EXPECT_EQ(s(imageBaseName(String::create("a.iso"))), "a.iso");
}

TEST_F(SizeText, DrivesVolumesAndRows) {
  Ref<drivetest::ScriptedDev> dev = drivetest::ScriptedDev::create(512, 4096 * 2048ull);
  dev->firmwareText = drivetest::driveInfo(0, "Disk");
  Ref<Drive> d = Drive::create(dev, String::create("W32_PHYS_BD0"));
  EXPECT_EQ(s(driveText(d, 0)), "#1 Scripted (4,096 MB)");
  EXPECT_EQ(s(imageText(nullptr, 1)), "#2 (10,000 MB)");
  EXPECT_EQ(s(driveShortText(d, 2)), "#3 Scripted");
  EXPECT_EQ(s(driveLabelText(d, 2)), "#3 Scripted ");
  // The rows of a list of 12 drives, the largest 123,456 MB.
  const std::string pair = " \xA0";
  // One pair stands in for each missing digit: "1" against "12" takes one, 4,096 against 123,456
  // takes two.
  EXPECT_EQ(s(driveRowText(d, 0, 12, 123456)), "#" + pair + "1:   IDE     " + pair + pair + "4,096 MB  -  Scripted");
  d->setDynamic(true);
  EXPECT_EQ(s(driveRowText(d, 10, 12, 4096)), "#11:   DYN    4,096 MB  -  Scripted");

  Ref<DrivePartition> whole = d->partition(0);
  ASSERT_TRUE(whole);  // no table on the scripted disk: one whole-disk entry
  EXPECT_EQ(s(partitionText(whole)), text(91) + " (4,096 MB)");
  // Against 1,234,567 three digits and a comma are missing: three pairs, then a single \xA0 for
  // the comma.
  EXPECT_EQ(s(partitionRowText(whole, 0, 1, 1234567, String::create("C:"))),
            "#1:   - C: - " + pair + pair + pair + "\xA0" + "4,096 MB  -  " + text(91));

  Ref<drivetest::ScriptedDev> vdev = drivetest::ScriptedDev::create(512, 2048 * 300);
  vdev->firmwareText = drivetest::volumeInfo("0", 4, "DATA", "NTFS");
  EXPECT_EQ(s(volumeText(Drive::create(vdev, String::create("W32_VOL_BD4")))), "Volume E: 'DATA' - NTFS -  (300 MB)");
  // This volume has no sectors to count, so its 1,234 MB comes from the "1234" in the volume
  // information.
  Ref<drivetest::ScriptedDev> dir = drivetest::ScriptedDev::create(0, 0);
  dir->firmwareText = drivetest::volumeInfo("", 6, "N/A", "", "1234");
  EXPECT_EQ(s(volumeText(Drive::create(dir, String::create("W32_VOL_BD6")))),
            "Volume G: [" + text(344) + "] -  (1,234 MB)");
}
