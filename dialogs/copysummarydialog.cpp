/*
 * Works out the sizes of both ends of a planned copy, words the lines that name them, and shows
 * them as a question before the start. Drives and partitions are looked up by index through KivHW
 * on each call, and a device that is not found counts as 0 blocks. The dialog compares the two
 * sizes to decide on its warning, and places the lines of copySummaryTargetLines under the target
 * heading. A partition index of all ones stands for a whole drive or a volume.
 */
#include "dialogs/copysummarydialog.h"

#include <algorithm>
#include <string>

#include "app/drive.h"
#include "app/drivepartition.h"
#include "app/entry.h"
#include "app/kivhw.h"
#include "app/resources.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "dialogs/dialogrouter.h"
#include "dialogs/dialogtext.h"

namespace Orvane14 {

namespace {

constexpr u32 kWarningColour = 0x800000;
constexpr u32 kListedOnOneLine = 8;  // more partition targets take two lines

// The caller chooses what a null or short list yields: all ones where a whole device is meant, 0
// where a number is to be shown.
u32 at(const Ref<TVector<u32>>& v, u32 i, u32 otherwise) { return v && i < v->count() ? v->at(i) : otherwise; }

u64 blocksOf(const Ref<BlockDev>& d) { return d ? d->blockCount() : 0; }

// With no partition index the drive itself is the device; a missing drive stays null.
Ref<BlockDev> partitionOf(const Ref<Drive>& d, u32 part) {
  if (!d || part == kAllOnes32) return d;
  return d->partition(part);
}

// An area's own size: end minus start plus one; a reversed area holds
// nothing rather than wrapping round to a huge size.
u64 areaSize(u64 start, u64 end) { return end >= start ? end - start + 1 : 0; }

// Start and end are block numbers and `size` is a block count; the block size serves only the
// figure in megabytes.
Ref<String> areaLine(u64 start, u64 end, u64 size, u32 blockSize) {
  return String::create(catalogText(34)->str() + ": " + std::to_string(start) + " " + catalogText(35)->str() + " " +
                        std::to_string(end) + " (" + formatMegabytes(size, blockSize)->str() + " MB) ");
}

Ref<String> labelled(u32 text, const Ref<String>& value) { return catalogText(text)->concat(": ")->concat(value); }

// The drive a Windows volume lies on, as a text; null when there is none.
Ref<String> volumeDriveText(const Ref<Drive>& volume) {
  if (!volume) return nullptr;
  if (Ref<Drive> phys = volume->physicalDrive()) {
    const s32 i = KivHW::indexOf(phys);
    return driveText(phys, i < 0 ? 0 : static_cast<u32>(i));
  }
  if (isHostedOnWindows()) return driveKindText(volume->infoNumber3(), false);
  return nullptr;
}

}  // namespace

// A chosen area goes before everything else, then an image's own size, then the size of the drive
// or partition. An area includes both ends, so 2048 to 4095 is 2048 blocks.
u64 summarySourceSize(const CopySummary& s) {
  if (s.srcArea) return areaSize(s.srcStart, s.srcEnd);
  if (s.srcType == 3) return s.srcImage ? s.srcImage->sizeBlocks(s.dstType == 1 ? 1 : 2) : 0;
  return blocksOf(partitionOf(KivHW::drive(s.srcDrive), s.srcPart));
}

// With several targets the result is the smallest of them, because the source has to fit on each
// one. A chosen area is returned as it is, without looking at the devices.
u64 summaryTargetSize(const CopySummary& s) {
  if (s.dstArea) return areaSize(s.dstStart, s.dstEnd);
  Ref<Drive> first = KivHW::drive(s.dstDrive);
  // For a whole-drive target dstPart is ignored, even if it holds an index.
  u64 size = blocksOf(partitionOf(first, s.dstType == 1 ? kAllOnes32 : s.dstPart));
  // A Windows volume that is to hold an image may report no blocks; infoNumber2 then supplies the
  // size.
  if (s.dstType == 3 && isHostedOnWindows() && first && first->isLogical() && size == 0) size = first->infoNumber2();
  if (s.count > 1 && s.dstType != 3) {
    const u32 n = s.dstDrives ? s.dstDrives->count() : 0;
    for (u32 i = 0; i < n; ++i) {
      Ref<Drive> d = KivHW::drive(s.dstDrives->at(i));
      const u32 part = s.dstType == 2 ? at(s.dstParts, i, kAllOnes32) : kAllOnes32;
      // Targets of 1000 and 800 blocks give 800. One that is gone gives 0, which makes the dialog
      // warn for any source that is not empty.
      size = std::min(size, blocksOf(partitionOf(d, part)));
    }
  }
  return size;
}

// Names the targets in one of two ways: a list of drive and partition pairs when partitions lie on
// several drives, otherwise a drive line, where one applies, followed by volume, partition, image
// and area lines.
TargetLines copySummaryTargetLines(const CopySummary& s) {
  TargetLines out;
  Ref<Drive> src = KivHW::drive(s.srcDrive);
  const u32 srcBlockSize = src ? src->blockSize() : 0;
  const u64 dstSize = summaryTargetSize(s);
  // A missing or empty drive list counts as one drive, so that the single target in dstDrive is
  // described.
  const u32 distinct = s.dstDrives && s.dstDrives->count() ? countDistinct(s.dstDrives) : 1;
  const Ref<String> driveLabel = catalogText(62)->concat(": ");
  Ref<Drive> dst = KivHW::drive(s.dstDrive);
  if (distinct > 1 && s.dstType == 2 && s.dstPart != kAllOnes32) {
    // Partitions on several drives: one list of drive:partition pairs, in
    // two aligned halves when it is long.
    const Ref<String> prefix = catalogText(61)->concat(": ");
    if (s.count <= kListedOnOneLine) {
      out.push_back(prefix->concat(partitionListText(s.dstDrives, s.dstParts)));
    } else {
      // The first line takes the odd target: 9 are split into 5 and 4.
      const u32 h = (s.count + 1) / 2;
      Ref<TVector<u32>> d1 = TVector<u32>::create(), p1 = TVector<u32>::create();
      Ref<TVector<u32>> d2 = TVector<u32>::create(), p2 = TVector<u32>::create();
      for (u32 i = 0; i < s.count; ++i) {
        (i < h ? d1 : d2)->append(at(s.dstDrives, i, 0));
        (i < h ? p1 : p2)->append(at(s.dstParts, i, 0));
      }
      out.push_back(prefix->concat(partitionListText(d1, p1)));
      // The second line begins with blank padding as wide as the prefix in pixels, so its pairs
      // stand under those of the first.
      const u32 indent = normalFont() ? normalFont()->textWidth(prefix) : 0;
      out.push_back(padText(String::create(), normalFont(), indent, false)->concat(partitionListText(d2, p2)));
    }
  } else {
    const bool volumes = (s.dstType == 2 || s.dstType == 3) && s.dstPart == kAllOnes32;
    if (volumes) {
      // Volumes on different drives get no drive line, since the first target's drive would not
      // hold for the others.
      if (!(s.count > 1 && distinct > 1))
        if (Ref<String> t = volumeDriveText(dst)) out.push_back(driveLabel->concat(t));
    } else if (s.count > 1 && distinct > 1) {
      out.push_back(labelled(63, joinedDriveText(s.dstDrives)));
    } else {
      out.push_back(driveLabel->concat(driveText(dst, s.dstDrive)));
    }
    // Several volumes are listed by letter and several partitions of one drive by index; a single
    // one gets its full description.
    if (s.dstType == 2 || s.dstType == 3) {
      if (volumes)
        out.push_back(s.count > 1 ? labelled(61, String::create("Volume ")->concat(letterListText(s.dstDrives)))
                                       : labelled(60, volumeText(dst)));
      else
        out.push_back(s.count > 1 ? labelled(61, joinedDriveText(s.dstParts))
                                       : labelled(60, partitionText(partitionOf(dst, s.dstPart))));
      if (s.dstType == 3) out.push_back(String::create("Image: ")->concat(s.dstImageName));
    }
    if (s.dstArea) out.push_back(areaLine(s.dstStart, s.dstEnd, dstSize, srcBlockSize));
  }
  return out;
}

// Asks for the final go-ahead. The source is described here line by line, the target by
// copySummaryTargetLines, and a size warning may follow before the buttons.
void CopySummaryDialog(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener, const CopySummary& s) {
  Ref<StdDialog> d = beginMessageDialog(DialogSlot::kCopySummary, frame, catalogText(101), StdDialog::kQuestion, listener);
  const Ref<String> driveLabel = catalogText(62)->concat(": ");
  Ref<Drive> src = KivHW::drive(s.srcDrive);
  const u32 srcBlockSize = src ? src->blockSize() : 0;
  const u64 srcSize = summarySourceSize(s);
  const u64 dstSize = summaryTargetSize(s);
  // A volume is named by the drive under it, if one is known, and by its own text, as its database
  // entry is not a physical drive.
  const bool volumeSource = (s.srcType == 2 || s.srcType == 3) && s.srcPart == kAllOnes32;

  d->addHeading(boldFont(), catalogText(23));
  if (volumeSource) {
    if (Ref<String> t = volumeDriveText(src)) d->addColouredLine(normalFont(), driveLabel->concat(t), 0);
    d->addColouredLine(normalFont(), labelled(60, volumeText(src)), 0);
  } else {
    d->addColouredLine(normalFont(), driveLabel->concat(driveText(src, s.srcDrive)), 0);
    if (s.srcType == 2 || s.srcType == 3)
      d->addColouredLine(normalFont(), labelled(60, partitionText(partitionOf(src, s.srcPart))), 0);
  }
  if (s.srcType == 3) d->addColouredLine(normalFont(), String::create("Image: ")->concat(s.srcImageName), 0);
  if (s.srcArea) d->addColouredLine(normalFont(), areaLine(s.srcStart, s.srcEnd, srcSize, srcBlockSize), 0);

  d->addLine(String::create());
  d->addHeading(boldFont(), catalogText(24));
  for (const Ref<String>& line : copySummaryTargetLines(s)) d->addColouredLine(normalFont(), line, 0);
  d->addLine(String::create());

  if (s.dstType != 3) {
    // Everything on the named targets is written over: say so before the
    // start button, and warn in colour when the source does not fit.
    d->addHeading(boldFont(), catalogText(s.count > 1 ? 103 : 102));
    d->addHeading(boldFont(), catalogText(104));
    // Equal sizes fit, and a planned resize drops the warning. The test also keeps the subtraction
    // below from wrapping: 1000 blocks onto 800 reports the size of 200 blocks.
    if (srcSize > dstSize && !s.resizePlanned) {
      d->addColouredLine(boldFont(), catalogText(s.count > 1 ? 106 : 105), kWarningColour);
      d->addColouredLine(boldFont(),
                         catalogText(107)->concat(formatMegabytes(srcSize - dstSize, srcBlockSize))->concat(catalogText(108)),
                         kWarningColour);
    }
  }
  // Both buttons are added with or without the warning, so a source that is too large does not
  // prevent the start from here.
  d->addButton(catalogText(109));
  d->addButton(catalogText(110));
  finishMessageDialog(d);
}

}  // namespace Orvane14
