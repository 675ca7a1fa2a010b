/*
 * Converts between packed dates, calendar fields, seconds since 1970 and NTFS time. Seconds are
 * the common form: the clock is read into fields, turned into seconds and scaled to NTFS units,
 * while an NTFS time goes through seconds and fields into an NtDateTime that packs it. The
 * calendar steps rest on a day count from which year, month and day are worked out by integer
 * arithmetic. Fractions of a second are dropped on the way.
 */
#include "ntfscore/ntdatetime.h"

#include "platform/sysint/rtc.h"

namespace Orvane14 {

Ref<NtDateTime> NtDateTime::create(PackedDateTime value) {
  Ref<NtDateTime> d(new NtDateTime());
  const u32 high = static_cast<u32>(value >> 32), low = static_cast<u32>(value);
  d->yearNegative_ = (high >> 31) != 0;
  d->year_ = (high >> 19) & 0xFFF;
  d->month_ = (high >> 15) & 0xF;
  d->day_ = (high >> 10) & 0x1F;
  d->hour_ = (high >> 5) & 0x1F;
  // The minute straddles the two words: 45 is 101101 in binary, stored as 10110 in the high word
  // and 1 at the top of the low word.
  d->minute_ = ((high & 0x1F) << 1) | (low >> 31);
  d->second_ = (low >> 25) & 0x3F;
  d->millisecond_ = (low >> 15) & 0x3FF;
  // The zone is stored as a magnitude with a separate sign bit, not in two's complement.
  const s32 zone = static_cast<s32>((low >> 3) & 0x7FF);
  d->zone_ = (low >> 14) & 1 ? -zone : zone;
  d->flag_ = (low >> 2) & 1;
  d->zoneIsZero_ = zone == 0;
  return d;
}

// The reverse of create(). Each field is masked to its width so that it can't spill into its
// neighbour; bits 1 and 0 are left zero.
PackedDateTime NtDateTime::pack() const noexcept {
  const u32 high = (u32{yearNegative_} << 31) | ((year_ & 0xFFF) << 19) | ((month_ & 0xF) << 15) |
                   ((day_ & 0x1F) << 10) | ((hour_ & 0x1F) << 5) | ((minute_ >> 1) & 0x1F);
  const u32 zoneMag = static_cast<u32>(zone_ < 0 ? -static_cast<s64>(zone_) : zone_);
  const u32 low = ((minute_ & 1) << 31) | ((second_ & 0x3F) << 25) | ((millisecond_ & 0x3FF) << 15) |
                  (u32{zone_ < 0} << 14) | ((zoneMag & 0x7FF) << 3) | (u32{flag_} << 2);
  return (u64{high} << 32) | low;
}

// The setters mask and do not check ranges, so an hour of 32 becomes 0.
void NtDateTime::setTime(u32 hour, u32 minute, u32 second) noexcept {
  setHour(hour);
  setMinute(minute);
  setSecond(second);
}

void NtDateTime::getTime(u32* hour, u32* minute, u32* second) const noexcept {
  if (hour) *hour = hour_;
  if (minute) *minute = minute_;
  if (second) *second = second_;
}

void NtDateTime::setDate(s32 year, u32 month, u32 day) noexcept {
  yearNegative_ = year < 0;
  // Negating in 64 bits keeps even the smallest s32 well defined.
  setYear(static_cast<u32>(year < 0 ? -static_cast<s64>(year) : year));
  setMonth(month);
  setDay(day);
}

void NtDateTime::getDate(s32* year, u32* month, u32* day) const noexcept {
  if (year) *year = yearNegative_ ? -static_cast<s32>(year_) : static_cast<s32>(year_);
  if (month) *month = month_;
  if (day) *day = day_;
}

// For 1990 against 2000 the result has year 10 and the negative flag set; its other fields stay
// zero.
Ref<NtDateTime> NtDateTime::yearDifference(const NtDateTime& other) const {
  Ref<NtDateTime> d = create(0);
  const s64 diff = s64{year_} - s64{other.year_};
  d->setYear(static_cast<u32>(diff < 0 ? -diff : diff));
  d->setYearNegative(diff < 0);
  return d;
}

namespace nttime {
namespace {

constexpr s64 kSecondsPerDay = 86400;

// Plain division rounds towards zero, which would put times before 1970 on the wrong day: -1 /
// 86400 is 0, but floorDiv gives -1.
s64 floorDiv(s64 a, s64 b) noexcept { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12), and
// back; exact for every year the 64-bit NTFS range reaches.
s64 daysFromCivil(s64 y, s64 m, s64 d) noexcept {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last.
  y -= m <= 2;
  const s64 era = floorDiv(y, 400);
  const s64 yoe = y - era * 400;
  // Day of the year from 1 March: 1 April gives (153 * 1 + 2) / 5 = 31.
  const s64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const s64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the day number of 1970-01-01 counted from 1 March of
  // year 0.
  return era * 146097 + doe - 719468;
}

void civilFromDays(s64 z, s64* y, s32* m, s32* d) noexcept {
  z += 719468;
  const s64 era = floorDiv(z, 146097);
  const s64 doe = z - era * 146097;
  // Taking out the leap days first makes the division by 365 land on the right year, 0 to 399.
  const s64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const s64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const s64 mp = (5 * doy + 2) / 153;
  *d = static_cast<s32>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<s32>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

}  // namespace

bool isLeapYear(s64 year) noexcept { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

UtcFields utcFields(s64 seconds) noexcept {
  UtcFields f;
  // For -1 second, days is -1 and rest 86399, giving 23:59:59 on 1969-12-31.
  const s64 days = floorDiv(seconds, kSecondsPerDay);
  const s64 rest = seconds - days * kSecondsPerDay;
  f.second = static_cast<s32>(rest % 60);
  f.minute = static_cast<s32>(rest / 60 % 60);
  f.hour = static_cast<s32>(rest / 3600);
  // The remainder can be as low as -6, so 11 (4 for Thursday plus 7) keeps the sum positive.
  f.weekDay = static_cast<s32>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  s64 year = 0;
  s32 month = 0, day = 0;
  civilFromDays(days, &year, &month, &day);
  f.year = year - 1900;
  f.month = month - 1;
  f.monthDay = day;
  f.yearDay = static_cast<s32>(days - daysFromCivil(year, 1, 1));
  return f;
}

// The offset is subtracted because the fields are local time: 12:00 at offset 3600 is 11:00 UTC.
s64 fieldsToSeconds(const UtcFields& f) noexcept {
  const s64 days = daysFromCivil(f.year + 1900, f.month + 1, f.monthDay);
  return ((days * 24 + f.hour) * 60 + f.minute) * 60 - f.utcOffset + f.second;
}

s64 currentSeconds() {
  Ref<RTC> clock = RTC::create();
  // Without a clock these defaults stand and the result is 0.
  u32 y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0;
  if (clock) {
    clock->date(&y, &mo, &d);
    clock->time(&h, &mi, &s);
  }
  UtcFields f;
  f.year = s64{y} - 1900;
  f.month = static_cast<s32>(mo) - 1;
  f.monthDay = static_cast<s32>(d);
  f.hour = static_cast<s32>(h);
  f.minute = static_cast<s32>(mi);
  f.second = static_cast<s32>(s);
  return fieldsToSeconds(f);
}

u64 secondsToNtfsTime(s64 seconds) noexcept {
  const s64 since1601 = seconds + kSecondsFrom1601To1970;
  // Times up to the start of 1601 become 0, and late ones are capped so that the product fits in
  // 64 bits.
  if (since1601 <= 0) return 0;
  constexpr s64 kMax = static_cast<s64>(kAllOnes64 / kUnitsPerSecond);
  return static_cast<u64>(since1601 > kMax ? kMax : since1601) * kUnitsPerSecond;
}

u64 currentNtfsTime() { return secondsToNtfsTime(currentSeconds()); }

// Dividing while still unsigned makes the quotient fit in s64. One unit before 1970 gives
// 11644473599 - 11644473600 = -1.
s64 ntfsTimeToSeconds(u64 t) noexcept {
  return static_cast<s64>(t / kUnitsPerSecond) - kSecondsFrom1601To1970;
}

PackedDateTime ntfsTimeToPacked(u64 t) {
  const UtcFields f = utcFields(ntfsTimeToSeconds(t));
  // Starting from 0 leaves millisecond, zone and flag at zero.
  Ref<NtDateTime> d = NtDateTime::create(0);
  d->setDay(static_cast<u32>(f.monthDay));
  d->setMonth(static_cast<u32>(f.month + 1));
  d->setYear(static_cast<u32>(f.year + 1900));
  d->setTime(static_cast<u32>(f.hour), static_cast<u32>(f.minute), static_cast<u32>(f.second));
  return d->pack();
}

}  // namespace nttime
}  // namespace Orvane14
