// The answers of the message dialogs, clicked and keyed as the user does,
// reach the right operation of the dialog's listener or the application.
#include "dialogs/dialogrouter.h"

#include <gtest/gtest.h>

#include "dialogs/messagedialogs.h"
#include "dialogs/tests/dialogtesting.h"
#include "platform/gui/input.h"

using namespace Orvane14;
using namespace Orvane14::testing;

namespace {

using Strings = std::vector<std::string>;
// Drives message dialogs through a GUI harness and compares the calls recorded by FakeApp with the
// expected ones. The large table goes through answer(), which opens a dialog, gives one answer and
// returns the log; the later tests cover keys that must not answer, replaced dialogs and dialogs
// closed by the program. The application is set globally with setDialogApplication(), so it is
// installed before a dialog is answered and cleared afterwards. Buttons count from 1, which leaves
// 0 and 100 free for Esc and the close box.
constexpr u32 kEsc = 0, kCloseBox = 100;  // answers besides the buttons

// A stand-in built the way the summary and the report are: the router
// only needs the dialog in its reference.
void standIn(DialogSlot slot, const Ref<Frame>& f, const Ref<AppDialogListener>& l, u32 buttons) {
  // The listener goes in at the start and the buttons get their codes from the order of adding, 1
  // up to `buttons`. Their labels are all "B" because the answer is chosen by code.
  Ref<StdDialog> d = beginMessageDialog(slot, f, str("stand-in"), StdDialog::kQuestion, l);
  for (u32 i = 0; i < buttons; ++i) d->addButton(str("B"));
  finishMessageDialog(d);
}

// One dialog, one answer and the exact calls expected from it, in order and with the tag of the
// receiver. An empty list means that the answer must reach nobody.
struct RouteCase {
  const char* name;
  std::function<void(const Ref<Frame>&, const Ref<AppDialogListener>&)> open;
  DialogSlot slot;
  u32 answer;  // button code, kEsc or kCloseBox
  Strings calls;
  bool staysOpen = false;
};

// Routes one case and answers the calls it made.
Strings answer(GuiHarness& gui, const RouteCase& c, Strings& log) {
  Ref<Frame> f = shownMain();
  // Both fakes write into one log under different tags, so a call that reaches the wrong receiver
  // fails the comparison: "own:leave" is not "app:leave".
  Ref<FakeApp> app = FakeApp::create(&log, "app"), own = FakeApp::create(&log, "own");
  setDialogApplication(app);
  c.open(f, own);
  gui.runUntilIdle();
  Ref<StdDialog> d = dialogRef(c.slot);
  EXPECT_TRUE(d && d->isShown());
  // The lines below use d, so a dialog that did not open ends the case here; the expectation above
  // has already failed it.
  if (!d) return {};
  if (c.answer == kEsc) {
    gui.key(HostKey::Escape);
  } else if (c.answer == kCloseBox) {
    // The close box has no button code, so it is hit by position, in the middle of its area.
    const Rect box = d->window()->closeBoxArea();
    gui.click(Point((box.l + box.r) / 2, (box.t + box.b) / 2));
  } else {
    EXPECT_TRUE(gui.click(d->button(c.answer)));
  }
  // Checked before the close below, which would hide whether the answer itself closed the dialog.
  EXPECT_EQ(d->isShown(), c.staysOpen);
  // The log is returned only after this close, so a call made by closing would also appear in it
  // and fail the case.
  d->close();
  setDialogApplication(nullptr);
  return log;
}

}  // namespace

