/*
 * Puts together the application's message boxes from numbered catalogue texts. Apart from the size
 * problem, a box is begun in a slot of its own with beginMessageDialog, gets its headings and
 * lines in reading order, then its buttons, and goes to finishMessageDialog last. Bodies of fixed
 * texts are handed to simpleDialog as a list; those that depend on targets, drives, error codes or
 * build data are assembled step by step. The size problem box stands apart: it makes its StdDialog
 * itself, acts as its own listener and is kept in a static reference.
 */
#include "dialogs/messagedialogs.h"

#include <cstdio>

#include "app/buildinfo.h"
#include "app/drive.h"
#include "app/drivepartition.h"
#include "app/entry.h"
#include "app/kivhw.h"
#include "app/resources.h"
#include "app/sizetext.h"
#include "app/texttable.h"

namespace Orvane14 {

namespace {

Ref<String> text(u32 n) { return catalogText(n); }
void line(const Ref<StdDialog>& d, u32 n) { d->addLine(text(n)); }
void heading(const Ref<StdDialog>& d, u32 n) { d->addHeading(Res::fontB7, text(n)); }
void emptyLine(const Ref<StdDialog>& d) { d->addLine(String::create()); }
// Buttons are added in the order of the list.
void buttons(const Ref<StdDialog>& d, std::initializer_list<u32> texts) {
  for (u32 n : texts) d->addButton(text(n));
}

// A dialog made only of headings and lines given by number (0 = an empty
// line), with its buttons.
struct Item {
  enum Kind { kLine, kHeading, kEmpty } kind;
  u32 text;
};
constexpr Item ln(u32 n) { return {Item::kLine, n}; }
constexpr Item hd(u32 n) { return {Item::kHeading, n}; }
// The kind alone makes the line empty; its text number is not read.
constexpr Item empty{Item::kEmpty, 0};

// Runs the whole sequence of begin, body, buttons and finish for one box. Without a listener
// argument a null one is passed on.
void simpleDialog(DialogSlot slot, const Ref<Frame>& frame, u32 title, u32 kind, std::initializer_list<Item> body,
                  std::initializer_list<u32> buttonTexts, const Ref<AppDialogListener>& listener = nullptr) {
  Ref<StdDialog> d = beginMessageDialog(slot, frame, text(title), kind, listener);
  for (const Item& i : body) {
    if (i.kind == Item::kLine)
      line(d, i.text);
    else if (i.kind == Item::kHeading)
      heading(d, i.text);
    else
      emptyLine(d);
  }
  buttons(d, buttonTexts);
  finishMessageDialog(d);
}

// The targets under their heading, as the summary shows them.
void targetBlock(const Ref<StdDialog>& d, const TargetLines& targets) {
  // No targets means no heading and no empty line either, so callers need not check first.
  if (targets.empty()) return;
  emptyLine(d);
  heading(d, 24);
  // A null entry still takes a row, as an empty line.
  for (const Ref<String>& t : targets) d->addLine(t ? t : String::create());
}

// Differs from filled on an empty string, which is present but not filled. The version box relies
// on this to tell a blank line from the end of the text.
bool present(const Ref<String>& s) { return static_cast<bool>(s); }
bool filled(const Ref<String>& s) { return s && s->length() > 0; }

Ref<String> hex2(u8 b) {
  char buf[3];
  // Two digits and the terminator fill the three bytes: 10 becomes "0A".
  std::snprintf(buf, sizeof buf, "%02X", b);
  return str(buf);
}

}  // namespace

// ---- questions with a listener ----

void AbortCopyDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener, bool multipleTargets) {
  simpleDialog(DialogSlot::kAbortCopy, frame, 111, StdDialog::kQuestion, {ln(112), ln(multipleTargets ? 114 : 113)},
               {115, 116}, listener);
}

void AbortAfterCopyDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener) {
  simpleDialog(DialogSlot::kAbortAfterCopy, frame, 117, StdDialog::kQuestion, {ln(118), ln(119), ln(120)},
               {121, 122}, listener);
}

void ExitConfirmDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener) {
  simpleDialog(DialogSlot::kExitConfirm, frame, 123, StdDialog::kQuestion, {ln(124)}, {125, 126}, listener);
}

void CopyDoneDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener, const TargetLines& targets) {
  Ref<StdDialog> d = beginMessageDialog(DialogSlot::kCopyDone, frame, text(268), StdDialog::kQuestion, listener);
  closeAbortConfirmations();
  line(d, 269);
  line(d, 270);
  // targetBlock brings its own empty line above; the one below belongs here, so that without
  // targets 271 follows 270 directly.
  if (!targets.empty()) {
    targetBlock(d, targets);
    emptyLine(d);
  }
  line(d, 271);
  buttons(d, {272, 273, 274});
  finishMessageDialog(d);
}

void BrenvikInfoDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener) {
  simpleDialog(DialogSlot::kBrenvikInfo, frame, 260, StdDialog::kQuestion,
               {ln(261), ln(262), ln(263), ln(264), empty, ln(265)}, {266, 267}, listener);
}

// ---- notices ----

void StartupNoticeDialog(const Ref<Frame>& frame) {
  simpleDialog(DialogSlot::kStartupNotice, frame, 186, StdDialog::kNotice,
               {hd(187), ln(188), ln(189), ln(190), ln(191), ln(192), empty, ln(195)}, {196});
}

void VersionInfoDialog(const Ref<Frame>& frame) {
  Ref<StdDialog> d = beginMessageDialog(DialogSlot::kVersionInfo, frame, text(161), StdDialog::kNotice);
  if (Ref<String> l = BuildInfo::line(10)) d->addHeading(Res::fontB7, l);
  for (u32 n : {11u, 12u})
    if (Ref<String> l = BuildInfo::line(n)) d->addLine(l);
  if (Ref<String> l = BuildInfo::line(13); filled(l)) d->addLine(l);
  if (Ref<String> l = BuildInfo::line(15)) d->addLine(l);
  bool anyBuild = false;
  // Looks ahead over 4 to 9 so that the separating empty line is added only when at least one of
  // them will follow it.
  for (u32 n = 4; n <= 9; ++n) anyBuild = anyBuild || filled(BuildInfo::line(n));
  if (anyBuild) {
    emptyLine(d);
    if (Ref<String> l = BuildInfo::line(4); filled(l)) d->addHeading(Res::fontB7, l);
    for (u32 n = 5; n <= 9; ++n)
      if (Ref<String> l = BuildInfo::line(n); filled(l)) d->addLine(l);
  }
  emptyLine(d);
  if (Ref<String> l = BuildInfo::line(16)) d->addHeading(Res::fontB7, l);
  // Runs until the first null line. An empty line is shown as a blank row and does not end the
  // loop, but a missing number in between would cut off the rest.
  for (u32 n = 17; present(BuildInfo::line(n)); ++n) d->addLine(BuildInfo::line(n));
  buttons(d, {162});
  finishMessageDialog(d);
}

void InvalidAreaDialog(const Ref<Frame>& frame) {
  simpleDialog(DialogSlot::kInvalidArea, frame, 216, StdDialog::kNotice, {hd(217), ln(218), ln(219), ln(220)},
               {221});
}

void NoSourceDriveDialog(const Ref<Frame>& frame) {
  simpleDialog(DialogSlot::kNoSourceDrive, frame, 222, StdDialog::kNotice, {hd(223)}, {224});
}

void NoTargetDriveDialog(const Ref<Frame>& frame) {
  simpleDialog(DialogSlot::kNoTargetDrive, frame, 225, StdDialog::kNotice, {hd(226)}, {227});
}

void NoSourcePartitionDialog(const Ref<Frame>& frame) {
  simpleDialog(DialogSlot::kNoSourcePartition, frame, 228, StdDialog::kNotice, {hd(229)}, {230});
}

