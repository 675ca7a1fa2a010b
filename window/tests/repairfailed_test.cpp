// Boot repairs made to fail, run from the window after a drive-to-drive
// copy: the target refuses writes to its FAT volume's boot sector, so the
// copy cannot write it and the repair finds no file system there to mend;
// or the target cannot read back the copied SYSTEM hive, so its new disk
// signature cannot be given. The report names the target as failed, and no
// notice speaks of success.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "app/kivhw.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "app/tests/app_testutil.h"
#include "bootrepair/tests/hive_testutil.h"
#include "dialogs/dialogrouter.h"
#include "dialogs/mbroptionsdialog.h"
#include "platform/gui/testing/harness.h"
#include "tests/support/testsupport.h"
#include "window/tests/window_testutil.h"
#include "window/vortalyapp.h"

using namespace Orvane14;

namespace {

using windowtest::shown;

bool stepUntil(GuiHarness& gui, const std::function<bool()>& done, int seconds = 60) {
  return windowtest::stepUntil(gui, done, {1000, 50, seconds});
}

class WindowRepairFailed : public ::testing::Test {
 protected:
  // The source's partitions fill it: a target of its size has nothing to
  // grow into.
  void SetUp() override {
    source_ = dir_.file("src.img");
    target_ = dir_.file("dst.img");
    ASSERT_EQ(apptest::run("bash " + apptest::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") +
                           " -o " + apptest::shellQuote(source_) +
                           " -s 32M -p fat16:8M -p ntfs:8M -l ext4:14M >/dev/null 2>&1"),
              0);
    ASSERT_EQ(apptest::run("truncate -s 32M " + apptest::shellQuote(target_)), 0);
    const std::vector<apptest::Part> parts = apptest::layoutOf(source_);
    ASSERT_EQ(parts.size(), 3u);
    fatStart_ = parts[0].start;
  }
  void useDrives(const std::string& targetOptions) {
    setenv("VORTALY_DRIVES", (source_ + "," + target_ + targetOptions).c_str(), 1);
    setenv("VORTALY_VOLUMES", "", 1);
    unsetenv("VORTALY_HOST");
  }
  void TearDown() override {
    unsetenv("VORTALY_DRIVES");
    unsetenv("VORTALY_VOLUMES");
  }

  // Drive 0 onto drive 1 through the pages' checks, no verify, then the
  // summary's start.
  Ref<VortalyApp> startCopy(GuiHarness& gui) {
    Ref<VortalyApp> app = windowtest::startWindow(gui, true);
    windowtest::driveCopyToTheOptions(gui, app);
    Ref<ControlBox> box = app->controlBox();
    app->next();
    gui.runUntilIdle();
    EXPECT_EQ(box->currentPage(), ControlBox::kCopyScreen);
    EXPECT_TRUE(gui.click(Ref<Comp>(box->startButton())));
    EXPECT_TRUE(shown(DialogSlot::kCopySummary));
    gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopySummary)->button(2)));
    return app;
  }

  testsupport::TempDir dir_;
  std::string source_, target_;
  unsigned long fatStart_ = 0;
};

}  // namespace

// The repair with options, executed: the target's repair is kept as
// failed, the report says so in its line that names the target, and the
// new-signature notice does not open. A copy the target takes whole is
// repaired without that line.
TEST_F(WindowRepairFailed, ARepairMadeToFailIsReportedFailed) {
  for (const bool unwritable : {true, false}) {
    SCOPED_TRACE(unwritable ? "the FAT boot sector unwritable" : "a target that takes every write");
    const std::string sector = std::to_string(fatStart_);
    useDrives(unwritable ? "#badwrite=" + sector + "-" + sector : "");
    if (!unwritable) {
      ASSERT_EQ(apptest::run("truncate -s 0 " + apptest::shellQuote(target_) + " && truncate -s 32M " +
                             apptest::shellQuote(target_)),
                0);
    }
    GuiHarness gui;
    Ref<VortalyApp> app = startCopy(gui);
    if (unwritable) {
      // The write error first asks whether to wipe the target: kept.
      ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyProblems); }, 120));
      EXPECT_EQ(app->statusData()->writeErrors, 1u);
      gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopyProblems)->button(2)));
    }
    ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyDone); }, 120));
    gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopyDone)->button(2)));  // repair with options
    Ref<MbrOptionsDialog> options = MbrOptionsDialog::current();
    ASSERT_TRUE(options);
    gui.click(Ref<Comp>(options->executeButton()));
    bool notice = false;
    ASSERT_TRUE(stepUntil(gui, [&] {
      notice = notice || shown(DialogSlot::kMbrHelperDone);
      return shown(DialogSlot::kCopyStatusReport);
    }));
    EXPECT_FALSE(notice);
    EXPECT_FALSE(app->statusData()->repairSkipped);
    EXPECT_EQ(app->statusData()->repairFailed, std::vector<bool>{unwritable});
    // The target named as the report's rows name drives.
    const std::string failedLine = catalogText(695)->concat(indexText(1))->str();
    EXPECT_EQ(static_cast<bool>(gui.findText(failedLine)), unwritable) << failedLine;
    if (unwritable) gui.snapshot("report-repair-failed");
    // The other volumes were mended all the same: the NTFS volume says its
    // start.
    const std::vector<apptest::Part> parts = apptest::layoutOf(source_);
    EXPECT_EQ(apptest::le32(testsupport::readFile(target_).substr(parts[1].start * 512, 512), 28), parts[1].start);
  }
}

