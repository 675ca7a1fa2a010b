// Boot repair after a copy of a Windows-like disk as a user runs it: an NTFS
// system volume with \Boot\BCD and an NTFS Windows volume with the SYSTEM
// hive, copied by `vortaly-cl` onto disk images named in VORTALY_DRIVES.
// Judged by sfdisk, ntfscat, hivexget and hivexregedit: the disk signature
// in block 0, the BCD's device elements and MountedDevices always name one
// disk, the source's or the new one.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/tests/app_testutil.h"
#include "bootrepair/tests/hive_testutil.h"

using namespace brtest;

namespace {

using apptest::Outcome;

// Interrupts sent to the program: `count` SIGINTs `apartMs` apart, once
// the file `watched` of its directory holds `text`.
struct Interrupts {
  std::string watched;
  std::string text;
  int count = 0;
  int apartMs = 50;
};

// Runs the program in `dir` with VORTALY_DRIVES set to `drives` (and no
// other VORTALY_ setting).
Outcome runProgram(const std::string& dir, const std::vector<std::string>& args, const std::string& drives,
                   const Interrupts& interrupts = {}) {
  const std::string outPath = dir + "/stdout";
  unlink(outPath.c_str());
  const std::string watched = dir + "/" + interrupts.watched;
  if (interrupts.count) unlink(watched.c_str());
  const pid_t pid = apptest::startProgram(VORTALY_PROGRAM, dir, args, {"VORTALY_DRIVES=" + drives}, outPath);
  Outcome r;
  if (pid < 0) return r;
  if (interrupts.count) {
    for (int i = 0; i < 2000; ++i) {
      if (testsupport::readFile(watched).find(interrupts.text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    for (int i = 0; i < interrupts.count; ++i) {
      if (i) std::this_thread::sleep_for(std::chrono::milliseconds(interrupts.apartMs));
      kill(pid, SIGINT);
    }
  }
  r.status = apptest::waitProgram(pid);
  r.out = testsupport::readFile(outPath);
  return r;
}

class BootRepairCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeBootDisk(dir_.path(), "src.img", "", &disk_));
    sourceSha_ = sha(disk_.image);
    original_ = hivesOf(disk_.image, dir_.path());
    ASSERT_NE(original_.bcd, "<unreadable>");
    ASSERT_NE(original_.system, "<unreadable>");
    originalSystem_ = dir_.file("system.orig");
    ASSERT_TRUE(testsupport::writeFile(originalSystem_, original_.system));
  }
  void TearDown() override { EXPECT_EQ(sha(disk_.image), sourceSha_) << "the source changed"; }

  std::string blank(const std::string& name) {
    const std::string path = dir_.file(name);
    EXPECT_EQ(run("rm -f " + shellQuote(path) + " && truncate -s 64M " + shellQuote(path)), 0);
    return path;
  }
  std::vector<std::pair<u64, u64>> table(const std::string& image) {
    std::vector<std::pair<u64, u64>> parts;
    std::istringstream in(tool("sfdisk -d " + shellQuote(image)));
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find("start="), size = line.find("size=");
      if (at != std::string::npos && size != std::string::npos)
        parts.emplace_back(std::stoull(line.substr(at + 6)), std::stoull(line.substr(size + 5)));
    }
    return parts;
  }
  std::vector<std::pair<u64, u64>> sourceTable() {
    return {{disk_.layout[0].start, disk_.layout[0].sectors}, {disk_.layout[1].start, disk_.layout[1].sectors}};
  }
  // The target as the copy left it, boot repair not run: the source's
  // table and signature, the source's boot files.
  void expectUnrepaired(const std::string& target) {
    EXPECT_EQ(table(target), sourceTable());
    EXPECT_EQ(diskSignatureOf(target), kSourceSignature);
    EXPECT_EQ(hivesOf(target, dir_.path()), original_);
  }

