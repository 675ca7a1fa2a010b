// Help through the whole window: F1 and the help button on every page and
// copy type open that page's topic over the main window; the topic's links
// change the topic, Esc hides the help window and leaves the wizard where
// it was, and a topic without a file changes nothing at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "app/kivhw.h"
#include "app/tests/app_testutil.h"
#include "dialogs/dialogrouter.h"
#include "dialogs/helpviewer.h"
#include "platform/gui/testing/harness.h"
#include "tests/support/testsupport.h"
#include "window/tests/fitdialogs_testutil.h"
#include "window/tests/window_testutil.h"
#include "window/vortalyapp.h"
#include "wizard/imageselector.h"
#include "wizard/partselector.h"
#include "wizard/scanwaitdialog.h"

using namespace Orvane14;

namespace {

using windowtest::chooseTypes;

bool stepUntil(GuiHarness& gui, const std::function<bool()>& done, int seconds = 60) {
  return windowtest::stepUntil(gui, done, {1000, 20, seconds});
}

// Disks made once per process: a source of one FAT volume (C:), a blank
// disk, a disk of two empty partitions (G: and H:) and a directory place
// (Q:), hosted.
class Disks {
 public:
  static Disks& get() {
    static Disks d;
    return d;
  }
  std::string drives() const { return source_ + "," + blank_ + "," + parts_; }
  std::string volumes() const { return "C=0:1,G=2:1,H=2:2,Q=" + dir_.file("place"); }
  // Every disk's checksum and the place's listing.
  std::string state() const {
    std::string out;
    apptest::run("cd " + apptest::shellQuote(dir_.path()) + " && sha256sum *.img && find place | sort", &out);
    return out;
  }

