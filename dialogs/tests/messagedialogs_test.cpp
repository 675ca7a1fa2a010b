// What each message dialog shows: title, kind, texts in order and buttons.
#include "dialogs/messagedialogs.h"

#include <gtest/gtest.h>

#include "dialogs/tests/dialogtesting.h"

using namespace Orvane14;
using namespace Orvane14::testing;

namespace {

using Strings = std::vector<std::string>;

// One row of the table below: what to call, where the dialog is then found, and what it must show.
// Rows are filled by position, so the order of the fields must match the order of the values in
// each row.
struct ContentCase {
  const char* name;
  // One signature for every dialog: the rows whose dialog takes no listener simply leave the
  // second argument unused, so the loop can call all rows alike.
  std::function<void(const Ref<Frame>&, const Ref<AppDialogListener>&)> open;
  // The key handed to dialogRef after opening. Rows may share a slot, as the two abort rows and
  // the copy error rows do, so a row must be finished and closed before the next one opens.
  DialogSlot slot;
  const char* title;
  u32 kind;
  // Compared whole and in order. An empty string in the body is an entry of its own, standing
  // between groups of texts, and an empty list means that no text at all is expected, as for the
  // unknown copy error code.
  Strings body, buttons;
};

// Builds the list type that the format dialog takes. With no values it returns an empty list, not
// a null reference, which is what the row with several formats passes twice.
Ref<TVector<u32>> vec(std::initializer_list<u32> v) {
  Ref<TVector<u32>> r = TVector<u32>::create();
  for (u32 x : v) r->append(x);
  return r;
}

}  // namespace

