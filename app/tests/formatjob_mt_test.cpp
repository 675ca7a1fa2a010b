// The format job on its own thread over fixture disks: each target's
// answer, the volumes it formatted judged by fsck.fat, and every target it
// refused left byte for byte as it was.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/formatjob.h"
#include "app/kivhw.h"
#include "app/tests/app_testutil.h"
#include "app/tests/drive_testutil.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;
using apptest::sha;

namespace {

// fsck.fat finds nothing to mend in `sectors` sectors of `image` from `start`.
bool fatClean(const std::string& image, unsigned long start, unsigned long sectors) {
  std::string vol = image + ".vol", out;
  bool ok = apptest::checkFat(image, start, sectors, vol, &out) == 0;
  run("rm -f " + shellQuote(vol));
  if (!ok) ADD_FAILURE() << out;
  return ok;
}

struct Target {
  const char* what;
  s32 letter;  // a volume by its letter (0 = A), or -1 for the drive at database index `drive`
  u32 drive;
  u32 partition;
  bool succeeded, lockFailed;
};

// Runs one job over the targets and checks its answers.
void runJob(const std::vector<Target>& targets) {
  std::vector<u32> drives, parts;
  for (const Target& t : targets) {
    s32 index = t.letter >= 0 ? KivHW::findLetterW32(static_cast<u32>(t.letter)) : static_cast<s32>(t.drive);
    ASSERT_GE(index, 0) << t.what;
    drives.push_back(static_cast<u32>(index));
    parts.push_back(t.partition);
  }
  Ref<FormatJob> job = FormatJob::start(drives, parts);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->driveCount(), targets.size());
  EXPECT_EQ(job->driveIndices(), drives);
  EXPECT_EQ(job->partitionIndices(), parts);
  // The answers are read only once the job says it is done, as a status
  // window does; the thread sanitizer checks that this is enough.
  while (!job->isDone()) Thd::sleep(5);
  for (u32 i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i].what);
    EXPECT_EQ(job->succeeded(i), targets[i].succeeded);
    EXPECT_EQ(job->lockFailed(i), targets[i].lockFailed);
  }
  EXPECT_FALSE(job->succeeded(job->driveCount()));
  EXPECT_FALSE(job->lockFailed(job->driveCount()));
  EXPECT_TRUE(job->wait(10000));
}

}  // namespace

// Hosted, volumes are held while they are formatted: one that another
// program holds is refused, and a physical drive is never formatted.
TEST(FormatJob, HostedFormatsOnlyVolumesItCanHold) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string a = dir.file("a.img"), b = dir.file("b.img"), c = dir.file("c.img");
  for (const std::string& img : {a, b, c}) ASSERT_TRUE(drivetest::mkdisk(img, "-s 48M -p raw:40M"));
  const std::string shaB = sha(b), shaC = sha(c);
  drivetest::Host host(a + "," + b + "," + c, "C=0:1,D=1:1");
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();
  ASSERT_FALSE(KivHW::drive(2)->isLogical());
  const int fd = open(b.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  runJob({{"a free volume", 2, 0, FormatJob::kWholeDrive, true, false},
          {"a volume another program holds", 3, 0, FormatJob::kWholeDrive, false, true},
          {"a physical drive", -1, 2, 0, false, true}});
  close(fd);
  EXPECT_TRUE(fatClean(a, 2048, 81920));
  EXPECT_EQ(sha(b), shaB);
  EXPECT_EQ(sha(c), shaC);
}

// Hosted, a volume whose writes fail is not formatted, and the drive reads
// what its medium holds afterwards, not the boot sector that never got
// there.
TEST(FormatJob, HostedFailedWriteLeavesNoFileSystemBehind) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string a = dir.file("a.img");
  ASSERT_TRUE(drivetest::mkdisk(a, "-s 48M -p raw:40M"));
  const std::string before = sha(a);
  drivetest::Host host(a + "#badwrite=0-200000", "C=0:1");
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();
  runJob({{"a volume that cannot be written", 2, 0, FormatJob::kWholeDrive, false, false}});
  const s32 c = KivHW::findLetterW32(2);
  ASSERT_GE(c, 0);
  Ref<Drive> volume = KivHW::drive(static_cast<u32>(c));
  EXPECT_FALSE(volume->hasHeldBlock());
  std::vector<u8> block(volume->blockSize(), 0xAA);
  ASSERT_EQ(volume->read(0, 1, block.data()), 1u);
  EXPECT_EQ(block, std::vector<u8>(block.size(), 0)) << "block 0 is not what the medium holds";
  EXPECT_EQ(sha(a), before);
}

// On the boot system drives are formatted as they are: a whole drive
// becomes one FAT32 volume, a partition one inside its table.
TEST(FormatJob, BootSystemFormatsDrivesAndPartitions) {
  drivetest::loadCatalogue();
  testsupport::TempDir dir;
  const std::string a = dir.file("a.img"), b = dir.file("b.img");
  ASSERT_EQ(run("truncate -s 40M " + shellQuote(a)), 0);
  ASSERT_TRUE(drivetest::mkdisk(b, "-s 48M -p raw:40M"));
  drivetest::Host host(a + "," + b, nullptr, true);
  KivHW::start();
  KivHW::requestRescan();
  KivHW::waitReady();
  runJob({{"a whole drive", -1, 0, FormatJob::kWholeDrive, true, false},
          {"a partition", -1, 1, 0, true, false}});
  EXPECT_TRUE(fatClean(a, 0, 81920));
  EXPECT_TRUE(fatClean(b, 2048, 81920));
  std::string out;
  EXPECT_EQ(run("sfdisk --verify " + shellQuote(b) + " 2>&1", &out), 0) << out;
}
