// Restores of images that are not what they were made as, run as a user
// runs them: an image of a drive with three volumes is made once, copies
// of it are damaged (cut, a byte changed in the header, a stream entry, a
// record or a data file, a file removed) and each is restored onto a blank
// drive. A restore either brings back every volume with status 0 or ends
// non-zero with its reason; one refused before it starts leaves the target
// as it was. An image made from a source with unreadable sectors says how
// many when it is restored (also when it was made sector by sector), and
// the restore ends with status 1.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/tests/app_testutil.h"
#include "tests/support/testsupport.h"

using testsupport::run;
using testsupport::shellQuote;

namespace {

using apptest::Outcome;

class ImageRestoreCli : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir();
    ASSERT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                  shellQuote(src()) + " -s 48M -p fat16:16M -p raw:4M -l ext2:8M >/dev/null 2>&1"),
              0);
    ASSERT_EQ(run("mkdir -p " + shellQuote(place())), 0);
    Outcome plain = vortaly({"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:plain", "-TIMESTAMP:OFF"}, {src()});
    ASSERT_EQ(plain.status, 0) << plain.out;
    Outcome packed = vortaly(
        {"-MODE:D2I", "-SRCDRV:0", "-DSTVOL:P", "-DSTIMG:packed", "-TIMESTAMP:OFF", "-COMPRESSION:ON"}, {src()});
    ASSERT_EQ(packed.status, 0) << packed.out;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string src() { return dir_->file("src.img"); }
  static std::string place() { return dir_->file("place"); }
  static std::string imageDir(const std::string& name) { return place() + "/Vortaly Images/" + name + ".img"; }

  static Outcome vortaly(const std::vector<std::string>& args, const std::vector<std::string>& drives,
                         const std::string& volumes = "") {
    // None of the test's own VORTALY_ settings reach the program.
    Outcome r;
    r.status = run(apptest::programCommand(VORTALY_PROGRAM, dir_->path(), apptest::driveList(drives),
                                           volumes + "P=" + place(), args) +
                       " 2>&1",
                   &r.out);
    return r;
  }
  static std::string damage(const std::string& image, const std::string& words) {
    std::string out;
    run("python3 " + shellQuote(testsupport::sourceDir() + "/app/tests/damage_image.py") + " " +
            shellQuote(imageDir(image)) + " " + words + " 2>&1",
        &out);
    return out;
  }
  // A copy of an image under another name (its header file renamed with it).
  static bool copyImage(const std::string& from, const std::string& to) {
    return run("rm -rf " + shellQuote(imageDir(to)) + " && cp -r " + shellQuote(imageDir(from)) + " " +
               shellQuote(imageDir(to)) + " && mv " + shellQuote(imageDir(to) + "/" + from + ".img") + " " +
               shellQuote(imageDir(to) + "/" + to + ".img")) == 0;
  }
  // Stream k's data file name, from the header.
  static std::string streamFile(const std::string& image, size_t k) {
    std::istringstream lines(damage(image, "info"));
    std::string line;
    for (size_t i = 0; std::getline(lines, line); ++i) {
      if (i != k) continue;
      std::istringstream words(line);
      std::string index, name;
      words >> index >> name;
      return name;
    }
    return "?";
  }
  static std::string blank(const std::string& name) {
    const std::string path = dir_->file(name);
    run("rm -f " + shellQuote(path) + " && truncate -s 48M " + shellQuote(path));
    return path;
  }
  static std::string sha(const std::string& path) {
    std::string out;
    run("sha256sum " + shellQuote(path) + " | cut -c1-64", &out);
    return out;
  }
  static size_t partitionsOf(const std::string& disk) {
    std::string out;
    run("sfdisk -d " + shellQuote(disk) + " 2>/dev/null | grep -c 'start='", &out);
    return out.empty() ? 0 : std::stoul(out);
  }

  static testsupport::TempDir* dir_;
};

testsupport::TempDir* ImageRestoreCli::dir_ = nullptr;

}  // namespace

