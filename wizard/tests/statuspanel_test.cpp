// The status panel: its four entries (the current one pulses; each is set
// in its forms and cleared), the copy-type texts, the notes, and the pulse
// on the headless clock.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/texttable.h"
#include "wizard/statuspanel.h"
#include "wizard/tests/mainwindow_fixture.h"

namespace Orvane14 {
namespace {

// Drives a status panel through its setters and reads it back through its accessors, with no
// screen and no real time passing. Two helpers do the reading: one turns an entry's value cell
// into a list of icon and text pairs, the other compares that list with the expected one. Each
// test loads the resources, then makes a harness, then creates its own panel, so no panel state
// passes between tests. Time moves only when a test advances the harness clock, which makes the
// pulse countable tick by tick.
constexpr u32 kWhite = 0xFFFFFF;
using S = StatusPanel;

u32 grey(u32 g) { return Color::rgb(u8(g), u8(g), u8(g)); }

// One icon with the text beside it. A null icon stands for a pair that shows text alone, as
// cleared entries and copy types do.
struct Pair {
  Ref<Image> icon;
  std::string text;
};

// Reads the pairs in display order and checks the look they share on the way: icon size, font and
// colour.
std::vector<Pair> value(const Ref<StatusPanel>& p, u32 row) {
  std::vector<Pair> out;
  for (u32 i = 0; i < p->valuePairs(row); ++i) {
    Ref<ImageField> icon = p->valueIcon(row, i);
    Ref<Label> text = p->valueText(row, i);
    EXPECT_TRUE(icon && text) << row << " " << i;
    // The assertion above does not end the function, so this keeps a null from being dereferenced.
    // The list comes back short, and the caller's size comparison then fails too.
    if (!icon || !text) break;
    EXPECT_EQ(icon->preferredSize(), Dim(16, 16));
    EXPECT_TRUE(text->font() == Res::fontN7);
    EXPECT_EQ(text->color(), kWhite);
    out.push_back({icon->image(), text->getText()->str()});
  }
  return out;
}

// Shows only whether an icon is present, not which one. If got and want print the same in a
// failure, the icons differ.
std::string describe(const std::vector<Pair>& v) {
  std::string s;
  for (const Pair& p : v) s += std::string(p.icon ? "[icon]" : "[none]") + p.text + " ";
  return s;
}

void expectValue(const Ref<StatusPanel>& p, u32 row, const std::vector<Pair>& want, const char* what) {
  const std::vector<Pair> got = value(p, row);
  bool same = got.size() == want.size();
  // The size result guards the loop, so want is never indexed past its end, and the first mismatch
  // stops it.
  for (size_t i = 0; same && i < got.size(); ++i) same = got[i].icon == want[i].icon && got[i].text == want[i].text;
  EXPECT_TRUE(same) << what << ": got " << describe(got) << ", want " << describe(want);
}

TEST(StatusPanel, BuiltWithItsHeadingsAndNothingChosen) {
  loadPanelResources();
  GuiHarness gui;
  Ref<StatusPanel> p = StatusPanel::create();
  Ref<Container> box = p->container();
  EXPECT_EQ(box->style(), 1u);
  EXPECT_EQ(box->background(), 0x306090u);
  EXPECT_EQ(box->foreground(), kWhite);
  EXPECT_TRUE(box->at(0) == p->table());
  EXPECT_EQ(p->table()->columns(), 4u);
  // One title row and four entry rows, so entry n sits in table row n + 1; cell takes the column
  // first.
  EXPECT_EQ(p->table()->rows(), 5u);
  Ref<Label> top = refCast<Label>(p->table()->cell(0, 0));
  ASSERT_TRUE(top);
  EXPECT_EQ(top->getText()->str(), catalogText(22)->str());
  const u32 headings[] = {3, 23, 24, 10};
  for (u32 row = 0; row < S::kRows; ++row) {
    EXPECT_EQ(p->heading(row)->getText()->str(), catalogText(headings[row])->str()) << row;
    EXPECT_TRUE(p->heading(row)->font() == Res::fontB7);
    EXPECT_EQ(p->heading(row)->color(), kWhite);
    // An entry with no choice still has one pair: text 21 without an icon.
    expectValue(p, row, {{nullptr, catalogText(21)->str()}}, "at start");
    EXPECT_EQ(p->note(row)->getText()->str(), "");
    EXPECT_EQ(p->note(row)->color(), 0x06274Eu);
    EXPECT_STREQ(p->table()->cell(2, row + 1)->className(), "Filler");
  }
  EXPECT_EQ(p->activeRow(), 0u);
  EXPECT_TRUE(p->timer()->isRunning());
  EXPECT_EQ(p->state(), 0u);
  // Passes if the call returns; nothing is checked after it.
  p->wizardStep(1);  // nothing to do
}

// Each entry is set in its forms and cleared; what it shows, pair by pair.
TEST(StatusPanel, EntriesSetInTheirFormsAndCleared) {
  loadPanelResources();
  GuiHarness gui;
  Ref<StatusPanel> p = StatusPanel::create();
  const std::string none = catalogText(21)->str();
  struct Case {
    const char* what;
    u32 row;
    std::function<void()> act;
    std::vector<Pair> shown;
  };
  // The cases run in order on one panel, so each form must fully replace the one before: going
  // from three pairs to two must leave no drive behind. The icons are copied as the array is
  // built, hence after the resources are loaded. In the image partition form the partition text
  // gains a trailing space, "P1" becoming "P1 ", and a null drive drops the third pair.
  const Case cases[] = {
      {"source drive", S::kSourceRow, [&] { p->setSourceDrive(str("Disk 1")); }, {{Res::harddisk16, "Disk 1"}}},
      {"source partition", S::kSourceRow, [&] { p->setSourcePartition(str("Disk 1"), str("C:")); },
       {{Res::partition16, "C:"}, {Res::harddisk16, "Disk 1"}}},
      {"source image", S::kSourceRow, [&] { p->setSourceImage(str("backup.vim")); }, {{Res::image16, "backup.vim"}}},
      {"source image's partition", S::kSourceRow,
       [&] { p->setSourceImagePart(str("Disk 1"), str("P1"), str("backup.vim")); },
       {{Res::image16, "backup.vim"}, {Res::partition16, "P1 "}, {Res::harddisk16, "Disk 1"}}},
      {"source image's partition, no drive", S::kSourceRow,
       [&] { p->setSourceImagePart(nullptr, str("P1"), str("backup.vim")); },
       {{Res::image16, "backup.vim"}, {Res::partition16, "P1 "}}},
      {"source cleared", S::kSourceRow, [&] { p->clearSource(); }, {{nullptr, none}}},
      {"target drive", S::kTargetRow, [&] { p->setTargetDrive(str("Disk 2")); }, {{Res::harddisk16, "Disk 2"}}},
      {"target partition", S::kTargetRow, [&] { p->setTargetPartition(str("Disk 2"), str("D:")); },
       {{Res::partition16, "D:"}, {Res::harddisk16, "Disk 2"}}},
      {"target image", S::kTargetRow, [&] { p->setTargetImage(str("new.vim")); }, {{Res::image16, "new.vim"}}},
      {"target image's partition", S::kTargetRow,
       [&] { p->setTargetImagePart(str("Disk 2"), str("P2"), str("new.vim")); },
       {{Res::image16, "new.vim"}, {Res::partition16, "P2 "}, {Res::harddisk16, "Disk 2"}}},
      {"target cleared", S::kTargetRow, [&] { p->clearTarget(); }, {{nullptr, none}}},
      {"options", S::kOptionsRow, [&] { p->setOptionsText(str("Verify=on")); }, {{Res::optIcon, "Verify=on"}}},
      {"options cleared", S::kOptionsRow, [&] { p->clearOptions(); }, {{nullptr, none}}},
      {"copy type drive to drive", S::kTypeRow, [&] { p->setCopyType(1, 1); }, {{nullptr, catalogText(26)->str()}}},
      {"copy type cleared", S::kTypeRow, [&] { p->clearCopyType(); }, {{nullptr, none}}},
  };
  for (const Case& c : cases) {
    c.act();
    expectValue(p, c.row, c.shown, c.what);
    // Set by the value operations: centred in their cell.
    if (c.row != S::kTypeRow) {
      for (u32 i = 0; i < p->valuePairs(c.row); ++i) EXPECT_EQ(p->valueText(c.row, i)->mode(), 1u) << c.what;
    }
  }
  // The other entries keep what they showed.
  p->setSourceDrive(str("Disk 1"));
  // The target is set and then cleared while the source holds a value, so a setter that touched
  // the wrong row would show here.
  p->setTargetImage(str("new.vim"));
  p->clearTarget();
  expectValue(p, S::kSourceRow, {{Res::harddisk16, "Disk 1"}}, "source after the target changed");
}

TEST(StatusPanel, CopyTypeTextsByPair) {
  loadPanelResources();
  GuiHarness gui;
  Ref<StatusPanel> p = StatusPanel::create();
  const struct {
    u32 source, target, text;  // 0: unchanged
  } pairs[] = {{1, 1, 26}, {1, 2, 27}, {1, 3, 28}, {1, 9, 28}, {2, 1, 29}, {2, 2, 30}, {2, 3, 31},
               {3, 1, 32}, {3, 2, 33}, {0, 1, 32}, {3, 3, 0},  {0, 0, 0},  {7, 5, 0}};
  for (const auto& c : pairs) {
    // Leaves text 30 showing, which is what a pair marked 0 must still show afterwards. For
    // example 3, 3 expects 30, while 0, 1 expects 32, the same as 3, 1.
    p->setCopyType(2, 2);  // a known text before each case
    p->setCopyType(c.source, c.target);
    EXPECT_EQ(p->valueText(S::kTypeRow, 0)->getText()->str(), catalogText(c.text ? c.text : 30)->str())
        << c.source << " " << c.target;
  }
}

TEST(StatusPanel, NotesByIndex) {
  loadPanelResources();
  GuiHarness gui;
  Ref<StatusPanel> p = StatusPanel::create();
  for (u32 i = 0; i < 4; ++i) p->setNote(i, str("line " + std::to_string(i)));
  p->setNote(2, nullptr);
  p->setNote(4, str("no such note"));
  // Index 4 is the first past the end and this is the largest possible; both must be ignored
  // without changing the four notes.
  p->setNote(kAllOnes32, str("no such note"));
  const char* want[] = {"line 0", "line 1", "", "line 3"};
  for (u32 i = 0; i < 4; ++i) EXPECT_EQ(p->note(i)->getText()->str(), want[i]) << i;
}

// The current entry's heading: from grey 131 up to white and down to grey
// 127, then five ticks still; 69 ticks a cycle. The others stay white.
TEST(StatusPanel, TheCurrentEntryPulses) {
  loadPanelResources();
  GuiHarness gui;
  Ref<StatusPanel> p = StatusPanel::create();
  auto colours = [&] {
    std::vector<u32> c;
    for (u32 row = 0; row < S::kRows; ++row) c.push_back(p->heading(row)->color());
    return c;
  };
  std::vector<u32> pulse;  // row 0's colour after each tick
  // One whole cycle and the first tick of the next; each 100 ms advance is one tick.
  for (int tick = 0; tick < 69 + 1; ++tick) {
    gui.advance(100);
    pulse.push_back(p->heading(0)->color());
    EXPECT_EQ(colours(), (std::vector<u32>{pulse.back(), kWhite, kWhite, kWhite})) << tick;
  }
  EXPECT_EQ(pulse[0], grey(131));
  // Index 31 is the 32nd tick, and at 4 a tick the phase is 128: grey 127 + 128 = 255, the peak.
  EXPECT_EQ(pulse[31], kWhite);     // phase 128
  EXPECT_EQ(pulse[63], grey(127));  // phase 256
  for (int i = 64; i < 69; ++i) EXPECT_EQ(pulse[i], grey(127)) << i;  // held
  EXPECT_EQ(pulse[69], grey(131));  // the next cycle

  // Each entry can be the current one.
  for (u32 row = 0; row < S::kRows; ++row) {
    p->setActiveRow(row);
    // Changing the current entry turns every heading white at once; the new one takes its grey
    // only at the next tick.
    EXPECT_EQ(colours(), std::vector<u32>(4, kWhite));
    gui.advance(100);
    for (u32 other = 0; other < S::kRows; ++other)
      EXPECT_EQ(p->heading(other)->color() != kWhite, other == row) << row << " " << other;
  }

  // None current: all white and still; made current again, the pulse goes
  // on at its phase.
  for (u32 none : {4u, 7u, kAllOnes32}) {
    // Any row past the last counts as none, and is read back as kNoRow whatever number was given.
    p->setActiveRow(none);
    const u32 phase = p->phase();
    gui.advance(1000);
    EXPECT_EQ(colours(), std::vector<u32>(4, kWhite)) << none;
    EXPECT_EQ(p->phase(), phase) << none;
    EXPECT_EQ(p->activeRow(), S::kNoRow);
  }
  const u32 phase = p->phase();
  p->setActiveRow(0);
  gui.advance(100);
  EXPECT_EQ(p->phase(), phase + 4);
}

TEST(StatusPanel, ReleasedItsTimerStops) {
  loadPanelResources();
  GuiHarness gui;
  Ref<StatusPanel> p = StatusPanel::create();
  // Held separately so the timer can still be asked about after the panel is gone.
  Ref<WinTimer> timer = p->timer();
  WeakRef<StatusPanel> weak(p);
  p = nullptr;
  // The timer is still alive here, so this also proves that its listener does not keep the panel.
  EXPECT_FALSE(weak.lock());
  EXPECT_FALSE(timer->isRunning());
  // Lets further time pass with the panel freed; a tick still reaching it would touch a dead
  // object.
  gui.advance(500);
}

}  // namespace
}  // namespace Orvane14
