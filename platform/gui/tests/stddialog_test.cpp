// The standard dialog's answers: button codes in order, 0 for the close
// box and Esc, and which button Enter takes when the dialog opens.
#include "platform/gui/stddialog.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/gui/input.h"

using namespace Orvane14;

namespace {

// Collects what a dialog answers, in order of arrival. The listener keeps a pointer to this
// object, so an Answers must outlive each dialog that can still call it. As last is a counted
// reference, it also keeps the answering dialog alive until it is cleared.
struct Answers {
  std::vector<u32> codes;
  Ref<StdDialog> last;
  Ref<EventListener> listener() {
    return EventListener::of([this](const Ref<Event>& e) {
      // The cast gives null for any other kind of event, which is then ignored.
      if (Ref<DialogEv> d = DialogEv::cast(e)) {
        codes.push_back(d->code());
        last = d->dialog();
      }
    });
  }
};

// Builds the dialog without showing it, so that a test can add to it first. With kNoKind, setKind
// is not called at all, which leaves the dialog as it was created. Buttons are named B1, B2 and so
// on, and each must get its place in the order, counted from 1, as its code.
Ref<StdDialog> dialogOf(const Ref<Frame>& f, u32 kind, u32 buttons, Answers& a) {
  Ref<StdDialog> d = StdDialog::create(f, str("Title"), 5);
  if (kind != StdDialog::kNoKind) d->setKind(kind);
  d->addHeading(nullptr, str("Heading"));
  d->addLine(str("A line"));
  d->addLine(str(""));
  d->addColouredLine(nullptr, str("Red"), 0xC00000);
  for (u32 i = 1; i <= buttons; ++i) {
    // One digit is all the name has room for, so this holds for up to 9 buttons.
    const char name[3] = {'B', static_cast<char>('0' + i), 0};
    EXPECT_EQ(d->addButton(str(name)), i);
  }
  d->listeners()->add(a.listener());
  return d;
}

// Hands the key straight to the component, without the loop or the focus. The ASSERT leaves only
// this helper when c is null; the calling test goes on.
void pressKey(Comp* c, u32 code) {
  ASSERT_NE(c, nullptr);
  c->onKey(KeyEv::create(KeyEv::kPressed, code, 0));
  c->onKey(KeyEv::create(KeyEv::kReleased, code, 0));
}

// Press and release both fall on (2, 2), which must lie inside the button. One that has no width
// yet is therefore given a size first.
void click(const Ref<Comp>& b) {
  if (b->size().w == 0) b->setSize(Dim(80, 20));  // not laid out in a window
  b->onMouse(MouseEv::create(MouseEv::kPress, Point(2, 2), Point(), 0, 0));
  b->onMouse(MouseEv::create(MouseEv::kRelease, Point(2, 2), Point(), 0, 0));
}

}  // namespace

TEST(StdDialog, ButtonsAnswerOneTwoThreeInOrderAndClosingAnswersZero) {
  Ref<Frame> f = Frame::create(str("Main"), 0);
  Answers a;
  Ref<StdDialog> d = dialogOf(f, StdDialog::kQuestion, 3, a);
  d->show();
  EXPECT_TRUE(d->isShown());
  // Clicked out of order, so that the answers 3, 1, 2 show that a code belongs to its button and
  // not to the order of the clicks.
  click(d->button(3));
  click(d->button(1));
  click(d->button(2));
  d->window()->requestClose();  // the close box, or Esc
  EXPECT_EQ(a.codes, (std::vector<u32>{3, 1, 2, 0}));
  EXPECT_EQ(a.last, d);
  EXPECT_FALSE(DialogEv::cast(ActionEv::create(str("other"))));
  EXPECT_TRUE(d->isShown());  // answering leaves closing to the listener
  d->close();
  EXPECT_FALSE(d->isShown());
  EXPECT_EQ(d->frame(), f);
}

