/*
 * Turns the record of an ended copy into a report dialog: headlines first, then label and value
 * rows padded by measured pixel width, then the buttons. Small helpers pick catalogue text numbers
 * from the record's flags and counts, and word the target rows from drives looked up through KivHW
 * at that moment, so a drive that has gone since the copy has to be coped with. The table of
 * targets is a second dialog in its own slot, built from the same kind of record. The record is
 * only read here; a null one is replaced by a default record, which reads as a copy that did not
 * complete.
 */
#include "dialogs/copystatusreport.h"

#include <algorithm>
#include <array>
#include <string>

#include "app/drive.h"
#include "app/drivepartition.h"
#include "app/entry.h"
#include "app/kivhw.h"
#include "app/sizetext.h"
#include "app/texttable.h"
#include "dialogs/dialogrouter.h"
#include "dialogs/dialogtext.h"
#include "platform/core/sys.h"
#include "platform/text/stdio.h"

namespace Orvane14 {

namespace {

constexpr u32 kProblemColour = 0x800000;
// Length of the parallel label and value arrays of the report. Its loop tests for rows 3, 6 and 9
// by position, so inserting or moving a row means changing those numbers too.
constexpr u32 kRowCount = 12;
// Up to 8 targets on several drives share one row; more are split over two.
constexpr u32 kListedInOneRow = 8;
constexpr u32 kValueGap = 16;  // pixels between the labels and the widest number
constexpr u32 kBytesPerMB = 0x100000;

// Reads a per-target list that may be shorter than the target count. Past its end the result is
// the zero value, so a missing error count reads as 0 and a missing drive index as drive 0.
template <typename T>
T entry(const std::vector<T>& v, u32 i) {
  return i < v.size() ? v[i] : T{};
}

// Copies entries `from` up to but not including `to` into the list type the text helpers take. The
// vector's length also ends the copy, so the default `to` means up to the last entry.
Ref<TVector<u32>> tvector(const std::vector<u32>& v, u32 from = 0, u32 to = kAllOnes32) {
  Ref<TVector<u32>> out = TVector<u32>::create();
  for (u32 i = from; i < v.size() && i < to; ++i) out->append(v[i]);
  return out;
}

Ref<String> label(u32 text) { return catalogText(text)->concat(":"); }

// Names the physical drive under a volume, or, when the volume reports none, the kind of drive
// given by its infoNumber3. Null only stands in for a missing volume here.
Ref<String> physicalText(const Ref<Drive>& volume) {
  if (!volume) return nullptr;
  if (Ref<Drive> phys = volume->physicalDrive()) {
    const s32 i = KivHW::indexOf(phys);
    // A negative index is passed on as 0, because the cast would turn it into a huge unsigned
    // number.
    return driveText(phys, i < 0 ? 0 : static_cast<u32>(i));
  }
  return driveKindText(volume->infoNumber3(), false);
}

// The two report rows that name the targets. A null value makes the report drop the row; an empty
// string keeps it, with nothing after its label.
struct TargetRows {
  Ref<String> label3, label4, value3, value4;
};

// Words the target rows by case: several whole drives as one joined list, partitions on several
// drives as a list in one or two rows, several partitions of one drive as that drive plus a list,
// and a single target as drive plus partition or volume.
TargetRows targetRows(const CopyStatusData& s) {
  const bool m = s.multipleTargets;
  TargetRows r{label(m ? 63 : 62), label(m ? 61 : 60), nullptr, nullptr};
  Ref<TVector<u32>> drives = tvector(s.targetDrives), parts = tvector(s.targetParts);
  const u32 firstDrive = entry(s.targetDrives, 0);
  // Without a partition list the target counts as a whole drive or volume. entry() would give 0
  // here, which is a real partition index.
  const u32 firstPart = s.targetParts.empty() ? kAllOnes32 : s.targetParts[0];
  if (m && s.dstType == 1) {
    r.value3 = joinedDriveText(drives);
    r.value4 = String::create();
  } else if (m && drives->count() && countDistinct(drives) > 1) {
    // Row 3 takes the label that row 4 normally has, and row 4 gets an empty one, so that a second
    // half of the list continues under the first.
    r.label3 = label(61);
    r.label4 = String::create();
    // The first target decides for the whole list whether volumes are named by letter or
    // partitions by drive and index.
    const bool letters = isHostedOnWindows() && firstPart == kAllOnes32;
    auto list = [&](u32 from, u32 to) {
      return letters ? letterListText(tvector(s.targetDrives, from, to))
                     : partitionListText(tvector(s.targetDrives, from, to), tvector(s.targetParts, from, to));
    };
    if (s.targetCount <= kListedInOneRow) {
      r.value3 = list(0, kAllOnes32);
      r.value4 = String::create();
    } else {
      // Rounded up, so the first row takes the odd target: 9 targets give 5 and 4.
      const u32 h = (s.targetCount + 1) / 2;
      r.value3 = list(0, h);
      r.value4 = list(h, kAllOnes32);
    }
  } else if (m) {
    r.value3 = driveText(KivHW::drive(firstDrive), firstDrive);
    r.value4 = partitionListText(drives, parts);
  } else {
    Ref<Drive> d = KivHW::drive(firstDrive);
    r.value3 = driveText(d, firstDrive);
    if (isHostedOnWindows() && (s.dstType == 2 || s.dstType == 3)) {
      // A target without a partition index is itself a volume in the drive database, so the drive
      // row set above is replaced by the physical drive under it.
      if (firstPart == kAllOnes32) {
        r.value4 = volumeText(d);
        r.value3 = physicalText(d);
      } else {
        r.value4 = partitionText(d ? Ref<BlockDev>(d->partition(firstPart)) : nullptr);
      }
    } else if (!isHostedOnWindows() && s.dstType == 2) {
      // An image target outside Windows leaves value4 null, and the report then has no partition
      // row.
      r.value4 = partitionText(d ? Ref<BlockDev>(d->partition(firstPart)) : nullptr);
    }
  }
  return r;
}

// Picks the headline on the copy itself. An unfinished pass is tested before the error counts, so
// a broken-off copy to one drive with 3 read errors gets 139, not 135.
u32 headline1(const CopyStatusData& s) {
  const bool m = s.multipleTargets, img = s.dstType == 3;
  if (!s.copyPassDone) return img ? 140 : 139;
  if (s.readErrors || s.writeErrors || s.verifyErrors) return m ? (img ? 138 : 137) : (img ? 136 : 135);
  return 0;  // the clean cases are composed by the caller
}

// Picks the headline on verification. For a single target that is no image: 141 once it has
// started, 145 when it was enabled and the copy pass completed but it did not start, 149
// otherwise, which includes a copy broken off before verification.
u32 headline2(const CopyStatusData& s) {
  const bool m = s.multipleTargets, img = s.dstType == 3;
  if (s.verifyStarted) return m ? (img ? 144 : 143) : (img ? 142 : 141);
  if (s.verifyEnabled && s.copyPassDone) return m ? (img ? 148 : 147) : (img ? 146 : 145);
  return m ? (img ? 152 : 151) : (img ? 150 : 149);
}

}  // namespace

// The targets whose boot repair failed, named as the target rows name
// them; null when none did.
Ref<String> repairFailedText(const CopyStatusData& s) {
  Ref<TVector<u32>> drives = TVector<u32>::create(), parts = TVector<u32>::create();
  // Stops at the shorter list, since a target without a drive index cannot be named.
  for (u32 i = 0; i < s.repairFailed.size() && i < s.targetDrives.size(); ++i) {
    if (!s.repairFailed[i]) continue;
    drives->append(s.targetDrives[i]);
    parts->append(i < s.targetParts.size() ? s.targetParts[i] : kAllOnes32);
  }
  if (drives->count() == 0) return nullptr;
  Ref<String> list;
  // Only partition targets need more than the drive. Outside Windows they leave the list null and
  // so reach the drive and partition form below.
  if (s.dstType != 2)
    list = joinedDriveText(drives);
  else if (isHostedOnWindows())
    list = letterListText(drives);
  // A volume without a letter is named by its drive and partition.
  if (!list || list->length() == 0) list = partitionListText(drives, parts);
  return catalogText(695)->concat(list);
}

Ref<String> megabytesWrittenText(const CopyStatusData& s) {
  // The block size of the first target, or of the source for an image
  // target. Counted in bytes, so that neither a block size of 0 nor one
  // that does not divide a megabyte can divide by zero or round the
  // figure wrongly.
  Ref<BlockDev> dev;
  if (s.srcType == 3 || s.dstType != 3) {
    if (!s.targetDrives.empty()) dev = KivHW::drive(s.targetDrives[0]);
  } else {
    dev = s.source;
  }
  const u32 b = dev ? dev->blockSize() : 0;
  if (b == 0) return nullptr;
  // The sector count is a sum over the targets, so the figure is too: 204800 sectors of 512 bytes
  // give 100 MB.
  return groupThousands(muldiv64(s.sectorsWritten, b, kBytesPerMB))->concat(" MB");
}

void CopyStatusReport(const Ref<Frame>& frame, const Ref<AppDialogListener>& listener,
                      const Ref<CopyStatusData>& data) {
  StdIO::stdOutPrinter()->print("open copy Status report, tick = ").print(Sys::info(0)).endl();
  // No question about the ended copy may stay open behind its report.
  closeAbortConfirmations();
  Ref<StdDialog> d =
      beginMessageDialog(DialogSlot::kCopyStatusReport, frame, catalogText(127), StdDialog::kNoKind, listener, 1);
  // Keeps the record alive for the whole call, because `s` is a plain reference into it.
  const Ref<CopyStatusData> held = data ? data : CopyStatusData::create();
  const CopyStatusData& s = *held;
  const bool m = s.multipleTargets, img = s.dstType == 3;

  // Zero means a completed copy without errors. That headline is put together here, as for several
  // targets the count stands between two catalogue texts.
  if (u32 t = headline1(s)) {
    d->addHeading(boldFont(), catalogText(t));
  } else if (m) {
    const Ref<String> n = String::create(std::to_string(s.targetCount));
    d->addHeading(boldFont(), img ? catalogText(133)->concat(n)->concat(catalogText(134))
                                  : catalogText(131)->concat(n)->concat(catalogText(132)));
  } else {
    d->addHeading(boldFont(), catalogText(img ? 129 : 128));
  }
  d->addHeading(boldFont(), catalogText(headline2(s)));
  // An image target gets no boot repair headline. Skipped is tested before custom settings, so it
  // wins if both flags are set.
  if (!img) d->addHeading(boldFont(), catalogText(s.repairSkipped ? (m ? 158 : 157) : s.repairCustom ? (m ? 156 : 155) : (m ? 154 : 153)));
  if (Ref<String> failed = repairFailedText(s)) d->addColouredLine(boldFont(), failed, kProblemColour);
  d->addLine(String::create());

  const TargetRows t = targetRows(s);
  // Positions 0 to 2 describe the source, 3 to 5 the target and 6 to 11 the figures. The values
  // below must keep the same order, and a null value there is what leaves a row out.
  std::array<Ref<String>, kRowCount> labels = {
      label(62), label(60), label(s.srcType == 3 ? 491 : 34), t.label3, t.label4, label(img ? 491 : 34),
      label(20), label(14), label(15), label(19), label(16), label(492)};
  std::array<Ref<String>, kRowCount> values = {s.sourceText,
                                               s.sourcePartText,
                                               s.srcType == 3 ? s.sourceImageName : s.sourceAreaText,
                                               t.value3,
                                               t.value4,
                                               img ? s.targetImageName : s.targetAreaText,
                                               groupThousands(s.sectorsWritten),
                                               groupThousands(s.readErrors),
                                               groupThousands(s.writeErrors),
                                               groupThousands(s.verifyErrors),
                                               formatDuration(s.elapsedSeconds),
                                               megabytesWrittenText(s)};
  // Same conditions as the first two cases of headline2. Without this test a copy that was not to
  // be verified would show 0 verification errors, which reads like a passed check.
  const bool verifyRow = s.verifyStarted || (s.copyPassDone && s.verifyEnabled);

  const Ref<Font> font = normalFont();
  u32 labelWidth = 0, valueWidth = 0;
  // Widths are taken over the whole arrays before any row is added, since padding the first row
  // already needs the widest one. Rows that are skipped later count as well.
  for (u32 i = 0; i < kRowCount; ++i) {
    labelWidth = std::max(labelWidth, font->textWidth(labels[i]));
    valueWidth = std::max(valueWidth, font->textWidth(values[i]));
  }
  for (u32 i = 0; i < kRowCount; ++i) {
    if (i == 0) d->addHeading(boldFont(), catalogText(23));
    // Headings and spacers come before the skip tests below, so a group keeps its heading even
    // when its first row has no value.
    if (i == 3) {
      d->addLine(String::create());
      d->addHeading(boldFont(), catalogText(24));
    }
    if (i == 6) d->addLine(String::create());
    if (i == 9 && !verifyRow) continue;
    if (!values[i]) continue;
    // Figures are padded to one common width so that they line up; names and areas stay as they
    // are.
    Ref<String> value = i >= 6 ? padText(values[i], font, valueWidth + kValueGap, true) : values[i];
    d->addColouredLine(font, padText(labels[i] ? labels[i] : String::create(), font, labelWidth, false)->concat(value),
                       0);
  }
  if (s.srcType == 1 && s.dstType == 1 && !isHostedOnWindows() && s.diskIdentityKept) {
    d->addLine(String::create());
    d->addHeading(boldFont(), catalogText(346));
  }
  // The order of the buttons matches the answers 1 to 3 described in the header.
  d->addButton(catalogText(159));
  d->addButton(catalogText(160));
  d->addButton(catalogText(480));
  finishMessageDialog(d);
}

// Makes one row for each of targetCount targets, whatever the lengths of the per-target lists; an
// entry missing there shows as 0.
Ref<Table> statusTable(const CopyStatusData& s) {
  Ref<Table> table = Table::create(5, s.targetCount + 1);
  auto put = [&](u32 col, u32 row, const Ref<String>& text, const Ref<Font>& font, u32 colour) {
    Ref<Label> l = Label::create(text);
    l->setFont(font);
    l->setColor(colour);
    table->put(col, row, l);
  };
  for (u32 c = 0; c < 5; ++c) put(c, 0, catalogText(481 + c), boldFont(), 0);
  for (u32 i = 0; i < s.targetCount; ++i) {
    const u64 written = entry(s.targetSectorsWritten, i), writeErr = entry(s.targetWriteErrors, i),
              verifyErr = entry(s.targetVerifyErrors, i);
    const bool failed = i < s.targetFailed.size() && s.targetFailed[i];
    // One colour serves the whole row. A copy pass that did not complete marks the rows of targets
    // without errors too.
    const u32 colour = verifyErr > 0 || writeErr > 0 || failed || !s.copyPassDone ? kProblemColour : 0;
    std::string desc;
    const u32 index = entry(s.targetDrives, i);
    if (Ref<Drive> d = KivHW::drive(index)) {
      // Empty parts are left out together with their space, so a drive without a vendor does not
      // start with a blank.
      for (const Ref<String>& part : {d->vendor(), d->description(), d->serial()})
        if (part && !part->isEmpty()) desc += (desc.empty() ? "" : " ") + part->str();
    } else {
      desc = indexText(index)->str();  // the drive is gone: at least its number
    }
    put(0, i + 1, String::create(desc), normalFont(), colour);
    put(1, i + 1, groupThousands(written), normalFont(), colour);
    put(2, i + 1, groupThousands(writeErr), normalFont(), colour);
    put(3, i + 1, groupThousands(verifyErr), normalFont(), colour);
    for (u32 c = 1; c <= 3; ++c) table->setCell(c, i + 1, 2, 6);
    // The first match wins: a target at the error limit shows 486 whatever its counts, and one
    // with 2 write errors in a broken-off copy shows 487, not 489.
    const u32 state = failed ? 486 : (writeErr || verifyErr) ? 487 : s.copyPassDone ? 488 : 489;
    put(4, i + 1, catalogText(state), normalFont(), colour);
  }
  return table;
}

void StatusTableDialog(const Ref<Frame>& frame, const Ref<CopyStatusData>& data) {
  Ref<StdDialog> d =
      beginMessageDialog(DialogSlot::kStatusTable, frame, catalogText(480), StdDialog::kNoKind, nullptr, 1);
  d->addButton(catalogText(490));
  // A default record made here lasts only until this statement ends. That is enough, as the table
  // holds finished labels and no reference to the record.
  d->addWidget(statusTable(data ? *data : *CopyStatusData::create()));
  finishMessageDialog(d);
}

}  // namespace Orvane14