  // After boot repair: block 0 names `sig`, and so do the BCD's device
  // elements of the disk and the MountedDevices values of both volumes, at
  // their starts (the copy kept them); the other disk's stay as they were,
  // and nothing else of the SYSTEM hive changed.
  void expectRepaired(const std::string& target, u32 sig) {
    char id[32];
    std::snprintf(id, sizeof id, "label-id: 0x%08x", sig);
    EXPECT_NE(tool("sfdisk -d " + shellQuote(target)).find(id), std::string::npos);
    const Hives after = hivesOf(target, dir_.path());
    const std::string bcd = dir_.file("bcd.out"), system = dir_.file("system.out");
    ASSERT_TRUE(testsupport::writeFile(bcd, after.bcd));
    ASSERT_TRUE(testsupport::writeFile(system, after.system));
    const u64 at[2] = {disk_.layout[0].start * 512, disk_.layout[1].start * 512};
    auto expectElement = [&](const char* object, u32 s, u64 offset) {
      const std::vector<u8> e = hiveValue(bcd, std::string("\\Objects\\") + object + "\\Elements\\11000001", "Element");
      ASSERT_EQ(e.size(), 88u) << object;
      EXPECT_EQ(le::get32(&e[56]), s) << object;
      EXPECT_EQ(le::get64(&e[32]), offset) << object;
    };
    expectElement("{first}", sig, at[0]);
    expectElement("{os0}", sig, at[1]);
    expectElement("{otherdisk}", kOtherSignature, at[0]);
    // The values of the disk's volumes, without the driver edit, which the
    // command line does not ask for.
    auto [gone, added] = systemChanges(sig, at, at);
    auto mounted = [](std::vector<std::string> lines) {
      std::erase_if(lines, [](const std::string& l) { return l.find("Volume{") == std::string::npos && l.find("DosDevices") == std::string::npos; });
      return lines;
    };
    EXPECT_EQ(lineDiff(exportOf(originalSystem_), exportOf(system)),
              std::make_pair(mounted(gone), mounted(added)));
  }

  testsupport::TempDir dir_;
  BootDisk disk_;
  std::string sourceSha_;
  Hives original_;
  std::string originalSystem_;
};

}  // namespace

// Two interrupts while boot repair writes the boot files of the first of
// two slow targets (each transfer waits 100 ms: the files and the signature
// take seconds), the second one after the BCD's new contents are on the
// disk: it ends the program only once that target's boot structures are
// whole. On both targets block 0 holds the table, and its signature is the
// one the BCD and MountedDevices name: the source's, untouched, or the new
// one throughout.
TEST_F(BootRepairCli, TwoInterruptsDuringBootRepairLeaveOneSignatureThroughout) {
  const std::vector<std::string> targets = {blank("slow1.img"), blank("slow2.img")};
  const Outcome r = runProgram(dir_.path(), {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-DSTDRV:2", "-VERIFY:ON"},
                               disk_.image + "," + targets[0] + "#delay=100," + targets[1] + "#delay=100",
                               {"sparsa.log", "Comitting BCD file", 2, 1300});
  EXPECT_EQ(r.status, 130) << r.out;
  // The end came during the repair: the results were never printed.
  ASSERT_EQ(r.out.find("Releasing the volumes"), std::string::npos) << "the interrupts came too late\n" << r.out;
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    EXPECT_EQ(table(target), sourceTable()) << tool("sfdisk -d " + shellQuote(target));
    const u32 sig = diskSignatureOf(target);
    ASSERT_NE(sig, 0u);
    if (sig == kSourceSignature) {
      EXPECT_EQ(hivesOf(target, dir_.path()), original_);
    } else {
      expectRepaired(target, sig);
    }
    expectVolumesSound(target, disk_, dir_.path());
  }
}

// A target that the verify pass found unequal keeps what the copy left:
// the drive copy's signature and boot files are the source's, and the
// volume copy's boot sector still names the source's start. A clean target
// beside it is repaired.
TEST_F(BootRepairCli, TargetsWithVerifyErrorsGetNoBootRepair) {
  // Unreadable sectors behind the Windows volume's boot sector, in the
  // volume's first cluster, which every copy writes.
  const u64 windows = disk_.layout[1].start;
  auto unreadableAfter = [](u64 start) {
    return "#bad=" + std::to_string(start + 1) + "-" + std::to_string(start + 7);
  };
  const std::string bad = unreadableAfter(windows);
  {
    SCOPED_TRACE("D2D onto two targets, the second unreadable in places");
    const std::string good = blank("good.img"), faulty = blank("faulty.img");
    const Outcome r = runProgram(dir_.path(), {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-DSTDRV:2", "-VERIFY:ON"},
                                 disk_.image + "," + good + "," + faulty + bad);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Verify errors: "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Verify errors: 0\n"), std::string::npos) << r.out;
    expectUnrepaired(faulty);
    const u32 sig = diskSignatureOf(good);
    EXPECT_NE(sig, kSourceSignature);
    expectRepaired(good, sig);
  }
  {
    SCOPED_TRACE("P2P of the Windows volume to another start");
    const std::string target = dir_.file("parts.img");
    ASSERT_TRUE(makeDisk(target, "-s 64M --no-fill -p raw:4M -p raw:40M"));
    const std::vector<LayoutLine> layout = layoutOf(target);
    ASSERT_EQ(layout.size(), 2u);
    const u64 start = layout[1].start;
    ASSERT_NE(start, windows);
    // Letters: C and D on the source, E and F on the target.
    const Outcome r =
        runProgram(dir_.path(), {"-MODE:P2P", "-SRCVOL:D", "-DSTVOL:F", "-VERIFY:ON"},
                   disk_.image + "," + target + unreadableAfter(start));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(le::get32(peek(target, start * 512 + 28, 4).data()), windows) << r.out;
  }
}

