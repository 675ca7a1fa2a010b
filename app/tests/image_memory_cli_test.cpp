// The memory of an image and of its restore does not follow the volume's
// size: a compressed image of a drive that is one empty NTFS volume of
// 1 TiB (a sparse file, made by mkntfs -Q) and its restore onto a blank
// drive of that size each peak under 64 MiB of resident memory, as the
// kernel counts the finished process. The volume's cluster bitmap alone is
// 32 MiB at that size; the image stores the volume's defragmenting scheme,
// which once held several maps of every cluster.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "app/tests/app_testutil.h"
#include "tests/support/testsupport.h"

extern char** environ;

using testsupport::run;
using testsupport::shellQuote;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryCounts = false;  // a sanitizer's shadow memory is not the program's
#else
constexpr bool kMemoryCounts = true;
#endif

constexpr long kBoundKiB = 64 * 1024;

using apptest::Outcome;

// Runs the program through the shell, which execs it, and takes the peak
// resident set of that one process from wait4.
Outcome vortaly(const std::string& dir, const std::string& drives, const std::string& volumes,
                const std::vector<std::string>& args) {
  const std::string log = dir + "/run.log";
  // None of the test's own VORTALY_ settings reach the program.
  const std::string cmd =
      apptest::programCommand(VORTALY_PROGRAM, dir, drives, volumes, args) + " >" + shellQuote(log) + " 2>&1";
  Outcome r;
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return r;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.peakKiB = usage.ru_maxrss;
  r.out = testsupport::readFile(log);
  return r;
}

}  // namespace

TEST(ImageMemoryCli, ACompressedImageOfAnEmptyTebibyteNtfsVolumeAndItsRestoreStayUnder64MiB) {
  testsupport::TempDir dir;
  const std::string src = dir.file("src.img"), dst = dir.file("dst.img"), place = dir.file("place");
  ASSERT_EQ(run("truncate -s 1T " + shellQuote(src) + " " + shellQuote(dst) + " && mkdir -p " + shellQuote(place)),
            0);
  std::string made;
  ASSERT_EQ(run("PATH=$PATH:/usr/sbin:/sbin mkntfs -Q -F -q " + shellQuote(src) + " 2>&1", &made), 0) << made;

  const Outcome image = vortaly(dir.path(), src, "P=" + place,
                                {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:big", "-TIMESTAMP:OFF",
                                 "-COMPRESSION:ON"});
  ASSERT_EQ(image.status, 0) << image.out;
  const Outcome restore = vortaly(dir.path(), src + "," + dst, "P=" + place,
                                  {"-MODE:I2D", "-SRCVOL:P", "-SRCIMG:big", "-DSTDRV:1"});
  ASSERT_EQ(restore.status, 0) << restore.out;
  std::string judged;
  EXPECT_EQ(run("PATH=$PATH:/usr/sbin:/sbin ntfsfix -n " + shellQuote(dst) + " 2>&1", &judged), 0) << judged;
  if (kMemoryCounts) {
    EXPECT_LT(image.peakKiB, kBoundKiB) << "image, peak KiB";
    EXPECT_LT(restore.peakKiB, kBoundKiB) << "restore, peak KiB";
  }
  RecordProperty("image_peak_kib", std::to_string(image.peakKiB));
  RecordProperty("restore_peak_kib", std::to_string(restore.peakKiB));
}
