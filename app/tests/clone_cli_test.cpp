// The program's copies as a user runs them: `vortaly -MODE:...` over fixture
// disk images named through VORTALY_DRIVES, judged by the exit status, the
// lines it prints, sfdisk, the file-system checkers and the checksums of
// every fixture file; the source never changes, and a refused copy leaves
// its target as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/tests/app_testutil.h"
#include "tests/support/testsupport.h"

using testsupport::run;
using testsupport::shellQuote;

namespace {

using apptest::layoutOf;
using apptest::le32;
using apptest::Outcome;
using apptest::Part;
using apptest::sha;
using apptest::tablePartitions;

// Runs the program with these words and environment additions (every
// VORTALY_ setting of the test's own environment is dropped). With
// `interruptOn`, `signal` goes to the program once its output holds that
// text, or, with `afterMs` instead, that many milliseconds after the start
// (after `afterPath` came to be, when one is named).
Outcome runProgram(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const std::string& interruptOn = "", int signal = SIGINT, int afterMs = -1,
                   const std::string& afterPath = "") {
  std::string outPath = dir + "/stdout";
  unlink(outPath.c_str());
  auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = apptest::startProgram(VORTALY_PROGRAM, dir, args, env, outPath);
  Outcome r;
  if (!interruptOn.empty()) {
    for (int i = 0; i < 400; ++i) {
      if (testsupport::readFile(outPath).find(interruptOn) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // With a time too: that long after the text.
    if (afterMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    kill(pid, signal);
  } else if (afterMs >= 0) {
    for (int i = 0; !afterPath.empty() && i < 2000 && access(afterPath.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(afterMs));
    kill(pid, signal);
  }
  const auto signalled = std::chrono::steady_clock::now();
  r.status = apptest::waitProgram(pid);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!interruptOn.empty() || afterMs >= 0) r.afterSignal = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  r.out = testsupport::readFile(outPath);
  return r;
}

// Runs the program as runProgram does and sends it `signal` at the first
// line of its output, read as it runs, that `when` accepts; a program that
// ends before such a line gets none.
Outcome runProgramUntil(const std::string& dir, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const std::function<bool(const std::string&)>& when,
                        int signal) {
  const std::string outPath = dir + "/stdout";
  unlink(outPath.c_str());
  const pid_t pid = apptest::startProgram(VORTALY_PROGRAM, dir, args, env, outPath);
  Outcome r;
  if (pid <= 0) return r;
  size_t looked = 0;  // where the lines not yet looked at begin
  for (bool sent = false; !sent;) {
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      r.status = apptest::exitStatus(st);
      r.out = testsupport::readFile(outPath);
      return r;
    }
    const std::string out = testsupport::readFile(outPath);
    for (size_t end; !sent && (end = out.find('\n', looked)) != std::string::npos; looked = end + 1) {
      if (when(out.substr(looked, end - looked))) {
        kill(pid, signal);
        sent = true;
      }
    }
    if (!sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.status = apptest::waitProgram(pid);
  r.out = testsupport::readFile(outPath);
  return r;
}

// A progress line of the copy pass past its start ("Progress = 3 % Copying").
bool copyUnderWay(const std::string& line) {
  static const std::regex progress("Progress = ([0-9]+) % Copying");
  std::smatch m;
  return std::regex_match(line, m, progress) && std::stoi(m[1].str()) > 0;
}

// `count` bytes of a file from `offset`; empty when they cannot be read.
std::string bytesAt(const std::string& path, unsigned long offset, size_t count) {
  std::ifstream in(path, std::ios::binary);
  std::string out(count, '\0');
  if (!in.seekg(static_cast<std::streamoff>(offset)) || !in.read(out.data(), static_cast<std::streamsize>(count)))
    return {};
  return out;
}

// Block 0 of `target` is `source`'s but for a new disk signature (bytes
// 440 to 443).
bool newSignatureOnly(const std::string& source, const std::string& target) {
  std::string a = bytesAt(source, 0, 512), b = bytesAt(target, 0, 512);
  return a.size() == 512 && b.size() == 512 && a.substr(0, 440) == b.substr(0, 440) &&
         a.substr(440, 4) != b.substr(440, 4) && a.substr(444) == b.substr(444);
}

// The source disk every test copies: FAT32, NTFS and a logical ext4, made
// once for the whole suite.
class CloneCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    std::string img = dir_->file("src.img");
    ASSERT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                  shellQuote(img) + " -s 96M -p fat32:40M -p ntfs:24M -l ext4:16M >/dev/null 2>&1"),
              0);
    parts_ = layoutOf(img);
    ASSERT_EQ(parts_.size(), 3u);
    sourceSha_ = sha(img);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void TearDown() override { EXPECT_EQ(sha(src()), sourceSha_) << "the source changed"; }

  static std::string src() { return dir_->file("src.img"); }
  static std::string file(const std::string& name) { return dir_->file(name); }
  static std::string blank(const std::string& name, const char* size) {
    std::string path = file(name);
    run("rm -f " + shellQuote(path) + " && truncate -s " + size + " " + shellQuote(path));
    return path;
  }
  // A disk with unformatted partitions where the copies can land.
  static std::string partitioned(const std::string& name, const std::string& shape) {
    std::string path = file(name);
    EXPECT_EQ(run("rm -f " + shellQuote(path) + " && bash " +
                  shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " + shellQuote(path) +
                  " " + shape + " >/dev/null 2>&1"),
              0);
    return path;
  }
  // Source partition k (0 FAT32, 1 NTFS, 2 ext4) found intact at `at` of `image`.
  static bool volumeIntact(const std::string& image, size_t k, unsigned long at) {
    const Part& p = parts_[k];
    std::string sums = src() + ".p" + std::to_string(p.n) + ".sha256";
    return run("bash " + shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") + " " +
               shellQuote(image) + " " + std::to_string(at) + " " + std::to_string(p.size) + " " + p.fs + " " +
               shellQuote(sums) + " >/dev/null 2>&1") == 0;
  }
  // Every file under a directory with its checksum, as one checksum; the
  // checksum of a file otherwise.
  static std::string fingerprint(const std::string& path) {
    std::string out;
    run("if [ -d " + shellQuote(path) + " ]; then cd " + shellQuote(path) +
            " && find . -type f -exec sha256sum {} + | sort | sha256sum | cut -c1-64; else sha256sum " +
            shellQuote(path) + " | cut -c1-64; fi",
        &out);
    return out;
  }
  // The images a place holds, by name.
  static std::vector<std::string> imagesIn(const std::string& place) {
    std::string out;
    run("ls -1 " + shellQuote(place + "/Vortaly Images") + " 2>/dev/null", &out);
    std::vector<std::string> names;
    std::istringstream lines(out);
    for (std::string n; std::getline(lines, n);)
      if (!n.empty()) names.push_back(n);
    return names;
  }
  static bool tableValid(const std::string& image) {
    return run("sfdisk --verify " + shellQuote(image) + " 2>&1 | grep -q 'No errors detected'") == 0;
  }
  static Outcome vortaly(const std::vector<std::string>& args, const std::vector<std::string>& drives,
                         const std::vector<std::string>& env = {}, const std::string& interruptOn = "",
                         int signal = SIGINT) {
    std::string list;
    for (const std::string& d : drives) list += (list.empty() ? "" : ",") + d;
    std::vector<std::string> e{"VORTALY_DRIVES=" + list};
    e.insert(e.end(), env.begin(), env.end());
    return runProgram(dir_->path(), args, e, interruptOn, signal);
  }

  static testsupport::TempDir* dir_;
  static std::vector<Part> parts_;
  static std::string sourceSha_;
};

testsupport::TempDir* CloneCli::dir_ = nullptr;
std::vector<Part> CloneCli::parts_;
std::string CloneCli::sourceSha_;

}  // namespace

// A drive onto one and onto two blank drives: each target has the source's
// table and every volume with every file; a drive into a partition and a
// volume onto a drive or a partition likewise.
TEST_F(CloneCli, EveryCloneModeEndsCleanWithIntactTargets) {
  {
    SCOPED_TRACE("D2D, one target, verified");
    std::string t = blank("t1.img", "96M");
    Outcome r = vortaly({"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-VERIFY:ON"}, {src(), t});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("Verify pass: complete"), std::string::npos) << r.out;
    EXPECT_TRUE(tableValid(t));
    for (size_t k = 0; k < parts_.size(); ++k) EXPECT_TRUE(volumeIntact(t, k, parts_[k].start)) << k;
    EXPECT_TRUE(newSignatureOnly(src(), t));
  }
  {
    SCOPED_TRACE("D2D, two targets");
    std::string a = blank("ta.img", "96M"), b = blank("tb.img", "128M");
    Outcome r = vortaly({"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-DSTDRV:2"}, {src(), a, b});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const std::string& t : {a, b}) {
      EXPECT_TRUE(tableValid(t)) << t;
      for (size_t k = 0; k < parts_.size(); ++k) EXPECT_TRUE(volumeIntact(t, k, parts_[k].start)) << t << " " << k;
      EXPECT_TRUE(newSignatureOnly(src(), t)) << t;
    }
    EXPECT_NE(bytesAt(a, 440, 4), bytesAt(b, 440, 4)) << "both targets got one signature";
  }
  {
    SCOPED_TRACE("D2D read from a shadow copy of the source");
    std::string t = blank("ts.img", "96M");
    // The verify asked for cannot run on a shadow copy: the copy is whole,
    // but unverified, which the status says.
    Outcome r = vortaly({"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-VERIFY:ON", "-SMART:OFF", "-FREESPACE:ON"},
                        {src(), t}, {"VORTALY_SNAPSHOT=copy"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("read from a shadow copy"), std::string::npos) << r.out;
    // Every sector of the drive was copied.
    EXPECT_NE(r.out.find("Sectors written: 196608\n"), std::string::npos) << r.out;
    // The drive's every byte, but for its new disk signature.
    EXPECT_TRUE(newSignatureOnly(src(), t));
    EXPECT_EQ(run("cmp -s -i 512 " + shellQuote(src()) + " " + shellQuote(t)), 0);
  }
  {
    SCOPED_TRACE("P2P: the NTFS volume onto a partition of another drive");
    // Letters run from C over every partition: C D E on the source, F G on the target.
    std::string t = partitioned("pp.img", "-s 64M -p raw:8M -p raw:32M");
    Outcome r = vortaly({"-MODE:P2P", "-SRCVOL:D", "-DSTVOL:G"}, {src(), t});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(tableValid(t));
    EXPECT_TRUE(volumeIntact(t, 1, 18432)) << r.out;  // partition 2: 1 MiB + 8 MiB in
  }
  {
    SCOPED_TRACE("P2D: the ext4 volume onto a blank drive");
    std::string t = blank("pd.img", "32M");
    Outcome r = vortaly({"-MODE:P2D", "-SRCVOL:E", "-DSTDRV:1"}, {src(), t});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(volumeIntact(t, 2, 0)) << r.out;
  }
  {
    SCOPED_TRACE("P2D: the FAT32 volume onto a blank drive, its boot sector as it was but for its start");
    std::string t = blank("pdf.img", "48M");
    Outcome r = vortaly({"-MODE:P2D", "-SRCVOL:C", "-DSTDRV:1"}, {src(), t});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(volumeIntact(t, 0, 0)) << r.out;
    // A boot sector is no partition table: no disk signature goes into it.
    // The volume now starts at the drive's block 0, which its hidden
    // sectors (bytes 28 to 31) say, in the copy at block 6 too.
    std::string expected = bytesAt(src(), parts_[0].start * 512, 512);
    ASSERT_EQ(expected.size(), 512u);
    expected.replace(28, 4, std::string(4, '\0'));
    EXPECT_EQ(bytesAt(t, 0, 512), expected);
    EXPECT_EQ(bytesAt(t, 6 * 512, 512), expected);
  }
  {
    SCOPED_TRACE("P2P, defragmented: a FAT16 volume into a partition larger than its FAT numbers");
    // 8 MiB of one-sector clusters into 12 MiB: the FAT has entries for
    // fewer clusters than the partition holds, so the volume grows only
    // as far as its FAT reaches.
    const std::string small = partitioned("f16.img", "-s 16M -p fat16:8M");
    const std::string t = partitioned("f16t.img", "-s 16M -p raw:12M");
    Outcome r = vortaly({"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:D", "-DEFRAG:ON"}, {small, t});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") + " " + shellQuote(t) +
                  " 2048 24576 fat16 " + shellQuote(small + ".p1.sha256") + " >/dev/null 2>&1"),
              0)
        << r.out;
  }
  {
    SCOPED_TRACE("D2P: the whole drive into a partition");
    std::string t = partitioned("dp.img", "-s 128M -p raw:100M");
    Outcome r = vortaly({"-MODE:D2P", "-SRCDRV:0", "-DSTVOL:F"}, {src(), t});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(tableValid(t));
    for (size_t k = 0; k < parts_.size(); ++k) EXPECT_TRUE(volumeIntact(t, k, 2048 + parts_[k].start)) << k;
  }
}

