// The notice shown while boot repair runs. It is modal for the main frame:
// no page button, start or close takes input until the repair is over,
// and it has no answer of its own (the close box and Esc do nothing).
#pragma once

#include "platform/gui/stddialog.h"

namespace Orvane14 {

class MbrHelperWaitDialog : public virtual Object {
 public:
  static Ref<MbrHelperWaitDialog> show(const Ref<Frame>& frame);
  void close();
  Ref<StdDialog> dialog() const { return dialog_; }

 private:
  MbrHelperWaitDialog() = default;
  Ref<StdDialog> dialog_;
};

}  // namespace Orvane14
