// The options page: the values travel through the configuration by option
// id as the control box moves them; controls by copy type; the fields
// follow their checks; the area lock; the number fields; the keyboard; the
// dialog button.
#include "wizard/optionspanel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gui/input.h"
#include "wizard/banner.h"
#include "wizard/controlbox.h"
#include "wizard/iconcheckbutton.h"
#include "wizard/statuspanel.h"
#include "wizard/tests/mainwindow_fixture.h"

namespace Orvane14 {
namespace {

// The ids the control box loads and stores, in its order.
const std::vector<u32>& optionIds() {
  static const std::vector<u32> ids = [] {
    std::vector<u32> v;
    for (u32 id = 0; id <= 28; ++id) v.push_back(id);
    for (u32 id : {30u, 32u, 33u, 34u, 36u, 52u, 51u, 53u, 55u, 56u, 59u}) v.push_back(id);
    return v;
  }();
  return ids;
}

void load(const Ref<OptionsPanel>& p, const Ref<Configuration>& c) {
  for (u32 id : optionIds()) {
    p->setValue(id, c->optionGet(id));
    p->setEnabled(id, c->isEnabled(id));
  }
}

void store(const Ref<OptionsPanel>& p, const Ref<Configuration>& c) {
  for (u32 id : optionIds()) {
    c->setNum(id, p->getValue(id));
    c->setEnabled(id, p->isEnabled(id));
  }
}

bool isField(u32 id) { return id == 17 || id == 18 || id == 27 || id == 28 || id == 34; }

// The page in a main window, in a box of the control box's colour and of
// its page area's size.
class OptionsPanelTest : public ::testing::Test {
 protected:
  static constexpr u32 kBoxColour = 0x306090;
  void SetUp() override { loadPanelResources(); }

  Ref<OptionsPanel> showPage(u32 src, u32 dst, const Ref<Configuration>& c = nullptr) {
    Ref<Configuration> config = c ? c : Configuration::create(kOptionCount);
    Ref<OptionsPanel> p = OptionsPanel::create(config, src, dst);
    Ref<Container> box = Container::create(Container::kFilled, kBoxColour);
    box->setLayout(VLayout::create());
    box->setPreferredSize(Dim(608, 216));
    box->add(p->container());
    win.main->add(box);
    win.show(gui);
    return p;
  }
  // The field's background, read from the screen just inside its frame.
  u32 fieldGround(const Ref<InputFld>& f) {
    const Rect r = f->screenBounds();
    return gui.pixel(Point(r.r - 2, r.t + 2));
  }
  void clickCheck(const Ref<Comp>& c) {
    ASSERT_TRUE(c && c->isShowing());
    gui.click(c);
  }

