/*
 * Compares two areas field by field and writes one area as labelled text lines, which
 * AreaInfoList::print requests for each list entry in turn.
 */
#include "engine/fs/areainfo.h"

namespace Orvane14 {

bool AreaInfo::operator==(const AreaInfo& o) const {
  // Areas differing only in tagId compare equal, so equality does not prove they are the same
  // area.
  return currentSize == o.currentSize && minSize == o.minSize && maxSize == o.maxSize &&
         maxRecommended == o.maxRecommended && label == o.label && volumeId == o.volumeId &&
         flags == o.flags && fileSystemName == o.fileSystemName && targetSizes == o.targetSizes &&
         areaType == o.areaType;
}

void AreaInfo::print(const AreaInfo& area, Ref<CharPrinter> printer) {
  // Output is not flushed here; AreaInfoList::printTo flushes once after the whole list.
  if (!printer) return;
  CharPrinter& p = *printer;
  p.print("Current size: ").print(area.currentSize).endl();
  p.print("Minimum size: ").print(area.minSize).endl();
  p.print("Maximum size: ").print(area.maxSize).endl();
  p.print("Tag/ID: ").print(area.tagId).endl();
  p.print("Area type: ");
  // An unknown type leaves the line open; the target sizes follow on it.
  switch (area.areaType) {
    case kAreaBoot: p.print("Boot area").endl(); break;
    case kAreaPartition: p.print("Data partition").endl(); break;
    case kAreaGap: p.print("Gap").endl(); break;
    default: break;
  }
  p.print("Target sizes: ");
  // Index i is the target's index: sizes 100 and 200 give "100 200 ", an unfilled list nothing.
  for (u32 i = 0; i < area.targetSizes.count(); ++i) p.print(area.targetSizes.at(i)).print(' ');
  p.endl();
}

}  // namespace Orvane14
