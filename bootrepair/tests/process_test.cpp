// One table of boot-repair runs on fixture disks, each judged by the
// field's tools: sfdisk for the table, file(1) for CHS fields and boot
// sectors, blkid for volume IDs, fsck.fat and ntfsfix for the volumes.
#include <functional>
#include <map>

#include "bootrepair/mbrhelper.h"
#include "bootrepair/tests/bootrepair_testutil.h"
#include "engine/fs/filesystem.h"
#include "engine/partition/disk.h"
#include "engine/partition/parttypes.h"

using namespace Orvane14;
using namespace brtest;

namespace {

// One run's disk as the judges see it. Starts and sizes in the layout count blocks of blockSize
// bytes. The layout is read from the pristine image and not refreshed after a run, so after a
// shrink part(n).sectors still gives the old size.
struct Env {
  std::string image;
  u32 blockSize;
  std::vector<LayoutLine> layout;

  // A number that is not in the layout yields the first line instead of an error, so rows must
  // name partitions that exist, and the layout must not be empty.
  const LayoutLine& part(u32 n) const {
    for (const LayoutLine& l : layout)
      if (l.number == n) return l;
    return layout.front();
  }
  // Copies the partition's first block to a scratch file and returns what file(1) says about it.
  // The scratch file is overwritten by the next call, but the returned text stays valid.
  std::string bootSector(u32 n, const std::string& scratch) const {
    const std::string out = scratch + ".bs";
    extract(image, blockSize, part(n).start, 1, out);
    return tool("file -b " + shellQuote(out));
  }
  // Copies the whole partition out, so the checkers work on a copy and not on the image. It
  // returns a path, and a second call with the same scratch name replaces that file.
  std::string volume(u32 n, const std::string& scratch) const {
    const std::string out = scratch + ".vol";
    extract(image, blockSize, part(n).start, part(n).sectors, out);
    return out;
  }
  // Byte offset in the image of a block counted from the partition's start. With 512-byte blocks
  // and a start of 2048, block 6 lies at (2048 + 6) * 512 = 1051648.
  u64 byteOf(u32 n, u64 block) const { return (part(n).start + block) * blockSize; }
};

// The geometry every row hands over as the user's choice.
constexpr u32 kHeads = 16;
constexpr u32 kSectors = 63;

// Builds the CHS triple as file(1) prints it: cylinder in hex, head and sector in decimal, sectors
// counted from 1. With 16 heads and 63 sectors a cylinder has 1008 sectors, so LBA 71679 is
// cylinder 71, remainder 111, head 1, sector 49: (0x47,1,49).
std::string chsText(u64 lba) {
  const u64 perCylinder = u64{kHeads} * kSectors;
  u64 c = lba / perCylinder, h = lba % perCylinder / kSectors, s = lba % kSectors + 1;
  // A table entry has ten bits for the cylinder. From LBA 1024 * 1008 = 1032192 on, the expected
  // value is the highest address of the geometry, (0x3ff,15,63).
  if (c > 1023) c = 1023, h = kHeads - 1, s = kSectors;
  char buf[64];
  std::snprintf(buf, sizeof buf, "(0x%llx,%llu,%llu)", static_cast<unsigned long long>(c),
                static_cast<unsigned long long>(h), static_cast<unsigned long long>(s));
  return buf;
}

// With -n fsck.fat only reports, and it exits with 0 only if it finds nothing to correct. Its
// output is kept for the failure message.
void expectFatClean(const Env& e, u32 n, const std::string& scratch) {
  std::string out;
  EXPECT_EQ(run("fsck.fat -n " + shellQuote(e.volume(n, scratch)) + " 2>&1", &out), 0) << out;
}
void expectNtfsClean(const Env& e, u32 n, const std::string& scratch) {
  std::string out;
  EXPECT_EQ(run("ntfsfix -n " + shellQuote(e.volume(n, scratch)) + " 2>&1", &out), 0) << out;
}
void expectTableSound(const Env& e) {
  std::string out;
  EXPECT_EQ(run("sfdisk --verify " + shellQuote(e.image) + " 2>&1", &out), 0) << out;
}
// Looks for the field in the sfdisk line of one partition. It is a plain substring match, so the
// field must have sfdisk's own spacing. The key works because the image name ends in a letter:
// after a digit sfdisk would put a "p" before the number.
void expectEntry(const Env& e, u32 n, const std::string& field) {
  const std::string dump = tool("sfdisk -d " + shellQuote(e.image));
  const std::string key = e.image + std::to_string(n) + " : ";
  const size_t at = dump.find(key);
  ASSERT_NE(at, std::string::npos) << dump;
  // Cut down to the one line, so that the same field in another partition's entry cannot satisfy
  // the check.
  const std::string line = dump.substr(at, dump.find('\n', at) - at);
  EXPECT_NE(line.find(field), std::string::npos) << line;
}
// Block 0 and the copy of the boot sector hold the same bytes.
void expectCopyEqual(const Env& e, u32 n, u64 copyBlock) {
  EXPECT_EQ(peek(e.image, e.byteOf(n, 0), e.blockSize), peek(e.image, e.byteOf(n, copyBlock), e.blockSize));
}
// NTFS keeps the copy in the partition's last sector, counted here from the partition's start: a
// partition of 32768 sectors has it in block 32767.
u64 ntfsCopyBlock(const Env& e, u32 n) { return e.part(n).sectors - 1; }

// The rows for the boot-code patch put these bytes at byte 217 of a boot sector. After a
// successful patch four bytes 0x90 stand in their place.
const std::vector<u8> kJump = {0x0F, 0x82, 0x3A, 0x00};

// One row of the table. A row that requests several steps can only expect the same answer from all
// of them, since result is a single value.
struct StepRun {
  const char* what;
  u32 disk;    // 0: 512-byte sectors, 1: 4096-byte sectors
  s32 target;  // partition number; 0 the whole disk; -1 an offset where no partition starts
  std::function<void(MbrHelperOptions&)> options;
  bool result;  // what every requested step answers
  // Runs on the fresh copy before its checksum is taken and before the drive is opened, so its
  // changes belong to the state that a refused run must leave alone.
  std::function<void(const Env&)> prepare = nullptr;
  std::function<void(const Env&, const std::string& scratch)> judge = nullptr;  // null: the image is unchanged
  bool ntfs = false;  // needs the engine to recognise NTFS
};

// The options every row starts from, with no step requested. All four geometry slots get the same
// values; rows that need another geometry change slot 3, the one chsModeUser selects.
MbrHelperOptions baseOptions() {
  MbrHelperOptions o;
  o.chsMode = chsModeUser;
  for (u32 i = 0; i < 4; ++i) {
    o.chsCylinders[i] = 1024;
    o.chsHeads[i] = kHeads;
    o.chsSectors[i] = kSectors;
  }
  return o;
}

// Clears the four-byte hidden-sectors field at byte 28 of block 0 only. A copy of the boot sector
// has to be cleared separately.
void zeroHidden(const Env& e, u32 n) { poke(e.image, e.byteOf(n, 0) + 28, {0, 0, 0, 0}); }

}  // namespace

