// The windowed copy: from the summary through the locks, the running task
// and its pauses to the end of the copy, the repair offer and the report.
#include "window/vortalyapp.h"

namespace Orvane14 {

void VortalyApp::showCopySummary() {}
void VortalyApp::dialogStartCopy(bool, bool) {}
void VortalyApp::startCopy() {}
void VortalyApp::showMemoryInfo() {}
void VortalyApp::progressTick() {}
void VortalyApp::timerTick() {}
void VortalyApp::askAbortCopy() {}
void VortalyApp::resumeCopy() {}
void VortalyApp::terminateCopy() {}
void VortalyApp::stopCopy(bool resume) {
  if (resume)
    resumeCopy();
  else
    terminateCopy();
}
void VortalyApp::postCopyStep() {}
void VortalyApp::copyEnded(bool) {}
void VortalyApp::copyFinished() {}
void VortalyApp::mbrOptions(bool, bool) {}
void VortalyApp::openStatusReport() {}
void VortalyApp::showStatusTable(const Ref<Frame>&) {}
void VortalyApp::startFormat() {}
void VortalyApp::removeMediaAndFinish() {
  copyWorker_->removeMedia();
  copyFinished();
}

}  // namespace Orvane14
