// One identity of a device: how two byte ranges of backing objects stand
// to each other, and the names of one image file (hard link, symbolic
// link) that meet in the same extent.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/blockdev/device_identity.h"
#include "tests/support/testsupport.h"

using namespace Orvane14;
using testsupport::TempDir;
using testsupport::run;
using testsupport::shellQuote;

namespace {

TEST(DeviceIdentity, RelationsOfByteRanges) {
  struct Case {
    const char* what;
    DeviceExtent a, b;
    ExtentRelation want;
  };
  const DeviceExtent whole{7, 11, 0, 1000};
  const Case cases[] = {
      {"the same range", whole, whole, ExtentRelation::Same},
      {"a partition inside its disk", {7, 11, 100, 200}, whole, ExtentRelation::Inside},
      {"a disk holding a partition", whole, {7, 11, 100, 200}, ExtentRelation::Holds},
      {"ending where the other begins", {7, 11, 0, 100}, {7, 11, 100, 100}, ExtentRelation::Apart},
      {"one byte in common", {7, 11, 0, 101}, {7, 11, 100, 100}, ExtentRelation::Overlap},
      {"another inode", {7, 12, 0, 1000}, whole, ExtentRelation::Apart},
      {"another device", {8, 11, 0, 1000}, whole, ExtentRelation::Apart},
      {"a disk and a file of the same number", {7, 0, 0, 1000}, whole, ExtentRelation::Apart},
      {"an empty range inside", {7, 11, 10, 0}, whole, ExtentRelation::Apart},
      {"a range to the end of the 64-bit space", {7, 11, 500, kAllOnes64}, whole, ExtentRelation::Overlap},
      {"two ranges to the end from one start", {7, 11, 500, kAllOnes64}, {7, 11, 500, kAllOnes64 - 1},
       ExtentRelation::Same},
      {"starting at the last byte", {7, 11, kAllOnes64 - 1, 1}, {7, 11, 0, kAllOnes64}, ExtentRelation::Inside},
      {"same start, shorter", {7, 11, 0, 10}, whole, ExtentRelation::Inside},
      {"same end, longer", {7, 11, 0, 1000}, {7, 11, 990, 10}, ExtentRelation::Holds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(static_cast<int>(relateExtents(c.a, c.b)), static_cast<int>(c.want));
  }
}

TEST(DeviceIdentity, SharesSectorsWhenAnyExtentsMeet) {
  DeviceIdentity md{{{5, 0, 0, kAllOnes64}, {6, 0, 0, kAllOnes64}}};
  DeviceIdentity partOfSecond{{{6, 0, 4096, 512}}};
  DeviceIdentity otherDisk{{{9, 0, 0, 512}}};
  EXPECT_TRUE(md.sharesSectors(partOfSecond));
  EXPECT_TRUE(partOfSecond.sharesSectors(md));
  EXPECT_FALSE(md.sharesSectors(otherDisk));
  EXPECT_FALSE(DeviceIdentity{}.sharesSectors(md));
}

// Every name of one image file is the same object: the path, a hard link
// and a symbolic link; a copy of it is another.
TEST(DeviceIdentity, NamesOfOneFileMeet) {
  TempDir dir;
  const std::string img = dir.file("disk.img"), hard = dir.file("hard.img"), soft = dir.file("soft.img"),
                    other = dir.file("other.img");
  for (const std::string& p : {img, other}) {
    std::ofstream(p) << std::string(4096, 'x');
  }
  ASSERT_EQ(::link(img.c_str(), hard.c_str()), 0);
  ASSERT_EQ(::symlink(img.c_str(), soft.c_str()), 0);
  DeviceIdentity a, b, c, d, part;
  ASSERT_TRUE(identifyHostPath(img, 0, 4096, &a));
  ASSERT_TRUE(identifyHostPath(hard, 0, 4096, &b));
  ASSERT_TRUE(identifyHostPath(soft, 0, 4096, &c));
  ASSERT_TRUE(identifyHostPath(other, 0, 4096, &d));
  ASSERT_TRUE(identifyHostPath(soft, 1024, 512, &part));
  ASSERT_EQ(a.extents.size(), 1u);
  EXPECT_EQ(static_cast<int>(relateExtents(b.extents[0], a.extents[0])), static_cast<int>(ExtentRelation::Same));
  EXPECT_EQ(static_cast<int>(relateExtents(c.extents[0], a.extents[0])), static_cast<int>(ExtentRelation::Same));
  EXPECT_EQ(static_cast<int>(relateExtents(part.extents[0], b.extents[0])), static_cast<int>(ExtentRelation::Inside));
  EXPECT_FALSE(d.sharesSectors(a));
  DeviceIdentity none;
  EXPECT_FALSE(identifyHostPath(dir.file("missing.img"), 0, 1, &none));
  EXPECT_FALSE(identifyHostPath(dir.path(), 0, 1, &none));
}

// A loop device attached for one test and detached when it ends, passed
// or not; empty node() where the host has none to give.
class Loop {
 public:
  explicit Loop(const std::string& options) {
    std::string out;
    if (run("losetup -f --show " + options + " 2>/dev/null", &out) == 0) {
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
      if (out.rfind("/dev/loop", 0) == 0) node_ = out;
    }
  }
  ~Loop() {
    if (!node_.empty()) run("losetup -d " + shellQuote(node_));
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  const std::string& node() const { return node_; }

 private:
  std::string node_;
};

// A loop device is its backing file from its offset, within its size
// limit, read from sysfs; a loop device over that loop device is the same
// file again, and a range of either lies at the sum of the offsets.
TEST(DeviceIdentity, LoopDevicesAreTheirBackingFile) {
  TempDir dir;
  const std::string img = dir.file("disk.img");
  ASSERT_EQ(run("truncate -s 8M " + shellQuote(img)), 0);
  struct stat st;
  ASSERT_EQ(::stat(img.c_str(), &st), 0);
  const u64 mib = 1u << 20;
  Loop whole(shellQuote(img));
  if (whole.node().empty()) GTEST_SKIP() << "no loop device on this host";
  Loop window("-o " + std::to_string(mib) + " --sizelimit " + std::to_string(2 * mib) + " " + shellQuote(img));
  ASSERT_FALSE(window.node().empty());
  Loop stacked("-o 4096 " + shellQuote(window.node()));
  ASSERT_FALSE(stacked.node().empty());
  struct Case {
    const char* what;
    std::string path;
    u64 offset, length;
    DeviceExtent want;
  };
  const std::vector<Case> cases = {
      {"the whole file", whole.node(), 0, kAllOnes64, {st.st_dev, st.st_ino, 0, 8 * mib}},
      {"by offset and size limit", window.node(), 0, kAllOnes64, {st.st_dev, st.st_ino, mib, 2 * mib}},
      {"a range of it", window.node(), 512, 1024, {st.st_dev, st.st_ino, mib + 512, 1024}},
      {"a range reaching past its limit", window.node(), mib, 4 * mib, {st.st_dev, st.st_ino, 2 * mib, mib}},
      {"a loop device over it", stacked.node(), 0, kAllOnes64, {st.st_dev, st.st_ino, mib + 4096, 2 * mib - 4096}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceIdentity id;
    ASSERT_TRUE(identifyHostPath(c.path, c.offset, c.length, &id));
    ASSERT_EQ(id.extents.size(), 1u);
    EXPECT_EQ(static_cast<int>(relateExtents(id.extents[0], c.want)), static_cast<int>(ExtentRelation::Same));
  }
  // Nothing of a device lies past its end.
  DeviceIdentity beyond;
  ASSERT_TRUE(identifyHostPath(window.node(), 2 * mib, 512, &beyond));
  EXPECT_TRUE(beyond.extents.empty());
}

}  // namespace
