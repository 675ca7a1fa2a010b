// The last step of the options page's check before a copy between drives
// or partitions: the source's layout against the smallest target, and the
// resize offer or the too-small notice that the result asks for.
#pragma once

#include "app/configuration.h"
#include "app/copyworker.h"
#include "app/fitcheck.h"
#include "dialogs/resizeproblemdialog.h"

namespace Orvane14 {

// Clears the worker's resize plan, reads the source's areas (an image
// source's chosen element alone) and, by `fitOutcome`: opens the resize
// offer, whose answer comes to `listener`, or the size-problem notice, or
// nothing; without an offer the worker's resize flag is cleared. A target
// image gets no check. Answers what it found (kNothing when no check ran).
FitOutcome checkFit(const Ref<Frame>& mainFrame, const Ref<CopyWorker>& worker, const Ref<Configuration>& config,
                    const Ref<ResizePlanListener>& listener);

// The areas the check reads, as above; null when there is no source.
Ref<TList<AreaInfo>> fitCheckAreas(const Ref<CopyWorker>& worker, u32 srcType);

}  // namespace Orvane14