 private:
  Disks() : source_(dir_.file("src.img")), blank_(dir_.file("blank.img")), parts_(dir_.file("parts.img")) {
    const std::string mkdisk = "bash " + apptest::shellQuote(testsupport::sourceDir() + "/tests/fixtures/mkdisk.sh");
    EXPECT_EQ(apptest::run(mkdisk + " -o " + apptest::shellQuote(source_) + " -s 16M -p fat16:8M >/dev/null 2>&1"), 0);
    EXPECT_EQ(apptest::run("truncate -s 16M " + apptest::shellQuote(blank_)), 0);
    EXPECT_EQ(apptest::run(mkdisk + " -o " + apptest::shellQuote(parts_) +
                           " -s 16M --no-fill -p raw:6M -p raw:6M >/dev/null 2>&1"),
              0);
    EXPECT_EQ(apptest::run("mkdir -p " + apptest::shellQuote(dir_.file("place"))), 0);
  }
  testsupport::TempDir dir_;
  std::string source_, blank_, parts_;
};

// What a page's help shows first: its topic file and its title.
struct Topic {
  const char* name;  // "srcdrv": the file vortaly.srcdrv.en.hlp
  const char* title;
};
constexpr Topic kTopics[] = {
    {"topics", "Vortaly help"},      {"copytype", "Copy type"},       {"srcdrv", "Source drive"},
    {"srcpart", "Source partition"}, {"srcimage", "Source image"},    {"dstdrv", "Target drive"},
    {"dstpart", "Target partition"}, {"dstimage", "Target image"},    {"options", "Options"},
    {"copyscreen", "The copy screen"},
};

const char* titleOf(const std::string& topic) {
  for (const Topic& t : kTopics)
    if (topic == t.name) return t.title;
  return "";
}

std::string fileOf(const std::string& topic) { return "vortaly." + topic + ".en.hlp"; }

bool helpShown() { return HelpViewer::frame() && HelpViewer::frame()->isVisible(); }
std::string shownTopic() { return HelpViewer::currentTopic() ? HelpViewer::currentTopic()->str() : ""; }

// The help window's title: its first label in the font of titles.
std::string helpTitle(GuiHarness& gui) {
  for (const Ref<Comp>& c : gui.all())
    if (c->window() == HelpViewer::frame().get() && std::string(c->className()) == "Label" && c->text())
      return c->text()->str();
  return "";
}

// The help window's link whose text is `text`.
Ref<Comp> helpLink(GuiHarness& gui, const std::string& text) {
  for (const Ref<Comp>& c : gui.all())
    if (c->window() == HelpViewer::frame().get() && std::string(c->className()) == "Link" && c->text() &&
        c->text()->str() == text)
      return c;
  return nullptr;
}

// A click on the part of a help link that the window shows: a long topic
// scrolls, and a link below its fold is not where the pointer can reach.
bool clickShown(GuiHarness& gui, const Ref<Comp>& c) {
  if (!c) return false;
  Rect shown = c->screenBounds().intersect(HelpViewer::frame()->bounds());
  for (Container* up = c->parent(); up && !shown.isEmpty(); up = up->parent()) shown = shown.intersect(up->screenBounds());
  if (shown.isEmpty()) return false;
  gui.click(Point((shown.l + shown.r) / 2, (shown.t + shown.b) / 2));
  return true;
}

std::vector<u32> pixelsNow(GuiHarness& gui) {
  gui.runUntilIdle();
  const Ref<Framebuffer> fb = gui.app().framebuffer();
  return std::vector<u32>(fb->pixels(), fb->pixels() + size_t(fb->width()) * size_t(fb->height()));
}

class HelpWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VORTALY_DRIVES", Disks::get().drives().c_str(), 1);
    setenv("VORTALY_VOLUMES", Disks::get().volumes().c_str(), 1);
    unsetenv("VORTALY_HOST");
    before_ = Disks::get().state();
    // A help window left open by an earlier test is the user's: hide it.
    if (helpShown()) HelpViewer::frame()->hide();
  }
  void TearDown() override {
    // Help is only read: no disk and no place changed.
    EXPECT_EQ(Disks::get().state(), before_);
    unsetenv("VORTALY_DRIVES");
    unsetenv("VORTALY_VOLUMES");
  }

  Ref<VortalyApp> start(GuiHarness& gui) {
    Ref<VortalyApp> app = windowtest::startWindow(gui, true);
    return app;
  }

  // Next by its button, then the waits it opens until they close.
  // The options page's Next opens the resize offer for the larger target:
  // it is answered as the copy would go without it.
  void next(GuiHarness& gui, const Ref<VortalyApp>& app, u32 page) {
    windowtest::FitDialogs fit;
    ASSERT_TRUE(gui.click(Ref<Comp>(app->controlBox()->nextButton())));
    ASSERT_TRUE(stepUntil(gui, [&] { return windowtest::pageWaitsClosed(app); }));
    fit.answerKeepingTheTable(gui);
    ASSERT_EQ(app->controlBox()->currentPage(), page);
  }

  // A click on the partition page's row of the volume with this letter.
  void clickVolume(GuiHarness& gui, const Ref<PartSelector>& page, char letter) {
    for (u32 r = 0; r < page->list()->rowCount(); ++r) {
      PartSelector::Place at = page->rowToPartition(r);
      if (at.drive == kAllOnes32 || at.partition != kAllOnes32 ||
          KivHW::drive(at.drive)->w32GetWindowsDriveNr() != letter - 'A')
        continue;
      const Rect s = page->list()->screenBounds(), row = page->list()->rowRect(r);
      gui.click(Point(s.l + 12, s.t + row.t + row.height() / 2));
      ASSERT_EQ(page->list()->selected(), static_cast<s32>(r));
      return;
    }
    FAIL() << "no row of volume " << letter;
  }

  // F1, then the help button, each opening the page's topic over the main
  // window; Esc hides it each time and the wizard stays where it was.
  void expectHelp(GuiHarness& gui, const Ref<VortalyApp>& app, const std::string& topic) {
    SCOPED_TRACE("page " + std::to_string(app->controlBox()->currentPage()) + ", topic " + topic);
    const u32 page = app->controlBox()->currentPage();
    for (int way = 0; way < 2; ++way) {
      SCOPED_TRACE(way == 0 ? "F1" : "the help button");
      ASSERT_EQ(gui.app().activeWindow(), app->mainFrame().get());
      if (way == 0) gui.key(HostKey::F1);
      else ASSERT_TRUE(gui.click(Ref<Comp>(app->controlBox()->helpButton())));
      gui.runUntilIdle();
      ASSERT_TRUE(helpShown());
      EXPECT_EQ(gui.app().activeWindow(), HelpViewer::frame().get());
      EXPECT_EQ(shownTopic(), fileOf(topic));
      EXPECT_EQ(helpTitle(gui), titleOf(topic));
      if (way == 0 && shot_.insert(topic).second) gui.snapshot("help-" + topic);
      gui.key(HostKey::Escape);
      EXPECT_FALSE(helpShown());
      // Esc reached the help window only: no exit question, same page.
      EXPECT_EQ(gui.app().activeWindow(), app->mainFrame().get());
      Ref<StdDialog> exit = dialogRef(DialogSlot::kExitConfirm);
      EXPECT_FALSE(exit && exit->isShown());
      EXPECT_EQ(app->controlBox()->currentPage(), page);
    }
  }

  std::string before_;
  static std::set<std::string> shot_;
};
std::set<std::string> HelpWindow::shot_;