// A drive whose partitions fill it is restored from its image onto a blank
// drive of its own size. Laid out on whole mebibytes its partitions start
// where they started; laid out on tracks they start no later than they did
// (a layout on cylinders would leave the last one no room); every volume
// comes back whole. A layout of no common unit, which only cylinders can
// hold, leaves the last partition no room: the target is refused before
// anything is written to it, naming the partition.
TEST_F(CloneCli, ADriveImageGoesBackOntoADriveOfItsOwnSize) {
  struct Case {
    const char* what;
    const char* shape;  // mkdisk.sh's arguments after -s 64M
    bool fits;
    bool sameStarts;
  };
  const Case cases[] = {
      {"mebibytes", "-p fat32:34M -p ntfs:8M -p fat16:8M -l ext4:8M", true, true},
      {"tracks", "--align track -p fat32:34M -p ntfs:8M -p fat16:8M -l ext4:8M", true, false},
      {"no common unit", "--start 100 --align track -p fat32:34M -p ntfs:8M -p fat16:8M -l ext4:8M", false, false},
  };
  const std::string place = file("packed-place");
  const std::string places = "VORTALY_VOLUMES=P=" + place;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(run("rm -rf " + shellQuote(place) + " && mkdir " + shellQuote(place)), 0);
    const std::string packed = partitioned("packed.img", std::string("-s 64M ") + c.shape);
    Outcome made =
        vortaly({"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:packed", "-TIMESTAMP:OFF"}, {packed}, {places});
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string t = blank("packed-t.img", "64M");
    const std::string blankSha = sha(t);
    Outcome restored = vortaly({"-MODE:I2D", "-SRCVOL:P", "-SRCIMG:packed", "-DSTDRV:0"}, {t}, {places});
    const std::vector<Part> parts = layoutOf(packed);
    if (!c.fits) {
      EXPECT_NE(restored.status, 0) << restored.out;
      EXPECT_NE(restored.out.find("refused before anything was written"), std::string::npos) << restored.out;
      EXPECT_NE(restored.out.find("no room for the partition at sector " + std::to_string(parts.back().start)),
                std::string::npos)
          << restored.out;
      EXPECT_EQ(sha(t), blankSha) << "a refused target was written";
      continue;
    }
    EXPECT_EQ(restored.status, 0) << restored.out;
    EXPECT_NE(restored.out.find("Write errors: 0\n"), std::string::npos) << restored.out;
    const std::vector<std::pair<unsigned long, unsigned long>> table = tablePartitions(t);
    ASSERT_EQ(table.size(), parts.size()) << restored.out;
    for (size_t k = 0; k < parts.size(); ++k) {
      if (c.sameStarts) {
        EXPECT_EQ(table[k].first, parts[k].start) << k;
      } else {
        EXPECT_LE(table[k].first, parts[k].start) << k;
      }
      EXPECT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") + " " +
                    shellQuote(t) + " " + std::to_string(table[k].first) + " " + std::to_string(table[k].second) +
                    " " + parts[k].fs + " " + shellQuote(packed + ".p" + std::to_string(parts[k].n) + ".sha256") +
                    " >/dev/null 2>&1"),
                0)
          << k;
    }
  }
  run("rm -rf " + shellQuote(place) + " " + shellQuote(file("packed-t.img")) + " " + shellQuote(file("packed.img")));
}

