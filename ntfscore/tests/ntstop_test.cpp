// Folders and a file made on a device that stops taking writes at some
// call, as a program killed part-way leaves its volume: whatever the stop
// left, the volume passes ntfsfix -n, and the next mount can open every
// name that is there, take the folder over (remove and make it again) and
// finish the job.
#include <cstring>
#include <string>
#include <vector>

#include "ntfscore/tests/ntfiles_testutil.h"
#include "tests/support/refusingdev.h"

using namespace Orvane14;
using namespace nttest;
using testsupport::TempDir;

namespace {

const char* const kOuter = "Image Store";
const char* const kFolder = "held.img";
const char* const kFile = "note.ini";

// Sends what the volume holds to the device, as the place does after
// every name it makes.
bool flushed(FileSys& fs) {
  const u32 h = fs.open(str(""), FileSys::fsTypeFileSystem, false);
  const bool ok = h != 0 && fs.flush(h);
  if (h) fs.close(h);
  return ok;
}

// Opens `name` in `parent` as a directory, making it when it is missing;
// 0 when neither works.
u32 openOrMake(FileSys& fs, const std::string& parent, const std::string& name) {
  const std::string path = parent == "/" ? inRoot(name) : parent + "/" + name;
  u32 h = fs.open(str(path), FileSys::fsTypeDirectory, true);
  if (h) return h;
  const u32 p = fs.open(str(parent), FileSys::fsTypeDirectory, true);
  if (!p) return 0;
  const bool made = fs.create(p, str(name), FileSys::fsTypeDirectory) != 0;
  fs.close(p);
  if (!made || !flushed(fs)) return 0;
  return fs.open(str(path), FileSys::fsTypeDirectory, true);
}

// What a run does on a place: the outer folder when it is missing, the
// image's folder anew (one left by an earlier run removed first, with
// what it holds), a file in it. False at the first step that fails.
bool makeFolders(FileSys& fs, std::string* step) {
  const std::string outer = inRoot(kOuter), folder = outer + "/" + kFolder;
  *step = "the outer folder";
  const u32 o = openOrMake(fs, "/", kOuter);
  if (!o) return false;
  fs.close(o);
  *step = "the old folder's removal";
  if (const u32 old = fs.open(str(folder), FileSys::fsTypeDirectory, true)) {
    std::vector<std::string> names;
    for (u32 i = 0, n = fs.entryCount(old); i < n; ++i)
      if (Ref<FSEntryInfo> e = fs.entryInfoAt(old, i)) names.push_back(e->name()->str());
    bool ok = true;
    for (const std::string& n : names) ok = fs.remove(old, str(n)) && ok;
    fs.close(old);
    const u32 p = fs.open(str(outer), FileSys::fsTypeDirectory, true);
    ok = p != 0 && ok && fs.remove(p, str(kFolder));
    if (p) fs.close(p);
    if (!ok || !flushed(fs)) return false;
  }
  *step = "the folder";
  const u32 f = openOrMake(fs, outer, kFolder);
  if (!f) return false;
  *step = "the file";
  const bool made = fs.create(f, str(kFile), FileSys::fsTypeFile) != 0;
  fs.close(f);
  if (!made || !flushed(fs)) return false;
  const u32 h = fs.open(str(folder + "/" + kFile), FileSys::fsTypeFile, true);
  const std::string text = "[folder]\nkept=1\n";
  const bool written = h && fs.setSize(h, text.size()) == text.size() &&
                       fs.write(h, MemAddr::of(text.data()), 0, static_cast<u32>(text.size())) == text.size();
  if (h) fs.close(h);
  return written && flushed(fs);
}

// What ntfsfix -n finds; empty when the volume is sound to it. (A stop
// may leave clusters or records that nothing names, which a full check
// would reclaim; those never keep a name from being used.)
std::string unsound(const std::string& img) {
  std::string out;
  if (testsupport::run(tools() + "ntfsfix -n " + testsupport::shellQuote(img) + " 2>&1", &out) == 0 &&
      out.find("processed successfully") != std::string::npos)
    return {};
  return out.empty() ? std::string("ntfsfix failed") : out;
}

}  // namespace

TEST(NtStoppedWrites, TheNextMountTakesOverWhatAStopLeft) {
  TempDir tmp;
  const std::string img = tmp.file("v.img");
  // Enough names in the root that it keeps them in index blocks.
  ASSERT_TRUE(makeVolume(img, 8u << 20, 512, 4096) && addFiles(img, 40, "f"));
  std::string step;
  Ref<MemBlockDev> probe = load(img, 512);
  Ref<testsupport::RefusingDev> counting = testsupport::RefusingDev::create(probe, kAllOnes64);
  {
    Ref<FileSys> fs = NTFileSystem::create(counting, true);
    ASSERT_TRUE(fs);
    ASSERT_TRUE(makeFolders(*fs, &step)) << step;
  }
  const u64 total = counting->written();
  ASSERT_GT(total, 8u);
  const std::string out = tmp.file("out.img");
  std::vector<u8> previous;
  for (u64 k = 0; k < total; ++k) {
    SCOPED_TRACE("writes stopped after " + std::to_string(k) + " of " + std::to_string(total) + " blocks");
    Ref<MemBlockDev> dev = load(img, 512);
    {
      Ref<FileSys> fs = NTFileSystem::create(testsupport::RefusingDev::create(dev, k), true);
      ASSERT_TRUE(fs);
      makeFolders(*fs, &step);
    }
    // Stops between the same two calls leave the same bytes.
    if (previous.size() == dev->byteCount() && std::memcmp(previous.data(), dev->bytes(), previous.size()) == 0)
      continue;
    previous.assign(dev->bytes(), dev->bytes() + dev->byteCount());
    ASSERT_TRUE(save(*dev, out));
    EXPECT_EQ(unsound(out), "") << "as the stop left it";
    {
      Ref<FileSys> fs = NTFileSystem::create(dev, true);
      ASSERT_TRUE(fs);
      ASSERT_TRUE(makeFolders(*fs, &step)) << "the next mount fails at " << step;
    }
    ASSERT_TRUE(save(*dev, out));
    EXPECT_EQ(unsound(out), "") << "after the next mount";
    EXPECT_EQ(ntfsls(out, inRoot(kOuter) + "/" + kFolder), std::set<std::string>{kFile});
    EXPECT_EQ(ntfscatFile(out, inRoot(kOuter) + "/" + kFolder + "/" + kFile), "[folder]\nkept=1\n");
  }
}
