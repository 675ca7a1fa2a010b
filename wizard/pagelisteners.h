// The one-operation listeners the wizard's pages and their wait dialogs call
// back through. They are declared here, below the application, so that the
// pages never include it; the control box and VortalyApp implement them.
#pragma once

#include "platform/core/object.h"

namespace Orvane14 {

// Told by the selector pages when their selection changes, so that the
// control box can enable the next button.
class PageOwner : public virtual Object {
 public:
  virtual void selectionChanged() = 0;
};

// Told once by the drive-information job when its estimates are done, on
// the job's thread under the GUI lock.
class EstimateListener : public virtual Object {
 public:
  virtual void estimatesReady() = 0;
};

// The hardware-scan wait dialog's way back into the wizard, once the drive
// database is ready.
class WizardPageListener : public virtual Object {
 public:
  virtual void next() = 0;
};

}  // namespace Orvane14