void NoTargetPartitionDialog(const Ref<Frame>& frame) {
  simpleDialog(DialogSlot::kNoTargetPartition, frame, 231, StdDialog::kNotice, {hd(232)}, {233});
}

void SameDiskDialog(const Ref<Frame>& frame) {
  simpleDialog(DialogSlot::kSameDisk, frame, 325, StdDialog::kQuestion, {ln(326), ln(327)}, {328});
}

void CopyProblemsDialog(const Ref<Frame>& frame, const TargetLines& targets) {
  // A question, not a notice: its first answer wipes the targets, so Enter
  // alone must not take it.
  Ref<StdDialog> d = beginMessageDialog(DialogSlot::kCopyProblems, frame, text(348), StdDialog::kQuestion);
  heading(d, 350);
  emptyLine(d);
  line(d, 351);
  line(d, 352);
  line(d, 353);
  targetBlock(d, targets);
  emptyLine(d);
  line(d, 354);
  line(d, 355);
  buttons(d, {356, 357});
  finishMessageDialog(d);
}

void NothingToFormatDialog(const Ref<Frame>& frame) {
  simpleDialog(DialogSlot::kNothingToFormat, frame, 430, StdDialog::kNotice, {hd(431)}, {432});
}

void DriveTooLargeDialog(const Ref<Frame>& frame) {
  simpleDialog(DialogSlot::kDriveTooLarge, frame, 523, StdDialog::kNotice, {ln(524), ln(525)}, {526});
}

void SectorSizeMismatchDialog(const Ref<Frame>& frame) {
  simpleDialog(DialogSlot::kSectorSizeMismatch, frame, 592, StdDialog::kNotice, {hd(593)}, {594});
}

void NoCopyTypeDialog(const Ref<Frame>& frame) {
  // The button text 594 is shared with SectorSizeMismatchDialog; a change to that text shows in
  // both.
  simpleDialog(DialogSlot::kNoCopyType, frame, 677, StdDialog::kNotice, {hd(678)}, {594});
}

// ---- with arguments ----

namespace {

// One letter: "<310><letter>: <312|313>". Several: the source joins
// "<letter>:" with " / " and ends " <316>", the target runs "<letter>: "
// together and ends "<317>".
Ref<String> lockHeading(const Ref<String>& letters, bool source) {
  // For the source, "C" gives "<310>C: <312>" and "CD" gives "<314>C: / D: <316>"; for the target,
  // "CD" gives "<314>C: D: <317>". Null or empty letters take the form for several, with no letter
  // between its two texts.
  const std::string l = letters ? letters->str() : std::string();
  if (l.size() == 1) return text(310)->concat(l)->concat(": ")->concat(text(source ? 312 : 313));
  Ref<String> h = text(314);
  for (size_t i = 0; i < l.size(); ++i) {
    if (source) {
      if (i > 0) h = h->concat(" / ");
      h = h->concat(std::string_view(&l[i], 1))->concat(":");
    } else {
      h = h->concat(std::string_view(&l[i], 1))->concat(": ");
    }
  }
  return source ? h->concat(" ")->concat(text(316)) : h->concat(text(317));
}

}  // namespace

void SourceLockFailedDialog(const Ref<Frame>& frame, const Ref<String>& letters, bool sparsaNote, u32 srcType,
                            u32 dstType) {
  (void)srcType;  // the dialog reads only the target type
  Ref<StdDialog> d = beginMessageDialog(DialogSlot::kSourceLockFailed, frame, text(309), StdDialog::kQuestion);
  d->addHeading(Res::fontB7, lockHeading(letters, true));
  line(d, 318);
  line(d, 319);
  // Exactly one of the two texts appears, so the body keeps its length either way.
  line(d, sparsaNote ? 321 : 320);
  if (dstType == 3) {
    emptyLine(d);
    line(d, 537);
    line(d, 538);
  }
  buttons(d, {322, 323, 324});
  finishMessageDialog(d);
}

