// Dates and times of the NTFS library: the packed date of file-system
// entries, the date-time object that builds and reads it, and conversions
// between NTFS time (100 ns units since 1601-01-01 UTC), seconds since 1970
// and UTC calendar fields. All arithmetic is 64-bit over the whole NTFS
// range, before 1970 included.
#pragma once

#include "platform/core/object.h"

namespace Orvane14 {

// high word: year sign (31), year (30-19), month (18-15), day (14-10),
// hour (9-5), minute bits 5-1 (4-0); low word: minute bit 0 (31), second
// (30-25), millisecond (24-15), zone sign (14), zone (13-3), flag (2).
using PackedDateTime = u64;

class NtDateTime : public virtual Object {
 public:
  static Ref<NtDateTime> create(PackedDateTime value = 0);

  PackedDateTime pack() const noexcept;
  void setTime(u32 hour, u32 minute, u32 second) noexcept;
  void getTime(u32* hour, u32* minute, u32* second) const noexcept;
  void setDate(s32 year, u32 month, u32 day) noexcept;
  void getDate(s32* year, u32* month, u32* day) const noexcept;
  void setYearNegative(bool n) noexcept { yearNegative_ = n; }
  bool isYearNegative() const noexcept { return yearNegative_; }
  void setYear(u32 y) noexcept { year_ = y & 0xFFF; }
  u32 getYear() const noexcept { return year_; }
  void setMonth(u32 m) noexcept { month_ = m & 0xF; }
  u32 getMonth() const noexcept { return month_; }
  void setDay(u32 d) noexcept { day_ = d & 0x1F; }
  u32 getDay() const noexcept { return day_; }
  void setHour(u32 h) noexcept { hour_ = h & 0x1F; }
  u32 getHour() const noexcept { return hour_; }
  void setMinute(u32 m) noexcept { minute_ = m & 0x3F; }
  u32 getMinute() const noexcept { return minute_; }
  void setSecond(u32 s) noexcept { second_ = s & 0x3F; }
  u32 getSecond() const noexcept { return second_; }
  void setMillisecond(u32 ms) noexcept { millisecond_ = ms & 0x3FF; }
  u32 getMillisecond() const noexcept { return millisecond_; }
  s32 zoneOffset() const noexcept { return zone_; }
  bool flag() const noexcept { return flag_; }
  bool zoneIsZero() const noexcept { return zoneIsZero_; }
  // |this year - other year|, year-negative when this one is the earlier.
  Ref<NtDateTime> yearDifference(const NtDateTime& other) const;

 private:
  NtDateTime() = default;
  u32 year_ = 0, month_ = 0, day_ = 0, hour_ = 0, minute_ = 0, second_ = 0, millisecond_ = 0;
  bool yearNegative_ = false;
  s32 zone_ = 0;
  bool flag_ = false;
  bool zoneIsZero_ = true;
};

namespace nttime {

inline constexpr u64 kUnitsPerSecond = 10000000;
inline constexpr s64 kSecondsFrom1601To1970 = 11644473600;

// Broken-down UTC time.
struct UtcFields {
  s32 second = 0, minute = 0, hour = 0;
  s32 monthDay = 1;   // 1-31
  s32 month = 0;      // 0-11
  s64 year = 70;      // year - 1900
  s32 weekDay = 4;    // 0 = Sunday
  s32 yearDay = 0;    // 0-365
  s32 daylight = 0;
  s32 utcOffset = 0;  // seconds
  const char* zone = "UTC";
};

bool isLeapYear(s64 year) noexcept;
// Seconds since 1970 (negative before) to fields, and back. fieldsToSeconds
// expects in-range fields, as every caller of the library passes.
UtcFields utcFields(s64 seconds) noexcept;
s64 fieldsToSeconds(const UtcFields& f) noexcept;

// Seconds since 1970 from the real-time clock, and as NTFS time.
s64 currentSeconds();
u64 currentNtfsTime();
u64 secondsToNtfsTime(s64 seconds) noexcept;
// NTFS time (a u64 on disk; values above the signed range are taken as
// the latest representable time) to seconds, rounded towards the past.
s64 ntfsTimeToSeconds(u64 t) noexcept;
PackedDateTime ntfsTimeToPacked(u64 t);

}  // namespace nttime
}  // namespace Orvane14
