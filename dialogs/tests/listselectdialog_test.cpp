// The list of an image's data partitions: its rows, the answers of OK,
// Cancel, the close box and the keys, each given once, and OK without a
// selected row.
#include <gtest/gtest.h>

#include <vector>

#include "app/resources.h"
#include "app/sizetext.h"
#include "dialogs/listselectdialog.h"
#include "dialogs/tests/dialogtesting.h"
#include "platform/gui/testing/harness.h"

namespace Orvane14 {
namespace {

using testing::NumberTextsScope;

// Opens the partition list over a frame, works it with clicks, keys and direct events, and judges
// it by the choices this listener collects. Shown bundles harness, frame, listener and dialog for
// the tests that need nothing special. The area list also holds a boot area and a gap, so a row's
// number and its area's place in the list differ, and the tests check both. Except for the
// screenshot, the tests hold a NumberTextsScope, under which texts read as T and their number;
// where resources are loaded, that comes first.
class Answers : public ImageElementListener {
 public:
  static Ref<Answers> create() { return Ref<Answers>(new Answers()); }
  void imageElementChosen(const ImageElementChoice& c) override { got.push_back(c); }
  std::vector<ImageElementChoice> got;
};

// Makes an entry of 512-byte blocks whose limits are half and double its size: 40960 sectors may
// go from 20480 to 81920. A null file system stays null while an empty one becomes an empty text,
// a difference the row text shows.
AreaInfo area(u32 type, u64 sectors, const char* fs, const char* label, u64 tag) {
  AreaInfo a;
  a.areaType = type;
  a.currentSize = sectors;
  a.minSize = sectors / 2;
  a.maxSize = sectors * 2;
  a.blockSize = 512;
  a.fileSystemName = fs ? str(fs) : nullptr;
  a.label = str(label);
  a.tagId = tag;
  a.targetSizes.append(sectors);
  return a;
}

// A boot area, two data partitions and a gap, in that order.
Ref<TList<AreaInfo>> twoPartitions() {
  // Each tag is the sum of the sizes before it: 63, then 63 + 40960 = 41023, then 41023 + 2048000
  // = 2089023. The data partitions are entries 1 and 2 of the list.
  Ref<TList<AreaInfo>> l = TList<AreaInfo>::create();
  l->append(area(kAreaBoot, 63, nullptr, "Boot Area", 0));
  l->append(area(kAreaPartition, 40960, "FAT32", "DATA", 63));
  l->append(area(kAreaPartition, 2048000, "NTFS", "BIG", 41023));
  l->append(area(kAreaGap, 100, nullptr, "Gap", 2089023));
  return l;
}

// The order of the members matters: the harness is made first and destroyed last, so it outlives
// the frame and dialog. The destructor hides the frame while all members still exist. The
// resources must be loaded before one of these is made.
struct Shown {
  GuiHarness gui;
  Ref<Frame> frame;
  Ref<Answers> answers = Answers::create();
  Ref<ListSelectDialog> dialog;
  explicit Shown(const Ref<TList<AreaInfo>>& areas) {
    frame = Frame::create(str("Vortaly"), 1);
    frame->setPosition(Point(0, 0));
    frame->setSize(Dim(640, 480));
    frame->content()->setStyle(Container::kFilled);
    frame->content()->setBackground(0x06274E);
    frame->show();
    // Creating the dialog also opens it; running to idle lets it appear and take the focus before
    // the test acts.
    dialog = ListSelectDialog::create(frame, areas, answers);
    gui.runUntilIdle();
  }
  ~Shown() { frame->hide(); }
};

// A cancel still calls the listener, with index -1 and a blank area: size 0, no texts and no
// target sizes.
bool isCancel(const ImageElementChoice& c) {
  return c.index == -1 && c.area.currentSize == 0 && !c.area.label && !c.area.fileSystemName &&
         c.area.targetSizes.isEmpty();
}

TEST(ListSelectDialog, ListsTheDataPartitionsOnly) {
  ASSERT_TRUE(loadResources());
  NumberTextsScope texts;
  Shown s(twoPartitions());
  Ref<ListSelectDialog> d = s.dialog;
  EXPECT_TRUE(ListSelectDialog::current() == d);
  ASSERT_TRUE(d->window()->isShown());
  EXPECT_STREQ(d->window()->title()->str().c_str(), "T566");
  EXPECT_EQ(d->window()->position(), Point(150, 50));
  EXPECT_EQ(d->window()->size(), Dim(320, 240));
  EXPECT_TRUE(d->window()->isModal());
  EXPECT_TRUE(s.gui.findText("T567"));
  EXPECT_TRUE(s.gui.findText("T568"));
  EXPECT_TRUE(s.gui.findText("T569"));
  EXPECT_TRUE(s.gui.findText("T570"));

  ASSERT_EQ(d->list()->rowCount(), 2u);
  // The number in the row starts at 1 and counts data partitions, so the boot area before them
  // uses none up. The size is in megabytes: 40960 blocks of 512 bytes are 20.
  EXPECT_EQ(d->list()->rowText(0)->str(), "#1 T60 (FAT32) " + formatMegabytes(40960, 512)->str());
  EXPECT_EQ(d->list()->rowText(1)->str(), "#2 T60 (NTFS) " + formatMegabytes(2048000, 512)->str());
  // These count the data partitions from 0; they are not the places 1 and 2 that the areas have in
  // the full list.
  EXPECT_EQ(d->rowEntries(), (std::vector<u32>{0, 1}));
  // The first row is selected at opening, so OK has an answer without further input.
  EXPECT_EQ(d->list()->selected(), 0);
  // Every row style bold; the ground behind the rows is a plain row's.
  for (u32 st = 0; st < TextList::kStyles; ++st) EXPECT_TRUE(d->list()->rowStyle(st).font == Res::fontB7);
  EXPECT_EQ(d->scrollView()->background(), d->list()->rowStyle(3).colour);
  // The list has the focus, so the keys work at once.
  EXPECT_TRUE(d->list()->isFocused());
}

TEST(ListSelectDialog, RowTextsWithAndWithoutAFileSystemText) {
  NumberTextsScope texts;
  // rowText is static and needs no open dialog. It takes the row number from 0 and prints it from
  // 1, so 9 gives #10.
  const struct {
    u32 n;
    const char* fs;
    u64 sectors;
    u32 blockSize;
    std::string expected;
  } cases[] = {
      {0, "FAT16", 2048, 512, "#1 T60 (FAT16) 1"},
      {1, nullptr, 4096, 512, "#2 T60  2"},  // no text: two blanks, no brackets
      {2, "", 4096, 512, "#3 T60 () 2"},     // an empty text is still a text
      {9, "NTFS", 2621440, 4096, "#10 T60 (NTFS) " + groupThousands(10240)->str()},
  };
  for (const auto& c : cases) {
    AreaInfo a = area(kAreaPartition, c.sectors, c.fs, "x", 0);
    // The helper always sets 512, so the case's own block size goes in here. In the last case
    // 2621440 blocks of 4096 bytes are 10240 megabytes; at 512 they would be 1280.
    a.blockSize = c.blockSize;
    EXPECT_EQ(ListSelectDialog::rowText(c.n, a)->str(), c.expected) << c.n;
  }
}

TEST(ListSelectDialog, EachWayOfAnsweringAnswersOnce) {
  ASSERT_TRUE(loadResources());
  NumberTextsScope texts;
  const Ref<TList<AreaInfo>> areas = twoPartitions();
  enum Expect { kFirst, kSecond, kCancel };
  const struct {
    const char* what;
    std::function<void(Shown&)> act;
    Expect expect;
  } cases[] = {
      {"OK untouched", [](Shown& s) { s.gui.click(s.dialog->okButton()); }, kFirst},
      {"Down and Enter",
       [](Shown& s) {
         // One Down goes from the preselected first row to the second, and Enter on the list
         // answers without the OK button.
         s.gui.key(HostKey::Down);
         s.gui.key(HostKey::Enter);
       },
       kSecond},
      {"Down, Up, Tab to OK and Space",
       [](Shown& s) {
         s.gui.key(HostKey::Down);
         s.gui.key(HostKey::Up);
         s.gui.key(HostKey::Tab);
         // Space presses whatever has the focus, so the case means something only if Tab really
         // reached OK.
         ASSERT_TRUE(s.dialog->okButton()->isFocused());
         s.gui.key(HostKey::Space);
       },
       kFirst},
      {"a click on the second row and OK",
       [](Shown& s) {
         // The row's rectangle is relative to the list, so the list's screen position is added; 10
         // and 3 pixels take the click inside the row.
         const Rect r = s.dialog->list()->rowRect(1);
         s.gui.click(s.dialog->list()->screenPosition().add(Point(r.l + 10, r.t + 3)));
         s.gui.click(s.dialog->okButton());
       },
       kSecond},
      {"Cancel", [](Shown& s) { s.gui.click(s.dialog->cancelButton()); }, kCancel},
      {"Esc", [](Shown& s) { s.gui.key(HostKey::Escape); }, kCancel},
      {"the close box", [](Shown& s) { s.gui.click(s.dialog->window()->closeBoxArea().pos().add(Point(4, 4))); },
       kCancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh dialog and listener for each case start the count at zero, while the shared list
    // lets the answer be compared with its source.
    Shown s(areas);
    c.act(s);
    ASSERT_EQ(s.answers->got.size(), 1u);
    const ImageElementChoice& got = s.answers->got[0];
    EXPECT_FALSE(s.dialog->window()->isShown());
    if (c.expect == kCancel) {
      EXPECT_TRUE(isCancel(got));
    } else {
      // The boot area is entry 0, so row 0 is entry 1 and row 1 is entry 2. The answer's index is
      // the row's, not the entry's.
      const u32 entry = c.expect == kFirst ? 1 : 2;
      EXPECT_EQ(got.index, c.expect == kFirst ? 0 : 1);
      EXPECT_TRUE(got.area == areas->get(entry));
      EXPECT_EQ(got.area.tagId, areas->get(entry).tagId);
    }
    // Nothing more answers: the keys and buttons of a hidden dialog.
    s.gui.key(HostKey::Escape);
    s.gui.key(HostKey::Enter);
    // These two calls go past the window and its input handling, so the dialog itself has to know
    // that it has already answered.
    s.dialog->onClose();
    s.dialog->handle(ButtonEv::create(ButtonEv::kClicked, s.dialog->okButton().get()));
    EXPECT_EQ(s.answers->got.size(), 1u);
  }
}

TEST(ListSelectDialog, OkWithoutASelectedRowDoesNothing) {
  ASSERT_TRUE(loadResources());
  NumberTextsScope texts;
  Shown s(twoPartitions());
  s.dialog->list()->deselectAll();
  s.gui.click(s.dialog->okButton());
  // An activation that names row -1 counts as no row, just like OK with nothing selected.
  s.dialog->handle(ListFldEv::create(ListFldEv::kActivated, -1));
  EXPECT_TRUE(s.answers->got.empty());
  EXPECT_TRUE(s.dialog->window()->isShown());
  // Other events, and buttons of other sources, are ignored too.
  s.dialog->handle(ButtonEv::create(ButtonEv::kClicked, Label::create().get()));
  s.dialog->handle(ActionEv::create(str("x")));
  EXPECT_TRUE(s.answers->got.empty());

  // Once a row is chosen, OK takes it.
  s.dialog->list()->select(1);
  s.gui.click(s.dialog->okButton());
  ASSERT_EQ(s.answers->got.size(), 1u);
  EXPECT_EQ(s.answers->got[0].index, 1);
}

TEST(ListSelectDialog, TheWizardBehindItTakesNoInputUntilItAnswers) {
  ASSERT_TRUE(loadResources());
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> frame = Frame::create(str("Vortaly"), 1);
  frame->setPosition(Point(0, 0));
  frame->setSize(Dim(640, 480));
  // Without a layout the button keeps the bounds given to it below.
  frame->content()->setLayout(nullptr);
  Ref<TextButton> next = TextButton::create(str("Next"));
  // The button starts at 500, 420, while the dialog covers 150 to 470 across and 50 to 290 down.
  // The dialog does not lie over it, so a lost click is due to the dialog being modal.
  next->setBounds(Rect(Point(500, 420), Dim(80, 24)));
  frame->content()->add(next);
  u32 clicks = 0;
  next->actionListeners()->add(EventListener::of([&](const Ref<Event>& e) { clicks += ButtonEv::cast(e) ? 1 : 0; }));
  frame->show();
  Ref<Answers> answers = Answers::create();
  Ref<ListSelectDialog> d = ListSelectDialog::create(frame, twoPartitions(), answers);
  gui.runUntilIdle();
  gui.click(next);
  EXPECT_EQ(clicks, 0u);
  gui.key(HostKey::Escape);
  ASSERT_EQ(answers->got.size(), 1u);
  // The same click now counts, which shows that the first one was well aimed and was held back by
  // the dialog.
  gui.click(next);
  EXPECT_EQ(clicks, 1u);
  frame->hide();
}

TEST(ListSelectDialog, ANewListReplacesTheEarlierOne) {
  ASSERT_TRUE(loadResources());
  NumberTextsScope texts;
  Shown s(twoPartitions());
  // A weak reference does not keep the first dialog alive, so it can tell later whether anything
  // else still does.
  WeakRef<ListSelectDialog> first(s.dialog);
  Ref<Answers> second = Answers::create();
  Ref<ListSelectDialog> next = ListSelectDialog::create(s.frame, twoPartitions(), second);
  s.gui.runUntilIdle();
  EXPECT_TRUE(ListSelectDialog::current() == next);
  EXPECT_FALSE(s.dialog->window()->isShown());
  // Being replaced is no answer: the first listener is not even told of a cancel.
  EXPECT_TRUE(s.answers->got.empty());
  // Freed once no one holds it: its window and list keep it only weakly.
  s.dialog = nullptr;
  EXPECT_FALSE(first.lock());
  s.gui.key(HostKey::Escape);
  ASSERT_EQ(second->got.size(), 1u);
  EXPECT_TRUE(isCancel(second->got[0]));
  EXPECT_TRUE(s.answers->got.empty());
}

TEST(ListSelectDialog, ScreenshotWithTwoDataPartitions) {
  ASSERT_TRUE(loadResources());
  Shown s(twoPartitions());
  // No NumberTextsScope here, so the window carries the catalogue's real texts.
  EXPECT_EQ(s.dialog->window()->title()->str(), catalogText(566)->str());
  EXPECT_TRUE(s.gui.findText(catalogText(569)->str()));
  EXPECT_FALSE(s.gui.snapshot("list-select").empty());
}

}  // namespace
}  // namespace Orvane14
