// The speed buttons of the pages through the whole window: on slow drives
// (every read of a `delay=` drive waits a known time, so that one 128 KiB
// chunk per delay is the rate a drive can reach) the rate the window shows
// follows from the delay, for one drive and for three read at once; a drive
// of 4096-byte sectors shows the same rate as the others, alone and among
// them. Esc hides the window while the test runs, and the result shows it
// again. A directory place, which has no sectors, keeps the button off.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

#include "app/kivhw.h"
#include "app/texttable.h"
#include "app/tests/app_testutil.h"
#include "dialogs/dialogrouter.h"
#include "dialogs/speedtest.h"
#include "platform/gui/testing/harness.h"
#include "tests/support/testsupport.h"
#include "window/tests/window_testutil.h"
#include "window/vortalyapp.h"
#include "wizard/driveselector.h"
#include "wizard/imageselector.h"
#include "wizard/partselector.h"
#include "wizard/scanwaitdialog.h"

using namespace Orvane14;
using apptest::run;
using apptest::shellQuote;

namespace {

constexpr u32 kDelayMs = 25;
// Kilobytes per second of one drive: a chunk per delay.
constexpr u32 kExpected = (kSpeedChunk / 1024) * 1000 / kDelayMs;

// The drives, by their number: a source with a FAT volume (the image place
// C, hosted), two blank drives, and a drive of 4096-byte sectors with one
// partition (G); Q is a directory place.
enum Disk : u32 { kFat, kBlank1, kBlank2, kSector4k, kDisks };

class Fixture {
 public:
  static Fixture& get() {
    static Fixture f;
    return f;
  }
  std::string drives() const {
    std::string list;
    for (u32 d = 0; d < kDisks; ++d)
      list += (d ? "," : "") + paths_[d] + "#delay=" + std::to_string(kDelayMs) + (d == kSector4k ? "&sector=4096" : "");
    return list;
  }
  std::string volumes() const { return "C=0:1,G=3:1,Q=" + dir_.file("places"); }

 private:
  Fixture() {
    for (u32 d = 0; d < kDisks; ++d) paths_[d] = dir_.file("disk" + std::to_string(d) + ".img");
    EXPECT_EQ(run("mkdir -p " + shellQuote(dir_.file("places"))), 0);
    make(kFat, "-s 16M --no-fill -p fat16:8M");
    EXPECT_EQ(run("truncate -s 16M " + shellQuote(paths_[kBlank1]) + " " + shellQuote(paths_[kBlank2])), 0);
    make(kSector4k, "-b 4096 -s 16M -p raw:8M");
  }
  void make(u32 d, const std::string& shape) {
    EXPECT_EQ(run("bash " + shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh") + " -o " +
                  shellQuote(paths_[d]) + " " + shape + " >/dev/null 2>&1"),
              0)
        << shape;
  }
  testsupport::TempDir dir_;
  std::string paths_[kDisks];
};

bool stepUntil(GuiHarness& gui, const std::function<bool()>& done, int seconds = 60) {
  return windowtest::stepUntil(gui, done, {100, 20, seconds});
}

class SpeedTestWindow : public ::testing::Test {
 protected:
  void start(const char* host) {
    Fixture& f = Fixture::get();
    setenv("VORTALY_DRIVES", f.drives().c_str(), 1);
    setenv("VORTALY_VOLUMES", f.volumes().c_str(), 1);
    if (host)
      setenv("VORTALY_HOST", host, 1);
    else
      unsetenv("VORTALY_HOST");
    app_ = Ref<VortalyApp>(new VortalyApp());
    VortalyApp::setInstance(app_);
    app_->start();
    gui_.runUntilIdle();
    gui_.key(HostKey::Enter);  // the start-up notice
  }
  void TearDown() override {
    // A test under way ends before the window goes.
    if (Ref<Dialog> w = speedTestWindow()) stepUntil(gui_, [&] { return !runningShown(); }, 30);
    unsetenv("VORTALY_DRIVES");
    unsetenv("VORTALY_VOLUMES");
    unsetenv("VORTALY_HOST");
  }
  Ref<ControlBox> box() { return app_->controlBox(); }