TEST(MessageDialogs, EachShowsItsTitleKindTextsAndButtons) {
  // The expected texts are a T and a number, so this has to be in place before the first dialog
  // opens and must live until the last one has been compared.
  NumberTextsScope texts;
  constexpr u32 Q = StdDialog::kQuestion, N = StdDialog::kNotice, W = StdDialog::kWarning;
  // Two rows capture this by reference, so it has to outlive the loop that calls them. Both expect
  // the two lines in this order, after T24 and before an empty line.
  const TargetLines targets{str("Drive #2 TARGET"), str("Partition 1")};
  // Near-equal rows pin down one choice each. One drive letter gives T310, several give T314, and
  // the source lock joins them as "C: / D: / E:" where the target lock writes "F: G:". For copy
  // errors the top bit of the code changes the dialog: 0x1000 asks with T448 and T449, while
  // 0x80001000 is a notice with T448 alone. An image target, type 3, adds T444 to error 0x1000,
  // but an image source leaves error 0x1001 with T442 and T443.
  const ContentCase cases[] = {
      {"abort, one target", [](auto f, auto l) { AbortCopyDialog(f, l, false); }, DialogSlot::kAbortCopy, "T111", Q,
       {"T112", "T113"}, {"T115", "T116"}},
      {"abort, several targets", [](auto f, auto l) { AbortCopyDialog(f, l, true); }, DialogSlot::kAbortCopy, "T111",
       Q, {"T112", "T114"}, {"T115", "T116"}},
      {"abort after the copy pass", [](auto f, auto l) { AbortAfterCopyDialog(f, l); }, DialogSlot::kAbortAfterCopy,
       "T117", Q, {"T118", "T119", "T120"}, {"T121", "T122"}},
      {"exit", [](auto f, auto l) { ExitConfirmDialog(f, l); }, DialogSlot::kExitConfirm, "T123", Q, {"T124"},
       {"T125", "T126"}},
      {"repair question names its targets", [&](auto f, auto l) { CopyDoneDialog(f, l, targets); },
       DialogSlot::kCopyDone, "T268", Q, {"T269", "T270", "", "T24", "Drive #2 TARGET", "Partition 1", "", "T271"},
       {"T272", "T273", "T274"}},
      {"Brenvik", [](auto f, auto l) { BrenvikInfoDialog(f, l); }, DialogSlot::kBrenvikInfo, "T260", Q,
       {"T261", "T262", "T263", "T264", "", "T265"}, {"T266", "T267"}},
      {"start-up notice", [](auto f, auto) { StartupNoticeDialog(f); }, DialogSlot::kStartupNotice, "T186", N,
       {"T187", "T188", "T189", "T190", "T191", "T192", "", "T195"}, {"T196"}},
      {"invalid area", [](auto f, auto) { InvalidAreaDialog(f); }, DialogSlot::kInvalidArea, "T216", N,
       {"T217", "T218", "T219", "T220"}, {"T221"}},
      {"no source drive", [](auto f, auto) { NoSourceDriveDialog(f); }, DialogSlot::kNoSourceDrive, "T222", N,
       {"T223"}, {"T224"}},
      {"no target drive", [](auto f, auto) { NoTargetDriveDialog(f); }, DialogSlot::kNoTargetDrive, "T225", N,
       {"T226"}, {"T227"}},
      {"no source partition", [](auto f, auto) { NoSourcePartitionDialog(f); }, DialogSlot::kNoSourcePartition,
       "T228", N, {"T229"}, {"T230"}},
      {"no target partition", [](auto f, auto) { NoTargetPartitionDialog(f); }, DialogSlot::kNoTargetPartition,
       "T231", N, {"T232"}, {"T233"}},
      {"source lock, one letter, note, image target",
       [](auto f, auto) { SourceLockFailedDialog(f, str("C"), true, 1, 3); }, DialogSlot::kSourceLockFailed, "T309",
       Q, {"T310C: T312", "T318", "T319", "T321", "", "T537", "T538"}, {"T322", "T323", "T324"}},
      {"source lock, letters joined by a slash", [](auto f, auto) { SourceLockFailedDialog(f, str("CDE"), false, 1, 1); },
       DialogSlot::kSourceLockFailed, "T309", Q, {"T314C: / D: / E: T316", "T318", "T319", "T320"},
       {"T322", "T323", "T324"}},
      {"target lock, one letter", [](auto f, auto) { TargetLockFailedDialog(f, str("F")); },
       DialogSlot::kTargetLockFailed, "T309", Q, {"T310F: T313", "T318", "T319"}, {"T322", "T324"}},
      {"target lock, letters run together", [](auto f, auto) { TargetLockFailedDialog(f, str("FG")); },
       DialogSlot::kTargetLockFailed, "T309", Q, {"T314F: G: T317", "T318", "T319"}, {"T322", "T324"}},
      {"same disk", [](auto f, auto) { SameDiskDialog(f); }, DialogSlot::kSameDisk, "T325", Q, {"T326", "T327"},
       {"T328"}},
      {"copy error 0x1000, image target", [](auto f, auto) { CopyErrorDialog(f, 0x1000, 1, 3); },
       DialogSlot::kCopyError, "T440", Q, {"T441", "T443", "T444"}, {"T448", "T449"}},
      {"copy error 0x1001, image source", [](auto f, auto) { CopyErrorDialog(f, 0x1001, 3, 1); },
       DialogSlot::kCopyError, "T440", Q, {"T442", "T443"}, {"T448", "T449"}},
      {"copy error 0x1002 after the end: a notice that goes on", [](auto f, auto) { CopyErrorDialog(f, 0x80001002, 1, 1); },
       DialogSlot::kCopyError, "T440", N, {"T445"}, {"T448"}},
      {"copy error 0x1000 after the end: no offer to continue the copy",
       [](auto f, auto) { CopyErrorDialog(f, 0x80001000, 1, 1); }, DialogSlot::kCopyError, "T440", N, {"T443"},
       {"T448"}},
      {"copy error 0x1003", [](auto f, auto) { CopyErrorDialog(f, 0x1003, 1, 1); }, DialogSlot::kCopyError, "T440",
       Q, {"T446"}, {"T448", "T449"}},
      {"copy error 0x1004", [](auto f, auto) { CopyErrorDialog(f, 0x1004, 1, 1); }, DialogSlot::kCopyError, "T440",
       Q, {"T447"}, {"T448", "T449"}},
      {"copy error, unknown code", [](auto f, auto) { CopyErrorDialog(f, 0x77, 1, 1); }, DialogSlot::kCopyError,
       "T440", Q, {}, {"T448", "T449"}},
      {"image target 0x1000", [](auto f, auto) { ImageTargetProblemDialog(f, 0x1000); },
       DialogSlot::kImageTargetProblem, "T433", Q, {"T434", "T435"}, {"T439"}},
      {"image target 0x1001: a title of its own", [](auto f, auto) { ImageTargetProblemDialog(f, 0x1001); },
       DialogSlot::kImageTargetProblem, "T656", Q, {"T434", "T435", "T657"}, {"T439"}},
      {"image target 0x1004", [](auto f, auto) { ImageTargetProblemDialog(f, 0x1004); },
       DialogSlot::kImageTargetProblem, "T433", Q, {"T434", "T438"}, {"T439"}},
      {"image target, unknown code", [](auto f, auto) { ImageTargetProblemDialog(f, 5); },
       DialogSlot::kImageTargetProblem, "T433", Q, {"T434"}, {"T439"}},
      {"wipe question names its targets, and is a question", [&](auto f, auto) { CopyProblemsDialog(f, targets); },
       DialogSlot::kCopyProblems, "T348", Q,
       {"T350", "", "T351", "T352", "T353", "", "T24", "Drive #2 TARGET", "Partition 1", "", "T354", "T355"},
       {"T356", "T357"}},
      {"repair done with the old signature", [](auto f, auto) { MbrHelperDoneDialog(f, {0x0A, 0xB0, 0x00, 0xFF}); },
       DialogSlot::kMbrHelperDone, "T367", N, {"T368", "T369", "", "T370", "0A B0 00 FF "}, {"T371"}},
      {"format, several", [](auto f, auto) { FormatConfirmDialog(f, vec({}), vec({})); }, DialogSlot::kFormatConfirm,
       "T417", Q, {"T419", "T421", "", "T423", "T427"}, {"T428", "T429"}},
      {"format, one entry of a missing drive", [](auto f, auto) { FormatConfirmDialog(f, vec({999}), vec({0})); },
       DialogSlot::kFormatConfirm, "T416", Q, {"T418", "T420", "", "T422"}, {"T428", "T429"}},
      {"nothing to format", [](auto f, auto) { NothingToFormatDialog(f); }, DialogSlot::kNothingToFormat, "T430", N,
       {"T431"}, {"T432"}},
      {"verify off, image target", [](auto f, auto) { VerifyOffDialog(f, 3); }, DialogSlot::kVerifyOff, "T499", N,
       {"T500", "T501"}, {"T504"}},
      {"verify off, drive target", [](auto f, auto) { VerifyOffDialog(f, 1); }, DialogSlot::kVerifyOff, "T499", N,
       {"T502", "T503"}, {"T504"}},
      {"drive too large", [](auto f, auto) { DriveTooLargeDialog(f); }, DialogSlot::kDriveTooLarge, "T523", N,
       {"T524", "T525"}, {"T526"}},
      {"image location, severe", [](auto f, auto) { ImageLocationNoticeDialog(f, true, true); },
       DialogSlot::kImageLocationNotice, "T528", W, {"T530", "T533", "T534"}, {"T526"}},
      {"image location, target page", [](auto f, auto) { ImageLocationNoticeDialog(f, false, true); },
       DialogSlot::kImageLocationNotice, "T529", N, {"T530", "T532", "T533", "T534"}, {"T526"}},
      {"image location, source page", [](auto f, auto) { ImageLocationNoticeDialog(f, false, false); },
       DialogSlot::kImageLocationNotice, "T529", N, {"T530", "T531", "T533", "T534", "T535"}, {"T526"}},
      {"sector sizes differ", [](auto f, auto) { SectorSizeMismatchDialog(f); }, DialogSlot::kSectorSizeMismatch,
       "T592", N, {"T593"}, {"T594"}},
      {"no copy type", [](auto f, auto) { NoCopyTypeDialog(f); }, DialogSlot::kNoCopyType, "T677", N, {"T678"},
       {"T594"}},
  };
  // The frame is never shown and no events are run in this test, so each dialog has to be complete
  // and shown by the time its opening call returns.
  Ref<Frame> f = Frame::create(str("Main"), 0);
  // One listener serves all rows, so a call made by any dialog that was given it is still on
  // record after the loop.
  Ref<FakeApp> app = FakeApp::create();
  for (const ContentCase& c : cases) {
    // The checks are the same lines for every row, so without the name a failure would not tell
    // which dialog it came from.
    SCOPED_TRACE(c.name);
    c.open(f, app);
    // The opening calls give nothing back to the test; the slot is the way to the dialog just
    // opened.
    Ref<StdDialog> d = dialogRef(c.slot);
    // Stops the whole test, since the next lines would go through a null reference. The checks
    // after it only record a failure and let the remaining rows run.
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->isShown());
    EXPECT_EQ(d->window()->title()->str(), c.title);
    // The kind is checked apart from the texts because it can change while the title stays: T440
    // appears both as a question and as a notice.
    EXPECT_EQ(d->kind(), c.kind);
    EXPECT_FALSE(d->window()->isModal());
    // Comparing the full list also catches a text too many, a missing empty line or two texts
    // swapped, which a search for single texts would miss.
    EXPECT_EQ(bodyTexts(d), c.body);
    EXPECT_EQ(buttonTexts(d), c.buttons);
    // Closed by code and not through a button, so no answer is given and the next row, perhaps of
    // the same slot, starts with this dialog gone.
    d->close();
  }
  // Opening a dialog and closing it by code must not count as an answer, so nothing may have
  // reached the listener in any row.
  EXPECT_TRUE(app->calls.empty());
}

