// The help window over the program's own topics: every topic the pages ask
// for opens, links change the topic, Esc hides the window, a topic that
// has no file changes nothing, and the topic shown last keeps its place.
#include "dialogs/helpviewer.h"

#include <gtest/gtest.h>

#include <string>

#include "app/buildinfo.h"
#include "app/resources.h"
#include "platform/gui/layout.h"
#include "platform/gui/testing/harness.h"
#include "platform/gui/widgets.h"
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
    EXPECT_GE(countClass(gui, "Label"), 1u);           // the title
    EXPECT_GE(countClass(gui, "MultiTextLabel"), 1u);  // what the page asks
    EXPECT_GE(countClass(gui, "ImageField"), 1u);      // a picture that loaded
    EXPECT_GE(countClass(gui, "Link"), 1u);
    gui.snapshot(std::string("helpviewer-") + t);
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

// The markup's rules, block by block: what each case shows.
TEST(HelpMarkup, BlocksAndTheirParameterLines) {
  start();
  struct Case {
    const char* what;
    std::vector<const char*> lines;
    std::vector<std::string> shown;  // class:text of each element
  } cases[] = {
      {"a title", {"@title", "center", "Hello"}, {"Label:Hello"}},
      {"str runs to the next @ line",
       {"@str", "left", "bold", "one", "two", "@title", "x", "T"},
       {"MultiTextLabel:one\ntwo", "Label:T"}},
      {"the first str line may begin with @",
       {"@str", "left", "normal", "@title", "more", "@lnk", "Go", "t.hlp"},
       {"MultiTextLabel:@title\nmore", "Link:Go"}},
      {"trailing blanks: not a keyword", {"@title ", "left", "Hidden"}, {}},
      {"unknown keywords and loose lines", {"text", "@nothing", "@lnk", "Go", "t.hlp"}, {"Link:Go"}},
      {"parameters past the end", {"@lnk", "Go"}, {}},
      {"a picture that loads, one that does not",
       {"@img", "left", "harddisk32.gif", "@img", "left", "none.gif"},
       {"ImageField:"}},
      {"a text file that is missing",
       {"@txt", "left", "normal", "nosuch.txt", "@title", "left", "After"},
       {"Label:After"}},
  };
  for (const Case& c : cases) {
    Ref<TList<Ref<String>>> lines = TList<Ref<String>>::create();
    for (const char* l : c.lines) lines->append(str(l));
    Ref<Container> box = Container::create();
    HelpViewer::render(lines, box);
    std::vector<std::string> shown;
    for (const Ref<Comp>& k : box->children())
      shown.push_back(std::string(k->className()) + ":" + (k->text() ? k->text()->str() : ""));
    EXPECT_EQ(shown, c.shown) << c.what;
  }
  // "grouped" counts in text blocks only: a title stays left.
  Ref<TList<Ref<String>>> lines = TList<Ref<String>>::create();
  for (const char* l : {"@title", "grouped", "T", "@str", "grouped", "normal", "x"}) lines->append(str(l));
  Ref<Container> box = Container::create();
  HelpViewer::render(lines, box);
  ASSERT_EQ(box->count(), 2u);
  EXPECT_EQ(box->at(0)->alignH(), Layout::kLeft);
  EXPECT_EQ(static_cast<MultiTextLabel*>(box->at(1).get())->alignment(), Layout::kGrouped);
}