  // Page 0: the copy type of the pair, by a click on its picture; then Next
  // and the waits it opens.
  void chooseTypes(u32 src, u32 dst) {
    windowtest::chooseTypes(gui_, app_, src, dst);
    if (HasFatalFailure()) return;
    next();
  }
  void next() {
    ASSERT_TRUE(box()->nextButton()->isEnabled());
    gui_.click(Ref<Comp>(box()->nextButton()));
    EXPECT_TRUE(stepUntil(gui_, [&] { return windowtest::pageWaitsClosed(app_); }));
  }
  // A click on a row: with multi-selection on it toggles the row.
  void clickRow(const Ref<TextList>& list, u32 row) {
    ASSERT_LT(row, list->rowCount());
    Rect s = list->screenBounds();
    const Rect r = list->rowRect(row);
    gui_.click(Point(s.l + 12, s.t + r.t + r.height() / 2));
  }
  // Hosted, the row of physical drive d on the drive pages.
  u32 driveRow(const Ref<DriveSelector>& page, u32 d) {
    const u32 index = static_cast<u32>(KivHW::indexOf(KivHW::physicalDrive(d)));
    for (u32 r = 0; r < page->list()->rowCount(); ++r)
      if (page->rowDrive(r) == index) return r;
    return kAllOnes32;
  }
  // Hosted, the place row of a volume letter.
  u32 placeRow(const Ref<ImageSelector>& page, char letter) {
    const std::string prefix = std::string("        ") + letter + ":";
    Ref<TextList> list = page->placeList();
    for (u32 r = 0; r < list->rowCount(); ++r)
      if (list->rowText(r)->str().rfind(prefix, 0) == 0) return r;
    return kAllOnes32;
  }

  // The texts of the speed window, top to bottom.
  std::vector<std::string> windowTexts() {
    std::vector<std::string> out;
    Ref<Dialog> w = speedTestWindow();
    for (const Ref<Comp>& c : gui_.all())
      if (w && c->window() == w.get() && c->isShowing())
        if (Ref<String> t = c->text()) out.push_back(t->str());
    return out;
  }
  bool windowShows(const std::string& text) {
    for (const std::string& t : windowTexts())
      if (t.find(text) != std::string::npos) return true;
    return false;
  }
  bool shown() {
    Ref<Dialog> w = speedTestWindow();
    return w && w->isShown();
  }
  bool runningShown() { return shown() && windowShows(catalogText(197)->str()); }
  bool resultShown() { return shown() && windowShows(catalogText(201)->str()); }

  // A click on the page's speed button: the window opens with the running
  // panel, naming `caption`.
  void startTest(const Ref<ImageButton>& button, const std::string& caption, const std::string& shot) {
    ASSERT_TRUE(button->isEnabled());
    ASSERT_TRUE(gui_.click(Ref<Comp>(button)));
    gui_.runUntilIdle();
    ASSERT_TRUE(runningShown());
    EXPECT_TRUE(windowShows(caption)) << caption;
    if (!shot.empty()) gui_.snapshot(shot);
  }
  // Waits for the result (a test reads ten seconds).
  void waitResult() { ASSERT_TRUE(stepUntil(gui_, [&] { return resultShown(); }, 60)); }

  // The rate of a one-drive result, in kilobytes per second: "5.0 MB/s" or
  // "3,200 KB/s", the separators the catalogue's.
  u32 singleRate() {
    const std::string dot = catalogText(574)->str(), comma = catalogText(0)->str();
    for (std::string t : windowTexts()) {
      std::smatch m;
      if (!std::regex_match(t, m, std::regex("([0-9.,]+) (KB|MB)/s"))) continue;
      std::string n = m[1];
      if (m[2] == "KB") {
        n = std::regex_replace(n, std::regex(std::regex_replace(comma, std::regex("[.]"), "\\.")), "");
        return static_cast<u32>(std::stoul(n));
      }
      const size_t at = n.rfind(dot);
      if (at == std::string::npos) return static_cast<u32>(std::stoul(n) * 1024);
      return static_cast<u32>((std::stoul(n.substr(0, at)) * 10 + std::stoul(n.substr(at + dot.size()))) * 1024 / 10);
    }
    ADD_FAILURE() << "no rate in the window";
    return 0;
  }
  // The measured row of a result of several: "Measured with N drives ...
  // M MB/s", M in whole megabytes; its kilobytes per second.
  u32 multiRate(u32 n) {
    const std::string head = catalogText(210)->str() + std::to_string(n) + catalogText(n == 1 ? 211 : 212)->str();
    for (const std::string& t : windowTexts()) {
      if (t.rfind(head, 0) != 0) continue;
      std::smatch m;
      if (std::regex_search(t, m, std::regex(" ([0-9]+) MB/s$"))) return static_cast<u32>(std::stoul(m[1]) * 1024);
    }
    ADD_FAILURE() << "no row \"" << head << "\" in the window";
    return 0;
  }
  // Within a tenth of what the delay gives; a rate shown in whole
  // megabytes may be half a megabyte off besides.
  static void expectNear(u32 rate, u32 expected, const char* what, u32 shownTo = 0) {
    EXPECT_GE(rate + shownTo, expected - expected / 10) << what;
    EXPECT_LE(rate, expected + expected / 10 + shownTo) << what;
  }

