/*
 * Puts up a one-line notice without adding a button; the caller keeps the returned object and
 * calls close on it when the repair is over.
 */
#include "dialogs/mbrhelperwaitdialog.h"

#include "app/texttable.h"

namespace Orvane14 {

Ref<MbrHelperWaitDialog> MbrHelperWaitDialog::show(const Ref<Frame>& frame) {
  Ref<MbrHelperWaitDialog> w(new MbrHelperWaitDialog());
  w->dialog_ = StdDialog::create(frame, catalogText(571), 1, true);
  w->dialog_->setKind(StdDialog::kNotice);
  w->dialog_->addLine(catalogText(572));
  w->dialog_->show();
  return w;
}

void MbrHelperWaitDialog::close() {
  if (dialog_) dialog_->close();
}

}  // namespace Orvane14
