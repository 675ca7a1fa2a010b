// The copy summary shown before a copy starts: what is read, what is
// written over, and a coloured warning when the source is larger than the
// target. Button 1 (cancel) only closes it; button 2 starts the copy.
#pragma once

#include "dialogs/appdialoglistener.h"
#include "dialogs/messagedialogs.h"
#include "imaging/places/imagedescriptor.h"
#include "platform/core/containers.h"
#include "platform/gui/stddialog.h"

namespace Orvane14 {

// What the summary names. Drives are drive-database indices; a partition
// index of all ones means none (a whole drive or a Windows volume).
struct CopySummary {
  u32 srcType = 0;  // 1 drive, 2 partition, 3 image
  u32 srcDrive = 0;
  u32 srcPart = kAllOnes32;
  bool srcArea = false;
  u64 srcStart = 0, srcEnd = 0;
  u32 dstType = 0;
  u32 dstDrive = 0;    // the first target
  u32 dstPart = kAllOnes32;
  bool dstArea = false;
  u64 dstStart = 0, dstEnd = 0;
  u32 count = 0;  // number of targets
  Ref<TVector<u32>> dstDrives;  // every target's drive
  Ref<TVector<u32>> dstParts;   // parallel to dstDrives
  Ref<String> srcImageName, dstImageName;
  Ref<ImageDescriptor> srcImage;  // the image chosen as source, when it is one
  bool resizePlanned = false;     // a resize plan was accepted: no size warning
};

// The blocks the copy reads and the fewest blocks any target offers, as
// the summary compares them.
u64 summarySourceSize(const CopySummary& s);
u64 summaryTargetSize(const CopySummary& s);

// The lines that name the targets, as the summary shows them under its
// targets heading; the questions after a copy name the targets with them.
TargetLines copySummaryTargetLines(const CopySummary& s);

// Shows the summary (the copy summary's dialog reference holds it); its
// start answer reaches `listener` as dialogStartCopy(true, true).
void CopySummaryDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener, const CopySummary& s);

}  // namespace Orvane14