void TargetLockFailedDialog(const Ref<Frame>& frame, const Ref<String>& letters) {
  Ref<StdDialog> d = beginMessageDialog(DialogSlot::kTargetLockFailed, frame, text(309), StdDialog::kQuestion);
  d->addHeading(Res::fontB7, lockHeading(letters, false));
  line(d, 318);
  line(d, 319);
  // The same title and texts as for the source, but without the answer 323.
  buttons(d, {322, 324});
  finishMessageDialog(d);
}

void CopyErrorDialog(const Ref<Frame>& frame, u32 code, u32 srcType, u32 dstType) {
  // After the end there is nothing left to resume or stop: the report of
  // the error is a notice with one answer that goes on, never a question
  // whose "terminate" would do the same.
  const bool afterEnd = (code & 0x80000000u) != 0;
  Ref<StdDialog> d = beginMessageDialog(DialogSlot::kCopyError, frame, text(440),
                                        afterEnd ? StdDialog::kNotice : StdDialog::kQuestion);
  // Stored whole, with the top bit, and overwritten by the next copy error.
  heldCopyErrorCode() = code;
  // The target type is looked at first: if both types are 3, only 441 is shown.
  if (dstType == 3)
    line(d, 441);
  else if (srcType == 3)
    line(d, 442);
  // The top bit only says that the copy had ended; the rest is the reason. 0x1000 shows 443 and
  // 444 with two buttons, while 0x80001000 shows 443 alone with the single button 448. An unlisted
  // reason adds no line, yet the box still opens with its buttons.
  switch (code & 0x7FFFFFFFu) {
    case 0x1000:
      line(d, 443);
      if (!afterEnd) line(d, 444);
      break;
    case 0x1001:
      line(d, 443);
      break;
    case 0x1002:
      line(d, 445);
      break;
    case 0x1003:
      line(d, 446);
      break;
    case 0x1004:
      line(d, 447);
      break;
    default:
      break;
  }
  if (afterEnd)
    buttons(d, {448});
  else
    buttons(d, {448, 449});
  finishMessageDialog(d);
}

void ImageTargetProblemDialog(const Ref<Frame>& frame, u32 code) {
  const u32 c = code & 0x7FFFFFFFu;
  Ref<StdDialog> d =
      beginMessageDialog(DialogSlot::kImageTargetProblem, frame, text(c == 0x1001 ? 656 : 433), StdDialog::kQuestion);
  line(d, 434);
  switch (c) {
    case 0x1000:
      line(d, 435);
      break;
    case 0x1001:
      line(d, 435);
      line(d, 657);
      break;
    case 0x1002:
      line(d, 436);
      break;
    case 0x1003:
      line(d, 437);
      break;
    case 0x1004:
      line(d, 438);
      break;
    default:
      break;
  }
  buttons(d, {439});
  finishMessageDialog(d);
}

void MbrHelperDoneDialog(const Ref<Frame>& frame, const std::array<u8, 4>& signature) {
  Ref<StdDialog> d = beginMessageDialog(DialogSlot::kMbrHelperDone, frame, text(367), StdDialog::kNotice);
  heading(d, 368);
  line(d, 369);
  emptyLine(d);
  line(d, 370);
  Ref<String> sig = String::create();
  // Bytes appear in array order, each followed by a space: 1A, 2B, 03, F4 gives "1A 2B 03 F4 ".
  for (u8 b : signature) sig = sig->concat(hex2(b))->concat(" ");
  d->addHeading(Res::fontB7, sig);
  buttons(d, {371});
  finishMessageDialog(d);
}

