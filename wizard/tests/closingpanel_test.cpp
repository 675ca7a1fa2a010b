// The closing page on the boot system: its three lines, the focus, and the
// keystroke that ends the run, pressed through the headless back end as
// the user presses it. The real command ends the process, so the table
// runs with a recorder and one case runs the real one in a child process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "app/texttable.h"
#include "platform/core/sys.h"
#include "wizard/banner.h"
#include "wizard/closingpanel.h"
#include "wizard/tests/mainwindow_fixture.h"

namespace Orvane14 {
namespace {

// A shown main window with the closing page in it, whose command is replaced by one that appends
// its code to `sent`. The command captures this, so a ClosingPage must stay where it was built and
// not be copied or moved.
struct ClosingPage {
  MainWindow window;
  std::vector<u32> sent;
  Ref<ClosingPanel> panel;

  explicit ClosingPage(GuiHarness& gui) {
    panel = ClosingPanel::create([this](u32 code) { sent.push_back(code); });
    window.main->add(createBanner(window.frame));
    window.main->add(panel->component());
    window.main->add(Spacer::create(Dim(0, 40)));
    // Shown only after all three parts are added, so the focus the first test looks for is the one
    // the page has on opening.
    window.show(gui);
  }
};

// The order is left Ctrl, right Ctrl, left Alt, right Alt: mods(false, true, false, true) holds
// both right-hand keys. Shift is the left one only.
HostMods mods(bool ctrlL, bool ctrlR, bool altL, bool altR, bool shift = false) {
  HostMods m;
  m.ctrlLeft = ctrlL;
  m.ctrlRight = ctrlR;
  m.altLeft = altL;
  m.altRight = altR;
  m.shiftLeft = shift;
  return m;
}

TEST(ClosingPanel, ShowsItsLinesAndTakesTheFocus) {
  loadPanelResources();
  GuiHarness gui;
  ClosingPage page(gui);
  EXPECT_TRUE(page.panel->component()->isFocused());
  Ref<Container> c = refCast<Container>(page.panel->component());
  ASSERT_TRUE(c);
  // Four labels at 0, 1, 2 and 4 and spacers at 3 and 5; the indices checked below rest on this
  // count and order.
  ASSERT_EQ(c->count(), 6u);
  const struct {
    u32 index;
    u32 text;  // 0: empty
  } lines[] = {{0, 95}, {1, 0}, {2, 96}, {4, 97}};
  for (const auto& l : lines) {
    Ref<Label> label = refCast<Label>(c->at(l.index));
    ASSERT_TRUE(label) << l.index;
    // Text number 0 in the table stands for a label that is there but empty, so the catalog is not
    // asked for it.
    EXPECT_EQ(label->getText()->str(), l.text ? catalogText(l.text)->str() : "") << l.index;
    EXPECT_EQ(label->color(), 0xFFFFFFu);
    // Only the first line has the larger font; the empty line is held to the smaller one as well.
    EXPECT_TRUE(label->font() == (l.index == 0 ? Res::fontB13 : Res::fontB7));
  }
  EXPECT_STREQ(c->at(3)->className(), "Spacer");
  EXPECT_STREQ(c->at(5)->className(), "Spacer");
  // Tab finds nothing else to go to.
  gui.key(HostKey::Tab);
  EXPECT_TRUE(page.panel->component()->isFocused());
  gui.snapshot("panel-closing");
}

// Goes through the harness's key input, so the translation of host keys and modifiers is tested
// together with the page's own check.
TEST(ClosingPanel, OnlyThePressOfCtrlAltDeleteEndsTheRun) {
  loadPanelResources();
  GuiHarness gui;
  ClosingPage page(gui);
  struct Case {
    const char* what;
    HostMods m;
    HostKey key;
    bool press;
    bool ends;
  };
  // The run ends only with at least one Ctrl and at least one Alt, from either side. The rows with
  // both keys of one kind guard against a check that merely counts two modifiers, and the
  // Backspace, Enter and Escape rows against one that ignores the key.
  const Case cases[] = {
      {"Delete alone", mods(false, false, false, false), HostKey::Delete, true, false},
      {"Ctrl only", mods(true, false, false, false), HostKey::Delete, true, false},
      {"both Ctrl keys only", mods(true, true, false, false), HostKey::Delete, true, false},
      {"Alt only", mods(false, false, false, true), HostKey::Delete, true, false},
      {"both Alt keys only", mods(false, false, true, true), HostKey::KeypadDelete, true, false},
      {"Shift and Alt", mods(false, false, true, false, true), HostKey::Delete, true, false},
      {"left Ctrl, left Alt", mods(true, false, true, false), HostKey::Delete, true, true},
      {"left Ctrl, right Alt", mods(true, false, false, true), HostKey::Delete, true, true},
      {"right Ctrl, left Alt", mods(false, true, true, false), HostKey::Delete, true, true},
      {"right Ctrl, right Alt", mods(false, true, false, true), HostKey::Delete, true, true},
      {"keypad Delete", mods(true, false, true, false), HostKey::KeypadDelete, true, true},
      {"keypad Delete, right keys", mods(false, true, false, true), HostKey::KeypadDelete, true, true},
      {"with Shift as well", mods(true, false, true, false, true), HostKey::Delete, true, true},
      {"the release", mods(true, false, true, false), HostKey::Delete, false, false},
      {"the keypad's release", mods(false, true, false, true), HostKey::KeypadDelete, false, false},
      {"Ctrl+Alt+Backspace", mods(true, false, true, false), HostKey::Backspace, true, false},
      {"Ctrl+Alt+Enter", mods(true, false, true, false), HostKey::Enter, true, false},
      {"Ctrl+Alt+Escape", mods(true, false, true, false), HostKey::Escape, true, false},
  };
  for (const Case& c : cases) {
    // The page is shared by all cases, so the record is emptied to keep one case's code out of the
    // next.
    page.sent.clear();
    if (c.press)
      gui.keyPress(c.key, c.m);
    else
      gui.keyRelease(c.key, c.m);
    // Comparing the whole list also catches a command sent twice or with another code, not just a
    // missing one.
    EXPECT_EQ(page.sent, c.ends ? std::vector<u32>{Sys::kCloseKey} : std::vector<u32>{}) << c.what;
  }
  // A whole keystroke, press and release, sends the command once.
  page.sent.clear();
  gui.key(HostKey::Delete, mods(true, false, true, false));
  EXPECT_EQ(page.sent, std::vector<u32>{Sys::kCloseKey});
}

// Calls the static check directly with raw numbers, which reaches event types and key codes the
// keyboard cases above do not try.
TEST(ClosingPanel, TheModifierWordByItsBits) {
  // Key codes as the program sees them: 82 Delete, 105 the keypad's.
  struct Case {
    u32 type, modifiers, code;
    bool ends;
  };
  // Type must be 0, the modifiers need a bit of 0x30 and a bit of 0x180, and the code must be 82
  // or 105. So 0x10 | 0x100 passes while 0x180 alone fails, and the extra bits 0x3 neither help
  // nor hinder. Codes 81 and 104 lie just below the accepted ones and must fail.
  const Case cases[] = {
      {0, 0x10 | 0x80, 82, true},   {0, 0x20 | 0x80, 105, true},  {0, 0x10 | 0x100, 82, true},
      {0, 0x20 | 0x100, 105, true}, {0, 0x30 | 0x180 | 0x3, 82, true},
      {0, 0x10, 82, false},         {0, 0x180, 105, false},       {0, 0x3, 82, false},
      {0, 0x10 | 0x80, 81, false},  {0, 0x10 | 0x80, 104, false}, {0, 0x10 | 0x80, 0, false},
      {1, 0x10 | 0x80, 82, false},  {1, 0x20 | 0x100, 105, false}, {2, 0x10 | 0x80, 82, false},
  };
  // A failure prints the modifiers in hexadecimal to match the table, then goes back to decimal
  // for the key code.
  for (const Case& c : cases)
    EXPECT_EQ(ClosingPanel::isCloseKey(c.type, c.modifiers, c.code), c.ends)
        << c.type << " " << std::hex << c.modifiers << " " << std::dec << c.code;
}

// No window is needed, since handle is called directly. Both foreign event kinds and a null event
// must come back without sending anything.
TEST(ClosingPanel, IgnoresEventsThatAreNoKeys) {
  std::vector<u32> sent;
  // The command refers to `sent` by reference, so the vector is declared first and outlives the
  // panel.
  Ref<ClosingPanel> panel = ClosingPanel::create([&sent](u32 code) { sent.push_back(code); });
  panel->handle(ActionEv::create(str("close")));
  panel->handle(MouseEv::create(MouseEv::kPress, Point(1, 1), Point(), 0, 0));
  panel->handle(nullptr);
  EXPECT_TRUE(sent.empty());
}

TEST(ClosingPanelDeathTest, TheRealCommandEndsTheProcessWithStatusZero) {
  // In this style the child process starts the test program afresh and runs just this test,
  // instead of going on from a fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child only, so the parent survives the real command, which create() uses
  // when it is given none. Status 3 at the end differs from the expected 0, so a press that does
  // nothing fails the test.
  EXPECT_EXIT(
      {
        loadResources();
        GuiHarness gui;
        MainWindow window;
        Ref<ClosingPanel> panel = ClosingPanel::create();
        window.main->add(panel->component());
        window.show(gui);
        // The release alone leaves the process running.
        gui.keyRelease(HostKey::Delete, mods(true, false, true, false));
        gui.keyPress(HostKey::Delete, mods(false, true, false, true));
        std::_Exit(3);  // not reached when the command ended the run
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Orvane14
