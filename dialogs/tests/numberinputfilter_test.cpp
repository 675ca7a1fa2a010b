// The digit filter: which characters pass for bases 10 and 16.
#include <gtest/gtest.h>

#include "dialogs/numberinputfilter.h"
#include "platform/gui/testing/harness.h"

namespace Orvane14 {
namespace {

// The filter maps one character to the character to insert, with 0 for refused. Letters that count
// as digits come out in upper case, so base 16 turns 'f' into 'F'. The limit follows the base: 12
// takes 'b' but not 'c', and 8 refuses '8'.
TEST(NumberInputFilter, AcceptsTheDigitsOfItsBase) {
  const struct {
    u32 base;
    u8 in, out;
  } cases[] = {
      {10, '0', '0'}, {10, '9', '9'}, {10, 'a', 0},   {10, 'A', 0},   {10, 'f', 0},   {10, ' ', 0},
      {10, '-', 0},   {10, '.', 0},   {10, 0xB2, 0},  {10, 0, 0},     {16, '0', '0'}, {16, '9', '9'},
      {16, 'a', 'A'}, {16, 'f', 'F'}, {16, 'A', 'A'}, {16, 'F', 'F'}, {16, 'g', 0},   {16, 'G', 0},
      {16, 'x', 0},   {16, 0xE1, 0},  {8, '7', '7'},  {8, '8', 0},    {2, '1', '1'},  {2, '2', 0},
      {12, 'b', 'B'}, {12, 'c', 0},
  };
  for (const auto& c : cases) {
    // The cast prints the character as a number, since some of the inputs have no readable form.
    EXPECT_EQ(NumberInputFilter::create(c.base)->accept(c.in), c.out) << "base " << c.base << " char " << u32(c.in);
  }
}

TEST(NumberInputFilter, TypingIntoAFieldKeepsOnlyDigits) {
  GuiHarness gui;
  Ref<Frame> f = Frame::create(str("Vortaly"), 1);
  f->setPosition(Point(0, 0));
  f->setSize(Dim(640, 480));
  Ref<InputFld> decimal = InputFld::create(100);
  decimal->setFilter(NumberInputFilter::create(10));
  Ref<InputFld> hex = InputFld::create(100);
  hex->setFilter(NumberInputFilter::create(16));
  // Without a layout the bounds set by hand below stay as given.
  f->content()->setLayout(nullptr);
  decimal->setBounds(Rect(Point(10, 10), Dim(100, 20)));
  hex->setBounds(Rect(Point(10, 40), Dim(100, 20)));
  f->content()->add(decimal);
  f->content()->add(hex);
  f->show();
  gui.runUntilIdle();
  decimal->requestFocus();
  // Refused characters are dropped one by one and typing goes on, so "12a-3 f" leaves 123.
  gui.type("12a-3 f");
  hex->requestFocus();
  gui.type("12a-3 fz");
  EXPECT_EQ(decimal->text()->str(), "123");
  EXPECT_EQ(hex->text()->str(), "12A3F");
  f->hide();
}

}  // namespace
}  // namespace Orvane14