// An empty afterEnter also means that no component may hold the focus once the dialog is shown.
// Then there is nothing to send Enter to, and the codes must stay empty.
TEST(StdDialog, EnterTakesANoticeButNeverAQuestion) {
  struct Case {
    const char* name;
    u32 kind, buttons;
    std::vector<u32> afterEnter;
  } cases[] = {
      {"notice: its first button is focused", StdDialog::kNotice, 2, {1}},
      {"question: no button is focused", StdDialog::kQuestion, 2, {}},
      {"warning: like a question", StdDialog::kWarning, 1, {}},
      {"no kind: like a question", StdDialog::kNoKind, 2, {}},
      {"notice without buttons", StdDialog::kNotice, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<Frame> f = Frame::create(str("Main"), 0);
    Answers a;
    Ref<StdDialog> d = dialogOf(f, c.kind, c.buttons, a);
    d->show();
    Comp* focus = d->window()->focusOwner();
    if (c.afterEnter.empty()) {
      EXPECT_EQ(focus, nullptr);
    } else {
      EXPECT_EQ(focus, d->button(1).get());
      pressKey(focus, key::kEnter);
    }
    EXPECT_EQ(a.codes, c.afterEnter);
    d->close();
  }
}

// The block drops the test's own reference to the dialog while its window is still shown. Only the
// button and the window are kept, so an answer can arrive only if showing the dialog keeps it
// alive.
TEST(StdDialog, AShownDialogAnswersAfterTheProgramLetsGoOfIt) {
  Ref<Frame> f = Frame::create(str("Main"), 0);
  Answers a;
  Ref<TextButton> b;
  Ref<Dialog> w;
  {
    Ref<StdDialog> d = dialogOf(f, StdDialog::kNotice, 1, a);
    d->show();
    b = d->button(1);
    w = d->window();
  }  // replaced by a newer dialog, say: the window is still on the screen
  click(b);
  // An ASSERT, because last is set only by an answer, and the next line calls through it.
  ASSERT_EQ(a.codes, std::vector<u32>{1});
  a.last->close();
  // Clears the reference the answer left behind. Were it kept, the dialog would live on and the
  // two steps below would test nothing.
  a.last = nullptr;
  // Closed and let go: the window's leftovers reach no dialog.
  click(b);
  w->requestClose();
  EXPECT_EQ(a.codes, std::vector<u32>{1});
}

TEST(StdDialog, ModalForItsFrameWhenAsked) {
  Ref<Frame> f = Frame::create(str("Main"), 0);
  EXPECT_FALSE(StdDialog::create(f, str("t"), 5)->window()->isModal());
  EXPECT_TRUE(StdDialog::create(f, str("t"), 5, true)->window()->isModal());
  EXPECT_FALSE(StdDialog::create(f, str("t"), 5, false)->window()->isModal());
  EXPECT_EQ(StdDialog::create(f, str("t"), 5)->window()->parentWindow(), f.get());
}

TEST(StdDialog, BodyAndButtonsInOrderAndTheDialogButton) {
  Ref<Frame> f = Frame::create(str("Main"), 0);
  Answers a;
  Ref<StdDialog> d = dialogOf(f, StdDialog::kWarning, 2, a);
  Ref<Container> field = Container::create();
  d->addWidget(field);
  // Walk the content: every text the dialog shows, in order.
  std::vector<std::string> texts;
  // A std::function, since the lambda has to call itself by name. A component without text gives
  // null and is skipped, while an empty text counts: the empty line shows up as "Label:". The
  // dialog's title is not part of the content and so not in the list.
  std::function<void(const Ref<Comp>&)> walk = [&](const Ref<Comp>& c) {
    if (Ref<String> t = c->text()) texts.push_back(std::string(c->className()) + ":" + t->str());
    if (Ref<Container> k = refCast<Container>(c))
      for (const Ref<Comp>& ch : k->children()) walk(ch);
  };
  walk(d->window()->content());
  EXPECT_EQ(texts, (std::vector<std::string>{"Label:Heading", "Label:A line", "Label:", "Label:Red", "TextButton:B1",
                                             "TextButton:B2"}));
  EXPECT_EQ(field->parent() != nullptr, true);
  // A dialog button keeps the dialogs' width and takes its text later.
  Ref<TextButton> b = StdDialog::createButton(str(""));
  // The text is still empty here, so the width cannot come from it.
  EXPECT_GE(b->preferredSize().w, StdDialog::kButtonWidth);
  b->setText(str("OK"));
  EXPECT_EQ(b->text()->str(), "OK");
  EXPECT_STREQ(b->className(), "TextButton");
  // Without the pictures the kinds still hold their place.
  EXPECT_EQ(d->kind(), StdDialog::kWarning);
}

// ---- through the loop, as the user meets it ----

#include "platform/gui/testing/harness.h"

namespace {
// At (0, 0) and without decoration, a point in the frame is the same point on the screen. The
// centre is (320, 240), and a click at (20, 20) meets a button placed at (10, 10).
Ref<Frame> shownMain() {
  Ref<Frame> f = Frame::create(str("Main"), Frame::kUndecorated);
  f->setPosition(Point(0, 0));
  f->setSize(Dim(640, 480));
  f->show();
  return f;
}
}  // namespace

TEST(StdDialogLoop, ClicksEscAndTheCloseBoxAnswer) {
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Answers a;
  Ref<StdDialog> d = dialogOf(f, StdDialog::kQuestion, 3, a);
  d->show();
  // The position and size read below are settled only once the loop has run.
  gui.runUntilIdle();
  // Centred on its frame and sized to its content.
  const Ref<Dialog> w = d->window();
  // Within 1, as halving an odd width or height drops the half pixel.
  EXPECT_NEAR(w->position().x + w->size().w / 2, 320, 1);
  EXPECT_NEAR(w->position().y + w->size().h / 2, 240, 1);
  EXPECT_TRUE(w->contentArea().contains(d->button(3)->screenBounds().pos()));
  for (const char* b : {"B2", "B3", "B1"}) ASSERT_TRUE(gui.click(gui.findText(b)));
  gui.key(HostKey::Escape);
  // Esc and the close box each give a 0 of their own. Both can be tried on one dialog because an
  // answer does not close it.
  const Rect box = w->closeBoxArea();
  gui.click(Point((box.l + box.r) / 2, (box.t + box.b) / 2));
  EXPECT_EQ(a.codes, (std::vector<u32>{2, 3, 1, 0, 0}));
}

TEST(StdDialogLoop, EnterAnswersANoticeAndNothingInAQuestionUntilTabbed) {
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Answers notice, question;
  Ref<StdDialog> n = dialogOf(f, StdDialog::kNotice, 2, notice);
  n->show();
  gui.key(HostKey::Enter);
  EXPECT_EQ(notice.codes, std::vector<u32>{1});
  // Closed before the question opens, so that the keys that follow can only be meant for the
  // question. Its answers go to a separate list.
  n->close();
  Ref<StdDialog> q = dialogOf(f, StdDialog::kQuestion, 2, question);
  q->show();
  gui.key(HostKey::Enter);
  gui.key(HostKey::KeypadEnter);
  gui.key(HostKey::Space);
  EXPECT_TRUE(question.codes.empty());
  // The first Tab moves the focus to B1 and the second to B2, so Enter answers 2.
  gui.key(HostKey::Tab);
  gui.key(HostKey::Tab);
  gui.key(HostKey::Enter);
  EXPECT_EQ(question.codes, std::vector<u32>{2});
}

TEST(StdDialogLoop, AModalDialogKeepsItsFrameFromInput) {
  for (bool modal : {true, false}) {
    SCOPED_TRACE(modal);
    GuiHarness gui;
    Ref<Frame> f = shownMain();
    Ref<TextButton> behind = TextButton::create(str("Behind"));
    // Covers 10 to 89 by 10 to 29, so the click at (20, 20) hits it, well away from the dialog in
    // the middle of the frame.
    behind->setBounds(Rect(10, 10, 89, 29));
    f->content()->add(behind);
    u32 clicks = 0;
    behind->actionListeners()->add(EventListener::of([&](const Ref<Event>& e) {
      if (ButtonEv::cast(e)) ++clicks;
    }));
    Ref<StdDialog> d = StdDialog::create(f, str("Wait"), 1, modal);
    d->setKind(StdDialog::kNotice);
    d->addLine(str("Please wait"));
    d->show();
    gui.click(Point(20, 20));
    // The modal dialog swallows the first click, and after close the second one counts: 0, then 1.
    // Without modal both count: 1, then 2.
    EXPECT_EQ(clicks, modal ? 0u : 1u);
    d->close();
    gui.click(Point(20, 20));
    EXPECT_EQ(clicks, modal ? 1u : 2u);
  }
}

// A report and its table: two modal dialogs of one frame. The one shown
// last takes the input and the one below waits; closed, the one below
// answers again.
TEST(StdDialogLoop, OfTwoModalDialogsTheTopmostTakesTheInput) {
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Answers lower, upper;
  Ref<StdDialog> below = StdDialog::create(f, str("Report"), 1, true);
  below->addLine(str("Copied"));
  below->addButton(str("Close"));
  below->listeners()->add(lower.listener());
  below->show();
  Ref<StdDialog> above = StdDialog::create(f, str("Targets"), 1, true);
  above->addLine(str("Target table"));
  above->addButton(str("Back"));
  above->listeners()->add(upper.listener());
  above->show();
  gui.runUntilIdle();
  // Apart, so that each button can be clicked where it is seen.
  below->window()->setPosition(Point(10, 10));
  // Both dialogs open centred on the same frame and would cover each other. Moved apart, a click
  // on Close fails to answer because of the modal dialog above, not because something hides the
  // button.
  above->window()->setPosition(Point(330, 250));
  gui.runUntilIdle();
  Ref<Comp> closeButton = gui.findText("Close");
  Ref<Comp> backButton = gui.findText("Back");
  ASSERT_TRUE(closeButton && backButton);
  gui.click(closeButton);
  EXPECT_TRUE(lower.codes.empty());
  gui.click(backButton);
  EXPECT_EQ(upper.codes, std::vector<u32>{1});
  above->close();
  gui.runUntilIdle();
  // The same button that was dead before must answer now, with nothing changed but the upper
  // dialog being closed.
  gui.click(closeButton);
  EXPECT_EQ(lower.codes, std::vector<u32>{1});
}
