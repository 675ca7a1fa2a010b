/*
 * Follows a format job in a small window and replaces the wait line with the result.
 * startFormatWithStatus starts the job and create builds a panel for it; a timer tick each second
 * then reaches handle through the relay until the job is done, and showResult writes the outcome.
 * The window and the current panel are kept in static references, so there is one of each: a new
 * job empties the window and takes the place of the earlier panel.
 */
#include "dialogs/formatstatusdialog.h"

#include "app/entry.h"
#include "app/kivhw.h"
#include "app/resources.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "platform/gui/layout.h"
#include "platform/gui/stddialog.h"

namespace Orvane14 {

namespace {

constexpr u32 kBackground = 0xFFFFE1;

// Made by the first create and from then on only hidden, so the next job finds the same window
// again.
Ref<Dialog>& statusWindow() {
  static Ref<Dialog> w;
  return w;
}
// The panel the window shows, kept until the next one takes its place.
Ref<FormatStatusDialog>& shownPanel() {
  static Ref<FormatStatusDialog> p;
  return p;
}

// The panel listens to its own timer and button, which it holds: the relay
// holds the panel weakly, so that dropping the panel frees all three.
class WeakRelay : public EventListener {
 public:
  explicit WeakRelay(const Ref<EventListener>& owner) : owner_(owner) {}
  void handle(const Ref<Event>& e) override {
    // The lock yields a strong reference for the length of the call, so the panel cannot vanish
    // while it handles the event. An event that comes after the panel is gone is dropped.
    if (Ref<EventListener> o = owner_.lock()) o->handle(e);
  }