void FormatConfirmDialog(const Ref<Frame>& frame, Ref<TVector<u32>> drives, Ref<TVector<u32>> partitions) {
  // Null lists are treated as empty, so the counts below can be read without further checks.
  if (!drives) drives = TVector<u32>::create();
  if (!partitions) partitions = TVector<u32>::create();
  // Counts drives, not partitions. An empty drive list takes the plural wording, like two or more.
  const bool one = drives->count() == 1;
  Ref<StdDialog> d =
      beginMessageDialog(DialogSlot::kFormatConfirm, frame, text(one ? 416 : 417), StdDialog::kQuestion);
  heading(d, one ? 418 : 419);
  heading(d, one ? 420 : 421);
  emptyLine(d);
  line(d, one ? 422 : 423);
  // Stays null for several drives. If a single drive is not found, its detail lines are left out
  // and the question is still asked.
  const Ref<Drive> drive = one ? KivHW::drive(drives->at(0)) : nullptr;
  // Hosted on Windows the drive numbers name volumes, so the text is built from the drives alone
  // and the partition list is not used.
  if (isHostedOnWindows()) {
    if (one) {
      // A volume of the host: its physical drive, then the volume itself.
      if (drive) {
        if (Ref<Drive> phys = drive->physicalDrive()) {
          const s32 at = KivHW::indexOf(phys);
          d->addLine(text(424)->concat(driveText(phys, static_cast<u32>(at))));
          d->addLine(text(426)->concat(volumeText(drive)));
        }
      }
    } else {
      d->addLine(text(427)->concat(letterListText(drives)));
    }
  } else if (one) {
    if (drive) {
      d->addLine(text(424)->concat(driveText(drive, drives->at(0))));
      // A whole drive comes with no partition entry and gets only its drive line; otherwise the
      // first entry is the one named.
      if (partitions->count() > 0)
        if (Ref<DrivePartition> p = drive->partition(partitions->at(0))) d->addLine(text(426)->concat(partitionText(p)));
    }
  } else {
    d->addLine(text(427)->concat(partitionListText(drives, partitions)));
  }
  buttons(d, {428, 429});
  finishMessageDialog(d);
}

void VerifyOffDialog(const Ref<Frame>& frame, u32 dstType) {
  // Only the two headings depend on the target type; slot, title and button are the same.
  if (dstType == 3)
    simpleDialog(DialogSlot::kVerifyOff, frame, 499, StdDialog::kNotice, {hd(500), hd(501)}, {504});
  else
    simpleDialog(DialogSlot::kVerifyOff, frame, 499, StdDialog::kNotice, {hd(502), hd(503)}, {504});
}

void ImageLocationNoticeDialog(const Ref<Frame>& frame, bool severe, bool targetPage) {
  Ref<StdDialog> d = beginMessageDialog(DialogSlot::kImageLocationNotice, frame, text(severe ? 528 : 529),
                                        severe ? StdDialog::kWarning : StdDialog::kNotice);
  heading(d, 530);
  // The lines after heading 530 are 533 and 534 when severe, 531, 533, 534 and 535 on the source
  // page, and 532, 533 and 534 on the target page. When severe, targetPage makes no difference.
  if (!severe) line(d, targetPage ? 532 : 531);
  line(d, 533);
  line(d, 534);
  if (!severe && !targetPage) line(d, 535);
  buttons(d, {526});
  finishMessageDialog(d);
}

// ---- the size problem ----

namespace {
// Holds the last box made, also after it was answered, until the next create replaces it.
Ref<SizeProblemDialog> sizeProblemRef;
}

void SizeProblemDialog::create(const Ref<Frame>& frame) {
  Ref<SizeProblemDialog> self(new SizeProblemDialog());
  Ref<StdDialog> d = StdDialog::create(frame, text(634), 5);
  self->dialog_ = d;
  d->addLine(text(635));
  d->addLine(text(636));
  d->addButton(text(637));
  d->listeners()->add(self);
  // Set before show, so that current() already returns this box when the window appears.
  sizeProblemRef = self;
  d->show();
}

Ref<SizeProblemDialog> SizeProblemDialog::current() { return sizeProblemRef; }

// The box has a single button, so every event it reports is taken as the answer, whatever its
// type.
void SizeProblemDialog::handle(const Ref<Event>& e) {
  (void)e;
  if (!dialog_) return;
  dialog_->close();
  // The dialog and its listener hold each other: let go once answered.
  dialog_->listeners()->remove(Ref<EventListener>(this));
}

}  // namespace Orvane14
