// The fit check's dialogs, which the options page's check opens over the
// copy screen: the resize offer for a target the partitions can grow into
// (or shrink into), the size-problem notice for one below what the source
// shrinks to. A test that is about something else answers them as the
// copy had it before: "copy without resizing", and OK.
#pragma once

#include "dialogs/messagedialogs.h"
#include "dialogs/resizeproblemdialog.h"
#include "platform/gui/testing/harness.h"

namespace Orvane14::windowtest {

class FitDialogs {
 public:
  // Made before the options page's Next: what was open before does not
  // count.
  FitDialogs() : offerBefore_(ResizeProblemDialog::current()), noticeBefore_(SizeProblemDialog::current()) {}

  Ref<ResizeProblemDialog> offer() const {
    Ref<ResizeProblemDialog> d = ResizeProblemDialog::current();
    return d && d.get() != offerBefore_.get() && d->dialog()->isShown() ? d : nullptr;
  }
  Ref<SizeProblemDialog> notice() const {
    Ref<SizeProblemDialog> d = SizeProblemDialog::current();
    return d && d.get() != noticeBefore_.get() && d->dialog()->isShown() ? d : nullptr;
  }

  // The offer's "copy without resizing" (the partitions keep the source's
  // table), or the notice's OK. True when one of them was open.
  bool answerKeepingTheTable(GuiHarness& gui) const {
    bool answered = false;
    if (Ref<ResizeProblemDialog> d = offer()) {
      gui.click(Ref<Comp>(d->dialog()->button(2)));
      answered = true;
    }
    if (Ref<SizeProblemDialog> n = notice()) {
      gui.click(Ref<Comp>(n->dialog()->button(1)));
      answered = true;
    }
    gui.runUntilIdle();
    return answered;
  }

 private:
  Ref<ResizeProblemDialog> offerBefore_;
  Ref<SizeProblemDialog> noticeBefore_;
};

}  // namespace Orvane14::windowtest