// Runs the dialog twice, first answered by Escape and then by its button. Both must hide it, and
// neither may reach the application object.
TEST(MessageDialogs, TheSizeProblemClosesItselfOnAnyAnswer) {
  NumberTextsScope texts;
  GuiHarness gui;
  Ref<Frame> f = shownMain();
  Ref<FakeApp> app = FakeApp::create();
  // Set outside any dialog, so it would outlast this test; the last line takes it back so that
  // later tests don't find this object there.
  setDialogApplication(app);
  for (int answer = 0; answer < 2; ++answer) {
    SCOPED_TRACE(answer);
    // Creating it is enough to open it; the test then gets hold of it through current(), and each
    // pass creates a new one.
    SizeProblemDialog::create(f);
    // Lets the pending window work finish before the dialog is read and before a key or click is
    // sent to it.
    gui.runUntilIdle();
    Ref<StdDialog> d = SizeProblemDialog::current()->dialog();
    EXPECT_EQ(d->window()->title()->str(), "T634");
    EXPECT_EQ(bodyTexts(d), (Strings{"T635", "T636"}));
    EXPECT_EQ(buttonTexts(d), Strings{"T637"});
    // Pass 0 uses the keyboard and pass 1 the mouse. The dialog has a single button, T637, which
    // is fetched as number 1.
    if (answer == 0)
      gui.key(HostKey::Escape);
    else
      gui.click(d->button(1));
    // Checked straight after the input, with no further run of the events, so the answer itself
    // has to hide the dialog.
    EXPECT_FALSE(d->isShown());
  }
  EXPECT_TRUE(app->calls.empty());
  setDialogApplication(nullptr);
}
