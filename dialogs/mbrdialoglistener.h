// How the boot-repair options dialog answers the application, which stands
// above the dialogs.
#pragma once

#include "bootrepair/mbrhelper.h"

namespace Orvane14 {

class MbrDialogListener : public virtual Object {
 public:
  // The dialog was cancelled: no repair, the status report.
  virtual void statusReport() = 0;
  // The confirmed steps and geometry; `winAlert` false from the dialog.
  virtual void dialogExecuteMbrHelper(MbrHelperOptions opts, bool winAlert) = 0;
};

}  // namespace Orvane14
