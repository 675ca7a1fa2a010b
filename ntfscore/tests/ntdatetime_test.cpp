// Packed dates and the UTC calendar over the whole NTFS range.
#include <gtest/gtest.h>

#include "ntfscore/ntdatetime.h"

using namespace Orvane14;
using namespace Orvane14::nttime;

// Checks the packed date format and the conversion between NTFS times and calendar fields. Values
// are set through NtDateTime, packed, and read back from a second object built from the packed
// number. NTFS times go through seconds to UTC fields and back, and separately through the packed
// form. The cases sit on both sides of 1970 and past the 32-bit second limit.
TEST(NtDateTime, PackSplitsTheMinuteAndRoundTrips) {
  Ref<NtDateTime> d = NtDateTime::create(0);
  d->setDate(2012, 12, 14);
  d->setTime(23, 45, 40);
  const PackedDateTime p = d->pack();
  // Minute 45 is 101101 in binary: its upper five bits, 22, start the high word, and its last bit,
  // 1, is bit 31 of the low word.
  EXPECT_EQ((p >> 32) & 0x1F, 22u);
  EXPECT_EQ((p >> 31) & 1, 1u);
  for (u32 m = 0; m < 60; ++m) {
    d->setMinute(m);
    EXPECT_EQ(NtDateTime::create(d->pack())->getMinute(), m);
  }
  d->setDate(-44, 3, 15);
  d->setMillisecond(999);
  Ref<NtDateTime> back = NtDateTime::create(d->pack());
  s32 y = 0;
  u32 mo = 0, day = 0;
  back->getDate(&y, &mo, &day);
  EXPECT_EQ(y, -44);
  EXPECT_EQ(mo, 3u);
  EXPECT_EQ(day, 15u);
  EXPECT_EQ(back->getMillisecond(), 999u);
  EXPECT_TRUE(back->zoneIsZero());
  Ref<NtDateTime> a = NtDateTime::create(0), b = NtDateTime::create(0);
  a->setYear(2010);
  b->setYear(2015);
  Ref<NtDateTime> diff = a->yearDifference(*b);
  // The difference 2010 - 2015 is kept as the magnitude 5 with a separate sign.
  EXPECT_EQ(diff->getYear(), 5u);
  EXPECT_TRUE(diff->isYearNegative());
}

TEST(NtDateTime, NtfsTimesConvertOverTheWholeRange) {
  struct Case {
    u64 ntfs;
    s64 year;
    s32 month, day, hour, minute, second;
  } cases[] = {
      {116444736000000000ull, 1970, 1, 1, 0, 0, 0},
      {130000000000000000ull, 2012, 12, 14, 23, 6, 40},
      {0, 1601, 1, 1, 0, 0, 0},                                // the first NTFS time
      {116444735990000000ull, 1969, 12, 31, 23, 59, 59},       // before 1970
      {(11644473600ull + 2147483648ull) * 10000000ull, 2038, 1, 19, 3, 14, 8},  // past 2038
      {(11644473600ull + 951782400ull) * 10000000ull, 2000, 2, 29, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ntfs);
    const UtcFields f = utcFields(ntfsTimeToSeconds(c.ntfs));
    EXPECT_EQ(f.year + 1900, c.year);
    EXPECT_EQ(f.month + 1, c.month);
    EXPECT_EQ(f.monthDay, c.day);
    EXPECT_EQ(f.hour, c.hour);
    EXPECT_EQ(f.minute, c.minute);
    EXPECT_EQ(f.second, c.second);
    EXPECT_EQ(secondsToNtfsTime(fieldsToSeconds(f)), c.ntfs / 10000000 * 10000000);
    Ref<NtDateTime> d = NtDateTime::create(ntfsTimeToPacked(c.ntfs));
    EXPECT_EQ(d->getYear(), static_cast<u32>(c.year));
    EXPECT_EQ(d->getMinute(), static_cast<u32>(c.minute));
  }
  // Days count from 0, so 29 February is 31 + 28 = 59.
  EXPECT_EQ(utcFields(951782400).yearDay, 59);
  EXPECT_EQ(utcFields(0).weekDay, 4);
  // The day before Thursday, 1 January 1970 must give 3, not a negative remainder.
  EXPECT_EQ(utcFields(-86400).weekDay, 3);
  for (auto [y, leap] : {std::pair{2000, true}, {2400, true}, {1900, false}, {2100, false}, {2024, true}, {2023, false}})
    EXPECT_EQ(isLeapYear(y), leap) << y;
  EXPECT_GT(currentNtfsTime(), 130000000000000000ull);
}
