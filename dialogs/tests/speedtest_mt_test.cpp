// The read-speed test over slow fixture drives: every read of a `delay=`
// drive waits a known time, so the rate it can reach follows from the
// delay (one 128 KiB chunk per delay and drive). One drive and three read
// at once come out within a tenth of it, a drive of 4096-byte sectors the
// same in both tests, and the window shows the run and the results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/resources.h"
#include "app/sizetext.h"
#include "app/tests/drive_testutil.h"
#include "app/texttable.h"
#include "dialogs/speedtest.h"
#include "platform/gui/layout.h"
#include "platform/gui/testing/harness.h"

using namespace Orvane14;
using testsupport::run;
using testsupport::shellQuote;

namespace {

constexpr u32 kDelayMs = 25;
constexpr u32 kMeasureMs = 2000;
// Kilobytes per second of one drive: a chunk per delay.
constexpr u32 kExpected = (kSpeedChunk / 1024) * 1000 / kDelayMs;

void expectNear(u32 rate, u32 expected, const char* what) {
  EXPECT_GE(rate, expected - expected / 10) << what;
  EXPECT_LE(rate, expected + expected / 10) << what;
}

// Four sparse 8 MiB drives, the last with 4096-byte sectors, every read
// slowed down; `extra` adds options to the first.
struct SlowDrives {
  testsupport::TempDir dir;
  std::unique_ptr<drivetest::Host> host;
  std::vector<Ref<Drive>> drives;