TEST_F(ImageRestoreCli, ADamagedImageIsRestoredWholeOrRefusedWithItsReason) {
  // The undamaged images restore every volume (three, and the extended
  // partition that holds the third).
  for (const char* good : {"plain", "packed"}) {
    const std::string t = blank("t.img");
    Outcome r = vortaly({"-MODE:I2D", "-SRCVOL:P", std::string("-SRCIMG:") + good, "-DSTDRV:1"}, {src(), t});
    ASSERT_EQ(r.status, 0) << good << "\n" << r.out;
    ASSERT_EQ(partitionsOf(t), 4u) << good << "\n" << r.out;
  }
  const std::string fat = streamFile("plain", 1);     // the FAT16 volume
  const std::string rawPart = streamFile("plain", 2);  // the raw partition, whole
  const std::string packedFat = streamFile("packed", 1);
  ASSERT_NE(fat, "?");
  struct Case {
    const char* what;
    const char* from;
    std::string damage;   // words for damage_image.py
    int status;           // 3: refused before anything is written, 1: failed while restoring
    const char* reason;   // a line the program prints
  };
  const std::vector<Case> cases = {
      {"header cut in its magic", "plain", "cut @.img 2", 3, "the source image cannot be opened"},
      {"header cut inside a stream entry", "plain", "cut @.img 300", 3, "the source image cannot be opened"},
      {"header cut after a whole stream entry", "plain", "cutheader after-stream 1", 3,
       "the source image cannot be opened"},
      {"header without its last record", "plain", "cutheader after-stream 4", 3, "the source image cannot be opened"},
      {"one byte of the header's magic", "plain", "flip @.img 1", 3, "the source image cannot be opened"},
      {"one byte of a stream entry's name", "plain", "flipentry 1 0x1000", 3, "has a name that is refused"},
      {"a stream entry naming a file outside the image", "plain", "name 1 ../../xx", 3,
       "has a name that is refused (\"../../xx\")"},
      {"one byte of a stream entry's type", "plain", "flipentry 2 0x1007", 3, "has an unknown stream type 0x81"},
      {"a block count past the stream's highest block", "plain", "flipentry 1 0x1003 7", 3, "claims more blocks"},
      {"a highest block past any source", "plain", "set 2 0x1004 0xFFFFFFFFFFFFFFF0", 3, "lies out of range"},
      {"a start past any source", "plain", "set 4 0x1001 0x7FFFFFFFFFFFFFFF", 3, "lies out of range"},
      {"2^63 unreadable blocks", "plain", "unreadable 1 0x8000000000000000", 3,
       "claims 9223372036854775808 unreadable blocks"},
      {"a data file deleted", "plain", "delete " + rawPart, 3, "has no data file"},
      {"a data file cut in a record", "plain", "cut " + fat + " 200000", 3, "cut short"},
      {"a data file cut before its end marker", "plain", "cut " + rawPart + " 4194400", 3, "cut short"},
      {"one byte of a record header", "plain", "flip " + fat + " 13", 1, "Read errors: "},
      {"one byte of a compressed record's data", "packed", "flip " + packedFat + " 3000", 1, "Read errors: "},
      {"a block count one short of the stream's", "plain", "flipentry 1 0x1003 0", 1, "Read errors: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(copyImage(c.from, "bad"));
    std::string words = c.damage;
    if (const size_t at = words.find("@.img"); at != std::string::npos)
      words = words.substr(0, at) + "bad.img" + words.substr(at + 5);
    EXPECT_EQ(damage("bad", words), "");
    const std::string t = blank("t.img");
    const std::string before = sha(t);
    Outcome r = vortaly({"-MODE:I2D", "-SRCVOL:P", "-SRCIMG:bad", "-DSTDRV:1"}, {src(), t});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
    // A sanitizer's report ends the program with a status of its own choice.
    EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("runtime error:"), std::string::npos) << r.out;
    if (c.status == 3) {
      EXPECT_EQ(sha(t), before) << "a refused restore wrote to its target";
    }
  }
}

TEST_F(ImageRestoreCli, AnImageRemembersTheSectorsItsSourceCouldNotGive) {
  // 100 sectors of the raw partition (stored whole) cannot be read.
  std::string layout = testsupport::readFile(src() + ".layout");
  std::istringstream in(layout);
  unsigned long n = 0, start = 0, size = 0, rawStart = 0;
  std::string type, fs;
  while (in >> n >> start >> size >> type >> fs)
    if (fs == "raw") rawStart = start;
  ASSERT_NE(rawStart, 0u) << layout;
  const std::string bad = "#bad=" + std::to_string(rawStart + 100) + "-" + std::to_string(rawStart + 199);
  struct Case {
    const char* what;
    std::vector<std::string> create, restore;
    bool partitionedTarget;
  };
  const std::vector<Case> cases = {
      {"D2I, then I2D", {"-MODE:D2I", "-SRCDRV:0", "-DSTIMG:unread"}, {"-MODE:I2D", "-SRCIMG:unread", "-DSTDRV:1"},
       false},
      {"P2I, then I2P", {"-MODE:P2I", "-SRCVOL:R", "-DSTIMG:unreadvol"},
       {"-MODE:I2P", "-SRCIMG:unreadvol", "-DSTVOL:Q"}, true},
      {"D2I sector by sector, then I2D", {"-MODE:D2I", "-SRCDRV:0", "-DSTIMG:unreadraw", "-RAW:ON"},
       {"-MODE:I2D", "-SRCIMG:unreadraw", "-DSTDRV:1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.create;
    args.push_back("-DSTVOL:P");
    args.push_back("-TIMESTAMP:OFF");
    Outcome made = vortaly(args, {src() + bad}, "R=0:2,");
    EXPECT_EQ(made.status, 1) << made.out;
    EXPECT_NE(made.out.find("Read errors: 100"), std::string::npos) << made.out;
    const std::string t = blank("u.img");
    if (c.partitionedTarget) {
      ASSERT_EQ(run("printf 'start=2048, size=8192, type=da\\n' | sfdisk -q " + shellQuote(t) + " >/dev/null 2>&1"),
                0);
    }
    args = c.restore;
    args.push_back("-SRCVOL:P");
    Outcome r = vortaly(args, {src(), t}, "Q=1:1,");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the image holds 100 sectors that could not be read from its source"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("Read errors: 100"), std::string::npos) << r.out;
  }
}
