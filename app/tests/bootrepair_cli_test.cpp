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

#include "bootrepair/tests/hive_testutil.h"

using namespace brtest;

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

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
  std::vector<std::string> argStore{VORTALY_PROGRAM};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("VORTALY_", 0) != 0) envStore.push_back(v);
  }
  envStore.push_back("VORTALY_DRIVES=" + drives);
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || chdir(dir.c_str()) != 0) _exit(125);
    dup2(o, 1);
    dup2(o, 2);
    execve(argv[0], argv.data(), envp.data());
    _exit(126);
  }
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
  int st = 0;
  if (waitpid(pid, &st, 0) == pid) r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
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