  GuiHarness gui;
  MainWindow win;
};

TEST_F(OptionsPanelTest, ValuesAndEnabledFlagsTravelThroughTheConfigurationIds) {
  struct Types {
    u32 src, dst;
  } types[] = {{1, 1}, {2, 2}, {1, 3}, {3, 1}, {3, 2}};
  for (const Types& t : types) {
    SCOPED_TRACE(std::to_string(t.src) + "->" + std::to_string(t.dst));
    Ref<Configuration> in = Configuration::create(kOptionCount);
    for (u32 id : optionIds()) {
      in->setNum(id, id % 3 != 0 ? 1 : 0);
      in->setEnabled(id, id % 4 != 0);
    }
    in->setNum(17, 12345678901234567ull);
    in->setNum(18, ~0ull);  // the largest sector number has 20 digits
    in->setNum(27, 0);
    in->setNum(28, 99);
    in->setNum(34, 4096);
    in->setNum(33, 1);
    Ref<OptionsPanel> p = OptionsPanel::create(in, t.src, t.dst);
    load(p, in);
    Ref<Configuration> out = Configuration::create(kOptionCount);
    store(p, out);
    for (u32 id : optionIds()) {
      SCOPED_TRACE(id);
      EXPECT_EQ(out->optionGet(id), in->optionGet(id));
      // The number fields and the checks without an enabled flag of their
      // own (55, 56, 59) are stored disabled: the dialog holds none of them.
      const bool flagTravels = !isField(id) && id != 55 && id != 56 && id != 59;
      EXPECT_EQ(out->isEnabled(id), flagTravels && in->isEnabled(id));
    }
  }
}

TEST_F(OptionsPanelTest, OnlyThePageLooksAtTheHighHalfOfAValue) {
  Ref<OptionsPanel> p = OptionsPanel::create(nullptr, 1, 1);
  p->setValue(optPellow, 0x100000000ull);  // the dialog gets the low half: 0
  EXPECT_EQ(p->getValue(optPellow), 0u);
  EXPECT_FALSE(p->dialog()->button(optPellow)->isChecked());
  p->setValue(optPellow, 0x100000001ull);
  EXPECT_EQ(p->getValue(optPellow), 1u);
  for (u32 id : {optVerify, optSrcArea, optSparsa, optDoDefrag, optCompress, optReserved59}) {
    SCOPED_TRACE(id);
    p->setValue(id, 0x100000000ull);
    EXPECT_EQ(p->getValue(id), 1u);
    p->setValue(id, 0);
    EXPECT_EQ(p->getValue(id), 0u);
  }
  // Without a control the page still keeps what was loaded.
  EXPECT_FALSE(p->isPlaced(optReserved59));
  p->setValue(optReserved59, 1);
  EXPECT_EQ(p->getValue(optReserved59), 1u);
}

TEST_F(OptionsPanelTest, ControlsFollowTheCopyTypes) {
  struct Case {
    u32 src, dst;
    bool raw;
    std::vector<u32> placed, notPlaced, disabled;
  } cases[] = {
      {1, 1, false, {30, 53, 51, 16, 17, 18, 26, 27, 28}, {52, 55, 56, 59}, {}},
      {2, 2, false, {30, 53, 51, 16, 26}, {52, 55, 56}, {}},
      {1, 3, false, {55, 56, 52}, {30, 53, 51, 16, 17, 26, 27}, {26}},
      {1, 3, true, {55, 56, 52}, {30, 53, 51, 16, 26}, {55, 56, 52, 26}},
      {3, 1, false, {53, 51}, {30, 52, 55, 56, 16, 26}, {16}},
      {3, 2, false, {53, 51}, {30, 52, 55, 56, 16, 26}, {16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.src) + "->" + std::to_string(c.dst) + (c.raw ? " raw" : ""));
    Ref<Configuration> config = Configuration::create(kOptionCount);
    config->setNum(optRawImage, c.raw ? 1 : 0);
    Ref<OptionsPanel> p = OptionsPanel::create(config, c.src, c.dst);
    for (u32 id : {2u, 3u, 32u, 33u, 34u}) EXPECT_TRUE(p->isPlaced(id)) << id;
    for (u32 id : c.placed) EXPECT_TRUE(p->isPlaced(id)) << id;
    for (u32 id : c.notPlaced) EXPECT_FALSE(p->isPlaced(id)) << id;
    for (u32 id : c.disabled) {
      const Ref<Comp> control = p->check(id) ? Ref<Comp>(p->check(id)) : Ref<Comp>(p->switchButton(id));
      EXPECT_FALSE(control->isEnabled()) << id;
    }
    // Every field starts disabled, in the unusable colours.
    for (u32 id : {17u, 18u, 27u, 28u, 34u}) EXPECT_FALSE(p->field(id)->isEnabled()) << id;
  }
  // The raw image also greys the compression picture.
  Ref<Configuration> raw = Configuration::create(kOptionCount);
  raw->setNum(optRawImage, 1);
  EXPECT_FALSE(OptionsPanel::create(raw, 1, 3)->switchIcon(optCompress)->isCheckEnabled());
}

TEST_F(OptionsPanelTest, AnAreaCheckMakesItsFieldsUsableAndLocksTheCopyToAllSectors) {
  Ref<OptionsPanel> p = showPage(1, 1);
  p->setValue(optSparsa, 1);
  p->setValue(optDoDefrag, 1);
  p->setValue(optAlignment, 1);
  p->setValue(optInterpartitions, 0);
  for (u32 id : {17u, 18u, 27u, 28u, 34u}) {
    EXPECT_FALSE(p->field(id)->isEnabled()) << id;
    EXPECT_EQ(fieldGround(p->field(id)), OptionsPanel::kUnusableBackground) << id;
  }

  clickCheck(p->check(optSrcArea));
  EXPECT_EQ(p->getValue(optSrcArea), 1u);
  for (u32 id : {17u, 18u}) {
    EXPECT_TRUE(p->field(id)->isEnabled()) << id;
    EXPECT_EQ(fieldGround(p->field(id)), OptionsPanel::kUsableBackground) << id;
  }
  for (u32 id : {27u, 28u, 34u}) EXPECT_EQ(fieldGround(p->field(id)), OptionsPanel::kUnusableBackground) << id;
  // The area bounds are stored with the enabled flag off.
  EXPECT_FALSE(p->isEnabled(optSrcAreaStart));
  // Locked: all sectors, no Sparsa, no defragmenting, no alignment.
  EXPECT_EQ(p->getValue(optSparsa), 0u);
  EXPECT_EQ(p->getValue(optDoDefrag), 0u);
  EXPECT_EQ(p->getValue(optAlignment), 0u);
  EXPECT_EQ(p->getValue(optInterpartitions), 1u);
  for (u32 id : {optSparsa, optDoDefrag, optAlignment, optInterpartitions}) EXPECT_FALSE(p->isEnabled(id)) << id;
  EXPECT_FALSE(p->switchIcon(optSparsa)->isChecked());
  EXPECT_FALSE(p->switchIcon(optSparsa)->isCheckEnabled());

  // The target area keeps the lock while the source area goes.
  clickCheck(p->check(optDstArea));
  clickCheck(p->check(optSrcArea));
  EXPECT_FALSE(p->isEnabled(optSparsa));
  EXPECT_EQ(fieldGround(p->field(17)), OptionsPanel::kUnusableBackground);
  EXPECT_EQ(fieldGround(p->field(27)), OptionsPanel::kUsableBackground);

  // Unlocked again: enabled, but nothing is checked again. The defragment
  // switch waits for the Sparsa switch.
  clickCheck(p->check(optDstArea));
  for (u32 id : {optSparsa, optAlignment, optInterpartitions}) EXPECT_TRUE(p->isEnabled(id)) << id;
  EXPECT_FALSE(p->isEnabled(optDoDefrag));
  EXPECT_EQ(p->getValue(optSparsa), 0u);
  EXPECT_EQ(p->getValue(optAlignment), 0u);
  EXPECT_EQ(p->getValue(optInterpartitions), 1u);
  clickCheck(p->switchButton(optSparsa));
  EXPECT_EQ(p->getValue(optSparsa), 1u);
  EXPECT_TRUE(p->switchIcon(optSparsa)->isChecked());
  EXPECT_TRUE(p->isEnabled(optDoDefrag));
  for (u32 id : {17u, 18u, 27u, 28u}) EXPECT_EQ(fieldGround(p->field(id)), OptionsPanel::kUnusableBackground) << id;
}

TEST_F(OptionsPanelTest, WithSparsaOffAnyCheckDisablesAndClearsDefragmenting) {
  Ref<OptionsPanel> p = showPage(1, 1);
  p->setValue(optSparsa, 0);
  p->setValue(optDoDefrag, 1);
  EXPECT_TRUE(p->switchIcon(optDoDefrag)->isChecked());
  clickCheck(p->check(optVerify));
  EXPECT_EQ(p->getValue(optDoDefrag), 0u);
  EXPECT_FALSE(p->isEnabled(optDoDefrag));
  EXPECT_FALSE(p->switchIcon(optDoDefrag)->isChecked());
}

TEST_F(OptionsPanelTest, ALoadedAreaOrThresholdShowsItsFieldsUsable) {
  Ref<OptionsPanel> p = showPage(1, 1);
  Ref<Configuration> c = Configuration::create(kOptionCount);
  c->setNum(optSrcArea, 1);
  c->setNum(optErrorThresholdActive, 1);
  c->setNum(optErrorThresholdValue, 64);
  c->setNum(optDstArea, 1);
  c->setEnabled(optDstArea, false);  // a disabled check leaves its fields alone
  load(p, c);
  gui.runUntilIdle();
  EXPECT_EQ(fieldGround(p->field(17)), OptionsPanel::kUsableBackground);
  EXPECT_EQ(fieldGround(p->field(34)), OptionsPanel::kUsableBackground);
  EXPECT_EQ(fieldGround(p->field(27)), OptionsPanel::kUnusableBackground);
  EXPECT_FALSE(p->field(27)->isEnabled());
}

TEST_F(OptionsPanelTest, AreaFieldsTellAnEmptyOrBadBoundFromZero) {
  Ref<OptionsPanel> p = OptionsPanel::create(nullptr, 1, 1);
  struct Case {
    const char* text;
    bool number;
    u64 value;
  } cases[] = {
      {"", false, 0},
      {"0", true, 0},
      {"000", true, 0},
      {"2047", true, 2047},
      {"18446744073709551615", true, ~0ull},
      {"18446744073709551616", false, 0},  // past 64 bits
      {"12a", false, 0},
  };
  for (u32 id : {17u, 18u, 27u, 28u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(id) + " '" + c.text + "'");
      p->field(id)->setText(str(c.text));
      EXPECT_EQ(p->holdsNumber(id), c.number);
      EXPECT_EQ(p->getValue(id), c.value);
    }
  }
  // Ids without a number field always hold their value.
  for (u32 id : {optSrcArea, optSparsa, optPellow}) EXPECT_TRUE(p->holdsNumber(id)) << id;
  // The field takes a full 64-bit bound as it is loaded.
  p->setValue(optSrcAreaEnd, 15627053055ull);
  EXPECT_EQ(p->field(optSrcAreaEnd)->text()->str(), "15627053055");
  EXPECT_EQ(p->getValue(optSrcAreaEnd), 15627053055ull);
}

TEST_F(OptionsPanelTest, TheThresholdTakesNineDigitsAndAnEmptyFieldLeavesItOff) {
  Ref<OptionsPanel> p = showPage(1, 1);
  p->setEnabled(optErrorThresholdActive, true);
  clickCheck(p->check(optErrorThresholdActive));
  const Ref<InputFld> f = p->field(optErrorThresholdValue);
  ASSERT_TRUE(f->isEnabled());
  f->setText(str(""));
  gui.click(Ref<Comp>(f));
  ASSERT_TRUE(f->isFocused());
  gui.type("x12-34567890123");  // only digits, at most nine of them
  EXPECT_EQ(f->text()->str(), "123456789");
  EXPECT_EQ(p->getValue(optErrorThresholdValue), 123456789u);
  EXPECT_EQ(p->getValue(optErrorThresholdActive), 1u);

  // No number, no threshold: the check is stored off and the value 0.
  f->setText(str(""));
  EXPECT_TRUE(p->check(optErrorThresholdActive)->isChecked());
  EXPECT_EQ(p->getValue(optErrorThresholdActive), 0u);
  EXPECT_EQ(p->getValue(optErrorThresholdValue), 0u);
  EXPECT_FALSE(p->holdsNumber(optErrorThresholdValue));

  // A loaded value never turns into another by being cut.
  struct Case {
    u64 loaded;
    const char* shown;
  } cases[] = {{4096, "4096"}, {999999999, "999999999"}, {1000000000, "999999999"}, {0x100000005ull, "999999999"}};
  for (const Case& c : cases) {
    p->setValue(optErrorThresholdValue, c.loaded);
    EXPECT_EQ(f->text()->str(), c.shown) << c.loaded;
    EXPECT_LE(p->getValue(optErrorThresholdValue), 0xFFFFFFFFull);
  }
}

TEST_F(OptionsPanelTest, TheKeyboardAloneMovesTogglesAndOpensTheDialog) {
  Ref<OptionsPanel> p = showPage(1, 1);
  p->setValue(optSparsa, 1);
  // Space on a focused switch toggles it, the picture follows.
  p->switchButton(optSparsa)->requestFocus();
  gui.runUntilIdle();
  gui.key(HostKey::Space);
  EXPECT_EQ(p->getValue(optSparsa), 0u);
  EXPECT_FALSE(p->switchIcon(optSparsa)->isChecked());
  gui.key(HostKey::Space);
  EXPECT_EQ(p->getValue(optSparsa), 1u);
  EXPECT_TRUE(p->switchIcon(optSparsa)->isChecked());
  // Tab goes on to the defragment switch (the picture itself takes no
  // stop), Space toggles it.
  gui.key(HostKey::Tab);
  EXPECT_TRUE(p->switchButton(optDoDefrag)->isFocused());
  gui.key(HostKey::Space);
  EXPECT_EQ(p->getValue(optDoDefrag), 1u);

  // Space on the area check, Tab into its fields and between them.
  p->check(optSrcArea)->requestFocus();
  gui.runUntilIdle();
  gui.key(HostKey::Space);
  ASSERT_EQ(p->getValue(optSrcArea), 1u);
  gui.key(HostKey::Tab);
  EXPECT_TRUE(p->field(optSrcAreaStart)->isFocused());
  gui.type("63");
  gui.key(HostKey::Tab);
  EXPECT_TRUE(p->field(optSrcAreaEnd)->isFocused());
  gui.type("2047");
  EXPECT_EQ(p->getValue(optSrcAreaStart), 63u);
  EXPECT_EQ(p->getValue(optSrcAreaEnd), 2047u);
  gui.key(HostKey::Tab, HostMods{.shiftLeft = true});
  EXPECT_TRUE(p->field(optSrcAreaStart)->isFocused());

  // The dialog button, by Space and by Enter; Esc closes the dialog.
  p->dialogButton()->requestFocus();
  gui.runUntilIdle();
  gui.key(HostKey::Space);
  ASSERT_TRUE(p->dialog()->isShown());
  EXPECT_TRUE(p->dialog()->window()->isActive());
  gui.key(HostKey::Escape);
  EXPECT_FALSE(p->dialog()->isShown());
  win.frame->activate();
  p->dialogButton()->requestFocus();
  gui.runUntilIdle();
  gui.key(HostKey::Enter);
  EXPECT_TRUE(p->dialog()->isShown());
  p->dialog()->close();
}

TEST_F(OptionsPanelTest, TheDialogButtonOpensTheDialogOverTheMainFrame) {
  Ref<OptionsPanel> p = showPage(1, 1);
  gui.click(Ref<Comp>(p->dialogButton()));
  ASSERT_TRUE(p->dialog()->isShown());
  EXPECT_EQ(p->dialog()->window()->parentWindow(), win.frame.get());
  // What the user sets in the dialog is what the page answers.
  gui.click(Ref<Comp>(p->dialog()->button(optAnimation)));
  EXPECT_EQ(p->getValue(optAnimation), 0u);
  p->dialog()->close();
}

// A configuration as the wizard leaves it after the target page.
Ref<Configuration> wizardDefaults(bool toImage) {
  Ref<Configuration> c = Configuration::create(kOptionCount);
  for (u32 id : optionIds()) c->setNum(id, 0);
  for (u32 id : {4u, 5u, 6u, 7u, 36u}) c->setNum(id, 1);
  c->setNum(optInterpartitions, 1);
  c->setEnabled(optInterpartitions, false);
  c->setEnabled(optErrorThresholdActive, false);
  c->setNum(optSparsa, toImage ? 0 : 1);
  c->setNum(optSrcAreaEnd, 2097151);
  c->setNum(optDstAreaEnd, 2097151);
  c->setNum(optErrorThresholdValue, 0);
  c->setNum(optRawImage, 0);
  if (toImage) {
    c->setNum(optStoreResizeInfo, 1);
    c->setNum(optStoreDefragInfo, 1);
    c->setNum(optCompress, 1);
  }
  return c;
}

// Nothing to do: the screenshots need the control box's frame only.
class IdleBoxListener : public ControlBoxListener {
 public:
  void next() override {}
  void wizardBack() override {}
  void startRequested() override {}
  void askAbortCopy() override {}
  void requestExit() override {}
  bool copyTaskRunning() override { return false; }
};

// The page in the control box of a main window laid out as the
// application lays it out (banner, status panel, control box), in place of
// the page the box shows.
Ref<Frame> showInControlBox(GuiHarness& gui, const Ref<OptionsPanel>& p) {
  Ref<Frame> frame = Frame::create(str("Vortaly"), 1 | Frame::kUndecorated);
  frame->setPosition(Point(0, 0));
  frame->setSize(Dim(640, 480));
  Ref<Container> main = Container::create(1, 0x06274E);
  frame->content()->setLayout(VLayout::create());
  frame->content()->add(main);
  Ref<VLayout> v = VLayout::create();
  v->setAlign(1, 4);
  v->setMargins(10, 10, 10, 10);
  v->setGaps(10, 10);
  main->setLayout(v);
  main->setPreferredSize(Dim(640, 480));
  Ref<Comp> banner = createBanner(frame);
  Ref<StatusPanel> status = StatusPanel::create();
  status->setActiveRow(StatusPanel::kOptionsRow);
  Ref<ControlBox> box = ControlBox::create(Ref<ControlBoxListener>(new IdleBoxListener()));
  if (banner) main->add(banner);
  main->add(status->container());
  main->add(box->container());
  s32 free = 480 - 4 * 10;
  if (banner) free -= banner->preferredSize().h;
  free -= status->container()->preferredSize().h;
  box->fitHeight(free);
  box->showPage(3);
  box->pageArea()->removeAt(0);
  box->pageArea()->insert(0, p->container());
  frame->show();
  gui.runUntilIdle();
  // The page fits the page area.
  const Rect area = box->pageArea()->screenBounds(), page = p->container()->screenBounds();
  EXPECT_LE(page.b, area.b);
  EXPECT_LE(page.r, area.r);
  return frame;
}

TEST_F(OptionsPanelTest, Screenshots) {
  struct Case {
    bool toImage;
    const char* name;
  } cases[] = {{false, "page3-options-d2d"}, {true, "page3-options-d2i"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<Configuration> config = wizardDefaults(c.toImage);
    config->setNum(optVerify, 1);
    Ref<OptionsPanel> p = OptionsPanel::create(config, 1, c.toImage ? 3 : 1);
    load(p, config);
    Ref<Frame> frame = showInControlBox(gui, p);
    EXPECT_FALSE(gui.snapshot(c.name).empty());
    frame->hide();
  }
}

}  // namespace
}  // namespace Orvane14