  GuiHarness gui_;
  Ref<VortalyApp> app_;
};

}  // namespace

// The drive pages: one drive on the source page, then three read at once on
// the target page with Plurex on, one of them of 4096-byte sectors.
TEST_F(SpeedTestWindow, DrivePagesMeasureOneDriveAndThreeAtOnce) {
  start(nullptr);
  chooseTypes(1, 1);
  ASSERT_EQ(box()->currentPage(), 1u);
  Ref<DriveSelector> source = box()->sourceDrives();
  ASSERT_TRUE(source->speedButton());
  EXPECT_FALSE(source->speedButton()->isEnabled()) << "on with nothing selected";
  clickRow(source->list(), driveRow(source, kFat));
  ASSERT_EQ(source->selectedDrive(), static_cast<u32>(KivHW::indexOf(KivHW::physicalDrive(kFat))));
  startTest(source->speedButton(), catalogText(208)->str() + " #", "speedtest-running");
  // Esc hides the window while the test runs; the result shows it again.
  gui_.key(HostKey::Escape);
  EXPECT_FALSE(shown());
  waitResult();
  expectNear(singleRate(), kExpected, "one drive");
  EXPECT_FALSE(windowShows(catalogText(207)->str())) << "a read failed";
  gui_.snapshot("speedtest-result");
  gui_.key(HostKey::Escape);
  EXPECT_FALSE(shown());

  next();
  ASSERT_EQ(box()->currentPage(), 2u);
  Ref<DriveSelector> target = box()->targetDrivesPage();
  EXPECT_FALSE(target->speedButton()->isEnabled());
  ASSERT_TRUE(gui_.click(Ref<Comp>(target->plurexSwitch())));
  for (u32 d : {kBlank1, kBlank2, kSector4k}) clickRow(target->list(), driveRow(target, d));
  ASSERT_EQ(target->selectedDrives(true)->count(), 3u);
  ASSERT_EQ(KivHW::physicalDrive(kSector4k)->blockSize(), 4096u);
  startTest(target->speedButton(), catalogText(63)->str() + " #", "");
  waitResult();
  // Counted in its own sectors, the drive of 4096-byte sectors adds what
  // each other drive adds.
  expectNear(multiRate(3), 3 * kExpected, "three drives at once", 512);
  EXPECT_FALSE(windowShows(catalogText(207)->str())) << "a read failed";
  gui_.snapshot("speedtest-multi");
  // The close button ends it too.
  ASSERT_TRUE(gui_.click(gui_.findText(catalogText(201)->str())));
  EXPECT_FALSE(shown());
}

// The partition page on the boot road measures the drive of the chosen
// partition: the drive of 4096-byte sectors alone gives the rate of any
// other. The drive rows choose nothing, and leave the button off.
TEST_F(SpeedTestWindow, PartitionPageMeasuresThePartitionsDrive) {
  start("boot");
  chooseTypes(2, 2);
  ASSERT_EQ(box()->currentPage(), 1u);
  Ref<PartSelector> page = box()->sourceParts();
  EXPECT_FALSE(page->speedButton()->isEnabled());
  const u32 row = page->partitionToRow(kSector4k, 0);
  ASSERT_NE(row, kAllOnes32);
  clickRow(page->list(), row - 1);  // the drive's own row
  EXPECT_FALSE(page->speedButton()->isEnabled());
  clickRow(page->list(), row);
  ASSERT_EQ(page->selectedDrive(), static_cast<u32>(kSector4k));
  ASSERT_EQ(KivHW::drive(kSector4k)->blockSize(), 4096u);
  startTest(page->speedButton(), catalogText(208)->str() + " #4", "");
  waitResult();
  expectNear(singleRate(), kExpected, "4096-byte sectors alone");
  EXPECT_FALSE(windowShows(catalogText(207)->str())) << "a read failed";
  gui_.key(HostKey::Escape);
  EXPECT_FALSE(shown());
}