namespace {

// The first number after `key` in `text`; all ones when there is none.
u64 numberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return kAllOnes64;
  const size_t digits = text.find_first_of("0123456789", at + key.size());
  return digits == std::string::npos ? kAllOnes64 : std::stoull(text.substr(digits), nullptr, 0);
}

// Where the field's tools find things in the NTFS volume file `volume`, in
// sectors of 512 bytes from the volume's start.
struct NtfsPlaces {
  std::string volume;
  // The first sector of the file record of `path`.
  u64 recordSector(const std::string& path) const {
    const std::string m = tool("ntfsinfo -m " + shellQuote(volume));
    const u64 cluster = numberAfter(m, "Cluster Size:"), mft = numberAfter(m, "FILE_MFT:");
    const u64 record = numberAfter(m, "MFT Record Size:");
    const u64 inode = numberAfter(tool("ntfsinfo -F " + shellQuote(path) + " " + shellQuote(volume)), "Dumping Inode");
    if (cluster == kAllOnes64 || mft == kAllOnes64 || record == kAllOnes64 || inode == kAllOnes64) return kAllOnes64;
    // Early records lie in the $MFT's first run.
    return (mft * cluster + inode * record) / 512;
  }
  // The first sector of the data of `path`, which is not resident.
  u64 dataSector(const std::string& path) const {
    const u64 cluster = numberAfter(tool("ntfsinfo -m " + shellQuote(volume)), "Cluster Size:");
    const std::string f = tool("ntfsinfo -v -F " + shellQuote(path) + " " + shellQuote(volume));
    const size_t data = f.find("$DATA");
    const size_t runs = data == std::string::npos ? data : f.find("Runlist:", data);
    if (cluster == kAllOnes64 || runs == std::string::npos) return kAllOnes64;
    // The first row: VCN, LCN, length.
    std::istringstream row(f.substr(f.find('\n', runs) + 1));
    std::string vcn, lcn;
    row >> vcn >> lcn;
    return lcn.rfind("0x", 0) == 0 ? std::stoull(lcn, nullptr, 16) * cluster / 512 : kAllOnes64;
  }
};

// The disk of BootRepairCli whose \Windows\System32 holds thousands of
// files, as on an installed system: its index continues in extension
// records behind an attribute list. Its SYSTEM hive is an ordinary file.
class BootRepairCliFullSystem32 : public BootRepairCli {
 protected:
  void SetUp() override {
    BootRepairCli::SetUp();
    if (HasFatalFailure()) return;
    windows_ = volumeOf(disk_.image, 1, dir_.file("windows.vol"));
    ASSERT_FALSE(windows_.empty());
    ASSERT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/bootrepair/tests/fillsystem32.sh") + " " +
                  shellQuote(windows_) + " " + std::to_string(kSystem32Files) + " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(run("dd if=" + shellQuote(windows_) + " of=" + shellQuote(disk_.image) + " bs=512 seek=" +
                  std::to_string(disk_.layout[1].start) + " conv=notrunc,sparse status=none"),
              0);
    sourceSha_ = sha(disk_.image);
    ASSERT_EQ(hivesOf(disk_.image, dir_.path()), original_);
  }

  static constexpr u32 kSystem32Files = 4000;
  std::string windows_;
};

}  // namespace

