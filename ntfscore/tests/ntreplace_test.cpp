// Whole-file replacement by record on volumes built by mkntfs and ntfscp,
// judged by ntfscat and ntfsfix: the new contents or, when refused or cut
// short by a failing device, the old ones, never a mixture.
#include <functional>

#include "ntfscore/ntreplace.h"
#include "ntfscore/tests/ntvol_testutil.h"
#include "tests/support/refusingdev.h"

using namespace Orvane14;
using namespace nttest;
using testsupport::shellQuote;

namespace {

// This size also serves as a length that cannot fit: the "no room" row asks for 8 MiB of contents
// on an 8 MiB volume that already holds other files.
constexpr u64 kVolumeBytes = 8u << 20;
constexpr u32 kCluster = 4096;

// The tests load img_ into memory and save the result under another name, so img_ and the host
// copies beside it stay the reference for the old contents.
class Replace : public ::testing::Test {
 protected:
  void SetUp() override {
    img_ = dir_.file("v.img");
    ASSERT_TRUE(makeVolume(img_, kVolumeBytes, 512, kCluster));
  }
  std::string host(const std::string& name) const { return testsupport::readFile(img_ + ".files/" + name); }
  std::string cat(const std::string& img, const std::string& name) const {
    std::string out;
    // A failing ntfscat yields a marker, so a file that cannot be read is not taken for an empty
    // one.
    if (testsupport::run(tools() + "ntfscat " + shellQuote(img) + " " + shellQuote(name) + " 2>/dev/null", &out) != 0)
      return "<unreadable>";
    return out;
  }
  bool clean(const std::string& img) const {
    return testsupport::run(tools() + "ntfsfix -n " + shellQuote(img) + " >/dev/null 2>&1") == 0;
  }
  testsupport::TempDir dir_;
  std::string img_;
};

std::string pattern(u64 n, u32 seed) {
  std::string s(n, '\0');
  // 131 is odd, so the low byte runs through 256 values before repeating; i >> 9 shifts that run
  // by one in each 512-byte block, so neighbouring blocks differ. With seed 1, byte 0 is 7 and
  // byte 512 is 8.
  for (u64 i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return s;
}

// False covers a failed mount as well as a refused replacement; after a failed mount, reason is
// left as it was.
bool replaceIn(BlockDev* dev, const std::string& name, const std::string& bytes, std::string* reason) {
  Ref<NTFileSystem> fs = NTFileSystem::mountVolume(Ref<BlockDev>(dev), true);
  if (!fs) return false;
  // NTFS keeps the root directory in record 5, which gives the directory row its target.
  const u32 record = name.empty() ? 5 : findRecord(*fs->volume()->mft(), name);
  return ntReplaceFileData(*fs, record, reinterpret_cast<const u8*>(bytes.data()), bytes.size(), reason);
}

}  // namespace

TEST_F(Replace, NewContentsOrRefusedWithTheOldKept) {
  struct Row {
    const char* what;
    std::string file;  // empty: the root directory's record
    std::string contents;
    bool replaced;
  };
  // The first row needs 21 clusters, the last holding 7 bytes; 9000 bytes need three.
  const std::vector<Row> rows = {
      {"grown over many clusters", "plain.bin", pattern(20 * kCluster + 7, 1), true},
      {"shrunk to a few bytes", "plain.bin", "tiny", true},
      {"resident data made non-resident", "tiny.txt", pattern(9000, 2), true},
      {"a sparse file is refused", "sparse.bin", pattern(100, 3), false},
      {"a directory is refused", "", pattern(100, 4), false},
      {"empty contents are refused", "plain.bin", "", false},
      {"no room for the copy", "plain.bin", pattern(kVolumeBytes, 5), false},
  };
  const std::vector<std::string> files = {"plain.bin", "text.txt", "tiny.txt", "sparse.bin"};
  for (const Row& r : rows) {
    // Each row starts from the untouched image, so no row depends on an earlier one.
    Ref<MemBlockDev> dev = load(img_, 512);
    ASSERT_TRUE(dev);
    std::string reason;
    EXPECT_EQ(replaceIn(dev.get(), r.file, r.contents, &reason), r.replaced) << r.what << ": " << reason;
    const std::string out = dir_.file("out.img");
    ASSERT_TRUE(save(*dev, out));
    EXPECT_TRUE(clean(out)) << r.what;
    for (const std::string& f : files) {
      // After a refusal, and for the files a row does not name, the expected bytes are the host
      // copies.
      const std::string want = r.replaced && f == r.file ? r.contents : host(f);
      EXPECT_EQ(cat(out, f), want) << r.what << ": " << f;
    }
    // The size kept with the name follows the new contents.
    if (r.replaced) {
      std::string info;
      ASSERT_EQ(testsupport::run(tools() + "ntfsinfo -f -F " + shellQuote(r.file) + " " + shellQuote(out) + " 2>/dev/null",
                                 &info), 0);
      std::string size = std::to_string(r.contents.size());
      size.insert(0, "Data Size:\t\t ");
      // The trailing space ends the number: a size of 4 must not match a line that reads 4096.
      size.push_back(' ');
      EXPECT_NE(info.find(size), std::string::npos) << r.what << ": " << info;
    }
  }
}

// The device refuses writes from the k-th block on, for k across the
// whole replacement: the file reads whole, new when the call answered
// true, old or new otherwise.
TEST_F(Replace, FailingWritesNeverMixTheFile) {
  const std::string next = pattern(12 * kCluster + 5, 9);
  Ref<MemBlockDev> probe = load(img_, 512);
  // With a limit that is never reached, this run only counts the blocks a complete replacement
  // writes, which places the cut-off points below.
  Ref<testsupport::RefusingDev> counting = testsupport::RefusingDev::create(probe, kAllOnes64);
  ASSERT_TRUE(replaceIn(counting.get(), "plain.bin", next, nullptr));
  const u64 total = counting->written();
  // The counts are unsigned, so total - 8 below would wrap if fewer than 8 blocks were written.
  ASSERT_GT(total, 8u);
  for (u64 k : {u64{0}, u64{1}, u64{8}, total / 3, total / 2, total - 8, total - 2, total - 1}) {
    Ref<MemBlockDev> dev = load(img_, 512);
    Ref<testsupport::RefusingDev> failing = testsupport::RefusingDev::create(dev, k);
    std::string reason;
    const bool ok = replaceIn(failing.get(), "plain.bin", next, &reason);
    const std::string out = dir_.file("out.img");
    // Saving the inner device, not the refusing wrapper, shows just what had reached the volume
    // when writes stopped.
    ASSERT_TRUE(save(*dev, out));
    const std::string got = cat(out, "plain.bin");
    if (ok)
      EXPECT_EQ(got, next) << "k=" << k;
    else
      EXPECT_TRUE(got == host("plain.bin") || got == next) << "k=" << k << " " << reason << " got " << got.size();
    EXPECT_EQ(cat(out, "text.txt"), host("text.txt")) << "k=" << k;
  }
}
