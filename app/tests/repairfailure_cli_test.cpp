// A copy whose target cannot take the boot sector of one of its volumes, as
// a user runs it with `vortaly-cl`: the copy's write error, and the boot
// repair that did not happen on that target, are both said, and the status
// is 1. A clean copy beside it says neither.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tests/app_testutil.h"

using apptest::Outcome;
using apptest::Part;
using testsupport::run;
using testsupport::shellQuote;

namespace {

Outcome runCl(const std::string& dir, const std::vector<std::string>& args, const std::string& drives) {
  const std::string outPath = dir + "/stdout";
  Outcome r;
  const pid_t pid = apptest::startProgram(VORTALY_PROGRAM, dir, args, {"VORTALY_DRIVES=" + drives}, outPath);
  if (pid < 0) return r;
  r.status = apptest::waitProgram(pid);
  r.out = testsupport::readFile(outPath);
  return r;
}

std::string bytesAt(const std::string& path, unsigned long offset, size_t count) {
  const std::string all = testsupport::readFile(path);
  return offset < all.size() ? all.substr(offset, count) : std::string();
}

// The target named as the program names its drives.
std::string notRepaired(const std::string& target) {
  return "Error: boot repair did not finish on a target: drive 1 (" + target + "): its copy had errors";
}

}  // namespace

TEST(RepairFailureCli, ATargetWhoseBootSectorCannotBeWrittenIsNamedAsNotRepaired) {
  testsupport::TempDir dir;
  const std::string src = dir.file("src.img"), dst = dir.file("dst.img");
  ASSERT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                shellQuote(src) + " -s 32M -p fat16:8M -p ntfs:8M -l ext4:10M >/dev/null 2>&1"),
            0);
  const std::vector<Part> parts = apptest::layoutOf(src);
  ASSERT_EQ(parts.size(), 3u);
  auto unwritable = [](unsigned long sector) {
    return "#badwrite=" + std::to_string(sector) + "-" + std::to_string(sector);
  };
  const std::string sourceSha = apptest::sha(src);
  const std::vector<std::string> d2d = {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"};
  struct Case {
    const char* what;
    std::string option;
    int status;
  } cases[] = {
      {"the FAT volume's boot sector unwritable", unwritable(parts[0].start), 1},
      {"the NTFS volume's boot sector unwritable", unwritable(parts[1].start), 1},
      {"clean", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run("rm -f " + shellQuote(dst) + " && truncate -s 32M " + shellQuote(dst)), 0);
    const Outcome r = runCl(dir.path(), d2d, src + "," + dst + c.option);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.option.empty() ? "Write errors: 0\n" : "Write errors: 1\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(notRepaired(dst)) != std::string::npos, !c.option.empty()) << r.out;
    // Repaired, a disk signature of its own; left as copied, the source's.
    EXPECT_EQ(bytesAt(dst, 440, 4) == bytesAt(src, 440, 4), !c.option.empty());
    EXPECT_EQ(apptest::sha(src), sourceSha);
  }
}