 private:
  WeakRef<EventListener> owner_;
};

// Returns the container it was given, so that creating it and setting its layout fit in one
// expression.
Ref<Container> column(const Ref<Container>& c) {
  Ref<VLayout> l = VLayout::create();
  l->setMargins(10, 10, 10, 10);
  l->setGaps(5, 5);
  c->setLayout(l);
  return c;
}

Ref<Label> line(const Ref<String>& text, bool bold) {
  Ref<Label> l = Label::create(text);
  l->setFont(bold ? Res::fontB7 : Res::fontN7);
  return l;
}

// Under Windows the targets are named by their drives alone and the partitions are ignored.
// Elsewhere the two vectors are read together, so position i in both must mean the same target.
Ref<String> listText(const Ref<TVector<u32>>& drives, const Ref<TVector<u32>>& partitions) {
  return isHostedOnWindows() ? letterListText(drives) : partitionListText(drives, partitions);
}

}  // namespace

FormatStatusDialog::FormatStatusDialog(const Ref<FormatJob>& job) : job_(job) {}

FormatStatusDialog::~FormatStatusDialog() {
  // The timer may still run here, when a new panel replaces this one before its job was done.
  if (timer_) timer_->stop();
}

Ref<Dialog> FormatStatusDialog::window() { return statusWindow(); }

Ref<FormatStatusDialog> FormatStatusDialog::create(const Ref<Frame>& frame, const Ref<FormatJob>& job,
                                                   const Ref<EventListener>& formatted) {
  App::Guard guard;
  bool created = false;
  if (!statusWindow()) {
    statusWindow() = Dialog::create(frame, catalogText(451), 1);
    statusWindow()->content()->setLayout(VLayout::create());
    created = true;
  } else {
    // Takes the earlier panel's widgets out of the window. The panel object itself lives on until
    // shownPanel is assigned below.
    statusWindow()->content()->removeAll();
  }
  Ref<FormatStatusDialog> d(new FormatStatusDialog(job));
  d->formatted_ = formatted;
  // The relay needs a reference to the finished object, so it is made here and not in the
  // constructor. Timer and button are given the relay and never the panel itself.
  d->relay_ = Ref<EventListener>(new WeakRelay(d));
  d->outer_ = column(Container::create(Container::kFilled, kBackground));
  d->inner_ = column(Container::create(Container::kFilled, kBackground));
  d->timer_ = WinTimer::create(1000);
  d->timer_->listeners()->add(d->relay_);
  d->timer_->start();
  d->close_ = StdDialog::createButton(catalogText(461));
  d->close_->setEnabled(false);
  d->close_->actionListeners()->add(d->relay_);
  d->inner_->add(line(catalogText(452), true));
  // Gives the panel a width of 200 while it shows only the wait line. showResult removes it along
  // with that line.
  d->inner_->add(Filler::create(0, Dim(200, 1)));
  d->outer_->add(d->inner_);
  d->outer_->add(d->close_);
  Ref<Dialog> w = statusWindow();
  w->content()->add(d->outer_);
  // The window holds only the containers, and startFormatWithStatus drops the returned reference.
  // Without this line the panel would be destroyed at once and its timer stopped. The assignment
  // also releases the panel before it.
  shownPanel() = d;
  w->content()->layout();
  // A window still on screen is not moved, so it stays where the user put it.
  if (created || !w->isShown()) {
    w->pack();
    w->setPosition(Point(200, 230));
  }
  w->show();
  return d;
}

void FormatStatusDialog::handle(const Ref<Event>& e) {
  // Everything but a timer tick is treated as a possible click on the close button, which counts
  // only once the result is shown.
  if (!WinTimerEv::cast(e)) {
    Ref<ButtonEv> b = ButtonEv::cast(e);
    if (b && b->type() == ButtonEv::kClicked && finished_ && statusWindow()) statusWindow()->hide();
    return;
  }
  // The test of finished_ keeps a tick that was already on its way when the timer stopped from
  // building the result twice.
  if (finished_ || !job_ || !job_->isDone()) return;
  showResult();
}

void FormatStatusDialog::showResult() {
  timer_->stop();
  // Up to four lines of the result. Entries left null are skipped when the labels are made, so
  // each outcome fills only what it needs.
  Ref<String> texts[4];
  bool bold[4] = {true, false, false, false};
  while (inner_->count() > 0) inner_->removeAt(0);
  const std::vector<u32> drives = job_->driveIndices(), parts = job_->partitionIndices();
  std::vector<u32> reload;
  // A single target needs no list of names, only whether it worked.
  if (job_->driveCount() == 1) {
    if (job_->succeeded(0)) {
      texts[0] = catalogText(453);
      reload.push_back(drives[0]);
    } else {
      texts[0] = catalogText(454);
      texts[1] = catalogText(455);
    }
  } else {
    // Splits the targets by outcome, keeping drive and partition at equal positions. With drives
    // 0, 1, 2 and a failure of the second, the good lists get 0 and 2, the bad ones 1, and the
    // mixed text below uses all four lines.
    Ref<TVector<u32>> okDrives = TVector<u32>::create(), okParts = TVector<u32>::create();
    Ref<TVector<u32>> badDrives = TVector<u32>::create(), badParts = TVector<u32>::create();
    for (u32 i = 0; i < job_->driveCount(); ++i) {
      const bool ok = job_->succeeded(i);
      (ok ? okDrives : badDrives)->append(drives[i]);
      (ok ? okParts : badParts)->append(parts[i]);
      if (ok) reload.push_back(drives[i]);
    }
    if (badDrives->count() == 0) {
      texts[0] = catalogText(456);
      texts[1] = catalogText(460)->concat(listText(okDrives, okParts));
    } else if (okDrives->count() == 0) {
      texts[0] = catalogText(457);
      texts[1] = catalogText(460)->concat(listText(badDrives, badParts));
      texts[2] = catalogText(455);
    } else {
      texts[0] = catalogText(458);
      texts[1] = catalogText(460)->concat(listText(okDrives, okParts));
      texts[2] = catalogText(459);
      bold[2] = true;
      texts[3] = catalogText(460)->concat(listText(badDrives, badParts));
    }
  }
  // Only drives with a formatted target are read again. A drive with two formatted partitions is
  // in the list twice and is read twice.
  for (u32 d : reload) KivHW::reloadDrive(d);
  for (u32 i = 0; i < 4; ++i)
    if (texts[i]) inner_->add(line(texts[i], bold[i]));
  finished_ = true;
  close_->setEnabled(true);
  if (Ref<Dialog> w = statusWindow()) {
    w->content()->layout();
    // The position is taken before pack and set again after it, so the window fits its new text
    // without leaving its place.
    const Point at = w->position();
    w->pack();
    w->setPosition(at);
  }
  // Told once, after the drive database holds the formatted drives anew.
  if (Ref<EventListener> told = std::move(formatted_)) told->handle(ActionEv::create(String::create("formatted")));
}

Ref<FormatJob> startFormatWithStatus(const Ref<Frame>& frame, const std::vector<u32>& drives,
                                     const std::vector<u32>& partitions, FormatFunction format,
                                     const Ref<EventListener>& formatted) {
  // The job is passed to the panel, which keeps it, so the caller may drop the result. When no job
  // starts, no window appears and an earlier one stays as it was.
  Ref<FormatJob> job = FormatJob::start(drives, partitions, format);
  if (job) FormatStatusDialog::create(frame, job, formatted);
  return job;
}

}  // namespace Orvane14
