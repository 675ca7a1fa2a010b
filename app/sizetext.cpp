/*
 * Turns sizes, times, speeds and drive, volume and partition selections into the texts shown to
 * the user. Sizes pass through sizeMB, which rounds up to whole MB, and mostly through
 * groupThousands, which takes its separator from the text catalogue; the catalogue therefore has
 * to be loaded for localized output. Indices come in zero-based and are shown one-based. The row
 * builders pad with filler characters so that columns line up in a proportional font, which works
 * only with the program's own fonts. The list builders work on sorted copies or on index pairs and
 * leave the caller's vectors unchanged.
 */
#include "app/sizetext.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/drive.h"
#include "app/drivepartition.h"
#include "app/entry.h"
#include "app/kivhw.h"
#include "app/texttable.h"

namespace Orvane14 {

namespace {

// Wide enough for the full product of two 64-bit values; __extension__ keeps pedantic builds from
// warning about the non-standard type.
__extension__ typedef unsigned __int128 u128;

constexpr u64 kMiB = 1048576;
// Column fillers that the program's fonts give the widths of a digit, a
// group separator and a pixel.
constexpr const char* kDigitFill = " \xA0";
constexpr char kSeparatorFill = '\xA0';
constexpr char kPixelFill = '\x80';

std::string dec(u64 v) { return std::to_string(v); }

// Pads to at least two digits: 7 gives "07", while 123 stays "123".
std::string two(u64 v) {
  std::string r(v < 10 ? "0" : "");
  r += dec(v);
  return r;
}

// Zero counts as one digit, so the (digits - 1) / 3 in paddedMB cannot wrap.
u32 digits(u64 v) { return static_cast<u32>(dec(v).size()); }

// Folds a missing device, a missing description and an empty one into null, so callers need one
// test to leave out the text together with its space.
Ref<String> descriptionOf(const Ref<BlockDev>& d) {
  Ref<String> t = d ? d->description() : nullptr;
  return t && !t->isEmpty() ? t : nullptr;
}

std::string with(const Ref<String>& s) { return s ? s->str() : std::string(); }

// The MB of a count padded and grouped to the width of `maxMB`.
std::string paddedMB(u64 mb, u64 maxMB) {
  // For 512 against a maximum of 1048576 this adds four digit fills (3 against 7 digits) and two
  // separator fills (0 against 2), then "512". A value wider than the maximum gets no fill and
  // sticks out.
  std::string out;
  for (u32 i = digits(mb); i < digits(maxMB); ++i) out += kDigitFill;
  const u32 mine = (digits(mb) - 1) / 3, theirs = (digits(maxMB) - 1) / 3;
  for (u32 i = mine; i < theirs; ++i) out += kSeparatorFill;
  return out + groupThousands(mb)->str();
}

// "#" and the 1-based number padded to the digits of `count`, then ":   ".
std::string rowHead(u32 index, u32 count) {
  std::string out = "#";
  // Row index 4 of 12 shows 5, one digit short of two, so one fill goes between "#" and "5".
  // Widening before the + 1 keeps the highest u32 index from wrapping to 0.
  for (u32 i = digits(u64{index} + 1); i < digits(count); ++i) out += kDigitFill;
  return out + dec(u64{index} + 1) + ":   ";
}

// The filler characters do not count as blank, so trimming leaves padding made of 0xA0 or 0x80 in
// place.
bool isBlank(char c) { return c == 9 || c == 10 || c == 12 || c == 13 || c == 32; }

}  // namespace

// a * b / c rounded down, with the product held in 128 bits so that it cannot overflow. A zero
// divisor answers 0, and a quotient beyond 64 bits is capped at all ones.
u64 muldiv64(u64 a, u64 b, u64 c) {
  if (c == 0) return 0;
  const u128 q = static_cast<u128>(a) * b / c;
  return q > kAllOnes64 ? kAllOnes64 : static_cast<u64>(q);
}

// Rounds up, so anything above zero shows as at least 1 MB: 2049 blocks of 512 bytes are 1049088
// bytes and give 2. The byte count is formed in 128 bits because it can exceed 64.
u64 sizeMB(u64 count, u32 blockSize) {
  if (blockSize == 0 || count == 0) return 0;
  const u128 bytes = static_cast<u128>(count) * blockSize;
  return static_cast<u64>((bytes + kMiB - 1) / kMiB);
}

// The hours appear only when there are any: 59 gives "00:59" and 3725 gives "01:02:05".
Ref<String> formatDuration(u64 seconds) {
  const u64 h = seconds / 3600, m = seconds % 3600 / 60, s = seconds % 60;
  return String::create((h ? two(h) + ":" : std::string()) + two(m) + ":" + two(s));
}

// Started minutes count as whole ones, and the switch to hours looks at the rounded value: 61
// seconds give "2 ", 3541 seconds already give "1:00 ", each followed by its catalogue text.
Ref<String> formatTransferTime(u64 seconds) {
  const u64 minutes = seconds / 60 + (seconds % 60 != 0);
  if (minutes >= 60) {
    return String::create(dec(minutes / 60) + ":" + two(minutes % 60) + " ")->concat(catalogText(516));
  }
  return String::create(dec(minutes) + " ")->concat(catalogText(517));
}

// Only the first character of catalogue entry 0 is used, with a comma when the entry is missing or
// empty.
Ref<String> groupThousands(u64 value) {
  std::string t = dec(value);
  Ref<String> sepText = catalogText(0);
  const char sep = sepText && !sepText->isEmpty() ? sepText->at(0) : ',';
  const size_t separators = (t.size() - 1) / 3;
  // Works from the right; the 4 is a group plus the separator just inserted. For 1234567 the first
  // goes in at 7 - 3 = 4, the second at 8 - 3 - 4 = 1, giving "1,234,567".
  for (size_t k = 0; k < separators; ++k) t.insert(t.size() - 3 - 4 * k, 1, sep);
  return String::create(t);
}

Ref<String> formatMegabytes(u64 count, u32 blockSize) { return groupThousands(sizeMB(count, blockSize)); }

Ref<String> sizeCellText(u64 count, u32 blockSize) { return formatMegabytes(count, blockSize)->concat(" MB"); }

// Up to 9998 MB stays in MB; above that the value is rounded up to GB, so 9998 gives "9.998 MB"
// and 9999 gives "10 GB". The dot is fixed here and does not follow the catalogue's separator.
Ref<String> formatSize(u64 count, u32 blockSize) {
  const u64 m = sizeMB(count, blockSize);
  const bool gb = m > 9998;
  std::string value = dec(gb ? m / 1024 + (m % 1024 != 0) : m);
  if (value.size() > 3) value.insert(value.size() - 3, 1, '.');
  return String::create(value + (gb ? " GB" : " MB"));
}

// From 4096 KB/s on, the value is taken in tenths of a MB, cut and not rounded: 5000 gives 50000 /
// 1024 = 48, shown as 4 and 8 with catalogue entry 574 between them. The threshold makes that at
// least 40, so a digit always stands before the last one.
Ref<String> formatSpeed(u32 kilobytesPerSecond) {
  if (kilobytesPerSecond < 4096) return groupThousands(kilobytesPerSecond)->concat(" KB/s");
  const std::string t = dec(u64{kilobytesPerSecond} * 10 / 1024);
  return String::create(t.substr(0, t.size() - 1))
      ->concat(catalogText(574))
      ->concat(t.substr(t.size() - 1))
      ->concat(" MB/s");
}

Ref<String> indexText(u32 index) {
  std::string r = "#";
  r += dec(u64{index} + 1);
  return String::create(r);
}

// Without a device the size reads 0 MB, and without a description its leading space goes too.
Ref<String> driveText(const Ref<BlockDev>& device, u32 index) {
  Ref<String> d = descriptionOf(device);
  const u64 mb = device ? sizeMB(device->blockCount(), device->blockSize()) : 0;
  return String::create(indexText(index)->str() + (d ? " " + d->str() : std::string()) + " (" +
                        groupThousands(mb)->str() + " MB)");
}

// Differs from driveText only when there is no device: the size shown is then a fixed 10000 MB.
Ref<String> imageText(const Ref<BlockDev>& device, u32 index) {
  if (device) return driveText(device, index);
  return String::create(indexText(index)->str() + " (" + groupThousands(10000)->str() + " MB)");
}

// Ends in a space, for a caller that appends to it; driveShortText gives the same without it.
Ref<String> driveLabelText(const Ref<BlockDev>& device, u32 index) {
  Ref<String> d = descriptionOf(device);
  return String::create(indexText(index)->str() + (d ? " " + d->str() : std::string()) + " ");
}

Ref<String> driveShortText(const Ref<BlockDev>& device, u32 index) {
  Ref<String> d = descriptionOf(device);
  return String::create(indexText(index)->str() + (d ? " " + d->str() : std::string()));
}

Ref<String> partitionText(const Ref<BlockDev>& partition) {
  Ref<String> d = descriptionOf(partition);
  const u64 mb = partition ? sizeMB(partition->blockCount(), partition->blockSize()) : 0;
  return String::create((d ? d->str() + " " : std::string()) + "(" + groupThousands(mb)->str() + " MB)");
}

Ref<String> partitionShortText(const Ref<BlockDev>& partition) {
  Ref<String> d = descriptionOf(partition);
  return String::create((d ? d->str() : std::string()) + " ");
}

Ref<String> volumeText(const Ref<Drive>& volume) {
  if (!volume) return String::create();
  u64 mb = sizeMB(volume->blockCount(), volume->blockSize());
  // On Windows a volume can report no blocks; infoNumber2 then supplies the size, already in MB.
  if (isHostedOnWindows() && volume->blockCount() == 0) mb = volume->infoNumber2();
  const s32 nr = volume->w32GetWindowsDriveNr();
  std::string t = "Volume ";
  // Drive number 2 gives C; a negative number or one from 26 up has no letter and shows as a
  // question mark.
  t += nr >= 0 && nr < 26 ? static_cast<char>('A' + nr) : '?';
  t += ": ";
  Ref<String> name = volume->name();
  // A real name stands in quotes and the catalogue's substitute in brackets, so the two cannot be
  // confused.
  if (name->isEmpty() || name->equals("N/A")) {
    t += "[";
    t += with(catalogText(344));
    t += "] - ";
  } else {
    t += "'";
    t += name->str();
    t += "' - ";
  }
  Ref<String> fs = volume->fileSystem();
  if (!fs->isEmpty() && !fs->equals("N/A")) t += fs->str() + " - ";
  return String::create(t + " (" + groupThousands(mb)->str() + " MB)");
}

Ref<String> driveRowText(const Ref<Drive>& drive, u32 index, u32 count, u64 maxMB) {
  if (!drive) return String::create();
  std::string t = rowHead(index, count);
  // The labels differ in width, so each carries its own spaces and, where needed, a pixel fill to
  // bring the size column to the same place. Kinds 5 and 6 share a label; a new kind needs one
  // padded likewise.
  switch (drive->kind()) {
    case 0: t += "IDE     "; break;
    case 1: t += std::string("SCSI  ") + kPixelFill; break;
    case 2: t += "USB    "; break;
    case 3: t += std::string("FW      ") + kPixelFill; break;
    case 4: t += "AHCI  "; break;
    case 5:
    case 6: t += "DYN    "; break;
    default: break;
  }
  t += paddedMB(sizeMB(drive->blockCount(), drive->blockSize()), maxMB) + " MB  -  ";
  return String::create(t + with(descriptionOf(Ref<BlockDev>(drive))));
}

// maxMB and count have to be the same for all rows of a list, or their columns do not line up.
// Where no file system name is known, the name of the partition type takes its place.
Ref<String> partitionRowText(const Ref<DrivePartition>& partition, u32 index, u32 count, u64 maxMB,
                             const Ref<String>& text) {
  if (!partition) return String::create();
  std::string t = rowHead(index, count) + "- " + with(text) + " - ";
  t += paddedMB(sizeMB(partition->blockCount(), partition->blockSize()), maxMB) + " MB  -  ";
  Ref<String> fs = partition->fileSystemName();
  return String::create(t + (fs && !fs->isEmpty() ? fs->str() : with(partition->typeName())));
}

Ref<String> padText(const Ref<String>& text, const Ref<Font>& font, u32 width, bool inFront) {
  if (!text || !font) return text;
  const u32 w = font->textWidth(text);
  // Text that is already wide enough comes back uncut; the test also keeps the unsigned width - w
  // below from wrapping.
  if (w >= width) return text;
  // One filler per missing pixel: text 40 wide in a column of 50 gets ten.
  const std::string fill(width - w, kPixelFill);
  return String::create(inFront ? fill + text->str() : text->str() + fill);
}

// Sorts a copy, so the caller's order survives. Null gives an empty list, and duplicates stay.
Ref<TVector<u32>> sortIndices(const Ref<TVector<u32>>& v) {
  Ref<TVector<u32>> out = TVector<u32>::create();
  if (v) out->items() = v->items();
  std::sort(out->items().begin(), out->items().end());
  return out;
}

u32 countDistinct(const Ref<TVector<u32>>& v) {
  Ref<TVector<u32>> s = sortIndices(v);
  u32 n = 1;
  // Sorting puts equal values side by side, so each change from the one before is a new value: 3,
  // 1, 3 becomes 1, 3, 3 and counts 2.
  for (u32 i = 1; i < s->count(); ++i)
    if (s->at(i) != s->at(i - 1)) ++n;
  return n;
}

// Indices 2 and 0 give "#1, #3"; a repeated index is listed each time.
Ref<String> joinedDriveText(const Ref<TVector<u32>>& drives) {
  std::string t;
  Ref<TVector<u32>> sorted = sortIndices(drives);
  for (u32 i : *sorted) t += (t.empty() ? "" : ", ") + indexText(i)->str();
  return String::create(t);
}

// The singular entry is used for exactly one list element; an empty or null list takes the plural
// one.
Ref<String> targetListText(const Ref<TVector<u32>>& drives) {
  const bool one = drives && drives->count() == 1;
  return catalogText(one ? 62 : 63)->concat(" ")->concat(joinedDriveText(drives));
}

Ref<String> targetListText2(const Ref<TVector<u32>>& drives) {
  const bool one = drives && drives->count() == 1;
  return catalogText(one ? 60 : 61)->concat(" ")->concat(joinedDriveText(drives));
}

// The order follows the database index, not the letter. KivHW::drive can wait for a running scan,
// so this can block.
Ref<String> letterListText(const Ref<TVector<u32>>& drives) {
  std::string t;
  Ref<TVector<u32>> sorted = sortIndices(drives);
  for (u32 i : *sorted) {
    Ref<Drive> d = KivHW::drive(i);
    const s32 nr = d ? d->w32GetWindowsDriveNr() : -1;
    // Drives without a letter are skipped, which is why the comma below depends on the text so far
    // and not on the position.
    if (nr < 0 || nr >= 26) continue;
    t += (t.empty() ? "" : ", ") + std::string(1, static_cast<char>('A' + nr)) + ":";
  }
  return String::create(t);
}

// Entry i of both lists forms one pair, so neither is sorted, and the longer list's surplus is
// ignored. Drive 0 with partition 1 gives "#1:2".
Ref<String> partitionListText(const Ref<TVector<u32>>& drives, const Ref<TVector<u32>>& partitions) {
  std::string t;
  const u32 n = drives && partitions ? std::min(drives->count(), partitions->count()) : 0;
  for (u32 i = 0; i < n; ++i)
    t += (i ? ", " : "") + std::string("#") + dec(u64{drives->at(i)} + 1) + ":" + dec(u64{partitions->at(i)} + 1);
  return String::create(t);
}

Ref<String> partitionListText2(const Ref<TVector<u32>>& drives, const Ref<TVector<u32>>& partitions) {
  const u32 n = drives && partitions ? std::min(drives->count(), partitions->count()) : 0;
  return catalogText(n == 1 ? 60 : 61)->concat(" ")->concat(partitionListText(drives, partitions));
}

Ref<String> trimLeft(const Ref<String>& s) {
  if (!s) return nullptr;
  const std::string& t = s->str();
  size_t i = 0;
  while (i < t.size() && isBlank(t[i])) ++i;
  // For all-blank text i equals the size, which substr accepts and answers with an empty string.
  return String::create(t.substr(i));
}

Ref<String> trimRight(const Ref<String>& s) {
  if (!s) return nullptr;
  const std::string& t = s->str();
  size_t n = t.size();
  while (n > 0 && isBlank(t[n - 1])) --n;
  return String::create(t.substr(0, n));
}

Ref<String> trim(const Ref<String>& s) { return trimRight(trimLeft(s)); }

Ref<String> imageBaseName(const Ref<String>& name) {
  // A name needs at least one character before the extension: "a.img" becomes "a", while a bare
  // ".img" stays whole. Upper-casing is for the comparison only; the answer keeps its own case.
  if (!name || name->length() < 5) return name;
  if (name->substring(name->length() - 4)->toUpper()->equals(".IMG")) return name->substring(0, name->length() - 4);
  return name;
}

}  // namespace Orvane14
