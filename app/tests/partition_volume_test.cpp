// What the partitions of a scanned drive tell of their volumes: label,
// file-system name, states and free space of a FAT and an NTFS volume,
// judged by mtools and ntfsinfo, and the values of "no volume information"
// where no volume is (an unformatted partition, free space).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "app/drive.h"
#include "app/drivepartition.h"
#include "drive_testutil.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

namespace {

std::string text(const Ref<String>& s) { return s ? s->str() : std::string("(null)"); }

// The first number that `pattern`'s group matches in a tool's output, with
// the thousands blanks of mtools taken out; -1 when nothing matches.
long long toolNumber(const std::string& command, const std::string& pattern) {
  std::string out;
  if (testsupport::run(command, &out) != 0) return -1;
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(pattern))) return -1;
  std::string digits;
  for (char c : m[1].str())
    if (c >= '0' && c <= '9') digits += c;
  return digits.empty() ? -1 : std::atoll(digits.c_str());
}

// The volume information is logged to "sparsa.log" where the program runs.
struct InDirectory {
  explicit InDirectory(const std::string& path) : previous(getcwd(nullptr, 0)) { entered = chdir(path.c_str()) == 0; }
  ~InDirectory() {
    if (previous && entered && chdir(previous) != 0) ADD_FAILURE() << "cannot return to " << previous;
    std::free(previous);
  }
  char* previous;
  bool entered = false;
};

}  // namespace

TEST(PartitionVolume, FatAndNtfsVolumesTellTheirDetailsTheRestKeepsNone) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  InDirectory here(dir.path());
  ASSERT_TRUE(here.entered);
  const std::string img = dir.file("d.img");
  ASSERT_TRUE(drivetest::mkdisk(img, "-s 64M -p fat16:16M -p ntfs:16M -p raw:8M"));
  const std::string q = testsupport::shellQuote(img);
  const std::string ntfs = testsupport::shellQuote(dir.file("n.vol"));
  ASSERT_EQ(testsupport::run("dd if=" + q + " of=" + ntfs + " bs=512 skip=34816 count=32768 status=none"), 0);
  const long long fatFree = toolNumber("mdir -i " + q + "@@" + std::to_string(2048 * 512) + " ::", "([0-9 ]+) bytes free");
  const long long ntfsFreeClusters = toolNumber("ntfsinfo -m -f " + ntfs, "Free Clusters: ([0-9]+)");
  const long long ntfsClusterBytes = toolNumber("ntfsinfo -m -f " + ntfs, "Cluster Size: ([0-9]+)");
  ASSERT_GT(fatFree, 0);
  ASSERT_GT(ntfsFreeClusters, 0);
  ASSERT_GT(ntfsClusterBytes, 0);

  struct Want {
    u64 start;
    std::string label, fileSystem;
    u32 dirtyState, accessState;
    u64 freeSectors;
  };
  const Want want[] = {
      {2048, "VTY_P1", "FAT16", 0, 0, static_cast<u64>(fatFree / 512)},
      {34816, "VTY_P2", "NTFS", 0, 0, static_cast<u64>(ntfsFreeClusters * ntfsClusterBytes / 512)},
      // Zeros: no file system that a driver takes, sizes from the device.
      {67584, "", "", 3, 3, 0},
  };

  drivetest::Host host(img);
  Ref<Drive> d = Drive::create(String::create("W32_PHYS_BD0"));
  ASSERT_TRUE(d);
  ASSERT_GE(d->partitionCount(), 4u);
  for (u32 i = 0; i < 3; ++i) {
    Ref<DrivePartition> p = d->partition(i);
    SCOPED_TRACE(want[i].fileSystem + " at " + std::to_string(want[i].start));
    ASSERT_EQ(p->startBlock(), want[i].start);
    EXPECT_EQ(text(p->label()), want[i].label);
    EXPECT_EQ(text(p->fileSystemName()), want[i].fileSystem);
    EXPECT_EQ(p->volumeValueA(), want[i].dirtyState);
    EXPECT_EQ(p->volumeValueB(), want[i].accessState);
    EXPECT_EQ(p->volumeFlag(), 0u);
    if (i < 2) {
      EXPECT_EQ(p->freeSectors(), want[i].freeSectors);
    }
  }
  // Free space behind the partitions has no volume to ask.
  Ref<DrivePartition> gap = d->partition(d->partitionCount() - 1);
  ASSERT_EQ(gap->type(), kTypeFreeSpace);
  EXPECT_EQ(text(gap->label()), "(null)");
  EXPECT_EQ(text(gap->fileSystemName()), "(null)");
  EXPECT_EQ(gap->volumeValueA(), DrivePartition::kNoVolumeValue);
  EXPECT_EQ(gap->volumeValueB(), DrivePartition::kNoVolumeValue);
  EXPECT_EQ(gap->freeSectors(), 0u);
}