TEST(DialogRouter, EachAnswerReachesItsOperation) {
  // These lambdas give every dialog the same signature. Where the second parameter has no name,
  // the dialog takes no listener and its answers can only reach the installed application. Taking
  // a listener does not mean using it: the abort question is given `own`, yet its answers are
  // expected at `app`.
  const auto summary = [](auto f, auto l) { standIn(DialogSlot::kCopySummary, f, l, 2); };
  const auto report = [](auto f, auto l) { standIn(DialogSlot::kCopyStatusReport, f, l, 3); };
  const auto abort = [](auto f, auto l) { AbortCopyDialog(f, l, false); };
  const auto abortAfter = [](auto f, auto l) { AbortAfterCopyDialog(f, l); };
  const auto exitQ = [](auto f, auto l) { ExitConfirmDialog(f, l); };
  const auto done = [](auto f, auto l) { CopyDoneDialog(f, l, {str("target")}); };
  const auto brenvik = [](auto f, auto l) { BrenvikInfoDialog(f, l); };
  const auto srcLock = [](auto f, auto) { SourceLockFailedDialog(f, str("C"), false, 1, 1); };
  const auto dstLock = [](auto f, auto) { TargetLockFailedDialog(f, str("D")); };
  const auto verifyOff = [](auto f, auto) { VerifyOffDialog(f, 1); };
  // The two error dialogs differ only in the top bit of the code: 0x80001002 is 0x1002 with
  // 0x80000000 added. With it set, the answers lead to postCopyStep instead of stopCopy.
  const auto running = [](auto f, auto) { CopyErrorDialog(f, 0x1002, 1, 1); };
  const auto afterEnd = [](auto f, auto) { CopyErrorDialog(f, 0x80001002, 1, 1); };
  const auto problems = [](auto f, auto) { CopyProblemsDialog(f, {str("target")}); };
  const auto mbrDone = [](auto f, auto) { MbrHelperDoneDialog(f, {1, 2, 3, 4}); };
  const auto format = [](auto f, auto) { FormatConfirmDialog(f, nullptr, nullptr); };
  const auto notice = [](auto f, auto) { StartupNoticeDialog(f); };
  using S = DialogSlot;
  // Button order differs between dialogs, so codes cannot be carried over: yes is 2 in the abort
  // question but 1 in the exit question. Where Esc makes a call, it is the call of one of the
  // buttons, such as mbrOptions(0,1) for "no repair"; elsewhere it makes none.
  const RouteCase cases[] = {
      {"summary: start", summary, S::kCopySummary, 2, {"own:dialogStartCopy(1,1)"}},
      {"summary: back", summary, S::kCopySummary, 1, {}},
      {"summary: Esc", summary, S::kCopySummary, kEsc, {}},
      {"abort: yes", abort, S::kAbortCopy, 2, {"app:terminateCopy"}},
      {"abort: continue", abort, S::kAbortCopy, 1, {"app:resumeCopy"}},
      {"abort: Esc continues", abort, S::kAbortCopy, kEsc, {"app:resumeCopy"}},
      {"abort: close box continues", abort, S::kAbortCopy, kCloseBox, {"app:resumeCopy"}},
      {"abort after: yes", abortAfter, S::kAbortAfterCopy, 2, {"own:confirmAbortAfterCopy"}},
      {"abort after: no", abortAfter, S::kAbortAfterCopy, 1, {"own:declineAbortAfterCopy"}},
      {"abort after: Esc", abortAfter, S::kAbortAfterCopy, kEsc, {"own:declineAbortAfterCopy"}},
      {"exit: yes", exitQ, S::kExitConfirm, 1, {"app:leave"}},
      {"exit: no", exitQ, S::kExitConfirm, 2, {}},
      {"exit: Esc stays", exitQ, S::kExitConfirm, kEsc, {}},
      {"exit: close box stays", exitQ, S::kExitConfirm, kCloseBox, {}},
      {"done: recommended repair", done, S::kCopyDone, 1, {"own:mbrOptions(0,0)"}},
      {"done: repair options", done, S::kCopyDone, 2, {"own:mbrOptions(1,0)"}},
      {"done: no repair", done, S::kCopyDone, 3, {"own:mbrOptions(0,1)"}},
      {"done: Esc repairs nothing", done, S::kCopyDone, kEsc, {"own:mbrOptions(0,1)"}},
      {"Brenvik: remove", brenvik, S::kBrenvikInfo, 1, {"own:removeMediaAndFinish"}},
      {"Brenvik: keep", brenvik, S::kBrenvikInfo, 2, {"own:finishCopy"}},
      {"Brenvik: Esc", brenvik, S::kBrenvikInfo, kEsc, {"own:finishCopy"}},
      {"report: new copy", report, S::kCopyStatusReport, 1, {"app:restartWizard"}},
      {"report: leave", report, S::kCopyStatusReport, 2, {"app:leave"}},
      {"report: table, the report stays", report, S::kCopyStatusReport, 3, {"app:showStatusTable(Main)"}, true},
      {"report: Esc", report, S::kCopyStatusReport, kEsc, {}},
      {"source lock: retry", srcLock, S::kSourceLockFailed, 1, {"app:dialogStartCopy(1,0)"}},
      {"source lock: unlocked", srcLock, S::kSourceLockFailed, 2, {"app:dialogStartCopy(0,0)"}},
      {"source lock: cancel", srcLock, S::kSourceLockFailed, 3, {}},
      {"source lock: Esc", srcLock, S::kSourceLockFailed, kEsc, {}},
      {"target lock: retry", dstLock, S::kTargetLockFailed, 1, {"app:dialogStartCopy(1,1)"}},
      {"target lock: cancel", dstLock, S::kTargetLockFailed, 2, {}},
      {"verify off: OK", verifyOff, S::kVerifyOff, 1, {"app:startCopy"}},
      {"verify off: Esc", verifyOff, S::kVerifyOff, kEsc, {"app:startCopy"}},
      {"running error: continue", running, S::kCopyError, 1, {"app:stopCopy(1)"}},
      {"running error: stop", running, S::kCopyError, 2, {"app:stopCopy(0)"}},
      {"running error: Esc stops", running, S::kCopyError, kEsc, {"app:stopCopy(0)"}},
      {"error after the end: button 1 goes on", afterEnd, S::kCopyError, 1, {"app:postCopyStep"}},
      {"error after the end: Esc goes on", afterEnd, S::kCopyError, kEsc, {"app:postCopyStep"}},
      {"problems: wipe", problems, S::kCopyProblems, 1, {"app:copyEnded(1)"}},
      {"problems: keep", problems, S::kCopyProblems, 2, {"app:copyEnded(0)"}},
      {"problems: Esc keeps", problems, S::kCopyProblems, kEsc, {"app:copyEnded(0)"}},
      {"repair done: OK", mbrDone, S::kMbrHelperDone, 1, {"app:openStatusReport"}},
      {"repair done: Esc", mbrDone, S::kMbrHelperDone, kEsc, {"app:openStatusReport"}},
      {"format: yes", format, S::kFormatConfirm, 1, {"app:startFormat"}},
      {"format: no", format, S::kFormatConfirm, 2, {}},
      {"a notice only closes", notice, S::kStartupNotice, 1, {}},
  };
  NumberTextsScope texts;
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness and an empty log for each case keep windows and calls of the one before out of
    // the comparison.
    GuiHarness gui;
    Strings log;
    EXPECT_EQ(answer(gui, c, log), c.calls);
  }
}

