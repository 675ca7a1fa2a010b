/*
 * Takes the local wall-clock time once, on construction, so that date() and time() of one object
 * describe the same instant even around midnight.
 */
#include "platform/sysint/rtc.h"

#include <time.h>

namespace Orvane14 {

RTC::RTC() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm t;
  localtime_r(&ts.tv_sec, &t);
  y_ = static_cast<u32>(t.tm_year + 1900);
  mo_ = static_cast<u32>(t.tm_mon + 1);
  d_ = static_cast<u32>(t.tm_mday);
  h_ = static_cast<u32>(t.tm_hour);
  mi_ = static_cast<u32>(t.tm_min);
  // tm_sec can be 60 in a leap second; it is reported as 59.
  s_ = static_cast<u32>(t.tm_sec > 59 ? 59 : t.tm_sec);
}

Ref<RTC> RTC::create() { return Ref<RTC>(new RTC()); }

void RTC::date(u32* year, u32* month, u32* day) const noexcept {
  if (year) *year = y_;
  if (month) *month = mo_;
  if (day) *day = d_;
}

void RTC::time(u32* hour, u32* minute, u32* second) const noexcept {
  if (hour) *hour = h_;
  if (minute) *minute = mi_;
  if (second) *second = s_;
}

}  // namespace Orvane14