struct Walk {
  const char* name;
  u32 src, dst;
  // The topics of pages 0 on, as far as the walk goes.
  std::vector<const char*> topics;
};

}  // namespace

TEST_F(HelpWindow, F1AndTheHelpButtonOpenTheTopicOfEveryPageAndCopyType) {
  const Walk walks[] = {
      {"drive to drive", 1, 1, {"copytype", "srcdrv", "dstdrv", "options", "copyscreen"}},
      {"partition to partition", 2, 2, {"copytype", "srcpart", "dstpart"}},
      {"drive to image", 1, 3, {"copytype", "srcdrv", "dstimage"}},
      {"image to drive", 3, 1, {"copytype", "srcimage"}},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(w.name);
    GuiHarness gui;
    Ref<VortalyApp> app = start(gui);
    Ref<ControlBox> box = app->controlBox();
    for (u32 page = 0; page < w.topics.size(); ++page) {
      if (page > 0) {
        next(gui, app, page);
        if (HasFatalFailure()) return;
      }
      if (page == 2 && w.dst == 3) {
        // From the name field: typing keys stay there, F1 goes on.
        ASSERT_TRUE(gui.click(Ref<Comp>(box->targetImages()->nameField())));
      }
      expectHelp(gui, app, w.topics[page]);
      if (HasFatalFailure()) return;
      // What the page needs before Next.
      if (page == 0) chooseTypes(gui, app, w.src, w.dst);
      if (page == 1 && w.src == 1) box->selectSource(static_cast<u32>(KivHW::indexOf(KivHW::physicalDrive(0))));
      if (page == 1 && w.src == 2) clickVolume(gui, box->sourceParts(), 'C');
      if (page == 2 && w.dst == 1) box->selectTarget(static_cast<u32>(KivHW::indexOf(KivHW::physicalDrive(1))));
      if (page == 2 && w.dst == 2) clickVolume(gui, box->targetParts(), 'G');
      if (page == 3) box->setOptionValue(optVerify, 0);
      if (HasFatalFailure()) return;
    }
  }
  // Every topic a page asks for was shown.
  for (const Topic& t : kTopics) {
    if (std::string(t.name) == "topics") continue;
    EXPECT_TRUE(shot_.count(t.name)) << t.name;
  }
}

