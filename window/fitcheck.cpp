/*
 * Decides whether a copy's source fits its target and opens the dialog that the result calls for.
 * checkFit drops any earlier resize plan, has fitCheckAreas read the source's layout, and passes
 * that with the worker's minimum target size to fitOutcome. The result travels on through the
 * worker's resize flag and the returned outcome.
 */
#include "window/fitcheck.h"

#include "dialogs/messagedialogs.h"
#include "engine/clone/multisparsatask.h"
#include "engine/fs/copysource.h"
#include "engine/io/medium.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

Ref<TList<AreaInfo>> fitCheckAreas(const Ref<CopyWorker>& worker, u32 srcType) {
  if (!worker) return nullptr;
  if (srcType == kKindImage) {
    Ref<CopySource> source = worker->createCopySources();
    Ref<TList<AreaInfo>> all = source ? source->analyzeAreas() : nullptr;
    const s32 element = worker->imageElement();
    // A negative element picks no single partition, so the full list is returned; a null list also
    // leaves here, before count() is called on it.
    if (!all || element < 0) return all;
    // Only the chosen data partition, counted among the data partitions;
    // an element past them keeps the whole list.
    s32 seen = 0;
    // With element 1 and two partitions in the list, seen is 0 at the first, which is passed over,
    // and 1 at the second, which is returned alone.
    for (u32 i = 0; i < all->count(); ++i) {
      const AreaInfo a = all->get(i);
      if (a.areaType != kAreaPartition) continue;
      if (seen++ == element) {
        Ref<TList<AreaInfo>> one = TList<AreaInfo>::create();
        one->append(a);
        return one;
      }
    }
    return all;
  }
  Ref<Drive> drive = worker->sourceDrive();
  if (!drive) return nullptr;
  return MultiSparsaTask::analyzeAreas(Medium::create(drive, worker->sourceStart(), String::create()));
}

FitOutcome checkFit(const Ref<Frame>& mainFrame, const Ref<CopyWorker>& worker, const Ref<Configuration>& config,
                    const Ref<ResizePlanListener>& listener) {
  if (!worker || !config) return FitOutcome::kNothing;
  const u32 srcType = static_cast<u32>(config->optionGet(optSrcType));
  const u32 dstType = static_cast<u32>(config->optionGet(optDstType));
  Ref<CharPrinter> out = StdIO::stdOutPrinter();
  out->print(".\\problem").print(" : ").print(u32{102}).endl();
  out->print("config->optionGet(optSrcType) = ").print(srcType).endl();
  out->print("config->optionGet(optDstType) = ").print(dstType).endl();
  // Must come before the early return below, or a plan from an earlier check would stay set for an
  // image target.
  worker->setResizePlan(false, nullptr);
  if (srcType != kKindImage && dstType == kKindImage) {
    worker->setResizeFlag(false);
    return FitOutcome::kNothing;
  }
  Ref<TList<AreaInfo>> areas = fitCheckAreas(worker, srcType);
  const u64 dstMin = worker->minTargetSize();
  const FitOutcome outcome = fitOutcome(areas, dstMin);
  switch (outcome) {
    // Both offers leave the resize flag as it is; the other outcomes clear it.
    case FitOutcome::kOfferGrow:
    case FitOutcome::kOfferShrink: {
      const std::vector<u64> sizes = worker->targetSizes();
      ResizeProblemDialog::create(mainFrame, areas, sizes, static_cast<u32>(sizes.size()), listener);
      break;
    }
    case FitOutcome::kTooSmall:
      SizeProblemDialog::create(mainFrame);
      worker->setResizeFlag(false);
      break;
    case FitOutcome::kNothing:
      worker->setResizeFlag(false);
      break;
  }
  return outcome;
}

}  // namespace Orvane14