TEST(DialogRouter, EnterAloneAnswersNoQuestion) {
  NumberTextsScope texts;
  const std::pair<const char*, std::function<void(const Ref<Frame>&, const Ref<AppDialogListener>&)>> cases[] = {
      {"abort", [](auto f, auto l) { AbortCopyDialog(f, l, true); }},
      {"abort after", [](auto f, auto l) { AbortAfterCopyDialog(f, l); }},
      {"exit", [](auto f, auto l) { ExitConfirmDialog(f, l); }},
      {"repair", [](auto f, auto l) { CopyDoneDialog(f, l, {}); }},
      {"wipe", [](auto f, auto) { CopyProblemsDialog(f, {}); }},
      {"error", [](auto f, auto) { CopyErrorDialog(f, 0x1000, 1, 1); }},
      {"format", [](auto f, auto) { FormatConfirmDialog(f, nullptr, nullptr); }},
  };
  for (const auto& [name, open] : cases) {
    SCOPED_TRACE(name);
    GuiHarness gui;
    Ref<Frame> f = shownMain();
    // The same fake is passed as listener and installed as application, so a call by either way
    // ends up in `calls`.
    Ref<FakeApp> app = FakeApp::create();
    setDialogApplication(app);
    open(f, app);
    gui.key(HostKey::Enter);
    gui.key(HostKey::Space);
    EXPECT_TRUE(app->calls.empty());
    // Shows that the question is still open: its title comes from NumberTexts and begins with "T",
    // while the main window behind it is called "Main".
    EXPECT_EQ(gui.all().front()->window()->title()->str().substr(0, 1), "T");
    setDialogApplication(nullptr);
  }
}

TEST(DialogRouter, AReplacedDialogOnlyClosesAndNonDialogEventsAreIgnored) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Ref<FakeApp> app = FakeApp::create();
  setDialogApplication(app);
  ExitConfirmDialog(f, app);
  Ref<StdDialog> older = dialogRef(DialogSlot::kExitConfirm);
  ExitConfirmDialog(f, app);
  Ref<StdDialog> newer = dialogRef(DialogSlot::kExitConfirm);
  // The slot now refers to the second dialog, but the first stays on the screen and can still be
  // clicked. The checks below rest on these being two dialogs.
  ASSERT_NE(older, newer);
  older->window()->setPosition(Point(0, 0));  // both open centred: uncover the older
  gui.runUntilIdle();
  EXPECT_TRUE(older->isShown());
  // Button 1 is yes, which would record "leave" if the router still took answers from this dialog.
  // It may only close, and must leave the newer one open.
  gui.click(older->button(1));
  EXPECT_FALSE(older->isShown());
  EXPECT_TRUE(newer->isShown());
  EXPECT_TRUE(app->calls.empty());
  // The source of this event is a string and no dialog, so the router has to pass over it without
  // touching the open question.
  DialogEventRouter::instance()->handle(ActionEv::create(str("not a dialog")));
  EXPECT_TRUE(newer->isShown());
  // The newer dialog must still work after both events: its yes gives exactly one "leave", without
  // a tag because this fake has no shared log.
  gui.click(newer->button(1));
  EXPECT_EQ(app->calls, Strings{"leave"});
  setDialogApplication(nullptr);
}

TEST(DialogRouter, TheRepairQuestionClosesTheAbortQuestionsStillOpen) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Ref<FakeApp> app = FakeApp::create();
  setDialogApplication(app);
  AbortCopyDialog(f, app, false);
  AbortAfterCopyDialog(f, app);
  // Opening the repair question is what closes the other two. Had the user closed them with Esc,
  // "resumeCopy" and "declineAbortAfterCopy" would have been recorded.
  CopyDoneDialog(f, app, {});
  EXPECT_FALSE(dialogRef(DialogSlot::kAbortCopy)->isShown());
  EXPECT_FALSE(dialogRef(DialogSlot::kAbortAfterCopy)->isShown());
  EXPECT_TRUE(dialogRef(DialogSlot::kCopyDone)->isShown());
  EXPECT_TRUE(app->calls.empty());  // closed by the program: no answer
  setDialogApplication(nullptr);
}