TEST_F(HelpWindow, LinksChangeTheTopicAndAMissingTopicChangesNothing) {
  GuiHarness gui;
  Ref<VortalyApp> app = start(gui);
  gui.key(HostKey::F1);
  ASSERT_TRUE(helpShown());
  ASSERT_EQ(shownTopic(), fileOf("copytype"));

  // The topic's one link by the keys: the list of topics, in the same
  // window.
  Ref<Frame> frame = HelpViewer::frame();
  gui.key(HostKey::Tab);
  gui.key(HostKey::Enter);
  gui.runUntilIdle();
  EXPECT_EQ(HelpViewer::frame(), frame);
  EXPECT_TRUE(helpShown());
  EXPECT_EQ(shownTopic(), fileOf("topics"));
  EXPECT_EQ(helpTitle(gui), titleOf("topics"));
  gui.snapshot("help-topics");
  // From the list, each page's topic is a link: a click follows one.
  ASSERT_TRUE(clickShown(gui, helpLink(gui, "Source partition")));
  gui.runUntilIdle();
  EXPECT_EQ(shownTopic(), fileOf("srcpart"));
  EXPECT_EQ(helpTitle(gui), titleOf("srcpart"));
  // The keys follow a link of that topic too: its first is the target
  // partition's.
  gui.key(HostKey::Tab);
  gui.key(HostKey::Enter);
  gui.runUntilIdle();
  EXPECT_EQ(shownTopic(), fileOf("dstpart"));
  EXPECT_EQ(helpTitle(gui), titleOf("dstpart"));

  // A topic that has no file, the help window shown: nothing changes,
  // not a pixel, and the window still takes its keys.
  const std::vector<u32> shown = pixelsNow(gui);
  const Point at = frame->position();
  for (const char* missing : {"vortaly.nosuchpage.hlp", "nosuch.hlp", ".hlp", "hlp", ""}) {
    SCOPED_TRACE(missing);
    HelpViewer::showTopic(str(missing));
    EXPECT_EQ(pixelsNow(gui), shown);
    EXPECT_EQ(shownTopic(), fileOf("dstpart"));
    EXPECT_EQ(frame->position(), at);
    EXPECT_EQ(gui.app().activeWindow(), frame.get());
  }
  HelpViewer::showTopic(nullptr);
  EXPECT_EQ(pixelsNow(gui), shown);
  gui.key(HostKey::Escape);
  EXPECT_FALSE(helpShown());

  // Hidden: a missing topic does not bring the window back, and the main
  // window keeps the keys: F1 opens page 0's topic again.
  const std::vector<u32> hidden = pixelsNow(gui);
  HelpViewer::showTopic(str("vortaly.nosuchpage.hlp"));
  EXPECT_FALSE(helpShown());
  EXPECT_EQ(pixelsNow(gui), hidden);
  EXPECT_EQ(gui.app().activeWindow(), app->mainFrame().get());
  EXPECT_EQ(app->controlBox()->currentPage(), 0u);
  gui.key(HostKey::F1);
  EXPECT_TRUE(helpShown());
  EXPECT_EQ(shownTopic(), fileOf("copytype"));

  // A click on the main window puts the help window behind it; F1 brings
  // it to the front again, where it was.
  frame->setPosition(Point(150, 40));
  gui.click(Point(600, 470));
  ASSERT_EQ(gui.app().activeWindow(), app->mainFrame().get());
  ASSERT_EQ(gui.app().windows().back().get(), app->mainFrame().get());
  gui.key(HostKey::F1);
  EXPECT_TRUE(helpShown());
  EXPECT_EQ(gui.app().activeWindow(), frame.get());
  EXPECT_EQ(gui.app().windows().back().get(), frame.get());
  EXPECT_EQ(frame->position(), Point(150, 40));
  EXPECT_EQ(shownTopic(), fileOf("copytype"));
  gui.key(HostKey::Escape);
  EXPECT_FALSE(helpShown());
}

// The topic of each page and copy type; a page or type without a topic of
// its own gets the list of topics.
TEST(HelpTopics, EachPageAndCopyTypeHasItsTopic) {
  struct Case {
    u32 page, source, target;
    const char* topic;
  } cases[] = {
      {0, 0, 0, "vortaly.copytype.hlp"},   {0, 3, 1, "vortaly.copytype.hlp"},  {1, 1, 3, "vortaly.srcdrv.hlp"},
      {1, 2, 2, "vortaly.srcpart.hlp"},    {1, 3, 1, "vortaly.srcimage.hlp"},  {2, 3, 1, "vortaly.dstdrv.hlp"},
      {2, 2, 2, "vortaly.dstpart.hlp"},    {2, 1, 3, "vortaly.dstimage.hlp"},  {3, 1, 3, "vortaly.options.hlp"},
      {4, 2, 2, "vortaly.copyscreen.hlp"}, {1, 0, 0, "vortaly.topics.hlp"},    {2, 1, 0, "vortaly.topics.hlp"},
      {1, 4, 1, "vortaly.topics.hlp"},     {2, 1, 7, "vortaly.topics.hlp"},    {5, 1, 1, "vortaly.topics.hlp"},
      {ControlBox::kNoPage, 1, 1, "vortaly.topics.hlp"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(ControlBox::helpTopic(c.page, c.source, c.target), c.topic)
        << "page " << c.page << " types " << c.source << " " << c.target;
}
