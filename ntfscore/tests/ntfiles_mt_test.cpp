// Several threads writing different files of one volume through the
// serialised file system; the volume is then judged by the field's tools
// and every file read back.
#include <thread>
#include <vector>

#include "ntfscore/tests/ntfiles_testutil.h"

using namespace Orvane14;
using namespace nttest;
using testsupport::TempDir;

namespace {

// Joined by append: the compiler's false alarm over "literal" + string.
template <class... T>
std::string join(const T&... parts) {
  std::string s;
  (s.append(parts), ...);
  return s;
}

// The length runs from 1000 to 73000 in steps of 9000: thread 0, file 1 gives 13 % 9 = 4, so 37000
// bytes. The text repeats its thread, file and a counter, so bytes landing in the wrong file or
// place show up.
std::string content(u32 thread, u32 file) {
  std::string s;
  const u32 n = 1000 + (thread * 7 + file * 13) % 9 * 9000;
  for (u32 i = 0; s.size() < n; ++i) s += join("t", std::to_string(thread), "f", std::to_string(file), ":", std::to_string(i), " ");
  s.resize(n);
  return s;
}

}  // namespace

// Each thread has its own directory, but all of them insert into the root and take clusters and
// records from the same volume, which is where unserialised calls would collide.
TEST(NtFilesThreads, WritersOfDifferentFilesLeaveACleanVolume) {
  constexpr u32 kThreads = 4, kFiles = 12;
  TempDir tmp;
  const std::string img = tmp.file("t");
  ASSERT_TRUE(makeVolume(img, 32u << 20, 512, 4096));
  Ref<MemBlockDev> dev = load(img, 512);
  {
    Ref<FileSys> fs = NTFileSystem::create(dev, true);
    ASSERT_TRUE(fs);
    std::vector<std::thread> threads;
    // One slot per thread needs no lock; the slots are read only after the joins.
    std::vector<int> failures(kThreads, 0);
    for (u32 t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t]() {
        const std::string dir = join("/t", std::to_string(t));
        const u32 root = fs->open(str("/"), FileSys::fsTypeDirectory, true);
        if (!fs->create(root, str(dir.substr(1)), FileSys::fsTypeDirectory)) ++failures[t];
        fs->close(root);
        for (u32 f = 0; f < kFiles; ++f) {
          const std::string name = join("f", std::to_string(f), ".txt"), want = content(t, f);
          const u32 d = fs->open(str(dir), FileSys::fsTypeDirectory, true);
          if (!d || !fs->create(d, str(name), FileSys::fsTypeFile)) ++failures[t];
          fs->close(d);
          const u32 h = fs->open(str(join(dir, "/", name)), FileSys::fsTypeFile, true);
          // Grown in steps as an image writer grows its file.
          for (u64 at = 0; h && at < want.size(); at += 4000) {
            // The size is raised before the write because a write does not extend a file. A
            // 37000-byte file takes nine steps of 4000 and one of 1000.
            const u32 n = static_cast<u32>(std::min<u64>(4000, want.size() - at));
            if (fs->setSize(h, at + n) != at + n || fs->write(h, MemAddr::of(want.data() + at), at, n) != n) ++failures[t];
          }
          fs->close(h);
        }
      });
    // Joining first ensures that no writer is still running when the volume is flushed.
    for (std::thread& th : threads) th.join();
    for (u32 t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << t;
    EXPECT_TRUE(fs->flush(FileSys::fsHandleFileSystem));
  }
  ASSERT_TRUE(save(*dev, img));
  std::string why;
  EXPECT_TRUE(volumeClean(img, &why)) << why;
  for (u32 t = 0; t < kThreads; ++t)
    for (u32 f = 0; f < kFiles; ++f) {
      const std::string path = join("/t", std::to_string(t), "/f", std::to_string(f), ".txt");
      // The expected text is computed again from the two numbers, not kept from the writers.
      EXPECT_EQ(ntfscatFile(img, path), content(t, f)) << path;
    }
}