TEST(MbrHelperProcess, TableOfRuns) {
  testsupport::TempDir dir;
  const std::string pristine[2] = {dir.file("a.img"), dir.file("b.img")};
  ASSERT_TRUE(makeDisk(pristine[0], "-s 100M -p fat16:16M -p ntfs:16M -p raw:4M -l fat32:40M -l ntfs:12M"));
  ASSERT_TRUE(makeDisk(pristine[1], "-b 4096 -s 64M -p fat16:24M -l ntfs:16M"));
  // A fixed seed makes the volume ID drawn further down the same in each execution of the test.
  MbrHelper::seedRandom(7);

  // Disk A: 1 FAT16 (file system 32760 of 32768 sectors), 2 NTFS, 3 raw,
  // 4 extended, 5 logical FAT32, 6 logical NTFS. Disk B: 1 FAT16, 2
  // extended, 5 logical NTFS.
  const std::vector<StepRun> runs = {
      {"type of a primary", 0, 1, [](auto& o) { o.adjustPartitionType = 1, o.partitionType = 0x0E; }, true, nullptr,
       [](const Env& e, auto&) { expectEntry(e, 1, "type=e"), expectTableSound(e); }},
      {"type of a logical", 0, 5, [](auto& o) { o.adjustPartitionType = 1, o.partitionType = 0x0B; }, true, nullptr,
       [](const Env& e, auto&) { expectEntry(e, 5, "type=b"), expectTableSound(e); }},
      {"type 0 would empty the slot", 0, 1, [](auto& o) { o.adjustPartitionType = 1, o.partitionType = 0; }, false},
      {"an extended type would break the chain", 0, 5,
       [](auto& o) { o.adjustPartitionType = 1, o.partitionType = 0x0F; }, false},
      {"type above a byte", 0, 1, [](auto& o) { o.adjustPartitionType = 1, o.partitionType = 0x107; }, false},
      {"type of the whole disk", 0, 0, [](auto& o) { o.adjustPartitionType = 1, o.partitionType = 0x0C; }, false},
      {"shrink of a raw partition", 0, 3, [](auto& o) { o.resizePartition = 1, o.newSize = 4096; }, true, nullptr,
       [](const Env& e, auto&) {
         // sfdisk right-aligns the size in a column of 12 characters, hence the run of spaces.
         expectEntry(e, 3, "size=        4096");
         expectTableSound(e);
         // Partition 3 starts at 2048 + 2 * 32768 = 67584. The shrink moves its last sector to
         // 71679, so the end-CHS must follow to (0x47,1,49).
         EXPECT_NE(tool("file -b " + shellQuote(e.image)).find("end-CHS " + chsText(67584 + 4095)),
                   std::string::npos);
       }},
      {"shrink to the FAT file system's own size", 0, 1, [](auto& o) { o.resizePartition = 1, o.newSize = 32760; },
       true, nullptr,
       [](const Env& e, const std::string& s) {
         // 32760 is the smallest size accepted: the next row asks for one sector less and is
         // refused.
         expectEntry(e, 1, "size=       32760"), expectTableSound(e), expectFatClean(e, 1, s);
       }},
      {"shrink below the file system", 0, 1, [](auto& o) { o.resizePartition = 1, o.newSize = 32759; }, false},
      {"size 0", 0, 3, [](auto& o) { o.resizePartition = 1, o.newSize = 0; }, false},
      {"the same size", 0, 3, [](auto& o) { o.resizePartition = 1, o.newSize = 8192; }, false},
      {"a size beyond 32 bits", 0, 3, [](auto& o) { o.resizePartition = 1, o.newSize = u64{1} << 32; }, false},
      {"table CHS of the whole disk", 0, 0, [](auto& o) { o.adjustMBRCHS = 1; }, true, nullptr,
       [](const Env& e, auto&) {
         const std::string f = tool("file -b " + shellQuote(e.image));
         // The table in block 0 has four slots, and the extended partition 4 is checked like the
         // others. The logical partitions are described elsewhere on the disk and are not compared
         // here.
         for (u32 n = 1; n <= 4; ++n) {
           const LayoutLine& l = e.part(n);
           EXPECT_NE(f.find("start-CHS " + chsText(l.start) + ", end-CHS " + chsText(l.start + l.sectors - 1)),
                     std::string::npos)
               << n << ": " << f;
         }
         expectTableSound(e);
       }},
      {"table CHS for a volume", 0, 1, [](auto& o) { o.adjustMBRCHS = 1; }, false},
      {"a CHS mode beyond the arrays", 0, 0, [](auto& o) { o.adjustMBRCHS = 1, o.chsMode = 7; }, false},
      {"64 sectors per track do not fit", 0, 0, [](auto& o) { o.adjustMBRCHS = 1, o.chsSectors[3] = 64; }, false},
      {"hidden sectors of a primary FAT16", 0, 1, [](auto& o) { o.adjustBSOffset = 1; }, true,
       [](const Env& e) { zeroHidden(e, 1); },
       [](const Env& e, const std::string& s) {
         // The comma in the searched text ends the number, so that 20480 would not pass for 2048.
         EXPECT_NE(e.bootSector(1, s).find("hidden sectors 2048,"), std::string::npos);
         expectFatClean(e, 1, s);
       }},
      {"hidden sectors of a logical FAT32, counted from the drive's start, and its copy", 0, 5,
       [](auto& o) { o.adjustBSOffset = 1; }, true, [](const Env& e) { zeroHidden(e, 5), poke(e.image, e.byteOf(5, 6) + 28, {0, 0, 0, 0}); },
       [](const Env& e, const std::string& s) {
         EXPECT_NE(e.bootSector(5, s).find("hidden sectors " + std::to_string(e.part(5).start) + ","), std::string::npos)
             << e.bootSector(5, s);
         // Equality alone would also hold if both fields were still zero as prepared. Only
         // together with the check of block 0 above does it show that the copy was written.
         expectCopyEqual(e, 5, 6);
         expectFatClean(e, 5, s);
       }},
      {"hidden sectors that already say the start are not written", 0, 5, [](auto& o) { o.adjustBSOffset = 1; },
       true},
      {"hidden sectors of a logical NTFS, counted from the drive's start, and its copy", 0, 6,
       [](auto& o) { o.adjustBSOffset = 1; }, true,
       [](const Env& e) { zeroHidden(e, 6), poke(e.image, e.byteOf(6, ntfsCopyBlock(e, 6)) + 28, {0, 0, 0, 0}); },
       [](const Env& e, const std::string& s) {
         EXPECT_NE(e.bootSector(6, s).find("hidden sectors " + std::to_string(e.part(6).start) + ","), std::string::npos)
             << e.bootSector(6, s);
         expectCopyEqual(e, 6, ntfsCopyBlock(e, 6));
         expectNtfsClean(e, 6, s);
       },
       true},
      {"hidden sectors of the whole disk", 0, 0, [](auto& o) { o.adjustBSOffset = 1; }, true,
       [](const Env& e) { zeroHidden(e, 1); },
       [](const Env& e, const std::string& s) {
         // Only volume 1 was cleared. The raw partition 3 fails this step when it is the target,
         // but does not fail it for the whole disk.
         EXPECT_NE(e.bootSector(1, s).find("hidden sectors 2048,"), std::string::npos);
       }},
      {"hidden sectors of a raw partition", 0, 3, [](auto& o) { o.adjustBSOffset = 1; }, false},
      {"boot-code patch", 0, 1, [](auto& o) { o.patchLBA = 1; }, true,
       [](const Env& e) { poke(e.image, e.byteOf(1, 0) + 217, kJump); },
       [](const Env& e, const std::string& s) {
         EXPECT_EQ(peek(e.image, e.byteOf(1, 0) + 217, 4), (std::vector<u8>{0x90, 0x90, 0x90, 0x90}));
         expectFatClean(e, 1, s);
       }},
      {"boot-code patch without the jump", 0, 1, [](auto& o) { o.patchLBA = 1; }, false},
      {"the jump's bytes in a raw partition", 0, 3, [](auto& o) { o.patchLBA = 1; }, false,
       [](const Env& e) { poke(e.image, e.byteOf(3, 0) + 217, kJump); }},
      {"patch, then geometry, of a logical FAT32 and its copy", 0, 5,
       [](auto& o) { o.patchLBA = 1, o.adjustBSCHS = 1; }, true,
       [](const Env& e) {
         // Both boot sectors get the bytes, so the copy starts out with the same boot code as
         // block 0.
         poke(e.image, e.byteOf(5, 0) + 217, kJump), poke(e.image, e.byteOf(5, 6) + 217, kJump);
       },
       [](const Env& e, const std::string& s) {
         // Both steps change the same boot sector. This check and the next show that the geometry
         // step kept the patched bytes.
         EXPECT_NE(e.bootSector(5, s).find("sectors/track 63, heads 16,"), std::string::npos);
         EXPECT_EQ(peek(e.image, e.byteOf(5, 0) + 217, 4), (std::vector<u8>{0x90, 0x90, 0x90, 0x90}));
         expectCopyEqual(e, 5, 6);
         expectFatClean(e, 5, s);
       }},
      {"geometry of the whole disk", 0, 0, [](auto& o) { o.adjustBSCHS = 1, o.chsSectors[3] = 32; }, true, nullptr,
       [](const Env& e, const std::string& s) {
         // The row set 32 sectors per track in slot 3 only, so finding 32 here shows that this
         // slot was used, for the primary and for the logical volume.
         EXPECT_NE(e.bootSector(1, s).find("sectors/track 32, heads 16,"), std::string::npos);
         EXPECT_NE(e.bootSector(5, s).find("sectors/track 32, heads 16,"), std::string::npos);
         expectFatClean(e, 1, s);
       }},
      {"geometry not set", 0, 1, [](auto& o) { o.adjustBSCHS = 1, o.chsMode = 9; }, false},
      {"volume ID of a FAT16", 0, 1, [](auto& o) { o.changeTargetVolumeID = 1; }, true, nullptr,
       [](const Env& e, const std::string& s) {
         // The loop saved the volume under this path plus ".orig" before the run, so the two IDs
         // compared are those after and before it.
         const std::string v = e.volume(1, s);
         EXPECT_NE(tool("blkid -p -o value -s UUID " + shellQuote(v)),
                   tool("blkid -p -o value -s UUID " + shellQuote(v) + ".orig"));
         expectFatClean(e, 1, s);
       }},
      {"volume ID of a raw partition", 0, 3, [](auto& o) { o.changeTargetVolumeID = 1; }, false},
      {"an offset where no partition starts", 0, -1,
       [](auto& o) { o.adjustBSOffset = o.adjustBSCHS = o.patchLBA = o.adjustDriver = 1; }, false},
      {"hidden sectors of an NTFS and its copy", 0, 2, [](auto& o) { o.adjustBSOffset = 1; }, true,
       [](const Env& e) { zeroHidden(e, 2); },
       [](const Env& e, const std::string& s) {
         // Partition 2 follows the 32768 sectors of partition 1: 2048 + 32768 = 34816.
         EXPECT_NE(e.bootSector(2, s).find("hidden sectors 34816,"), std::string::npos);
         // Here only block 0 was cleared beforehand; the copy must still end up equal to it.
         expectCopyEqual(e, 2, ntfsCopyBlock(e, 2));
         expectNtfsClean(e, 2, s);
       },
       true},
      {"geometry of a logical NTFS", 0, 6, [](auto& o) { o.adjustBSCHS = 1; }, true, nullptr,
       [](const Env& e, const std::string& s) {
         EXPECT_NE(e.bootSector(6, s).find("sectors/track 63, heads 16,"), std::string::npos);
         expectCopyEqual(e, 6, ntfsCopyBlock(e, 6));
         expectNtfsClean(e, 6, s);
       },
       true},
      {"4096-byte sectors: table CHS", 1, 0, [](auto& o) { o.adjustMBRCHS = 1; }, true, nullptr,
       [](const Env& e, auto&) { expectTableSound(e); }},
      {"4096-byte sectors: hidden sectors and geometry of a FAT16", 1, 1,
       [](auto& o) { o.adjustBSOffset = o.adjustBSCHS = 1; }, true, [](const Env& e) { zeroHidden(e, 1); },
       [](const Env& e, const std::string& s) {
         const std::string f = e.bootSector(1, s);
         // The start is in 4096-byte blocks, as the layout gives it, and the field must hold that
         // number without conversion to 512-byte units.
         EXPECT_NE(f.find("sectors/track 63, heads 16, hidden sectors " + std::to_string(e.part(1).start) + ","),
                   std::string::npos)
             << f;
         expectFatClean(e, 1, s);
       }},
      {"4096-byte sectors: geometry of a logical NTFS", 1, 5, [](auto& o) { o.adjustBSCHS = 1; }, true, nullptr,
       [](const Env& e, const std::string& s) {
         EXPECT_NE(e.bootSector(5, s).find("heads 16,"), std::string::npos);
         expectNtfsClean(e, 5, s);
       },
       true},
  };

  u32 skipped = 0;
  for (const StepRun& r : runs) {
    SCOPED_TRACE(r.what);
    const u32 bs = r.disk ? 4096 : 512;
    const Env e{dir.file("run.img"), bs, layoutOf(pristine[r.disk])};
    // Each row works on its own copy, so no row sees what an earlier one wrote and their order
    // does not matter for the image.
    ASSERT_EQ(run("cp --sparse=always " + shellQuote(pristine[r.disk]) + " " + shellQuote(e.image)), 0);
    if (r.prepare) r.prepare(e);
    const std::string scratch = dir.file("scratch");
    // Kept for judges that compare with the state before the run. It has to be taken here, after
    // prepare and before process.
    if (r.target > 0) run("cp " + shellQuote(e.volume(static_cast<u32>(r.target), scratch)) + " " +
                          shellQuote(scratch + ".vol.orig"));
    // Taken after prepare, so that a difference can only come from the run itself.
    const std::string before = sha(e.image);

    parttest::ImageDrive drive(e.image, bs);
    ASSERT_TRUE(drive.device());
    if (r.ntfs) {
      Ref<Disk> disk = Disk::create(drive.device(), String::create());
      // Asks the engine about the very partition the row targets. If it does not recognise NTFS
      // there, the row is counted and left out instead of failing.
      if (probeFileSystem(findPartitionByStart(disk, e.part(static_cast<u32>(r.target)).start))->fileSystemType() !=
          kFsNtfs) {
        ++skipped;
        continue;
      }
    }
    // The all-ones offset stands for the whole disk. Offset 1000 lies before the first partition
    // at 2048, so no partition starts there.
    const u64 offset = r.target == 0 ? kAllOnes64 : r.target < 0 ? 1000 : e.part(static_cast<u32>(r.target)).start;
    MbrHelperOptions in = baseOptions();
    r.options(in);
    const MbrHelperOptions out = MbrHelper::process(nullptr, Medium::create(drive.device(), offset, nullptr), in);

    // The record must come back as given, except that each requested step's flag holds its answer.
    // A target that matches no partition gives the all-zero record instead.
    MbrHelperOptions expected = in;
    if (r.target < 0) {
      expected = MbrHelperOptions{};
    } else {
      for (u8* flag : {&expected.adjustPartitionType, &expected.resizePartition, &expected.adjustMBRCHS,
                       &expected.adjustBSOffset, &expected.adjustBSCHS, &expected.patchLBA,
                       &expected.changeTargetVolumeID}) {
        // Flags that were not requested stay 0, also in rows whose result is true.
        if (*flag) *flag = r.result;
      }
    }
    // Comparing the whole record also catches a changed geometry, size or type, not just a wrong
    // flag.
    EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
    // A row without a judge must leave the image as it was, even if its result is true, as with
    // hidden sectors that are already right.
    if (r.judge) r.judge(e, scratch);
    else EXPECT_EQ(sha(e.image), before) << "a refused run wrote";
  }
  if (skipped) std::printf("%u NTFS runs left out: the engine does not recognise NTFS in this build\n", skipped);
}