// A drive copy of the disk: the SYSTEM hive behind the full System32 names
// the new signature in MountedDevices, as the BCD does, and every file of
// System32 is still there.
TEST_F(BootRepairCliFullSystem32, TheSystemHiveFollowsTheNewSignature) {
  const std::string target = blank("full.img");
  const Outcome r = runProgram(dir_.path(), {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, disk_.image + "," + target);
  EXPECT_EQ(r.status, 0) << r.out;
  const u32 sig = diskSignatureOf(target);
  EXPECT_NE(sig, kSourceSignature);
  expectRepaired(target, sig);
  expectVolumesSound(target, disk_, dir_.path());
  const std::string v = volumeOf(target, 1, dir_.file("full.vol"));
  EXPECT_EQ(tool("ntfsls -p /Windows/System32 " + shellQuote(v) + " 2>/dev/null | grep -c '^file'"),
            std::to_string(kSystem32Files) + "\n");
}

// A boot file that cannot be read, or a directory on its way: boot repair
// fails with the reason, and every target keeps the source's signature and
// boot files; nothing of boot repair was written.
TEST_F(BootRepairCliFullSystem32, BootFilesThatCannotBeReadKeepEverySignature) {
  const NtfsPlaces windows{windows_};
  const NtfsPlaces boot{volumeOf(disk_.image, 0, dir_.file("boot.vol"))};
  const u64 starts[2] = {disk_.layout[0].start, disk_.layout[1].start};
  auto unreadable = [](u64 sector, u64 count) {
    return "#bad=" + std::to_string(sector) + "-" + std::to_string(sector + count - 1);
  };
  struct Case {
    const char* what;
    std::string bad;     // on every target
    u32 volume;          // damaged on the source: the file record of `record` in this volume
    std::string record;
    const char* line;
  };
  const u64 hive = windows.dataSector("/Windows/System32/config/SYSTEM");
  ASSERT_NE(hive, kAllOnes64);
  const Case cases[] = {
      {"the SYSTEM hive's first cluster unreadable", unreadable(starts[1] + hive, 8), 0, "",
       "partition 2: /Windows/System32/config/SYSTEM cannot be read"},
      {"System32's file record damaged on the source", "", 1, "/Windows/System32",
       "partition 2: /Windows/System32 cannot be read"},
      {"the Boot folder's file record damaged on the source", "", 0, "/Boot", "partition 1: /Boot/BCD cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string source = disk_.image;
    if (!c.record.empty()) {
      source = dir_.file("damaged.img");
      ASSERT_EQ(run("cp --sparse=always " + shellQuote(disk_.image) + " " + shellQuote(source)), 0);
      const u64 at = (c.volume ? windows : boot).recordSector(c.record);
      ASSERT_NE(at, kAllOnes64);
      // The record's first sector no longer ends in its update sequence
      // number: the record does not check out.
      const u64 end = (starts[c.volume] + at) * 512 + 510;
      std::vector<u8> tail = peek(source, end, 2);
      tail[0] ^= 0xFF;
      poke(source, end, tail);
    }
    const std::string sourceBefore = sha(source);
    const std::vector<std::string> targets = {blank("bad1.img"), blank("bad2.img")};
    const Outcome r = runProgram(dir_.path(), {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-DSTDRV:2"},
                                 source + "," + targets[0] + c.bad + "," + targets[1] + c.bad);
    EXPECT_EQ(r.status, 1) << r.out;
    for (u32 n = 1; n <= 2; ++n) {
      const std::string drive = "boot repair did not finish on a target: drive " + std::to_string(n);
      const size_t at = r.out.find(drive);
      ASSERT_NE(at, std::string::npos) << r.out;
      const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
      EXPECT_NE(line.find(c.line), std::string::npos) << line;
      EXPECT_NE(line.find("the disk signature is left as it was"), std::string::npos) << line;
    }
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      EXPECT_EQ(diskSignatureOf(target), kSourceSignature);
      const Hives after = hivesOf(target, dir_.path());
      // What the damage left readable is as it was.
      if (c.record.empty() || c.volume != 0) {
        EXPECT_EQ(after.bcd, original_.bcd);
      }
      if (c.record.empty() || c.volume != 1) {
        EXPECT_EQ(after.system, original_.system);
      }
    }
    EXPECT_EQ(sha(source), sourceBefore) << "the source changed";
  }
}
