// The help window over the program's own topics: every topic the pages ask
// for opens, links change the topic, Esc hides the window, a topic that
// has no file changes nothing, and the topic shown last keeps its place.
#include <gtest/gtest.h>

#include <string>

#include "app/buildinfo.h"
#include "app/resources.h"
#include "dialogs/helpviewer.h"
#include "platform/gui/testing/harness.h"
#include "platform/stream/emb.h"

using namespace Orvane14;

namespace {

const char* const kTopics[] = {"topics", "copytype", "srcdrv",   "srcpart", "srcimage",
                               "dstdrv", "dstpart",  "dstimage", "options", "copyscreen"};

std::string topicName(const std::string& t) { return "vortaly." + t + ".hlp"; }

// The program reads its build information (its language among it) first.
void start() {
  if (BuildInfo::lineCount() == 0) BuildInfo::init();
  ASSERT_TRUE(loadResources());
}

size_t countClass(GuiHarness& gui, const char* name) {
  size_t n = 0;
  for (const Ref<Comp>& c : gui.all())
    if (c->window() == HelpViewer::frame().get() && std::string(c->className()) == name) ++n;
  return n;
}

}  // namespace

TEST(HelpViewer, EveryTopicOpensWithItsTitleTextPicturesAndLinks) {
  start();
  GuiHarness gui;
  // The main window behind, as the program shows it.
  Ref<Frame> main = Frame::create(str("Vortaly"), 1);
  main->setPosition(Point(0, 0));
  main->setSize(Dim(640, 480));
  main->content()->setStyle(Container::kFilled);
  main->content()->setBackground(0x06274E);
  main->show();
  for (const char* t : kTopics) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(EmbFile::open(str(std::string(kHelpFolder) + "vortaly." + t + ".en.hlp")));
    HelpViewer::showTopic(str(topicName(t)));
    gui.runUntilIdle();
    ASSERT_TRUE(HelpViewer::frame());
    EXPECT_TRUE(HelpViewer::frame()->isVisible());
    EXPECT_EQ(HelpViewer::currentTopic()->str(), std::string("vortaly.") + t + ".en.hlp");
    EXPECT_GE(countClass(gui, "Label"), 1u);          // the title
    EXPECT_GE(countClass(gui, "MultiTextLabel"), 1u);  // what the page asks
    EXPECT_GE(countClass(gui, "ImageField"), 1u);      // a picture that loaded
    EXPECT_GE(countClass(gui, "Link"), 1u);
    gui.snapshot(std::string("help-") + t);
  }
}

TEST(HelpViewer, LinksEscapeAndMissingTopics) {
  start();
  GuiHarness gui;
  HelpViewer::showTopic(str("vortaly.topics.hlp"));
  gui.runUntilIdle();
  // A link opens its topic in the same window.
  Ref<Comp> link = gui.findText("Source partition");
  ASSERT_TRUE(link);
  ASSERT_TRUE(gui.click(link));
  gui.runUntilIdle();
  EXPECT_EQ(HelpViewer::currentTopic()->str(), "vortaly.srcpart.en.hlp");
  EXPECT_TRUE(gui.findText("Source partition"));

  // A topic without a file changes nothing.
  HelpViewer::showTopic(str("vortaly.nosuchpage.hlp"));
  HelpViewer::showTopic(str("x"));
  gui.runUntilIdle();
  EXPECT_EQ(HelpViewer::currentTopic()->str(), "vortaly.srcpart.en.hlp");

  // The user's place is kept for the topic shown last, even hidden by Esc.
  HelpViewer::frame()->setPosition(Point(50, 60));
  gui.key(HostKey::Escape);
  EXPECT_FALSE(HelpViewer::frame()->isVisible());
  HelpViewer::showTopic(str("vortaly.srcpart.hlp"));
  gui.runUntilIdle();
  EXPECT_TRUE(HelpViewer::frame()->isVisible());
  EXPECT_EQ(HelpViewer::frame()->position(), Point(50, 60));
  // Another topic while hidden comes back at the window's own place.
  gui.key(HostKey::Escape);
  HelpViewer::showTopic(str("vortaly.options.hlp"));
  gui.runUntilIdle();
  EXPECT_EQ(HelpViewer::frame()->position(), Point(130, 5));
  EXPECT_EQ(HelpViewer::frame()->size(), Dim(380, 240));
  // Tab reaches the links, Enter follows one.
  gui.key(HostKey::Tab);
  gui.key(HostKey::Enter);
  gui.runUntilIdle();
  EXPECT_NE(HelpViewer::currentTopic()->str(), "vortaly.options.en.hlp");
}
