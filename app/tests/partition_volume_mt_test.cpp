// The volume values of a partition asked for from several threads at once:
// the volume is read once, and every thread sees the same values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/drive.h"
#include "app/drivepartition.h"
#include "drive_testutil.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;

TEST(PartitionVolumeThreads, FirstAsksFromSeveralThreadsSeeOneReading) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  // The volume information logs to "sparsa.log" where the program runs.
  char* previous = getcwd(nullptr, 0);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  const std::string img = dir.file("d.img");
  ASSERT_TRUE(drivetest::mkdisk(img, "-s 32M -p fat16:16M"));
  {
    drivetest::Host host(img);
    Ref<Drive> d = Drive::create(String::create("W32_PHYS_BD0"));
    ASSERT_TRUE(d);
    Ref<DrivePartition> p = d->partition(0);
    ASSERT_TRUE(p);
    struct Seen {
      std::string label, fileSystem;
      u64 freeSectors = 0;
    };
    std::vector<Seen> seen(4);
    std::vector<std::thread> threads;
    for (Seen& s : seen)
      threads.emplace_back([&p, &s] {
        s.freeSectors = p->freeSectors();
        Ref<String> label = p->label(), fs = p->fileSystemName();
        s.label = label ? label->str() : "(null)";
        s.fileSystem = fs ? fs->str() : "(null)";
      });
    for (std::thread& t : threads) t.join();
    for (const Seen& s : seen) {
      EXPECT_EQ(s.label, "VTY_P1");
      EXPECT_EQ(s.fileSystem, "FAT16");
      EXPECT_EQ(s.freeSectors, seen[0].freeSectors);
    }
    EXPECT_GT(seen[0].freeSectors, 0u);
  }
  EXPECT_EQ(chdir(previous), 0);
  std::free(previous);
}