// A hidden-sectors write that the device refuses, in block 0 or in a copy
// of the boot sector, fails the step, also on the whole disk where another
// volume was mended.
TEST(MbrHelperProcess, AHiddenSectorsWriteThatFailsFailsTheStep) {
  testsupport::TempDir dir;
  const std::string pristine = dir.file("p.img");
  ASSERT_TRUE(makeDisk(pristine, "-s 80M -p fat16:8M -p ntfs:8M -l fat32:40M"));
  const std::vector<LayoutLine> layout = layoutOf(pristine);
  struct Case {
    const char* what;
    u32 target;  // partition number; 0 the whole disk
    u32 volume;  // the volume whose block refuses the write
    bool copy;   // the boot sector's copy refuses, else block 0
    bool ntfs = false;
  };
  const Case cases[] = {
      {"block 0 of a logical FAT32", 5, 5, false},
      {"the copy of a logical FAT32", 5, 5, true},
      {"the whole disk, one volume's copy", 0, 5, true},
      {"the copy of an NTFS at its partition's end", 2, 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Env e{dir.file("run.img"), 512, layout};
    ASSERT_EQ(run("cp --sparse=always " + shellQuote(pristine) + " " + shellQuote(e.image)), 0);
    // All volumes are cleared in every case. A field that already holds the start is not written,
    // so without this the run would never meet the bad block.
    zeroHidden(e, 1);
    zeroHidden(e, 5);
    poke(e.image, e.byteOf(5, 6) + 28, {0, 0, 0, 0});
    zeroHidden(e, 2);
    poke(e.image, e.byteOf(2, ntfsCopyBlock(e, 2)) + 28, {0, 0, 0, 0});
    // The bad block counted from the drive's start: block 0 of the volume, the last sector of the
    // NTFS partition, or block 6, where the FAT32 volume has its copy.
    const u64 bad = e.part(c.volume).start + (!c.copy ? 0 : c.volume == 2 ? ntfsCopyBlock(e, 2) : 6);
    // The suffix names a range from first to last block; both ends are the same, so just one block
    // refuses writes.
    parttest::ImageDrive drive(e.image + "#badwrite=" + std::to_string(bad) + "-" + std::to_string(bad), 512);
    ASSERT_TRUE(drive.device());
    Ref<Disk> disk = Disk::create(drive.device(), String::create());
    if (c.ntfs && probeFileSystem(findPartitionByStart(disk, e.part(2).start))->fileSystemType() != kFsNtfs) continue;
    MbrHelperOptions in = baseOptions();
    in.adjustBSOffset = 1;
    const u64 offset = c.target == 0 ? kAllOnes64 : e.part(c.target).start;
    const MbrHelperOptions out = MbrHelper::process(nullptr, Medium::create(drive.device(), offset, nullptr), in);
    EXPECT_EQ(out.adjustBSOffset, 0);
    EXPECT_EQ(out.chsHeads[3], kHeads);  // a run that happened
  }
}