// The image page: a directory place has no sectors, and the button stays
// off for it (a click does nothing); a volume place measures that volume.
TEST_F(SpeedTestWindow, ImagePageIsOffForADirectoryPlace) {
  start(nullptr);
  chooseTypes(3, 1);
  ASSERT_EQ(box()->currentPage(), 1u);
  Ref<ImageSelector> page = box()->sourceImages();
  EXPECT_FALSE(page->speedButton()->isEnabled());
  // A directory place lies on no listed drive: the show-all switch lists it.
  ASSERT_TRUE(gui_.click(Ref<Comp>(page->showAllSwitch())));
  const u32 folder = placeRow(page, 'Q');
  ASSERT_NE(folder, kAllOnes32) << [&] {
    std::string rows;
    for (u32 r = 0; r < page->placeList()->rowCount(); ++r) rows += page->placeList()->rowText(r)->str() + "\n";
    return rows;
  }() << page->showAllSwitch()->isChecked();
  clickRow(page->placeList(), folder);
  Ref<Drive> place = KivHW::drive(page->selectedDrive());
  ASSERT_TRUE(place);
  ASSERT_EQ(place->w32GetWindowsDriveNr(), 'Q' - 'A');
  ASSERT_EQ(place->blockSize(), 0u);
  EXPECT_FALSE(page->speedButton()->isEnabled());
  gui_.click(Ref<Comp>(page->speedButton()));
  gui_.runUntilIdle();
  EXPECT_FALSE(shown()) << "a window for a place without sectors";
  gui_.snapshot("speedtest-folder-off");

  const u32 volume = placeRow(page, 'C');
  ASSERT_NE(volume, kAllOnes32);
  clickRow(page->placeList(), volume);
  ASSERT_TRUE(page->speedButton()->isEnabled());
  startTest(page->speedButton(), catalogText(208)->str(), "");
  waitResult();
  expectNear(singleRate(), kExpected, "a volume place");
  // Back to the folder: off again.
  clickRow(page->placeList(), placeRow(page, 'Q'));
  EXPECT_FALSE(page->speedButton()->isEnabled());
}

// The target image page with several places chosen: on while each of them
// has sectors, off as soon as a directory place is among them.
TEST_F(SpeedTestWindow, ImageTargetPageIsOffWithADirectoryPlaceAmongSeveral) {
  start(nullptr);
  chooseTypes(1, 3);
  Ref<DriveSelector> source = box()->sourceDrives();
  clickRow(source->list(), driveRow(source, kBlank1));
  next();
  ASSERT_EQ(box()->currentPage(), 2u);
  Ref<ImageSelector> page = box()->targetImages();
  EXPECT_FALSE(page->speedButton()->isEnabled());
  ASSERT_TRUE(gui_.click(Ref<Comp>(page->showAllSwitch())));
  ASSERT_TRUE(gui_.click(Ref<Comp>(page->multiSwitch())));
  ASSERT_TRUE(page->placeList()->isMultiSelection());
  clickRow(page->placeList(), placeRow(page, 'C'));
  clickRow(page->placeList(), placeRow(page, 'G'));
  ASSERT_EQ(page->selectedDrives()->count(), 2u);
  EXPECT_TRUE(page->speedButton()->isEnabled());
  clickRow(page->placeList(), placeRow(page, 'Q'));
  ASSERT_EQ(page->selectedDrives()->count(), 3u);
  EXPECT_FALSE(page->speedButton()->isEnabled());
  gui_.snapshot("speedtest-image-target-off");
  clickRow(page->placeList(), placeRow(page, 'Q'));
  EXPECT_TRUE(page->speedButton()->isEnabled());
  // The switch off drops the selection, and the button with it.
  ASSERT_TRUE(gui_.click(Ref<Comp>(page->multiSwitch())));
  EXPECT_FALSE(page->speedButton()->isEnabled());
}