// Images into a directory of the host (letter P) and back: a drive and its
// restore onto a blank drive, volumes plain, compressed and sector by
// sector and their restores into partitions. Every restored target has a
// valid table and every volume with every file; the image is named with
// the time unless asked otherwise, and found without its ".img".
TEST_F(CloneCli, ImageModesEndCleanWithIntactTargets) {
  const std::string place = file("place");
  ASSERT_EQ(run("rm -rf " + shellQuote(place) + " && mkdir " + shellQuote(place)), 0);
  const std::string places = "VORTALY_VOLUMES=C=0:1,D=0:2,E=0:3,F=1:1,G=1:2,P=" + place;
  struct Case {
    const char* what;
    std::vector<std::string> create;  // after -DSTVOL:P -DSTIMG:<name>
    const char* name;
    bool wholeDrive;                  // restored onto a blank drive, else onto partition 2 of a disk
    size_t volume;                    // the source volume (0 FAT32, 1 NTFS, 2 ext4) of a volume image
  };
  const std::vector<Case> cases = {
      {"D2I, time-stamped, then I2D", {"-MODE:D2I", "-SRCDRV:0"}, "disk", true, 0},
      {"P2I plain, then I2P", {"-MODE:P2I", "-SRCVOL:D", "-TIMESTAMP:OFF"}, "ntfs", false, 1},
      {"P2I compressed, then I2P", {"-MODE:P2I", "-SRCVOL:D", "-TIMESTAMP:OFF", "-COMPRESSION:ON"}, "packed", false,
       1},
      {"P2I sector by sector, then I2P", {"-MODE:P2I", "-SRCVOL:C", "-TIMESTAMP:OFF", "-RAW:ON"}, "raw", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.create;
    args.push_back("-DSTVOL:P");
    args.push_back(std::string("-DSTIMG:") + c.name);
    const std::string t = c.wholeDrive ? blank("it.img", "96M") : partitioned("it.img", "-s 96M -p raw:8M -p raw:60M");
    // The program's logs in its working directory start afresh, so that
    // they hold only this image and its restore.
    const std::vector<std::string> logs = {file("imaging.log"), file("sparsa.log")};
    for (const std::string& log : logs) unlink(log.c_str());
    Outcome made = vortaly(args, {src(), t}, {places});
    ASSERT_EQ(made.status, 0) << made.out;
    std::string image;
    for (const std::string& n : imagesIn(place))
      if (n.rfind(c.name, 0) == 0) image = n;
    ASSERT_FALSE(image.empty()) << made.out;
    const bool stamped = std::regex_match(image, std::regex(std::string(c.name) + "-[0-9]{14}\\.img"));
    EXPECT_EQ(stamped, c.wholeDrive) << image;
    // The restore names the image without its ".img".
    const std::string restoreName = image.substr(0, image.size() - 4);
    Outcome restored =
        vortaly({c.wholeDrive ? "-MODE:I2D" : "-MODE:I2P", "-SRCVOL:P", "-SRCIMG:" + restoreName,
                 c.wholeDrive ? "-DSTDRV:1" : "-DSTVOL:G"},
                {src(), t}, {places});
    EXPECT_EQ(restored.status, 0) << restored.out;
    EXPECT_TRUE(tableValid(t));
    const std::vector<std::pair<unsigned long, unsigned long>> table = tablePartitions(t);
    if (c.wholeDrive) {
      ASSERT_EQ(table.size(), parts_.size()) << restored.out;
      for (size_t k = 0; k < parts_.size(); ++k) {
        EXPECT_TRUE(volumeIntact(t, k, table[k].first)) << k << "\n" << restored.out;
      }
    } else {
      ASSERT_EQ(table.size(), 2u);
      EXPECT_TRUE(volumeIntact(t, c.volume, table[1].first)) << restored.out;
    }
    // A run that went well logs no error.
    for (const std::string& log : logs) {
      const std::string text = testsupport::readFile(log);
      EXPECT_EQ(text.find("ERROR]"), std::string::npos) << log << ":\n" << text;
    }
  }
  // A partition too small for the image: the image is refused with its
  // code before anything is written, instead of ending as a clean copy
  // once aborted.
  std::string unmounted = partitioned("nr.img", "-s 96M -p fat12:2M --no-fill");
  Outcome r = vortaly({"-MODE:P2I", "-SRCVOL:D", "-DSTVOL:F", "-DSTIMG:noroom", "-TIMESTAMP:OFF"}, {src(), unmounted},
                      {places});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("Error code: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("F: there is not enough free space for the image"), std::string::npos) << r.out;
}

// The contents of an image's files but its header (which holds the date
// and the stream names, both drawn anew for every image), as one checksum.
static std::string imageContents(const std::string& folder) {
  std::string out;
  run("cd " + shellQuote(folder) + " && for f in *; do [ \"$f\" = \"${PWD##*/}\" ] || sha256sum < \"$f\"; done | sort |"
      " sha256sum | cut -c1-64",
      &out);
  return out;
}

// Image places on a FAT32 and on an NTFS partition of another drive, which
// the host has not mounted: a drive image and a volume image are made
// there through the program's own drivers and restored. The place passes
// its checker, its image files hold what an image of the same source in a
// folder of the host holds, and every restored volume has every file.
TEST_F(CloneCli, ImagePlacesOnUnmountedPartitions) {
  const std::string folder = file("pfolder");
  ASSERT_EQ(run("rm -rf " + shellQuote(folder) + " && mkdir " + shellQuote(folder)), 0);
  struct Image {
    const char* name;
    std::vector<std::string> create;
    bool wholeDrive;  // restored onto a blank drive, else onto partition 2 of a disk
  };
  const std::vector<Image> images = {{"disk", {"-MODE:D2I", "-SRCDRV:0"}, true},
                                     {"vol", {"-MODE:P2I", "-SRCVOL:D"}, false}};
  auto make = [&](const Image& i, const std::vector<std::string>& drives, const std::string& env) {
    std::vector<std::string> args = i.create;
    for (const char* a : {"-DSTVOL:P", "-TIMESTAMP:OFF"}) args.push_back(a);
    args.push_back(std::string("-DSTIMG:") + i.name);
    return vortaly(args, drives, {env});
  };
  // What a folder of the host gets.
  std::vector<std::string> expected;
  for (const Image& i : images) {
    Outcome made = make(i, {src()}, "VORTALY_VOLUMES=C=0:1,D=0:2,E=0:3,P=" + folder);
    ASSERT_EQ(made.status, 0) << made.out;
    expected.push_back(imageContents(folder + "/Vortaly Images/" + i.name + ".img"));
    ASSERT_EQ(expected.back().size(), 65u);
  }
  const std::string env = "VORTALY_VOLUMES=C=0:1,D=0:2,E=0:3,G=1:2,P=2:1";
  for (const char* fs : {"fat32", "ntfs"}) {
    SCOPED_TRACE(fs);
    const std::string placeDrive = partitioned("pdrive.img", std::string("-s 96M -p ") + fs + ":80M --no-fill");
    std::ifstream layout(placeDrive + ".layout");
    Part p;
    std::string type;
    ASSERT_TRUE(layout >> p.n >> p.start >> p.size >> type >> p.fs);
    const std::string part = file("pdrive.part"), got = file("pgot");
    // The place partition as a file of its own, for the host's tools.
    auto extract = [&]() {
      return run("dd if=" + shellQuote(placeDrive) + " of=" + shellQuote(part) + " bs=512 skip=" +
                 std::to_string(p.start) + " count=" + std::to_string(p.size) + " conv=sparse status=none") == 0;
    };
    for (const Image& i : images) {
      SCOPED_TRACE(i.name);
      const std::string t = i.wholeDrive ? blank("pt.img", "96M") : partitioned("pt.img", "-s 96M -p raw:8M -p raw:60M");
      Outcome made = make(i, {src(), t, placeDrive}, env);
      ASSERT_EQ(made.status, 0) << made.out;
      ASSERT_TRUE(extract());
      const std::string fat = std::string(fs) == "fat32" ? "1" : "";
      EXPECT_EQ(run(fat.empty() ? "ntfsfix -n " + shellQuote(part) + " >/dev/null 2>&1"
                                : "fsck.fat -n " + shellQuote(part) + " >/dev/null 2>&1"),
                0);
      // The image's files, read back with the host's tools.
      const std::string image = std::string(i.name) + ".img";
      const std::string dir = got + "/" + image;
      ASSERT_EQ(run("rm -rf " + shellQuote(got) + " && mkdir -p " + shellQuote(dir)), 0);
      const std::string inPlace = "/Vortaly Images/" + image;
      if (!fat.empty()) {
        EXPECT_EQ(run("mcopy -s -i " + shellQuote(part) + " " + shellQuote("::" + inPlace) + " " + shellQuote(got)), 0);
      } else {
        EXPECT_EQ(run("ntfsls -f -p " + shellQuote(inPlace) + " " + shellQuote(part) +
                      " | while IFS= read -r f; do case \"$f\" in .|..) continue;; esac; ntfscat -f " +
                      shellQuote(part) + " " + shellQuote(inPlace) + "/\"$f\" > " + shellQuote(dir) +
                      "/\"$f\" || exit 1; done"),
                  0);
      }
      EXPECT_EQ(imageContents(dir), expected[&i - images.data()]);
      // The restore, from the place as it is now; the place stays as it is.
      const std::string placeBefore = sha(placeDrive);
      Outcome restored = vortaly({i.wholeDrive ? "-MODE:I2D" : "-MODE:I2P", "-SRCVOL:P", std::string("-SRCIMG:") + i.name,
                                  i.wholeDrive ? "-DSTDRV:1" : "-DSTVOL:G"},
                                 {src(), t, placeDrive}, {env});
      EXPECT_EQ(restored.status, 0) << restored.out;
      EXPECT_EQ(sha(placeDrive), placeBefore);
      EXPECT_TRUE(tableValid(t));
      const std::vector<std::pair<unsigned long, unsigned long>> table = tablePartitions(t);
      if (i.wholeDrive) {
        ASSERT_EQ(table.size(), parts_.size()) << restored.out;
        for (size_t k = 0; k < parts_.size(); ++k) EXPECT_TRUE(volumeIntact(t, k, table[k].first)) << k;
      } else {
        ASSERT_EQ(table.size(), 2u);
        EXPECT_TRUE(volumeIntact(t, 1, table[1].first)) << restored.out;
      }
    }
    run("rm -rf " + shellQuote(placeDrive) + " " + shellQuote(part) + " " + shellQuote(got) + " " + shellQuote(file("pt.img")));
  }
  run("rm -rf " + shellQuote(folder));
}

// An image place on a FAT32 partition whose root directory has one
// unreadable sector, behind which its "Vortaly Images" folder stands, with
// free slots in front: the image is refused with its reason before
// anything is written (its folder can be neither found nor made), and the
// volume still holds one folder of that name and passes fsck.fat -n (the
// walk once took the sector for the end of the root and made a second
// folder).
TEST_F(CloneCli, APlaceWithAnUnreadableRootSectorIsRefusedAndStaysSound) {
  const std::string place = partitioned("badroot.img", "-s 64M --no-fill -p fat32:40M");
  const std::string empty = file("empty");
  ASSERT_EQ(run("rm -f " + shellQuote(empty) + " && touch " + shellQuote(empty)), 0);
  // The label, then six files of three entries each put the folder's
  // entries in the root's second sector; two files go again, which frees
  // six slots in the first.
  const std::string volume = shellQuote(place + "@@1M");
  for (int i = 1; i <= 6; ++i) {
    ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mcopy -i " + volume + " " + shellQuote(empty) + " '::a long file name " +
                  std::to_string(i) + "'"),
              0);
  }
  ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mmd -i " + volume + " '::Vortaly Images'"), 0);
  ASSERT_EQ(run("MTOOLS_SKIP_CHECK=1 mdel -i " + volume + " '::a long file name 2' '::a long file name 3'"), 0);
  const std::string before = testsupport::readFile(place);
  const size_t at = before.find("VORTAL~1   \x10");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(before.find("VORTAL~"), at);

  Outcome r = vortaly({"-MODE:P2I", "-SRCVOL:C", "-DSTVOL:P", "-DSTIMG:blocked", "-TIMESTAMP:OFF"},
                      {src(), place + "#bad=" + std::to_string(at / 512)}, {"VORTALY_VOLUMES=C=0:1,P=1:1"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("refused before anything was written"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("P: the image cannot be made in its folder"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Copy pass: complete"), std::string::npos) << r.out;
  const std::string after = testsupport::readFile(place);
  EXPECT_EQ(apptest::occurrences(after, "VORTAL~"), 1u) << r.out;
  std::string fsck;
  EXPECT_EQ(apptest::checkFat(place, 2048, 81920, file("badroot.vol"), &fsck), 0) << fsck;
  EXPECT_EQ(fsck.find("Duplicate"), std::string::npos) << fsck;
}

// A place partition that the host has mounted is neither written nor read
// through the program's own drivers: making an image there and restoring
// from it are refused, and the place and the target stay as they were.
TEST_F(CloneCli, MountedPlacePartitionIsRefused) {
  const std::string placeDrive = partitioned("mplace.img", "-s 96M -p ntfs:40M --no-fill");
  const std::string folder = file("mfolder");
  ASSERT_EQ(run("rm -rf " + shellQuote(folder) + " && mkdir " + shellQuote(folder)), 0);
  // An image to restore, carried onto the place before it is mounted.
  const std::string env = "VORTALY_VOLUMES=C=0:1,D=0:2,E=0:3,P=2:1";
  Outcome made = vortaly({"-MODE:P2I", "-SRCVOL:D", "-DSTVOL:P", "-DSTIMG:there", "-TIMESTAMP:OFF"},
                         {src(), blank("mt.img", "96M"), placeDrive}, {env});
  ASSERT_EQ(made.status, 0) << made.out;
  const std::string t = blank("mt.img", "96M");
  const std::string placeBefore = sha(placeDrive), targetBefore = sha(t);
  const std::string mnt = file("mplacemnt");
  struct Mount {
    std::string loop, point;
    bool mounted = false;
    ~Mount() {
      if (mounted) run("umount " + shellQuote(point));
      if (!loop.empty()) run("losetup -d " + loop);
    }
  } m;
  m.point = mnt;
  if (geteuid() != 0 || run("mkdir -p " + shellQuote(mnt) + " && losetup -f --show -o " + std::to_string(2048 * 512) +
                                " --sizelimit " + std::to_string(81920ul * 512) + " " + shellQuote(placeDrive) +
                                " 2>/dev/null",
                            &m.loop) != 0 ||
      m.loop.empty()) {
    m.loop.clear();
    GTEST_SKIP() << "no loop devices here";
  }
  while (!m.loop.empty() && m.loop.back() == '\n') m.loop.pop_back();
  if (run("ntfs-3g -o ro " + m.loop + " " + shellQuote(mnt) + " 2>/dev/null") != 0) GTEST_SKIP() << "cannot mount NTFS here";
  m.mounted = true;
  const std::vector<std::vector<std::string>> runs = {
      {"-MODE:P2I", "-SRCVOL:D", "-DSTVOL:P", "-DSTIMG:fresh", "-TIMESTAMP:OFF"},
      {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:fresh", "-TIMESTAMP:OFF"},
      {"-MODE:I2D", "-SRCVOL:P", "-SRCIMG:there", "-DSTDRV:1"},
  };
  for (const std::vector<std::string>& args : runs) {
    Outcome r = vortaly(args, {src(), t, placeDrive}, {env});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("an image place on a partition is mounted by the host"), std::string::npos) << r.out;
  }
  EXPECT_EQ(run("mountpoint -q " + shellQuote(mnt)), 0);
  run("umount " + shellQuote(mnt));
  m.mounted = false;
  EXPECT_EQ(sha(placeDrive), placeBefore);
  EXPECT_EQ(sha(t), targetBefore);
}

// Copies that must not start: the status, the line that says why, and a
// target whose every byte is as it was.
TEST_F(CloneCli, RefusalsWriteNothing) {
  std::string t = partitioned("rt.img", "-s 96M -p fat32:40M -p raw:40M");
  std::string t4k = partitioned("rt4k.img", "-b 4096 -s 96M -p raw:40M");
  // Smaller than the source's partitions; a partition too small for a FAT32.
  std::string tsmall = blank("rsmall.img", "72M");
  std::string tpart = partitioned("rpart.img", "-s 16M -p raw:4M");
  // A directory of the host as an image place under two letters, holding
  // one image; F holds a FAT32 volume, so that it can take images too.
  std::string place = file("rplace");
  ASSERT_EQ(run("rm -rf " + shellQuote(place) + " && mkdir " + shellQuote(place)), 0);
  const std::string places = "VORTALY_VOLUMES=C=0:1,D=0:2,E=0:3,F=1:1,G=1:2,P=" + place + ",Q=" + place + "/";
  Outcome made = vortaly({"-MODE:P2I", "-SRCVOL:E", "-DSTVOL:P", "-DSTIMG:taken", "-TIMESTAMP:OFF"}, {src(), t},
                         {places});
  ASSERT_EQ(made.status, 0) << made.out;
  // Other names of the source's file: the bytes are the same whatever the
  // name.
  const std::string hard = file("src-hard.img"), soft = file("src-soft.img");
  ASSERT_EQ(run("rm -f " + shellQuote(hard) + " " + shellQuote(soft) + " && ln " + shellQuote(src()) + " " +
                shellQuote(hard) + " && ln -s " + shellQuote(src()) + " " + shellQuote(soft)),
            0);
  const std::string t2 = partitioned("rt2.img", "-s 96M -p fat32:40M -p raw:40M");
  const std::string sameVolume = "VORTALY_VOLUMES=C=0:1,X=1:1";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> drives;
    std::vector<std::string> env;
    int status;
    const char* line;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"target is the source", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:0"}, {src()}, {}, 3,
       "a target is the source, lies in it or holds it", src()},
      {"two names of one medium", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, {src(), src()}, {}, 3,
       "a target is the source, lies in it or holds it", src()},
      {"two names of one medium, P2P", {"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:X"}, {src(), src()}, {sameVolume}, 3,
       "a target is the source, lies in it or holds it", src()},
      {"a hard link of the source", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, {src(), hard}, {}, 3,
       "a target is the source, lies in it or holds it", src()},
      {"a hard link of the source, P2P", {"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:X"}, {src(), hard}, {sameVolume}, 3,
       "a target is the source, lies in it or holds it", src()},
      {"a symbolic link to the source", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, {src(), soft}, {}, 3,
       "a target is the source, lies in it or holds it", src()},
      {"a symbolic link to the source, P2P", {"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:X"}, {src(), soft}, {sameVolume},
       3, "a target is the source, lies in it or holds it", src()},
      // Block 0 of the first target would be cleared before the second
      // refused it.
      {"two targets, the second read-only", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-DSTDRV:2"},
       {src(), t, t2 + "#readonly"}, {}, 3, "refused before anything was written\ntarget 2 does not take writes", t},
      // The copy would write the first target before the second failed.
      {"two targets, the second read-only, P2P", {"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:X", "-DSTVOL:Y"},
       {src(), t, t2 + "#readonly"}, {"VORTALY_VOLUMES=C=0:1,X=1:2,Y=2:2"}, 3,
       "refused before anything was written\ntarget 2 does not take writes", t},
      {"P2D onto the drive holding the source volume", {"-MODE:P2D", "-SRCVOL:C", "-DSTDRV:0"}, {src(), t}, {}, 3,
       "a target is the source, lies in it or holds it", src()},
      {"a volume onto itself", {"-MODE:P2P", "-SRCVOL:F", "-DSTVOL:F"}, {src(), t}, {}, 3,
       "a target is the source, lies in it or holds it", t},
      {"two letters of one partition",
       {"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:X", "-DSTVOL:Y"},
       {src(), t},
       {"VORTALY_VOLUMES=C=0:1,X=1:1,Y=1:1"},
       3,
       "two targets share sectors",
       t},
      {"D2P into a volume of the source drive", {"-MODE:D2P", "-SRCDRV:0", "-DSTVOL:D"}, {src(), t}, {}, 3,
       "a target is the source, lies in it or holds it", src()},
      {"512 against 4096-byte sectors", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, {src(), t4k + "#sector=4096"}, {},
       3, "refused before anything was written", t4k},
      // Neither a copy of every sector nor the space between partitions
      // makes sectors of one size fit sectors of another.
      {"512 against 4096-byte sectors, every sector and the space between partitions",
       {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-SMART:OFF", "-FREESPACE:ON"}, {src(), t4k + "#sector=4096"}, {}, 3,
       "source and target have different sector sizes", t4k},
      {"a 512-byte volume onto a partition of 4096-byte sectors, every sector",
       {"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:F", "-SMART:OFF", "-FREESPACE:ON"}, {src(), t4k + "#sector=4096"},
       {"VORTALY_VOLUMES=C=0:1,F=1:1"}, 3, "source and target have different sector sizes", t4k},
      {"block 0 of the target cannot be written", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"},
       {src(), t + "#badwrite=0-0"}, {}, 3, "refused before anything was written", t},
      {"no such target", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:5"}, {src(), t}, {}, 3, "a target cannot be found", t},
      // The ext4 partition (and the extended one holding it) runs past the
      // target's end: the table cannot be kept.
      {"a drive onto a drive smaller than its partitions", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, {src(), tsmall},
       {}, 3, " volume at sector 135168 ends at sector 167936, past the end of target 1 (147456 sectors)", tsmall},
      {"a FAT32 volume onto a partition below its smallest size", {"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:F"},
       {src(), tpart}, {}, 3, "the FAT32 volume at sector 0 cannot be shrunk below", tpart},
      {"one image place named twice", {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTVOL:Q", "-DSTIMG:x"},
       {src(), t}, {places}, 3, "two targets share sectors", place},
      {"D2I onto a volume of the source drive", {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:D", "-DSTIMG:x"}, {src(), t},
       {places}, 3, "a target is the source, lies in it or holds it", src()},
      {"a restore from a place inside its target", {"-MODE:I2D", "-SRCVOL:G", "-SRCIMG:x", "-DSTDRV:1"},
       {src(), t}, {places}, 3, "a target is the source, lies in it or holds it", t},
      {"a missing image", {"-MODE:I2D", "-SRCVOL:P", "-SRCIMG:nothere", "-DSTDRV:1"}, {src(), t}, {places}, 3,
       "the source image does not exist", t},
      // One image task writes through one kind of place.
      {"image places on a partition and in a folder at once",
       {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:F", "-DSTVOL:P", "-DSTIMG:mixed", "-TIMESTAMP:OFF"}, {src(), t}, {places}, 3,
       "image places on partitions and in folders cannot be written in one run", t},
      // Only the second place holds the name: every place is asked.
      {"a taken name", {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:F", "-DSTVOL:P", "-DSTIMG:TAKEN", "-TIMESTAMP:OFF"},
       {src(), t}, {places}, 3, "an image of that name already exists", place},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before = fingerprint(c.target);
    ASSERT_EQ(before.size(), 65u);
    Outcome r = vortaly(c.args, c.drives, c.env);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(fingerprint(c.target), before);
  }
}

// A loop device of the host over a file or a part of one, detached when
// the test ends, whether it passed or not.
class LoopDevice {
 public:
  // Empty node() when losetup cannot make one; why() then says why.
  LoopDevice(const std::string& image, unsigned long long offset = 0, unsigned long long sizeLimit = 0) {
    std::string cmd = "losetup -f --show";
    if (offset) cmd += " -o " + std::to_string(offset);
    if (sizeLimit) cmd += " --sizelimit " + std::to_string(sizeLimit);
    std::string out;
    const int status = run(cmd + " " + shellQuote(image) + " 2>&1", &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (status == 0 && out.rfind("/dev/loop", 0) == 0) {
      node_ = out;
    } else {
      why_ = "losetup is not usable here: " + (out.empty() ? "status " + std::to_string(status) : out);
    }
  }
  ~LoopDevice() {
    if (!node_.empty()) run("losetup -d " + shellQuote(node_));
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& node() const { return node_; }
  const std::string& why() const { return why_; }

 private:
  std::string node_, why_;
};

// Loop devices are other names of the source's sectors, or of a target's:
// a loop device over the whole source, over one of its partitions by
// offset, over a range that holds a partition, and a second loop device
// over a target are each refused before anything is written.
TEST_F(CloneCli, LoopDevicesOverTheSourceAreRefused) {
  const Part& fat = parts_[0];
  const Part& ntfs = parts_[1];
  const unsigned long long sector = 512;
  LoopDevice whole(src());
  if (whole.node().empty()) GTEST_SKIP() << whole.why();
  LoopDevice ofPartition(src(), fat.start * sector, fat.size * sector);
  // From the middle of the FAT32 volume to the end of the NTFS one: holds
  // the NTFS volume.
  const unsigned long long from = (fat.start + fat.size / 2) * sector;
  LoopDevice holdingPartition(src(), from, (ntfs.start + ntfs.size) * sector - from);
  std::string t = partitioned("lt.img", "-s 96M -p fat32:40M -p raw:40M");
  LoopDevice overTarget(t);
  for (const LoopDevice* l : {&ofPartition, &holdingPartition, &overTarget}) {
    ASSERT_FALSE(l->node().empty()) << l->why();
  }
  const std::string is = "a target is the source, lies in it or holds it", share = "two targets share sectors";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> drives;
    std::string volumes;
    std::string line;
    std::string target;
  };
  const std::vector<Case> cases = {
      {"a loop device over the whole source", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, {src(), whole.node()}, "",
       is, src()},
      {"a loop device over the whole source, P2P", {"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:X"}, {src(), whole.node()},
       "VORTALY_VOLUMES=C=0:1,X=1:1", is, src()},
      {"a loop device over a partition of the source", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"},
       {src(), ofPartition.node()}, "", is, src()},
      {"a loop device over a partition of the source, P2P", {"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:X"}, {src()},
       "VORTALY_VOLUMES=C=0:1,X=" + ofPartition.node(), is, src()},
      {"a loop device holding a partition of the source", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"},
       {src(), holdingPartition.node()}, "", is, src()},
      {"a loop device holding a partition of the source, P2P", {"-MODE:P2P", "-SRCVOL:D", "-DSTVOL:X"}, {src()},
       "VORTALY_VOLUMES=D=0:2,X=" + holdingPartition.node(), is, src()},
      {"a second loop device over a target", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-DSTDRV:2"},
       {src(), t, overTarget.node()}, "", share, t},
      {"a second loop device over a target, P2P", {"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:X", "-DSTVOL:Y"},
       {src(), t, overTarget.node()}, "VORTALY_VOLUMES=C=0:1,X=1:1,Y=2:1", share, t},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = sha(c.target), sourceBefore = sha(src());
    Outcome r = vortaly(c.args, c.drives, c.volumes.empty() ? std::vector<std::string>{} : std::vector{c.volumes});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(sha(c.target), before);
    EXPECT_EQ(sha(src()), sourceBefore);
  }
}

// A source drive with a GUID partition table: both its headers name the
// disk's size and the backup lies in its last block, so only a copy of
// every sector unchanged onto a drive of exactly its size keeps it. Every
// other copy is refused with nothing written; the one that may run leaves
// a table that verifies.
TEST_F(CloneCli, GuidPartitionTablesGoOnlySectorForSector) {
  const std::string gpt = file("gpt.img"), hybrid = file("hybrid.img");
  ASSERT_EQ(run("rm -f " + shellQuote(gpt) + " && truncate -s 64M " + shellQuote(gpt) +
                " && printf 'label: gpt\\nstart=2048, size=40960, type=L\\nstart=43008, size=16384, type=L\\n' | "
                "sfdisk -q " + shellQuote(gpt) + " && mkfs.fat -F 32 --offset 2048 " + shellQuote(gpt) +
                " 20480 >/dev/null 2>&1"),
            0);
  ASSERT_TRUE(tableValid(gpt));
  // A hybrid table: the FAT32 volume also in slot 1 of the protective MBR
  // (type 0x0C, start 2048, 40960 sectors), where the engine sees it.
  ASSERT_EQ(run("cp " + shellQuote(gpt) + " " + shellQuote(hybrid) +
                " && printf '\\000\\000\\000\\000\\014\\000\\000\\000\\000\\010\\000\\000\\000\\240\\000\\000'"
                " | dd of=" + shellQuote(hybrid) + " bs=1 seek=462 conv=notrunc status=none"),
            0);
  const std::string place = file("gplace");
  ASSERT_EQ(run("rm -rf " + shellQuote(place) + " && mkdir " + shellQuote(place)), 0);
  const std::string larger = blank("g-larger.img", "96M"), same = blank("g-same.img", "64M");
  const std::string parted = partitioned("g-parted.img", "-s 96M -p raw:80M");
  const std::string gptSha = sha(gpt), hybridSha = sha(hybrid);
  const char* refused = "GUID partition tables are not supported";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string source, target;
    std::vector<std::string> env;
  };
  const std::vector<Case> cases = {
      {"onto a larger drive", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, gpt, larger, {}},
      {"onto a larger drive, every sector", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-SMART:OFF"}, gpt, larger, {}},
      {"onto a drive of its size, used areas only", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, gpt, same, {}},
      {"into a partition", {"-MODE:D2P", "-SRCDRV:0", "-DSTVOL:F", "-SMART:OFF"}, gpt, parted,
       {"VORTALY_VOLUMES=F=1:1"}},
      {"into an image", {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:gpt"}, gpt, place,
       {"VORTALY_VOLUMES=P=" + place}},
      // Without the space between partitions only the hybrid entry's
      // volume and the sectors before it would go.
      {"a hybrid table onto a drive of its size, partitions only", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-SMART:OFF"},
       hybrid, same, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = fingerprint(c.target), sourceBefore = sha(c.source);
    Outcome r = vortaly(c.args, {c.source, c.target}, c.env);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find(refused), std::string::npos) << r.out;
    EXPECT_EQ(fingerprint(c.target), before);
    EXPECT_EQ(sha(c.source), sourceBefore);
  }
  struct Copy {
    const char* what;
    std::string source;
    std::vector<std::string> options;
  };
  const std::vector<Copy> copies = {
      {"every sector onto a drive of its size", gpt, {"-SMART:OFF"}},
      {"a hybrid table, every sector and the space between partitions", hybrid, {"-SMART:OFF", "-FREESPACE:ON"}},
  };
  for (const Copy& c : copies) {
    SCOPED_TRACE(c.what);
    const std::string target = blank("g-copy.img", "64M");
    std::vector<std::string> args{"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Outcome r = vortaly(args, {c.source, target});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(refused), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Copy pass: complete"), std::string::npos) << r.out;
    EXPECT_TRUE(tableValid(target)) << r.out;
    // Both tables as the source has them, GUIDs and all: the protective
    // MBR (no boot repair changes it), the header and entries behind it,
    // and the backup in the last 33 blocks.
    const std::string pair = " " + shellQuote(c.source) + " " + shellQuote(target);
    EXPECT_EQ(run("cmp -s -n " + std::to_string(34 * 512) + pair), 0);
    EXPECT_EQ(run("cmp -s -i " + std::to_string((131072 - 33) * 512) + pair), 0);
  }
  EXPECT_EQ(sha(gpt), gptSha);
  EXPECT_EQ(sha(hybrid), hybridSha);
  run("rm -f " + shellQuote(gpt) + " " + shellQuote(hybrid) + " " + shellQuote(larger) + " " + shellQuote(same) + " " +
      shellQuote(parted) + " " + shellQuote(file("g-copy.img")));
}

// The drive database's dump reaches the debug channel: every drive of the
// registry, by its description, before the copy is refused.
TEST_F(CloneCli, DebugChannelShowsTheDriveDump) {
  std::string t = blank("dump.img", "8M");
  Outcome r = vortaly({"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:5"}, {src(), t}, {"VORTALY_DEBUG=-"});
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_NE(r.out.find("Dump all Win32 Physical Drives START"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-DriveNr = 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-DriveNr = 1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-Name = Disk image file dump.img"), std::string::npos) << r.out;
  // Without the setting the diagnostics are discarded.
  Outcome quiet = vortaly({"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:5"}, {src(), t});
  EXPECT_EQ(quiet.out.find("Dump all Win32 Physical Drives START"), std::string::npos) << quiet.out;
}

// A target held by another program is not written.
TEST_F(CloneCli, HeldTargetIsLeftAlone) {
  std::string t = partitioned("held.img", "-s 96M -p fat32:40M");
  std::string before = sha(t);
  {
    int fd = open(t.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    Outcome r = vortaly({"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, {src(), t});
    close(fd);
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("in use by another program"), std::string::npos) << r.out;
    // Named as the user named it, not by the program's own device name.
    EXPECT_NE(r.out.find("drive 1 (" + t + ")"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("W32_PHYS"), std::string::npos) << r.out;
    EXPECT_EQ(sha(t), before);
  }
}

// A target whose partition the host has mounted is neither unmounted nor
// written.
TEST_F(CloneCli, MountedTargetIsLeftAlone) {
  // ext4: the one of the fixture's file systems that every kernel here
  // mounts without modules.
  std::string t = partitioned("mounted.img", "-s 96M -p ext4:40M");
  std::string before = sha(t);
  {
    std::string mnt = file("mnt");
    std::string loop;
    if (geteuid() != 0 || run("mkdir -p " + shellQuote(mnt) + " && losetup -f --show -o " +
                                  std::to_string(2048 * 512) + " --sizelimit " + std::to_string(81920ul * 512) + " " +
                                  shellQuote(t) + " 2>/dev/null",
                              &loop) != 0 ||
        loop.empty()) {
      GTEST_SKIP() << "no loop devices here";
    }
    while (!loop.empty() && loop.back() == '\n') loop.pop_back();
    if (run("mount -o ro,noload " + loop + " " + shellQuote(mnt) + " 2>/dev/null") != 0) {
      run("losetup -d " + loop);
      GTEST_SKIP() << "cannot mount a loop device here";
    }
    // The drive that holds the mounted partition, and the partition itself.
    const std::vector<std::vector<std::string>> runs = {{"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"},
                                                        {"-MODE:P2P", "-SRCVOL:E", "-DSTVOL:F"}};
    std::vector<Outcome> outcomes;
    for (const std::vector<std::string>& args : runs) outcomes.push_back(vortaly(args, {src(), t}));
    bool stillMounted = run("mountpoint -q " + shellQuote(mnt)) == 0;
    run("umount " + shellQuote(mnt) + "; losetup -d " + loop);
    for (const Outcome& r : outcomes) {
      EXPECT_EQ(r.status, 3) << r.out;
      EXPECT_NE(r.out.find("mounted"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(mnt), std::string::npos) << r.out;
      // Its letter (after C, D, E of the source) is among the write-lock failures.
      EXPECT_NE(r.out.find("could not be locked for writing:\nF:\n"), std::string::npos) << r.out;
    }
    EXPECT_TRUE(stillMounted);
    EXPECT_EQ(sha(t), before);
  }
}

// A directory whose file system lives in the source (the source's ext4
// volume, mounted read-only through a loop device) is no place for the
// source's image, neither of the drive nor of that volume.
TEST_F(CloneCli, ImagePlaceInsideTheSourceIsRefused) {
  const Part& ext4 = parts_[2];
  std::string mnt = file("srcmnt");
  std::string loop;
  if (geteuid() != 0 || run("mkdir -p " + shellQuote(mnt) + " && losetup -f --show -r -o " +
                                std::to_string(ext4.start * 512) + " --sizelimit " + std::to_string(ext4.size * 512) +
                                " " + shellQuote(src()) + " 2>/dev/null",
                            &loop) != 0 ||
      loop.empty()) {
    GTEST_SKIP() << "no loop devices here";
  }
  while (!loop.empty() && loop.back() == '\n') loop.pop_back();
  if (run("mount -o ro,noload " + loop + " " + shellQuote(mnt) + " 2>/dev/null") != 0) {
    run("losetup -d " + loop);
    GTEST_SKIP() << "cannot mount a loop device here";
  }
  const std::string places = "VORTALY_VOLUMES=C=0:1,D=0:2,E=0:3,P=" + mnt + "/dir";
  std::vector<Outcome> outcomes;
  for (const char* mode : {"-MODE:D2I", "-MODE:P2I"}) {
    std::vector<std::string> args{mode, std::string(mode) == "-MODE:D2I" ? "-SRCDRV:0" : "-SRCVOL:E", "-DSTVOL:P",
                                  "-DSTIMG:inside"};
    outcomes.push_back(vortaly(args, {src()}, {places}));
  }
  run("umount " + shellQuote(mnt) + "; losetup -d " + loop);
  for (const Outcome& r : outcomes) {
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("a target is the source, lies in it or holds it"), std::string::npos) << r.out;
  }
}

// Unreadable and unwritable blocks past block 0: the copy runs to its end
// and says how many, with status 1.
TEST_F(CloneCli, MediaErrorsEndWithStatusOne) {
  struct Case {
    std::string option;
    const char* counter;
  };
  for (const Case& c : {Case{"bad", "Read errors: "}, Case{"badwrite", "Write errors: "}}) {
    SCOPED_TRACE(c.option);
    std::string t = blank("bad.img", "96M");
    std::vector<std::string> drives{src(), t};
    (c.option == "bad" ? drives[0] : drives[1]) += "#" + c.option + "=3000-3007";
    Outcome r = vortaly({"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, drives);
    EXPECT_EQ(r.status, 1) << r.out;
    size_t at = r.out.find(c.counter);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out[at + std::string(c.counter).size()], '0') << r.out;
    // A target the copy could not write whole gets no boot repair: its
    // disk signature is still the source's.
    if (c.option == "badwrite") {
      EXPECT_EQ(bytesAt(t, 440, 4), bytesAt(src(), 440, 4));
    }
  }
}

// An interrupt during a slow copy: the copy stops within seconds, the
// results are printed, the status is 130; an interrupt before the copy
// writes nothing at all.
TEST_F(CloneCli, InterruptStopsTheCopyWithResults) {
  std::string t = blank("slow.img", "96M");
  std::string before = sha(t);
  Outcome r = vortaly({"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, {src() + "#delay=40", t}, {}, "Progress");
  EXPECT_EQ(r.status, 130) << r.out;
  EXPECT_NE(r.out.find("interrupted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Read errors: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Copy pass: NOT complete"), std::string::npos) << r.out;
  EXPECT_LT(r.seconds, 15.0);
  std::string after = sha(t);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(sha(t), after) << "the target still changes";
  // Block 0 is held back until the end: an interrupted copy leaves no table.
  EXPECT_FALSE(tableValid(t));
  EXPECT_EQ(bytesAt(t, 440, 4), std::string(4, '\0')) << "a disk signature was written";

  Outcome early = vortaly({"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, {src() + "#delay=400", blank("early.img", "96M")},
                          {}, "Looking for drives");
  EXPECT_EQ(early.status, 130) << early.out;
  EXPECT_EQ(sha(file("early.img")), before);
}

// Into a pipe the progress comes as plain lines, the percent rising to 100;
// on a terminal as one line rewritten in place.
TEST_F(CloneCli, ProgressLines) {
  std::string t = blank("pr.img", "96M");
  Outcome r = vortaly({"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, {src() + "#delay=5", t});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  std::istringstream lines(r.out);
  std::string line;
  int last = -1, seen = 0;
  while (std::getline(lines, line)) {
    if (line.rfind("Progress = ", 0) != 0) continue;
    int pct = std::stoi(line.substr(11));
    EXPECT_GE(pct, last) << line;
    last = pct;
    ++seen;
  }
  EXPECT_GE(seen, 2);
  EXPECT_EQ(last, 100);

  std::string script = "import os,pty,sys\n"
                       "pid,fd=pty.fork()\n"
                       "if pid==0:\n"
                       "  os.execv(sys.argv[1],sys.argv[1:])\n"
                       "out=b''\n"
                       "while True:\n"
                       "  try: b=os.read(fd,4096)\n"
                       "  except OSError: break\n"
                       "  if not b: break\n"
                       "  out+=b\n"
                       "_,st=os.waitpid(pid,0)\n"
                       "sys.stdout.buffer.write(out)\n"
                       "sys.exit(os.waitstatus_to_exitcode(st))\n";
  testsupport::writeFile(file("ptyrun.py"), script);
  std::string out;
  int status = run("cd " + shellQuote(dir_->path()) + " && env -u VORTALY_VOLUMES VORTALY_DRIVES=" +
                       shellQuote(src() + "#delay=5," + blank("pty.img", "96M")) + " python3 " +
                       shellQuote(file("ptyrun.py")) + " " + VORTALY_PROGRAM + " -MODE:D2D -SRCDRV:0 -DSTDRV:1",
                   &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("\rProgress = "), std::string::npos) << out;
  EXPECT_NE(out.find("Progress = 100 %"), std::string::npos) << out;
  // Exactly one line holds every progress state.
  size_t first = out.find("Progress = ");
  size_t nl = out.find('\n', first);
  EXPECT_EQ(out.find("Progress = ", nl == std::string::npos ? out.size() : nl), std::string::npos) << out;
}

namespace {

// A tree as a user's volume holds it: a folder of 1200 small files of mixed
// sizes and a few files of several MiB, random bytes throughout.
bool makeFilledTree(const std::string& dir) {
  return run("python3 - " + shellQuote(dir) + R"( <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(32)
os.makedirs(os.path.join(root, 'many'), exist_ok=True)
for i in range(1200):
    with open(os.path.join(root, 'many', 'f%04d.dat' % i), 'wb') as f:
        f.write(rnd.randbytes(rnd.choice([100, 700, 3000, 9000, 20000])))
for i in range(3):
    with open(os.path.join(root, 'big%d.bin' % i), 'wb') as f:
        f.write(rnd.randbytes(3 * 1024 * 1024 + 4096 * i + 17))
PY)") == 0;
}

// The sectors (of 512 bytes) a volume's own checker counts as used:
// metadata and data clusters or blocks, from its free count.
unsigned long usedSectors(const std::string& image, const Part& p) {
  std::string out;
  const std::string script = R"(set -e
export PATH="$PATH:/usr/sbin:/sbin"
img=$1 start=$2 size=$3 fs=$4
vol=$(mktemp)
trap 'rm -f "$vol"' EXIT
dd if="$img" of="$vol" bs=512 skip="$start" count="$size" conv=sparse status=none
case $fs in
  fat*) v=$(fsck.fat -n -v "$vol")
        data=$(sed -n 's/^Data area starts at byte \([0-9]*\).*/\1/p' <<<"$v")
        cl=$(sed -n 's/^ *\([0-9]*\) bytes per cluster.*/\1/p' <<<"$v")
        used=$(sed -n 's/.* files, \([0-9]*\)\/[0-9]* clusters$/\1/p' <<<"$v")
        echo $(( (data + used * cl) / 512 )) ;;
  ntfs) v=$(ntfsinfo -m "$vol" 2>/dev/null)
        cl=$(sed -n 's/^\s*Cluster Size: \([0-9]*\).*/\1/p' <<<"$v")
        total=$(sed -n 's/^\s*Volume Size in Clusters: \([0-9]*\).*/\1/p' <<<"$v")
        free=$(sed -n 's/^\s*Free Clusters: \([0-9]*\).*/\1/p' <<<"$v")
        echo $(( (total - free) * cl / 512 )) ;;
  ext*) v=$(dumpe2fs -h "$vol" 2>/dev/null)
        bs=$(sed -n 's/^Block size: *\([0-9]*\)/\1/p' <<<"$v")
        total=$(sed -n 's/^Block count: *\([0-9]*\)/\1/p' <<<"$v")
        free=$(sed -n 's/^Free blocks: *\([0-9]*\)/\1/p' <<<"$v")
        echo $(( (total - free) * bs / 512 )) ;;
esac)";
  testsupport::writeFile(image + ".used.sh", script);
  if (run("bash " + shellQuote(image + ".used.sh") + " " + shellQuote(image) + " " + std::to_string(p.start) + " " +
              std::to_string(p.size) + " " + p.fs,
          &out) != 0)
    return 0;
  return std::stoul("0" + out);
}

unsigned long sectorsWritten(const std::string& out) {
  static const std::regex line("Sectors written: ([0-9]+)");
  std::smatch m;
  return std::regex_search(out, m, line) ? std::stoul(m[1]) : 0;
}

}  // namespace

// A drive whose FAT32, NTFS, ext4 (as Debian's mke2fs makes it) and FAT16
// volumes hold files: the default copy writes about what the file systems
// use, -SMART:OFF every sector of the partitions; both leave every volume
// clean with every file.
TEST_F(CloneCli, UsedAreasOnlyUnlessEverySectorIsAsked) {
  const std::string tree = file("filled-tree");
  ASSERT_TRUE(makeFilledTree(tree));
  const std::string s = file("filled.img");
  ASSERT_EQ(run("rm -f " + shellQuote(s) + " && bash " +
                shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " + shellQuote(s) +
                " -s 288M -p fat32:64M -p ntfs:64M -l ext4:64M -l fat16:48M --add 1:" + tree + " --add 2:" + tree +
                " --add 5:" + tree + " --add 6:" + tree + " >/dev/null 2>&1"),
            0);
  std::vector<Part> parts;
  unsigned long firstStart = ~0ul, ebrSectors = 0, partitionSectors = 0, used = 0;
  {
    std::ifstream layout(s + ".layout");
    Part p;
    std::string type;
    unsigned long extStart = 0;
    while (layout >> p.n >> p.start >> p.size >> type >> p.fs) {
      firstStart = std::min(firstStart, p.start);
      if (p.fs == "extended") {
        extStart = p.start;
        continue;
      }
      parts.push_back(p);
      partitionSectors += p.size;
      used += usedSectors(s, p);
    }
    // Each logical partition's extended boot record lies one alignment
    // unit (2048 sectors) in front of it, in the space copied with it.
    for (const Part& q : parts) {
      if (q.n >= 5) ebrSectors += 2048;
    }
    ASSERT_NE(extStart, 0u);
  }
  ASSERT_EQ(parts.size(), 4u);
  const std::string before = sha(s);
  const unsigned long outside = firstStart + ebrSectors;
  for (bool smart : {true, false}) {
    SCOPED_TRACE(smart ? "-SMART:ON" : "-SMART:OFF");
    std::string t = blank("filled-target.img", "288M");
    Outcome r = vortaly({"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-VERIFY:ON", smart ? "-SMART:ON" : "-SMART:OFF"},
                        {s, t});
    EXPECT_EQ(r.status, 0) << r.out;
    const unsigned long written = sectorsWritten(r.out);
    // The count is what reached the target: the sparse target file holds
    // that many sectors, give or take the host's block rounding.
    std::string allocated;
    run("stat -c %b " + shellQuote(t), &allocated);
    EXPECT_GE(std::stoul("0" + allocated), written);
    EXPECT_LE(std::stoul("0" + allocated), written + written / 20 + 4096);
    if (smart) {
      EXPECT_LE(written, (used + outside) * 13 / 10) << r.out << "used by the file systems: " << used;
      EXPECT_GE(written, used / 2) << r.out << "used by the file systems: " << used;
    } else {
      EXPECT_EQ(written, partitionSectors + outside) << r.out;
    }
    EXPECT_TRUE(tableValid(t));
    for (const Part& p : parts) {
      std::string sums = s + ".p" + std::to_string(p.n) + ".sha256";
      EXPECT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") + " " +
                    shellQuote(t) + " " + std::to_string(p.start) + " " + std::to_string(p.size) + " " + p.fs + " " +
                    shellQuote(sums) + " >/dev/null 2>&1"),
                0)
          << p.fs << " at " << p.start;
    }
  }
  EXPECT_EQ(sha(s), before) << "the source changed";
  run("rm -rf " + shellQuote(tree) + " " + shellQuote(s) + " " + shellQuote(file("filled-target.img")));
}

namespace {

constexpr size_t kHiddenSectorsAt = 28;     // u32 of FAT and NTFS boot sectors
constexpr size_t kNtfsTotalSectorsAt = 40;  // u64; its low half is enough for these fixtures
constexpr unsigned long kFat32CopyBlock = 6;

}  // namespace

// Copies and restores that put a FAT32 and an NTFS volume (the NTFS one
// from a logical partition) at another start: each target boot sector is
// the source's but for its hidden sectors, which say the new absolute start
// on the target drive, and so do the copies of the boot sector (FAT32 block
// 6; NTFS behind its sectors and at its partition's end, where ntfsfix
// compares); fsck.fat -n and ntfsfix -n find nothing, every file reads back,
// and the source is unchanged.
TEST_F(CloneCli, AMovedVolumeSaysItsNewStart) {
  // Source: 1 raw, 2 FAT32 at 18432, 5 logical NTFS; letters C, D, E.
  const std::string source = file("msrc.img");
  ASSERT_EQ(run("rm -f " + shellQuote(source) + " && bash " +
                shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " + shellQuote(source) +
                " -s 96M -p raw:8M -p fat32:40M -l ntfs:24M >/dev/null 2>&1"),
            0);
  std::vector<Part> parts;
  {
    std::ifstream layout(source + ".layout");
    Part p;
    while (layout >> p.n >> p.start >> p.size) {
      std::string type;
      layout >> type >> p.fs;
      if (p.fs == "fat32" || p.fs == "ntfs") parts.push_back(p);
    }
  }
  ASSERT_EQ(parts.size(), 2u);
  const std::string sourceSha = sha(source);
  const std::string place = file("mplace");
  ASSERT_EQ(run("rm -rf " + shellQuote(place) + " && mkdir " + shellQuote(place)), 0);
  const std::string volumes = "VORTALY_VOLUMES=C=0:1,D=0:2,E=0:3,F=1:1,G=1:2,H=1:3,P=" + place;

  struct Case {
    const char* what;
    size_t volume;                    // 0 FAT32 (letter D), 1 NTFS (letter E)
    std::vector<std::string> image;   // the image made first, if any
    std::vector<std::string> copy;    // the copy or restore onto drive 1
    bool blankTarget;                 // a blank drive, else one of 2, 40 and 24 MiB partitions
    size_t targetPartition;           // in the target's table
  };
  const std::vector<Case> cases = {
      {"P2P FAT32", 0, {}, {"-MODE:P2P", "-SRCVOL:D", "-DSTVOL:G"}, false, 1},
      {"P2P NTFS from a logical partition", 1, {}, {"-MODE:P2P", "-SRCVOL:E", "-DSTVOL:H"}, false, 2},
      {"I2P FAT32", 0, {"-MODE:P2I", "-SRCVOL:D", "-DSTVOL:P", "-DSTIMG:mfat", "-TIMESTAMP:OFF"},
       {"-MODE:I2P", "-SRCVOL:P", "-SRCIMG:mfat", "-DSTVOL:G"}, false, 1},
      {"I2P NTFS", 1, {"-MODE:P2I", "-SRCVOL:E", "-DSTVOL:P", "-DSTIMG:mntfs", "-TIMESTAMP:OFF"},
       {"-MODE:I2P", "-SRCVOL:P", "-SRCIMG:mntfs", "-DSTVOL:H"}, false, 2},
      {"I2D FAT32", 0, {"-MODE:P2I", "-SRCVOL:D", "-DSTVOL:P", "-DSTIMG:dfat", "-TIMESTAMP:OFF"},
       {"-MODE:I2D", "-SRCVOL:P", "-SRCIMG:dfat", "-DSTDRV:1"}, true, 0},
      {"I2D NTFS", 1, {"-MODE:P2I", "-SRCVOL:E", "-DSTVOL:P", "-DSTIMG:dntfs", "-TIMESTAMP:OFF"},
       {"-MODE:I2D", "-SRCVOL:P", "-SRCIMG:dntfs", "-DSTDRV:1"}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Part& from = parts[c.volume];
    const std::string t = c.blankTarget ? blank("mt.img", "64M") : partitioned("mt.img", "-s 96M -p raw:2M -p raw:40M -p raw:24M");
    if (!c.image.empty()) {
      Outcome made = vortaly(c.image, {source, t}, {volumes});
      ASSERT_EQ(made.status, 0) << made.out;
    }
    Outcome r = vortaly(c.copy, {source, t}, {volumes});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(tableValid(t));
    const std::vector<std::pair<unsigned long, unsigned long>> table = tablePartitions(t);
    ASSERT_GT(table.size(), c.targetPartition) << r.out;
    const unsigned long start = table[c.targetPartition].first, size = table[c.targetPartition].second;
    ASSERT_NE(start, from.start) << "the case moves nothing";

    std::string expected = bytesAt(source, from.start * 512, 512);
    ASSERT_EQ(expected.size(), 512u);
    ASSERT_EQ(le32(expected, kHiddenSectorsAt), from.start);
    for (size_t i = 0; i < 4; ++i) expected[kHiddenSectorsAt + i] = static_cast<char>((start >> (8 * i)) & 0xFF);
    const std::string boot = bytesAt(t, start * 512, 512);
    EXPECT_EQ(le32(boot, kHiddenSectorsAt), start);
    EXPECT_EQ(boot, expected) << "more than the hidden sectors changed";
    if (from.fs == "fat32") {
      EXPECT_EQ(bytesAt(t, (start + kFat32CopyBlock) * 512, 512), expected);
    } else {
      const unsigned long total = le32(boot, kNtfsTotalSectorsAt);
      if (total < size) {
        EXPECT_EQ(bytesAt(t, (start + total) * 512, 512), expected);
      }
      EXPECT_EQ(bytesAt(t, (start + size - 1) * 512, 512), expected);
    }
    EXPECT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") + " " + shellQuote(t) +
                  " " + std::to_string(start) + " " + std::to_string(size) + " " + from.fs + " " +
                  shellQuote(source + ".p" + std::to_string(from.n) + ".sha256") + " >/dev/null 2>&1"),
              0)
        << r.out;
    EXPECT_EQ(sha(source), sourceSha) << "the source changed";
  }
  run("rm -rf " + shellQuote(place) + " " + shellQuote(file("mt.img")) + " " + shellQuote(source));
}

// Copies that put each volume at the start it had: the hidden-sectors step
// runs (a drive copy asks for it) or could, and finds nothing to mend, so
// every boot sector and its copies are the source's byte for byte.
TEST_F(CloneCli, AVolumeThatKeepsItsStartKeepsItsBootSector) {
  const std::string place = file("kplace");
  ASSERT_EQ(run("rm -rf " + shellQuote(place) + " && mkdir " + shellQuote(place)), 0);
  const std::string volumes = "VORTALY_VOLUMES=C=0:1,D=0:2,E=0:3,F=1:1,G=1:2,P=" + place;
  struct Case {
    const char* what;
    std::vector<std::string> image;  // the image made first, if any
    std::vector<std::string> copy;
    bool blankTarget;                // else partitions of 40 and 24 MiB, where the source has its own
    std::vector<size_t> volumes;     // source volumes to judge (0 FAT32, 1 NTFS)
  };
  const std::vector<Case> cases = {
      {"D2D", {}, {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, true, {0, 1}},
      {"P2P FAT32", {}, {"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:F"}, false, {0}},
      {"P2P NTFS", {}, {"-MODE:P2P", "-SRCVOL:D", "-DSTVOL:G"}, false, {1}},
      {"I2P NTFS", {"-MODE:P2I", "-SRCVOL:D", "-DSTVOL:P", "-DSTIMG:kntfs", "-TIMESTAMP:OFF"},
       {"-MODE:I2P", "-SRCVOL:P", "-SRCIMG:kntfs", "-DSTVOL:G"}, false, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string t = c.blankTarget ? blank("kt.img", "96M") : partitioned("kt.img", "-s 96M -p raw:40M -p raw:24M");
    if (!c.image.empty()) {
      Outcome made = vortaly(c.image, {src(), t}, {volumes});
      ASSERT_EQ(made.status, 0) << made.out;
    }
    Outcome r = vortaly(c.copy, {src(), t}, {volumes});
    EXPECT_EQ(r.status, 0) << r.out;
    for (size_t k : c.volumes) {
      const Part& p = parts_[k];
      // FAT32: the boot sector, its information sector and both copies;
      // NTFS: the boot sector and its copy at the partition's end.
      const std::vector<unsigned long> blocks =
          p.fs == "fat32" ? std::vector<unsigned long>{0, 1, 2, 6, 7, 8} : std::vector<unsigned long>{0, p.size - 1};
      for (unsigned long b : blocks) {
        EXPECT_EQ(bytesAt(t, (p.start + b) * 512, 512), bytesAt(src(), (p.start + b) * 512, 512)) << k << " block " << b;
      }
      EXPECT_TRUE(volumeIntact(t, k, p.start)) << k << "\n" << r.out;
    }
  }
  run("rm -rf " + shellQuote(place) + " " + shellQuote(file("kt.img")));
}

// Volumes that cannot be shrunk onto a smaller partition: an NTFS whose
// $MFT continues in an extension record, NTFS volumes with a file record
// or a run list that cannot be followed, or whose used clusters do not fit,
// NTFS volumes whose metadata the source drive cannot read (the target
// could not be repaired after the copy, though it would hold every used
// cluster), and a FAT16 with two files on one chain. The copy is refused
// before anything is written, with the reason; the target's and the
// source's bytes are as they were.
TEST_F(CloneCli, ShrinksThatCannotBeDoneAreRefused) {
  const std::string root = testsupport::sourceDir();
  const std::string ntfsVolume = file("mftlist.vol");
  const int made = run("bash " + shellQuote(root + "/engine/ntfs/tests/mkntfsmftlist.sh") + " " +
                       shellQuote(ntfsVolume) + " >/dev/null 2>&1");
  if (made == 2) GTEST_SKIP() << "no FUSE here to build the NTFS volume with";
  ASSERT_EQ(made, 0);
  const std::string fatVolume = file("crosslinked.vol");
  // A FAT16 with files, then a second root entry naming the first file's
  // chain: two files on one chain.
  ASSERT_EQ(run("rm -f " + shellQuote(fatVolume) + " && truncate -s 16M " + shellQuote(fatVolume) +
                " && PATH=$PATH:/usr/sbin:/sbin mkfs.fat -F 16 -s 4 " + shellQuote(fatVolume) + " >/dev/null && " +
                "head -c 300000 /dev/urandom > " + shellQuote(file("a.bin")) + " && MTOOLS_SKIP_CHECK=1 mcopy -i " +
                shellQuote(fatVolume) + " " + shellQuote(file("a.bin")) + " ::/A.BIN && python3 - " +
                shellQuote(fatVolume) + R"( <<'PY'
import struct, sys
with open(sys.argv[1], 'r+b') as f:
    boot = f.read(512)
    bps, = struct.unpack_from('<H', boot, 11)
    reserved, = struct.unpack_from('<H', boot, 14)
    fats = boot[16]
    entries, = struct.unpack_from('<H', boot, 17)
    fatsize, = struct.unpack_from('<H', boot, 22)
    root = (reserved + fats * fatsize) * bps
    f.seek(root)
    table = bytearray(f.read(entries * 32))
    used = next(i for i in range(entries) if table[i*32] not in (0, 0xE5) and table[i*32+11] & 0x08 == 0)
    free = next(i for i in range(entries) if table[i*32] in (0, 0xE5))
    table[free*32:free*32+32] = table[used*32:used*32+32]
    table[free*32:free*32+11] = b'XLINK   BIN'
    f.seek(root)
    f.write(table)
PY)"),
            0);
  // An ordinary NTFS of 16 MiB whose files reach past its first 10 MiB,
  // and copies of it with one file record damaged: its first sector's
  // update sequence number, or its $DATA's run list.
  const std::string plain = file("plain.vol");
  ASSERT_EQ(run("rm -f " + shellQuote(plain) + " && bash " +
                shellQuote(root + "/tests/fixtures/mkdisk.sh") + " --volume -o " + shellQuote(plain) +
                " -t ntfs -s 16M >/dev/null 2>&1"),
            0);
  // Places in the volume, in sectors from its start, and the damage.
  const std::string ntfsTool = R"(python3 - "$@" <<'PY'
import struct, sys
vol, what = sys.argv[1], sys.argv[2]
f = open(vol, 'r+b')
boot = f.read(512)
cs = struct.unpack_from('<H', boot, 11)[0] * boot[13]
mft = struct.unpack_from('<Q', boot, 48)[0]
def record(n):
    f.seek(mft * cs + n * 1024)
    r = bytearray(f.read(1024))
    usa = struct.unpack_from('<H', r, 4)[0]
    for i in range(1, 3):
        r[i * 512 - 2:i * 512] = r[usa + 2 * i:usa + 2 * i + 2]
    return r
def attribute(r, kind):
    at = struct.unpack_from('<H', r, 20)[0]
    while struct.unpack_from('<I', r, at)[0] != 0xFFFFFFFF:
        if struct.unpack_from('<I', r, at)[0] == kind and r[at + 8] == 1:
            return at
        at += struct.unpack_from('<I', r, at + 4)[0]
    sys.exit('no such attribute')
def first_lcn(r, at):
    p = at + struct.unpack_from('<H', r, at + 32)[0]
    h = r[p]
    return int.from_bytes(r[p + 1 + (h & 15):p + 1 + (h & 15) + (h >> 4)], 'little', signed=True)
n = int(sys.argv[3]) if len(sys.argv) > 3 else 0
if what == 'record':    # the sectors of record n
    print(mft * cs // 512 + n * 2, 2)
elif what == 'bitmap':  # the first cluster of the $MFT's bitmap
    print(first_lcn(record(0), attribute(record(0), 0xB0)) * cs // 512, cs // 512)
elif what == 'fixup':
    f.seek(mft * cs + n * 1024 + 510)
    b = f.read(2)
    f.seek(mft * cs + n * 1024 + 510)
    f.write(bytes([b[0] ^ 0xFF, b[1]]))
elif what == 'runs':    # a length of 15 bytes: no run list has that
    r = record(n)
    at = attribute(r, 0x80)
    p = mft * cs + n * 1024 + at + struct.unpack_from('<H', r, at + 32)[0]
    assert p % 512 < 510
    f.seek(p)
    f.write(b'\x0f')
PY)";
  auto tool = [&](const std::string& volume, const std::string& args) {
    std::string out;
    EXPECT_EQ(run("set -- " + shellQuote(volume) + " " + args + "; " + ntfsTool, &out), 0) << args;
    return out;
  };
  std::string inode;
  ASSERT_EQ(run("ntfsinfo -F /big.bin " + shellQuote(plain) + " 2>/dev/null | sed -n 's/^Dumping Inode \\([0-9]*\\).*/\\1/p'",
                &inode),
            0);
  ASSERT_FALSE(inode.empty());
  inode.pop_back();
  const std::string badRecord = file("badrecord.vol"), badRuns = file("badruns.vol");
  ASSERT_EQ(run("cp " + shellQuote(plain) + " " + shellQuote(badRecord) + " && cp " + shellQuote(plain) + " " +
                shellQuote(badRuns)),
            0);
  tool(badRecord, "fixup " + inode);
  tool(badRuns, "runs " + inode);
  // Sectors of the source drive that cannot be read (the volume starts at
  // its sector 2048).
  auto unreadable = [&](const std::string& where) {
    std::istringstream in(tool(plain, where));
    unsigned long long first = 0, count = 0;
    in >> first >> count;
    EXPECT_GT(count, 0ull) << where;
    return "#bad=" + std::to_string(2048 + first) + "-" + std::to_string(2048 + first + count - 1);
  };
  // A full NTFS: 11 MiB of its 16 MiB in one file.
  const std::string full = file("full.vol"), fullTree = file("fulltree");
  ASSERT_EQ(run("rm -rf " + shellQuote(fullTree) + " && mkdir " + shellQuote(fullTree) + " && head -c 11M /dev/urandom > " +
                shellQuote(fullTree + "/big") + " && rm -f " + shellQuote(full) + " && bash " +
                shellQuote(root + "/tests/fixtures/mkdisk.sh") + " --volume -o " + shellQuote(full) +
                " -t ntfs -s 16M --tree " + shellQuote(fullTree) + " >/dev/null 2>&1"),
            0);
  struct Case {
    const char* what;
    std::string volume;
    std::string bad;             // options of the source drive
    const char* target = "4M";   // the target partition
    const char* line;
  };
  const Case cases[] = {
      {"NTFS whose $MFT has an attribute list", ntfsVolume, "", "4M", "attribute list"},
      {"NTFS with a file record that does not check out", badRecord, "", "4M", "record cannot be read"},
      {"NTFS with a run list that cannot be read", badRuns, "", "4M", "run list cannot be read"},
      {"NTFS whose used clusters do not fit the target", full, "", "12M", "the used clusters do not fit"},
      // Every used cluster lies below 12 MiB.
      {"NTFS whose $MFT's bitmap the drive cannot read", plain, unreadable("bitmap"), "12M",
       "the $MFT's bitmap cannot be read from the source"},
      {"NTFS with a file record the drive cannot read", plain, unreadable("record " + inode), "12M",
       "cannot be read from the source"},
      {"FAT16 with a cross-linked chain", fatVolume, "", "4M", "cannot be shrunk below"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The volume in a 16 MiB partition of its own drive; the target a
    // smaller partition of another.
    const std::string s = file("shrink-src.img");
    ASSERT_EQ(run("rm -f " + shellQuote(s) + " && truncate -s 20M " + shellQuote(s) +
                  " && printf 'label: dos\\n2048,32768,06\\n' | sfdisk -q " + shellQuote(s) +
                  " >/dev/null 2>&1 && dd if=" + shellQuote(c.volume) + " of=" + shellQuote(s) +
                  " bs=512 seek=2048 conv=notrunc,sparse status=none"),
              0);
    const std::string t = partitioned("shrink-dst.img", std::string("-s 16M -p raw:") + c.target);
    const std::string sourceBefore = sha(s), before = fingerprint(t);
    Outcome r = vortaly({"-MODE:P2P", "-SRCVOL:C", "-DSTVOL:D"}, {s + c.bad, t});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find("refused before anything was written"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(fingerprint(t), before) << "the target changed";
    EXPECT_EQ(sha(s), sourceBefore) << "the source changed";
  }
}

// What the program says at its end is what happened: passes said complete
// only when they ran to their end, refusals of an image task's set-up with
// their reason and status 3, verify errors in sectors, a verify that was
// cut short or could not run, drives named as the user named them, and the
// drives of VORTALY_DRIVES that cannot be used.
TEST_F(CloneCli, ResultsSayWhatHappened) {
  const std::string place = file("resplace");
  ASSERT_EQ(run("rm -rf " + shellQuote(place) + " && mkdir " + shellQuote(place)), 0);
  const std::string places = "VORTALY_VOLUMES=C=0:1,D=0:2,E=0:3,F=1:1,P=" + place;
  // The drive image to restore, and a file where -DSTDIR: wants a folder.
  Outcome made = vortaly({"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:whole", "-TIMESTAMP:OFF"}, {src()}, {places});
  ASSERT_EQ(made.status, 0) << made.out;
  testsupport::writeFile(place + "/afile", "in the way");
  // A FAT12 volume too small for the image.
  const std::string unmounted = partitioned("resnoroom.img", "-s 48M -p fat12:2M --no-fill");
  // A drive that holds a partition table, smaller than the image's.
  const std::string tiny = partitioned("restiny.img", "-s 16M -p fat16:12M");
  const std::string plain = blank("resplain.img", "96M");
  const std::string missing = file("resmissing.img");
  run("rm -f " + shellQuote(missing));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> drives;
    std::vector<std::string> env;
    int status;
    std::vector<std::string> lines;   // each on the console
    std::vector<std::string> absent;  // none of these
    std::vector<std::string> untouched;
    std::string interruptOn;          // SIGINT once this is printed
  };
  const std::vector<std::string> noPass{"Copy pass: complete", "Write errors: ", "W32_PHYS"};
  const std::vector<Case> cases = {
      {"an image place without room",
       {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:F", "-DSTIMG:full", "-TIMESTAMP:OFF"},
       {src(), unmounted},
       {places},
       3,
       {"refused before anything was written", "F: there is not enough free space for the image"},
       noPass,
       {unmounted},
       ""},
      {"a -DSTDIR: that a file is in the way of",
       {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:indir", "-TIMESTAMP:OFF", "-DSTDIR:afile"},
       {src()},
       {places},
       3,
       {"refused before anything was written", "P: the image folder \"afile\" cannot be made"},
       noPass,
       {place},
       ""},
      {"a restore target too small for the image",
       {"-MODE:I2D", "-SRCVOL:P", "-SRCIMG:whole", "-DSTDRV:1"},
       {src(), tiny},
       {places},
       3,
       {"refused before anything was written", "drive 1 (" + tiny + "): the volume at sector 2048 of the image",
        "does not fit the target"},
       noPass,
       {tiny},
       ""},
      {"101 unreadable sectors of the target in the verify pass",
       {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-VERIFY:ON"},
       {src(), plain + "#bad=3000-3100"},
       {},
       1,
       {"Verify errors: 101\n", "Copy pass: complete", "Verify pass: complete"},
       {"W32_PHYS"},
       {},
       ""},
      {"an interrupted verify pass",
       {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-VERIFY:ON"},
       {src(), plain + "#delay=80"},
       {},
       130,
       {"Copy pass: complete", "Verify pass: NOT complete"},
       {"Verify pass: complete", "NOT reached"},
       {},
       "Verifying"},
      {"a verify that cannot run on a shadow copy",
       {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1", "-VERIFY:ON"},
       {src(), plain},
       {"VORTALY_SNAPSHOT=copy"},
       1,
       {"read from a shadow copy: there is no verify pass", "Copy pass: complete", "Verify pass: NOT reached"},
       {"Verify pass: complete"},
       {},
       ""},
      {"a drive file that is not there",
       {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"},
       {src(), missing},
       {},
       3,
       {"drive 1 (" + missing + ") cannot be used: not found", "a target cannot be found"},
       {"Copy pass:"},
       {},
       ""},
      {"an unknown drive option",
       {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"},
       {src(), plain + "#speed=3"},
       {},
       3,
       {"drive 1 (" + plain + ") cannot be used: bad option 'speed=3'", "a target cannot be found"},
       {"Copy pass:"},
       {plain},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> before;
    for (const std::string& u : c.untouched) before.push_back(fingerprint(u));
    Outcome r = vortaly(c.args, c.drives, c.env, c.interruptOn);
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const std::string& l : c.lines) EXPECT_NE(r.out.find(l), std::string::npos) << l << "\n" << r.out;
    for (const std::string& l : c.absent) EXPECT_EQ(r.out.find(l), std::string::npos) << l << "\n" << r.out;
    for (size_t i = 0; i < c.untouched.size(); ++i) EXPECT_EQ(fingerprint(c.untouched[i]), before[i]) << c.untouched[i];
  }
  EXPECT_TRUE(imagesIn(place) == std::vector<std::string>{"whole.img"}) << "a refused image left a folder";
  run("rm -rf " + shellQuote(place) + " " + shellQuote(unmounted) + " " + shellQuote(tiny) + " " + shellQuote(plain));
}

// SIGTERM while the set-up analyses a slow source (every read waits
// 200 ms): an image's, in the task's worker, and a clone's, in the set-up
// itself. The program ends soon after, as a signal's end, and writes
// nothing.
TEST_F(CloneCli, TerminateDuringSlowSetUpEndsSoon) {
  const std::string place = file("slowplace");
  ASSERT_EQ(run("rm -rf " + shellQuote(place) + " && mkdir " + shellQuote(place)), 0);
  const std::string t = blank("slowsetup.img", "96M");
  const std::string before = sha(t);
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* interruptOn;
  };
  const Case cases[] = {
      {"D2I", {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:slow", "-TIMESTAMP:OFF"}, "Preparing"},
      {"D2D", {"-MODE:D2D", "-SRCDRV:0", "-DSTDRV:1"}, "the copy starts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome r = vortaly(c.args, {src() + "#delay=200", t}, {"VORTALY_VOLUMES=C=0:1,D=0:2,E=0:3,P=" + place},
                        c.interruptOn, SIGTERM);
    EXPECT_NE(r.out.find(c.interruptOn), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.out;
    EXPECT_LT(r.afterSignal, 5.0) << r.out;
    EXPECT_EQ(sha(t), before) << "the target was written";
  }
  run("rm -rf " + shellQuote(place) + " " + shellQuote(t));
}

// One name, one image: two runs that make an image of one name at the same
// time, each from its own slow source (a run locks its source), end with
// one image, whole, and one refusal.
TEST_F(CloneCli, TwoRunsOfOneNameMakeOneImage) {
  const std::string place = file("twinplace");
  const std::string twin = file("src-twin.img");
  ASSERT_EQ(run("rm -rf " + shellQuote(place) + " && mkdir " + shellQuote(place) + " && cp --sparse=always " +
                shellQuote(src()) + " " + shellQuote(twin)),
            0);
  const std::string t = partitioned("twint.img", "-s 96M -p raw:8M -p raw:60M");
  const std::string places = "VORTALY_VOLUMES=C=0:1,G=1:2,P=" + place;
  const std::vector<std::string> make{"-MODE:P2I", "-SRCVOL:C", "-DSTVOL:P", "-DSTIMG:twin", "-TIMESTAMP:OFF"};
  const std::string dirs[2] = {file("runa"), file("runb")};
  ASSERT_EQ(run("mkdir -p " + shellQuote(dirs[0]) + " " + shellQuote(dirs[1])), 0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Outcome r[2];
    std::thread a([&] { r[0] = runProgram(dirs[0], make, {"VORTALY_DRIVES=" + src() + "#delay=10", places}); });
    std::thread b([&] { r[1] = runProgram(dirs[1], make, {"VORTALY_DRIVES=" + twin + "#delay=10", places}); });
    a.join();
    b.join();
    ASSERT_EQ((r[0].status == 0) + (r[1].status == 0), 1) << r[0].out << "\n" << r[1].out;
    const Outcome& lost = r[0].status == 0 ? r[1] : r[0];
    EXPECT_EQ(lost.status, 3) << lost.out;
    EXPECT_NE(lost.out.find("an image of that name"), std::string::npos) << lost.out;
    EXPECT_TRUE(imagesIn(place) == std::vector<std::string>{"twin.img"});
    Outcome back = vortaly({"-MODE:I2P", "-SRCVOL:P", "-SRCIMG:twin", "-DSTVOL:G"}, {src(), t}, {places});
    EXPECT_EQ(back.status, 0) << back.out;
    const std::vector<std::pair<unsigned long, unsigned long>> table = tablePartitions(t);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_TRUE(volumeIntact(t, 0, table[1].first)) << back.out;
    ASSERT_EQ(run("rm -rf " + shellQuote(place + "/Vortaly Images")), 0);
  }
  run("rm -rf " + shellQuote(place) + " " + shellQuote(twin) + " " + shellQuote(t));
}

// Images killed (SIGKILL) at points all through their making, plain and
// sector by sector: one that was killed never restores unless it is whole,
// and its name can be used by the next run.
TEST_F(CloneCli, KilledImagesNeverCountAsComplete) {
  const std::string place = file("killplace");
  ASSERT_EQ(run("rm -rf " + shellQuote(place) + " && mkdir " + shellQuote(place)), 0);
  const std::string t = partitioned("killt.img", "-s 96M -p raw:8M -p raw:60M");
  const std::string places = "VORTALY_VOLUMES=C=0:1,G=1:2,P=" + place;
  const std::string header = place + "/Vortaly Images/killed.img/killed.img";
  struct Point {
    bool raw;
    int ms;         // after the image's folder came to be
    bool atStart;   // after the start instead
  };
  // From the slow source a plain image is written for about two seconds
  // after a long analysis, a sector image for about three.
  const Point points[] = {{false, 150, true}, {false, 0, false},   {false, 400, false},  {false, 900, false},
                          {false, 1500, false}, {true, 0, false},  {true, 600, false},   {true, 1500, false},
                          {true, 2400, false},  {true, 3050, false}};
  for (const Point& p : points) {
    SCOPED_TRACE(std::string(p.raw ? "sector by sector" : "plain") + ", killed " + std::to_string(p.ms) + " ms after " +
                 (p.atStart ? "the start" : "its folder came"));
    std::vector<std::string> make{"-MODE:P2I", "-SRCVOL:C", "-DSTVOL:P", "-DSTIMG:killed", "-TIMESTAMP:OFF"};
    if (p.raw) make.push_back("-RAW:ON");
    Outcome killed = runProgram(dir_->path(), make,
                                {"VORTALY_DRIVES=" + src() + (p.raw ? "#delay=100" : "#delay=20"), places}, "",
                                SIGKILL, p.ms, p.atStart ? "" : place + "/Vortaly Images/killed.img");
    const std::vector<std::string> restore{"-MODE:I2P", "-SRCVOL:P", "-SRCIMG:killed", "-DSTVOL:G"};
    auto restoredWhole = [&](const std::string& what) {
      Outcome back = vortaly(restore, {src(), t}, {places});
      EXPECT_EQ(back.status, 0) << what << "\n" << back.out;
      const std::vector<std::pair<unsigned long, unsigned long>> table = tablePartitions(t);
      ASSERT_EQ(table.size(), 2u);
      EXPECT_TRUE(volumeIntact(t, 0, table[1].first)) << what << "\n" << back.out;
    };
    if (killed.status == 0 || run("test -e " + shellQuote(header)) == 0) {
      // It was done before the signal came: whole, and its name is taken.
      restoredWhole("an image that ended before the signal");
    } else {
      EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out;
      Outcome back = vortaly(restore, {src(), t}, {places});
      EXPECT_NE(back.status, 0) << back.out;
      Outcome again = vortaly(make, {src()}, {places});
      ASSERT_EQ(again.status, 0) << again.out;
      EXPECT_TRUE(imagesIn(place) == std::vector<std::string>{"killed.img"});
      restoredWhole("the image made again");
    }
    ASSERT_EQ(run("rm -rf " + shellQuote(place + "/Vortaly Images")), 0);
  }
  run("rm -rf " + shellQuote(place) + " " + shellQuote(t));
}

// Images killed (SIGKILL) while they are written onto an unmounted FAT32
// and an unmounted NTFS partition of another drive, plain and sector by
// sector: the next run of the name takes over what the killed one left,
// and the folder then holds the new image's files alone (what a folder of
// the host holds), the place passes its checker, and the image restores
// whole.
TEST_F(CloneCli, ImagesKilledOnPartitionPlacesLeaveNothingBehind) {
  const std::string host = file("khost");
  const std::string t = partitioned("kpt.img", "-s 96M -p raw:8M -p raw:60M");
  const std::string part = file("kpart.img");
  struct Mode {
    const char* what;
    bool raw;
    const char* delay;  // of the source, so that the image is written for seconds
  };
  for (const Mode& m : {Mode{"plain", false, "#delay=50"}, Mode{"sector by sector", true, "#delay=100"}}) {
    SCOPED_TRACE(m.what);
    std::vector<std::string> make{"-MODE:P2I", "-SRCVOL:C", "-DSTVOL:P", "-DSTIMG:killed", "-TIMESTAMP:OFF"};
    if (m.raw) make.push_back("-RAW:ON");
    // What the image's folder holds on a folder of the host.
    ASSERT_EQ(run("rm -rf " + shellQuote(host) + " && mkdir " + shellQuote(host)), 0);
    ASSERT_EQ(vortaly(make, {src()}, {"VORTALY_VOLUMES=C=0:1,P=" + host}).status, 0);
    // Stream names are drawn anew for every image: they count as "S".
    auto shape = [](const std::string& names) {
      return std::regex_replace(names, std::regex("\\b[0-9A-F]{1,8}\\b"), "S");
    };
    std::string expected;
    run("ls -A " + shellQuote(host + "/Vortaly Images/killed.img") + " | LC_ALL=C sort | tr '\\n' ' '", &expected);
    ASSERT_NE(expected.find("killed.img"), std::string::npos) << expected;
    expected = shape(expected);
    for (const char* fs : {"fat32", "ntfs"}) {
      SCOPED_TRACE(fs);
      const bool fat = std::string(fs) == "fat32";
      const std::string placeDrive = partitioned("kpdrive.img", std::string("-s 96M -p ") + fs + ":80M --no-fill");
      std::ifstream layout(placeDrive + ".layout");
      Part p;
      std::string type;
      ASSERT_TRUE(layout >> p.n >> p.start >> p.size >> type >> p.fs);
      const std::string places = "VORTALY_VOLUMES=C=0:1,G=1:2,P=2:1";
      // The place partition as a file of its own, for the host's tools.
      auto extract = [&]() {
        return run("dd if=" + shellQuote(placeDrive) + " of=" + shellQuote(part) + " bs=512 skip=" +
                   std::to_string(p.start) + " count=" + std::to_string(p.size) + " conv=sparse status=none") == 0;
      };
      // The names in the image's folder, sorted; "<none>" without the folder.
      auto folder = [&]() {
        std::string out;
        const int rc = fat ? run("MTOOLS_SKIP_CHECK=1 mdir -a -b -i " + shellQuote(part) +
                                     " '::/Vortaly Images/killed.img/' 2>/dev/null | sed 's#.*/##' | grep -v '^$' |"
                                     " LC_ALL=C sort | tr '\\n' ' '",
                                 &out)
                           : run("ntfsls -f -p '/Vortaly Images/killed.img' " + shellQuote(part) +
                                     " 2>/dev/null | grep -vx '[.]\\{1,2\\}' | LC_ALL=C sort | tr '\\n' ' '",
                                 &out);
        return rc == 0 && !out.empty() ? out : std::string("<none>");
      };
      auto clean = [&]() {
        return run(std::string(fat ? "fsck.fat -n " : "ntfsfix -n ") + shellQuote(part) + " >/dev/null 2>&1") == 0;
      };
      // Killed at the first progress line of the copy pass past its start:
      // the image's folder and its first stream file are made before any
      // sector counts as done, and the header comes only after the last
      // read, which the source's delay keeps seconds away; the kill leaves
      // an unfinished image behind.
      Outcome killed = runProgramUntil(
          dir_->path(), make, {"VORTALY_DRIVES=" + src() + m.delay + "," + t + "," + placeDrive, places},
          copyUnderWay, SIGKILL);
      ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out;
      ASSERT_TRUE(extract());
      const std::string left = folder();
      ASSERT_TRUE(left != "<none>" && left.find("killed.img ") == std::string::npos)
          << "no kill left an unfinished image behind: " << left << "\n" << killed.out;
      // A FAT driver killed while a file grows can leave clusters that no
      // entry reaches (fsck.fat reclaims them); no later run can tell
      // them from others, so the place is judged by what the kill left.
      const bool cleanAfterKill = clean();
      // Record 0 of the $MFT and its copy in the mirror are two writes: a
      // kill between them leaves the mirror one write behind, which the next
      // writable mount brings level. On NTFS that is the one finding a kill
      // may leave.
      std::string report;
      if (!fat && !cleanAfterKill) run("ntfsfix -n " + shellQuote(part) + " 2>&1 | grep FAILED", &report);
      const bool mirrorBehind = report == "Mounting volume... FAILED\nComparing $MFTMirr to $MFT... FAILED\n";
      EXPECT_TRUE(cleanAfterKill || fat || mirrorBehind) << "the killed run left the NTFS place unsound: " << report;
      Outcome again = vortaly(make, {src(), t, placeDrive}, {places});
      ASSERT_EQ(again.status, 0) << left << "\n" << again.out;
      ASSERT_TRUE(extract());
      EXPECT_EQ(shape(folder()), expected) << "left by the killed run: " << left;
      if (cleanAfterKill || !fat) {
        EXPECT_TRUE(clean());
      }
      Outcome back =
          vortaly({"-MODE:I2P", "-SRCVOL:P", "-SRCIMG:killed", "-DSTVOL:G"}, {src(), t, placeDrive}, {places});
      EXPECT_EQ(back.status, 0) << back.out;
      const std::vector<std::pair<unsigned long, unsigned long>> table = tablePartitions(t);
      ASSERT_EQ(table.size(), 2u);
      EXPECT_TRUE(volumeIntact(t, 0, table[1].first)) << back.out;
      run("rm -f " + shellQuote(placeDrive) + " " + shellQuote(part));
    }
  }
  run("rm -rf " + shellQuote(host) + " " + shellQuote(t));
}

// A run that is refused leaves the place as it was: no folder, no
// decoration file, whatever its reason and wherever in the set-up it is
// found.
TEST_F(CloneCli, RefusedImagesLeaveThePlaceAsItWas) {
  const std::string place = file("refplace");
  ASSERT_EQ(run("rm -rf " + shellQuote(place) + " && mkdir " + shellQuote(place)), 0);
  const std::string places = "VORTALY_VOLUMES=C=0:1,P=" + place;
  ASSERT_EQ(vortaly({"-MODE:P2I", "-SRCVOL:C", "-DSTVOL:P", "-DSTIMG:kept", "-TIMESTAMP:OFF"}, {src()}, {places}).status,
            0);
  // A folder of the user's that has an image's name.
  ASSERT_EQ(run("mkdir -p " + shellQuote(place + "/Vortaly Images/notes.img") + " && echo mine > " +
                shellQuote(place + "/Vortaly Images/notes.img/notes.txt")),
            0);
  // A place with room for the files of a plain image of the FAT32 volume
  // but not for every sector of it.
  const std::string small = file("refsmall");
  ASSERT_EQ(run("rm -rf " + shellQuote(small) + " && mkdir " + shellQuote(small)), 0);
  const bool mounted = run("mount -t tmpfs -o size=4m tmpfs " + shellQuote(small) + " 2>/dev/null") == 0;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string where;
    const char* line;
  };
  std::vector<Case> cases = {
      {"a complete image's name", {"-MODE:P2I", "-SRCVOL:C", "-DSTVOL:P", "-DSTIMG:kept", "-TIMESTAMP:OFF"}, place,
       "an image of that name"},
      {"a complete image's name, sector by sector",
       {"-MODE:P2I", "-SRCVOL:C", "-DSTVOL:P", "-DSTIMG:kept", "-TIMESTAMP:OFF", "-RAW:ON"}, place,
       "an image of that name"},
      {"a folder that is not an image", {"-MODE:P2I", "-SRCVOL:C", "-DSTVOL:P", "-DSTIMG:notes", "-TIMESTAMP:OFF"},
       place, "an image of that name"},
      {"a folder that is not an image, sector by sector",
       {"-MODE:P2I", "-SRCVOL:C", "-DSTVOL:P", "-DSTIMG:notes", "-TIMESTAMP:OFF", "-RAW:ON"}, place,
       "an image of that name"},
  };
  if (mounted)
    cases.push_back({"no room for every sector",
                     {"-MODE:P2I", "-SRCVOL:C", "-DSTVOL:S", "-DSTIMG:big", "-TIMESTAMP:OFF", "-RAW:ON"}, small,
                     "not enough free space"});
  auto listing = [](const std::string& dir) {
    std::string out;
    run("cd " + shellQuote(dir) + " && find . | sort && find . -type f -exec sha256sum {} + | sort", &out);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = listing(c.where);
    Outcome r = vortaly(c.args, {src()}, {places + ",S=" + small});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    EXPECT_EQ(listing(c.where), before) << r.out;
  }
  if (mounted) run("umount " + shellQuote(small));
  run("rm -rf " + shellQuote(place) + " " + shellQuote(small));
}

// An image place on an NTFS partition whose "Vortaly Images" folder was
// filled the ordinary way (thousands of files through ntfs-3g, every
// second one deleted), so that the folder's index lives in extension
// records: the image is made among them through the program's own driver,
// every earlier name stays, the volume passes ntfsfix -n, and the image's
// files hold what an image of the same volume in a host folder holds.
TEST_F(CloneCli, AnImagePlaceWhoseFolderIndexLivesInExtensionRecords) {
  const std::string folder = file("lfolder");
  ASSERT_EQ(run("rm -rf " + shellQuote(folder) + " && mkdir " + shellQuote(folder)), 0);
  const std::vector<std::string> args = {"-MODE:P2I", "-SRCVOL:D", "-DSTVOL:P", "-TIMESTAMP:OFF", "-DSTIMG:vol"};
  Outcome host = vortaly(args, {src()}, {"VORTALY_VOLUMES=C=0:1,D=0:2,E=0:3,P=" + folder});
  ASSERT_EQ(host.status, 0) << host.out;
  const std::string expected = imageContents(folder + "/Vortaly Images/vol.img");
  const std::string placeDrive = partitioned("lpdrive.img", "-s 200M -p ntfs:180M --no-fill");
  std::ifstream layout(placeDrive + ".layout");
  Part p;
  std::string type;
  ASSERT_TRUE(layout >> p.n >> p.start >> p.size >> type >> p.fs) << placeDrive;
  const std::string part = file("lpdrive.part"), got = file("lgot");
  const std::string at = " bs=512 count=" + std::to_string(p.size) + " status=none";
  ASSERT_EQ(run("dd if=" + shellQuote(placeDrive) + " of=" + shellQuote(part) + " skip=" + std::to_string(p.start) + at +
                " conv=sparse"),
            0);
  std::string why;
  const int filled = run("bash " + shellQuote(testsupport::sourceDir() + "/ntfscore/tests/listeddir.sh") + " " +
                             shellQuote(part) + " 3000 'Vortaly Images' existing 2>&1",
                         &why);
  const auto cleanup = [&]() {
    run("rm -rf " + shellQuote(placeDrive) + " " + shellQuote(part) + " " + shellQuote(part + ".data") + " " +
        shellQuote(got) + " " + shellQuote(folder));
  };
  if (filled == 2) {
    cleanup();
    GTEST_SKIP() << "ntfs-3g cannot mount here";
  }
  ASSERT_EQ(filled, 0) << why;
  std::string before;
  ASSERT_EQ(run("ntfsls -p '/Vortaly Images' " + shellQuote(part) + " | sort", &before), 0);
  ASSERT_EQ(run("dd if=" + shellQuote(part) + " of=" + shellQuote(placeDrive) + " seek=" + std::to_string(p.start) +
                at + " conv=notrunc"),
            0);
  Outcome made = vortaly(args, {src(), placeDrive}, {"VORTALY_VOLUMES=C=0:1,D=0:2,E=0:3,P=1:1"});
  ASSERT_EQ(made.status, 0) << made.out;
  ASSERT_EQ(run("dd if=" + shellQuote(placeDrive) + " of=" + shellQuote(part) + " skip=" + std::to_string(p.start) + at +
                " conv=sparse"),
            0);
  EXPECT_EQ(run("ntfsfix -n " + shellQuote(part) + " >/dev/null 2>&1"), 0);
  std::string after;
  ASSERT_EQ(run("ntfsls -p '/Vortaly Images' " + shellQuote(part) + " | grep -vx vol.img | sort", &after), 0);
  EXPECT_EQ(after, before);
  const std::string dir = got + "/vol.img";
  ASSERT_EQ(run("rm -rf " + shellQuote(got) + " && mkdir -p " + shellQuote(dir)), 0);
  EXPECT_EQ(run("ntfsls -f -p '/Vortaly Images/vol.img' " + shellQuote(part) +
                " | while IFS= read -r f; do case \"$f\" in .|..) continue;; esac; ntfscat -f " + shellQuote(part) +
                " '/Vortaly Images/vol.img'/\"$f\" > " + shellQuote(dir) + "/\"$f\" || exit 1; done"),
            0);
  EXPECT_EQ(imageContents(dir), expected);
  cleanup();
}

// An image of a few hundred MiB that nothing compresses, onto an NTFS
// partition place filled the way a running system fills it (its free
// space in the holes of deleted files): the image files take thousands of
// runs and go on in extension records. The place passes its checker, the
// files read back with the host's tools hold what a folder of the host
// gets, and the restore has every file.
TEST_F(CloneCli, LargeImageOnAScatteredNtfsPlace) {
  const std::string data = file("bigdata"), folder = file("bigfolder");
  ASSERT_EQ(run("rm -rf " + shellQuote(data) + " " + shellQuote(folder) + " && mkdir -p " + shellQuote(data) + " " +
                shellQuote(folder) + " && for i in 1 2 3 4; do head -c 70M /dev/urandom > " + shellQuote(data) +
                "/part$i.bin; done"),
            0);
  const std::string source = partitioned("bigsrc.img", "-s 340M -p ntfs:320M --tree " + shellQuote(data));
  run("rm -rf " + shellQuote(data));
  std::ifstream layout(source + ".layout");
  Part sp;
  std::string type;
  ASSERT_TRUE(layout >> sp.n >> sp.start >> sp.size >> type >> sp.fs);
  // The place: a partition whose volume was filled through ntfs-3g.
  const std::string placeDrive = partitioned("bigplace.img", "-s 500M -p raw:480M:07");
  std::ifstream placeLayout(placeDrive + ".layout");
  Part pp;
  ASSERT_TRUE(placeLayout >> pp.n >> pp.start >> pp.size >> type >> pp.fs);
  const std::string part = file("bigplace.part");
  const int made = run("bash " + shellQuote(testsupport::sourceDir() + "/ntfscore/tests/mkscattered.sh") + " " +
                       shellQuote(part) + " " + std::to_string(pp.size * 512) + " 4096 18000 >/dev/null 2>&1");
  if (made == 77) GTEST_SKIP() << "ntfs-3g cannot mount here";
  ASSERT_EQ(made, 0);
  ASSERT_EQ(run("dd if=" + shellQuote(part) + " of=" + shellQuote(placeDrive) + " bs=512 seek=" +
                std::to_string(pp.start) + " conv=notrunc,sparse status=none"),
            0);
  const std::vector<std::string> args = {"-MODE:P2I", "-SRCVOL:D", "-DSTVOL:P", "-TIMESTAMP:OFF", "-DSTIMG:big"};
  Outcome inFolder = vortaly(args, {source}, {"VORTALY_VOLUMES=D=0:1,P=" + folder});
  ASSERT_EQ(inFolder.status, 0) << inFolder.out;
  const std::string expected = imageContents(folder + "/Vortaly Images/big.img");
  run("rm -rf " + shellQuote(folder));
  const std::string target = partitioned("bigtarget.img", "-s 340M -p raw:320M");
  const std::string env = "VORTALY_VOLUMES=D=0:1,P=1:1,G=2:1";
  Outcome onPlace = vortaly(args, {source, placeDrive, target}, {env});
  ASSERT_EQ(onPlace.status, 0) << onPlace.out;
  ASSERT_EQ(run("dd if=" + shellQuote(placeDrive) + " of=" + shellQuote(part) + " bs=512 skip=" +
                std::to_string(pp.start) + " count=" + std::to_string(pp.size) + " conv=sparse status=none"),
            0);
  std::string check;
  EXPECT_EQ(run("ntfsfix -n " + shellQuote(part) + " 2>&1", &check), 0) << check;
  EXPECT_EQ(run("ntfsresize -i -f " + shellQuote(part) + " 2>&1", &check), 0) << check;
  // The image's files as ntfscat reads them; the big ones carry a list.
  const std::string inPlace = "/Vortaly Images/big.img", got = file("biggot");
  ASSERT_EQ(run("rm -rf " + shellQuote(got) + " && mkdir -p " + shellQuote(got + "/big.img")), 0);
  EXPECT_EQ(run("ntfsls -f -p " + shellQuote(inPlace) + " " + shellQuote(part) +
                " | while IFS= read -r f; do case \"$f\" in .|..) continue;; esac; ntfscat -f " + shellQuote(part) +
                " " + shellQuote(inPlace) + "/\"$f\" > " + shellQuote(got) + "/big.img/\"$f\" || exit 1; done"),
            0);
  EXPECT_EQ(imageContents(got + "/big.img"), expected);
  std::string listed;
  run("ntfsls -f -p " + shellQuote(inPlace) + " " + shellQuote(part) +
          " | while IFS= read -r f; do case \"$f\" in .|..) continue;; esac; ntfsinfo -F " + shellQuote(inPlace) +
          "/\"$f\" " + shellQuote(part) + " 2>/dev/null | grep -c 'ATTRIBUTE_LIST'; done | awk '$1>0' | wc -l",
      &listed);
  EXPECT_GT(std::atoi(listed.c_str()), 0) << "no image file reached an extension record";
  run("rm -rf " + shellQuote(got) + " " + shellQuote(part));
  // The restore from the place.
  const std::string placeBefore = sha(placeDrive);
  Outcome restored =
      vortaly({"-MODE:I2P", "-SRCVOL:P", "-SRCIMG:big", "-DSTVOL:G"}, {source, placeDrive, target}, {env});
  EXPECT_EQ(restored.status, 0) << restored.out;
  EXPECT_EQ(sha(placeDrive), placeBefore);
  const std::vector<std::pair<unsigned long, unsigned long>> table = tablePartitions(target);
  ASSERT_EQ(table.size(), 1u) << restored.out;
  EXPECT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/app/tests/judge_volume.sh") + " " +
                shellQuote(target) + " " + std::to_string(table[0].first) + " " + std::to_string(sp.size) +
                " ntfs " + shellQuote(source + ".p1.sha256") + " 2>&1",
                &check),
            0)
      << check;
  run("rm -f " + shellQuote(source) + " " + shellQuote(placeDrive) + " " + shellQuote(target));
}