  explicit SlowDrives(const std::string& extra = "") {
    std::string list;
    for (int i = 0; i < 4; ++i) {
      const char* names[] = {"d0.img", "d1.img", "d2.img", "d3.img"};
      const std::string img = dir.file(names[i]);
      EXPECT_EQ(run("truncate -s 8M " + shellQuote(img)), 0);
      std::string options = "delay=" + std::to_string(kDelayMs);
      if (i == 3) options += "&sector=4096";
      if (i == 0 && !extra.empty()) options += "&" + extra;
      if (i) list.append(",");
      list.append(img).append("#").append(options);
    }
    host = std::make_unique<drivetest::Host>(list);
    for (int i = 0; i < 4; ++i) drives.push_back(Drive::create(String::create("W32_PHYS_BD" + std::to_string(i))));
  }
};

Ref<TVector<Ref<Drive>>> vectorOf(const std::vector<Ref<Drive>>& v) {
  Ref<TVector<Ref<Drive>>> out = TVector<Ref<Drive>>::create();
  for (const Ref<Drive>& d : v) out->append(d);
  return out;
}

// The texts of the window's labels, top to bottom.
std::vector<std::string> windowTexts(GuiHarness& gui) {
  std::vector<std::string> out;
  for (const Ref<Comp>& c : gui.all())
    if (c->window() == speedTestWindow().get())
      if (Ref<String> t = c->text()) out.push_back(t->str());
  return out;
}

bool shows(GuiHarness& gui, const std::string& text) {
  for (const std::string& t : windowTexts(gui))
    if (t.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(SpeedTest, RatesFollowTheDelayForOneDriveAndForSeveral) {
  drivetest::loadCatalogue();
  SlowDrives slow;
  for (const Ref<Drive>& d : slow.drives) ASSERT_TRUE(d);
  ASSERT_EQ(slow.drives[3]->blockSize(), 4096u);

  std::atomic<bool> error{false};
  expectNear(measureReadSpeed(slow.drives[0], &error, kMeasureMs), kExpected, "one drive");
  EXPECT_FALSE(error.load());

  std::vector<Ref<Drive>> three(slow.drives.begin(), slow.drives.begin() + 3);
  expectNear(measureReadSpeedMulti(three, &error, kMeasureMs), 3 * kExpected, "three drives at once");
  EXPECT_FALSE(error.load());

  // Each drive counts in its own sector size: 4096-byte sectors give the
  // same megabytes per second alone and in a test of several.
  const u32 single4k = measureReadSpeed(slow.drives[3], &error, kMeasureMs);
  const u32 multi4k = measureReadSpeedMulti({slow.drives[3]}, &error, kMeasureMs);
  expectNear(single4k, kExpected, "4096-byte sectors alone");
  expectNear(multi4k, kExpected, "4096-byte sectors in a test of several");
  EXPECT_EQ((single4k + 512) / 1024, (multi4k + 512) / 1024);
  EXPECT_FALSE(error.load());

  // A mixed test counts every drive by its own sectors.
  expectNear(measureReadSpeedMulti({slow.drives[0], slow.drives[3]}, &error, kMeasureMs), 2 * kExpected,
             "512 and 4096-byte sectors together");
}

// A place without sectors (a directory of the host) cannot be measured:
// nothing is read, the rate is 0 with the error flag, and no window opens.
TEST(SpeedTest, RefusesAPlaceWithoutSectors) {
  drivetest::loadCatalogue();
  Ref<Drive> place = Drive::create(drivetest::ScriptedDev::create(0, 0), String::create("FOLDER"));
  ASSERT_TRUE(place);
  ASSERT_EQ(place->blockSize(), 0u);
  EXPECT_FALSE(canMeasureReadSpeed(place));
  EXPECT_FALSE(canMeasureReadSpeed(nullptr));
  std::atomic<bool> error{false};
  EXPECT_EQ(measureReadSpeed(place, &error, 100), 0u);
  EXPECT_TRUE(error.load());
  error = false;
  EXPECT_EQ(measureReadSpeedMulti({place}, &error, 100), 0u);
  EXPECT_TRUE(error.load());
  EXPECT_EQ(measureReadSpeedMulti({}, &error, 100), 0u);
  GuiHarness gui;
  Ref<Frame> frame = Frame::create(str("Vortaly"), 1);
  EXPECT_FALSE(startSpeedTest(frame, place, str("folder"), 100));
  EXPECT_FALSE(startSpeedTestMulti(frame, vectorOf({place}), str("folder"), 100));
}

// A read that fails is counted as missing and the result says so.
TEST(SpeedTest, AShortReadSetsTheErrorFlag) {
  drivetest::loadCatalogue();
  SlowDrives slow("bad=100-200");
  std::atomic<bool> error{false};
  const u32 rate = measureReadSpeed(slow.drives[0], &error, 500);
  EXPECT_TRUE(error.load());
  EXPECT_LT(rate, kExpected + kExpected / 10);
  error = false;
  measureReadSpeedMulti({slow.drives[1], slow.drives[0]}, &error, 500);
  EXPECT_TRUE(error.load());
}

// The window: the running panel, Esc hides it while the test runs, the
// result shows it again; the button closes it. Then the same for three
// drives, whose result compares the total with 4, 8 and 16 drives.
TEST(SpeedTest, WindowShowsTheRunAndTheResults) {
  ASSERT_TRUE(loadResources());
  SlowDrives slow;
  GuiHarness gui;
  Ref<Frame> frame = Frame::create(str("Vortaly"), 1);
  frame->setPosition(Point(0, 0));
  frame->setSize(Dim(640, 480));
  frame->content()->setStyle(Container::kFilled);
  frame->content()->setBackground(0x06274E);
  frame->show();
  gui.runUntilIdle();

  Ref<SpeedTestJob> job = startSpeedTest(frame, slow.drives[0], str("Drive 1 speed test"), kMeasureMs);
  ASSERT_TRUE(job);
  gui.runUntilIdle();
  ASSERT_TRUE(speedTestWindow());
  EXPECT_TRUE(speedTestWindow()->isShown());
  EXPECT_TRUE(shows(gui, catalogText(197)->str()));
  gui.snapshot("speedtest-running");
  gui.key(HostKey::Escape);
  EXPECT_FALSE(speedTestWindow()->isShown());
  ASSERT_TRUE(job->wait(30000));
  gui.runUntilIdle();
  EXPECT_TRUE(speedTestWindow()->isShown());
  expectNear(job->rate(), kExpected, "the window's test");
  EXPECT_TRUE(shows(gui, formatSpeed(job->rate())->str()));
  EXPECT_FALSE(shows(gui, catalogText(207)->str()));
  gui.snapshot("speedtest-result");
  ASSERT_TRUE(gui.click(gui.findText(catalogText(201)->str())));
  EXPECT_FALSE(speedTestWindow()->isShown());

  std::vector<Ref<Drive>> three(slow.drives.begin(), slow.drives.begin() + 3);
  Ref<SpeedTestJob> multi = startSpeedTestMulti(frame, vectorOf(three), str("Drives 1, 2, 3"), kMeasureMs);
  ASSERT_TRUE(multi);
  gui.runUntilIdle();
  EXPECT_TRUE(speedTestWindow()->isShown());
  ASSERT_TRUE(multi->wait(30000));
  gui.runUntilIdle();
  expectNear(multi->rate(), 3 * kExpected, "the window's test of three");
  EXPECT_TRUE(shows(gui, catalogText(213)->str()));
  EXPECT_TRUE(shows(gui, catalogText(215)->str()));
  EXPECT_TRUE(shows(gui, "Measured with 3 drives"));
  gui.snapshot("speedtest-multi");
  // The bars: the measured one is n/16 of the 16-drive one.
  std::vector<u32> bars;
  for (const Ref<Comp>& c : gui.all())
    if (std::string(c->className()) == "SpeedBar") bars.push_back(static_cast<SpeedBar*>(c.get())->barWidth());
  ASSERT_EQ(bars.size(), 4u);
  EXPECT_NEAR(static_cast<double>(bars[0]), bars[3] * 3.0 / 16, 1.0);
  gui.key(HostKey::Escape);
  EXPECT_FALSE(speedTestWindow()->isShown());
}

TEST(SpeedLabel, RoundsToMegabytesAndEndsAtTheColumn) {
  ASSERT_TRUE(loadResources());
  EXPECT_EQ(speedLabel(str("x"), 511, 0)->text()->str(), "x 0 MB/s");
  EXPECT_EQ(speedLabel(str("x"), 512, 0)->text()->str(), "x 1 MB/s");
  Ref<Label> padded = speedLabel(str("4 drives"), 100000, 200);
  EXPECT_EQ(Res::fontB7->textWidth(padded->text()), 200u);
}

// A drive that answers no read gives no rate: the window says so.
TEST(SpeedTest, NoRateShowsItsOwnResult) {
  ASSERT_TRUE(loadResources());
  SlowDrives slow("bad=0-16383");
  GuiHarness gui;
  Ref<Frame> frame = Frame::create(str("Vortaly"), 1);
  frame->show();
  Ref<SpeedTestJob> job = startSpeedTest(frame, slow.drives[0], str("Drive 1"), 300);
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->wait(30000));
  gui.runUntilIdle();
  EXPECT_EQ(job->rate(), 0u);
  EXPECT_TRUE(job->readError());
  for (u32 t : {198u, 199u, 200u}) EXPECT_TRUE(shows(gui, catalogText(t)->str())) << t;
  ASSERT_TRUE(gui.click(gui.findText(catalogText(201)->str())));
  EXPECT_FALSE(speedTestWindow()->isShown());
}

// One test at a time: a start while a test runs starts no second reading
// of the same drive (whose end would take the buffer from the other), it
// shows the test under way again.
TEST(SpeedTest, AStartWhileATestRunsShowsThatTest) {
  ASSERT_TRUE(loadResources());
  SlowDrives slow;
  GuiHarness gui;
  Ref<Frame> frame = Frame::create(str("Vortaly"), 1);
  frame->show();
  Ref<SpeedTestJob> job = startSpeedTest(frame, slow.drives[0], str("Drive 1"), kMeasureMs);
  ASSERT_TRUE(job);
  gui.runUntilIdle();
  gui.key(HostKey::Escape);
  EXPECT_FALSE(speedTestWindow()->isShown());
  Ref<SpeedTestJob> again = startSpeedTest(frame, slow.drives[0], str("Drive 1 again"), kMeasureMs);
  gui.runUntilIdle();
  EXPECT_EQ(again.get(), job.get());
  EXPECT_TRUE(speedTestWindow()->isShown());
  EXPECT_TRUE(shows(gui, catalogText(197)->str()));
  EXPECT_TRUE(shows(gui, "Drive 1"));
  EXPECT_FALSE(shows(gui, "Drive 1 again"));
  EXPECT_EQ(startSpeedTestMulti(frame, vectorOf({slow.drives[0], slow.drives[1]}), str("both"), kMeasureMs).get(),
            job.get());
  ASSERT_TRUE(job->wait(30000));
  gui.runUntilIdle();
  EXPECT_FALSE(job->readError());
  expectNear(job->rate(), kExpected, "the test under way");
  EXPECT_TRUE(shows(gui, formatSpeed(job->rate())->str()));
  ASSERT_TRUE(gui.click(gui.findText(catalogText(201)->str())));
  // Its result in, the next start measures anew.
  Ref<SpeedTestJob> next = startSpeedTest(frame, slow.drives[1], str("Drive 2"), 300);
  ASSERT_TRUE(next);
  EXPECT_NE(next.get(), job.get());
  ASSERT_TRUE(next->wait(30000));
  gui.runUntilIdle();
}
