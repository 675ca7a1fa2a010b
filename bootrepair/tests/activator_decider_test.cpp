// The active flag judged by sfdisk; Windows and boot-configuration trees
// put on FAT volumes with mtools and on NTFS volumes with the fixture
// builder.
#include "bootrepair/partactivator.h"
#include "bootrepair/tests/bootrepair_testutil.h"

using namespace Orvane14;
using namespace brtest;

namespace {

// Reads the flags through sfdisk rather than through PartActivator, so an entry written wrongly
// cannot be hidden by the same error on reading. The numbers come in dump order; the result is
// empty when no entry is flagged.
std::vector<u32> bootable(const std::string& image) {
  std::vector<u32> out;
  for (const parttest::ToolPartition& p : parttest::sfdiskDump(image))
    if (p.bootable) out.push_back(p.number);
  return out;
}

}  // namespace

TEST(PartActivator, MakesOneEntryActiveAndRefusesWhatItCannotTrust) {
  testsupport::TempDir dir;
  const std::string image = dir.file("d.img");
  // Three partitions of 1 MiB each (2048 sectors), the first one flagged. The fourth slot of the
  // table stays empty, which the refusal of activate(4) below relies on.
  ASSERT_EQ(run("truncate -s 8M " + shellQuote(image) +
                " && printf 'label: dos\\nstart=2048, size=2048, type=83, bootable\\nstart=4096, size=2048, "
                "type=7\\nstart=6144, size=2048, type=c\\n' | sfdisk -q " + shellQuote(image) + " >/dev/null 2>&1"),
            0);
  parttest::ImageDrive drive(image);
  PartActivator activator(Disk::create(drive.device(), String::create()));
  EXPECT_EQ(activator.activated(), 1u);

  EXPECT_TRUE(activator.activate(3));
  EXPECT_EQ(bootable(image), std::vector<u32>{3});
  // The copy is made after the change and must report the same entry as the activator it came
  // from.
  PartActivator copy = activator;
  EXPECT_EQ(copy.activated(), 3u);

  // Zero names no partition: it takes the flag off whichever entry has it, and activated() gives 0
  // for that state too.
  EXPECT_TRUE(activator.activate(0));
  EXPECT_TRUE(bootable(image).empty());
  EXPECT_EQ(activator.activated(), 0u);

  // The status byte poked in below is put back before the hashes are compared, so equal hashes
  // show that none of the refused calls wrote anything.
  const std::string before = sha(image);
  EXPECT_FALSE(activator.activate(5));
  EXPECT_FALSE(activator.activate(4));  // an empty slot
  // The table begins at byte 446 with 16 bytes an entry, so this is entry 2. Activating entry 1 is
  // refused although the odd byte belongs to another entry.
  poke(image, 446 + 16, {0x01});        // a status byte that is no flag
  EXPECT_FALSE(activator.activate(1));
  poke(image, 446 + 16, {0x00});
  EXPECT_EQ(sha(image), before);

  // Flags entries 1 and 3 behind the activator's back, a state that activate() itself does not
  // leave.
  poke(image, 446, {0x80});
  poke(image, 446 + 32, {0x80});
  EXPECT_EQ(activator.activated(), 3u);  // the later of two
  // Breaks the 55 AA mark at the end of the sector. Both flags are still set, yet nothing counts
  // as active without the mark.
  poke(image, 510, {0x00});
  EXPECT_EQ(activator.activated(), 0u);
  EXPECT_FALSE(activator.activate(1));

  EXPECT_FALSE(PartActivator(nullptr).activate(1));
  EXPECT_EQ(PartActivator(nullptr).activated(), 0u);
}