namespace {

// The first sector of the data of `path`, not resident, in the NTFS volume
// file `volume`, counted from the volume's start; all ones when the tools
// cannot tell.
unsigned long dataSector(const std::string& volume, const std::string& path) {
  std::string info, file;
  apptest::run("ntfsinfo -m " + apptest::shellQuote(volume) + " 2>/dev/null", &info);
  apptest::run("ntfsinfo -v -F " + apptest::shellQuote(path) + " " + apptest::shellQuote(volume) + " 2>/dev/null",
               &file);
  const size_t c = info.find("Cluster Size:");
  const size_t runs = file.find("Runlist:", file.find("$DATA") == std::string::npos ? 0 : file.find("$DATA"));
  if (c == std::string::npos || runs == std::string::npos) return ~0ul;
  const unsigned long cluster = std::stoul(info.substr(c + 13));
  // The first row: VCN, LCN, length.
  std::istringstream row(file.substr(file.find('\n', runs) + 1));
  std::string vcn, lcn;
  row >> vcn >> lcn;
  return lcn.rfind("0x", 0) == 0 ? std::stoul(lcn, nullptr, 16) * cluster / 512 : ~0ul;
}

}  // namespace

// The hosted road's "no repair" still gives a drive target a new disk
// signature, and its notice tells the former one. A target that cannot read
// back its SYSTEM hive keeps the source's signature: the notice does not
// open, and the report names the target as failed.
TEST_F(WindowRepairFailed, ASignatureThatCouldNotChangeOpensNoNoticeOfANewOne) {
  brtest::BootDisk disk;
  ASSERT_TRUE(brtest::makeBootDisk(dir_.path(), "boot.img", "", &disk));
  const std::string windows = brtest::volumeOf(disk.image, 1, dir_.file("windows.vol"));
  ASSERT_FALSE(windows.empty());
  const unsigned long hive = dataSector(windows, "/Windows/System32/config/SYSTEM");
  ASSERT_NE(hive, ~0ul);
  const unsigned long first = disk.layout[1].start + hive;
  source_ = disk.image;
  // The drive ends where its last partition does, and the target is of its
  // size: nothing to grow into.
  const std::string bytes = std::to_string((disk.layout[1].start + disk.layout[1].sectors) * 512);
  ASSERT_EQ(apptest::run("truncate -s " + bytes + " " + apptest::shellQuote(source_) + " && rm -f " +
                         apptest::shellQuote(target_) + " && truncate -s " + bytes + " " +
                         apptest::shellQuote(target_)),
            0);
  // The hive's first cluster unreadable on the target.
  useDrives("#bad=" + std::to_string(first) + "-" + std::to_string(first + 7));
  GuiHarness gui;
  Ref<VortalyApp> app = startCopy(gui);
  ASSERT_TRUE(stepUntil(gui, [&] { return shown(DialogSlot::kCopyDone); }, 120));
  gui.click(Ref<Comp>(dialogRef(DialogSlot::kCopyDone)->button(3)));  // no repair
  bool notice = false;
  ASSERT_TRUE(stepUntil(gui, [&] {
    notice = notice || shown(DialogSlot::kMbrHelperDone);
    return shown(DialogSlot::kCopyStatusReport);
  }));
  EXPECT_FALSE(notice);
  EXPECT_EQ(app->statusData()->repairFailed, std::vector<bool>{true});
  EXPECT_TRUE(gui.findText(catalogText(695)->concat(indexText(1))->str()));
  EXPECT_EQ(brtest::diskSignatureOf(target_), brtest::kSourceSignature);
}