TEST(PartDecider, FindsTheSystemHiveAndTheBootConfiguration) {
  struct Case {
    const char* what;
    // Split at white space and made one level at a time, so a parent has to stand before its
    // children and no name may hold a space.
    const char* dirs;   // made in order
    const char* files;  // copied in
    // Expected partition numbers: 1 is the volume that fills the whole drive, 0 means not found.
    Orvane14::ulong boot;
    Orvane14::ulong windows;
  };
  const Case cases[] = {
      {"Windows, names in mixed case", "Windows Windows/System32 Windows/System32/config",
       "Windows/System32/config/SYSTEM", 0, 1},
      {"windows in lower case", "windows windows/system32 windows/system32/config", "windows/system32/config/system",
       0, 1},
      {"WINNT, found by the generic path", "Data WINNT WINNT/SYSTEM32 WINNT/SYSTEM32/CONFIG",
       "WINNT/SYSTEM32/CONFIG/SYSTEM", 0, 1},
      {"SYSTEM a directory", "Windows Windows/System32 Windows/System32/config Windows/System32/config/SYSTEM", "",
       0, 0},
      {"config a file", "Windows Windows/System32", "Windows/System32/config", 0, 0},
      {"boot configuration only", "Boot", "Boot/BCD", 1, 0},
      {"no such tree", "Users Users/Public", "Users/Public/notes.txt", 0, 0},
  };
  testsupport::TempDir dir;
  const std::string payload = dir.file("payload");
  // Four bytes are no whole hive, so the cases turn on finding the path, not on reading keys.
  ASSERT_TRUE(testsupport::writeFile(payload, "regf"));
  const std::string hib = dir.file("hiberfil.sys");
  ASSERT_TRUE(testsupport::writeFile(hib, "HIBR" + std::string(9000, 'h')));
  // FAT volumes filled with mtools; NTFS volumes from the fixture builder,
  // also as a Windows left them hibernated (hiberfil.sys starting "HIBR",
  // which bars every writer).
  for (const char* kind : {"fat16", "ntfs", "hibernated ntfs"}) {
    const bool fat = std::string(kind) == "fat16";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind) + ": " + c.what);
      const std::string volume = dir.file("v.img");
      std::istringstream dirs(c.dirs), files(c.files);
      if (fat) {
        // The image name is reused by every case, and mkfs.fat -C will not create over an existing
        // file. The size is in 1024-byte blocks, so 16 MiB.
        ASSERT_EQ(run("rm -f " + shellQuote(volume) + " && mkfs.fat -C -F 16 " + shellQuote(volume) +
                      " 16384 >/dev/null 2>&1"),
                  0);
        for (std::string d; dirs >> d;) ASSERT_EQ(run("mmd -i " + shellQuote(volume) + " ::/" + d), 0) << d;
        for (std::string f; files >> f;) {
          ASSERT_EQ(run("mcopy -i " + shellQuote(volume) + " " + shellQuote(payload) + " ::/" + f), 0) << f;
        }
      } else {
        const std::string tree = dir.file("tree");
        // Starts from an empty tree; directories left by an earlier case could otherwise let a
        // case that expects 0 find a hive.
        ASSERT_EQ(run("rm -rf " + shellQuote(tree) + " && mkdir " + shellQuote(tree)), 0);
        for (std::string d; dirs >> d;) ASSERT_EQ(run("mkdir " + shellQuote(tree + "/" + d)), 0) << d;
        for (std::string f; files >> f;) ASSERT_TRUE(testsupport::writeFile(tree + "/" + f, "regf")) << f;
        ASSERT_EQ(run("rm -f " + shellQuote(volume) + " && bash " +
                      shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " --volume -t ntfs -s 8M -o " +
                      shellQuote(volume) + " --tree " + shellQuote(tree) + " >/dev/null 2>&1"),
                  0);
        if (std::string(kind) == "hibernated ntfs") {
          // Comes last, once the tree is in place, since the volume takes no more writes after it.
          ASSERT_EQ(run("PATH=$PATH:/usr/sbin:/sbin ntfscp -q " + shellQuote(volume) + " " + shellQuote(hib) +
                        " hiberfil.sys"),
                    0);
        }
      }
      const std::string before = sha(volume);
      parttest::ImageDrive drive(volume);
      PartDecider decider(drive.device());
      EXPECT_EQ(decider.bootPartition(), c.boot);
      EXPECT_EQ(decider.winPartition(), c.windows);
      EXPECT_EQ(sha(volume), before) << "looking wrote";
    }
  }
  // A volume with no file system to read cannot hold either.
  EXPECT_EQ(PartDecider(nullptr).winPartition(), 0u);
}
