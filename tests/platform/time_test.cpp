// System time, local time, time fields and delays.
#include <gtest/gtest.h>

#include "platform/ntkernel.h"
#include "tests/support/fixture.h"

namespace vxa::test {
namespace {

// Pairs a system time, counted in 100 ns units from the start of 1601, with the calendar fields it
// must split into. Weekday counts from Sunday as 0, so the zero time, a Monday, expects 1.
struct DateCase {
    LONGLONG time;
    TIME_FIELDS fields;  // Year, Month, Day, Hour, Minute, Second, Milliseconds, Weekday
};

class TimeFieldsTest : public MachineTest, public ::testing::WithParamInterface<DateCase> {};

// Checks the split field by field, then feeds the same fields back, so each case tests both
// directions of the conversion.
TEST_P(TimeFieldsTest, SplitsKnownDatesWithTheirWeekday)
{
    LARGE_INTEGER time;
    time.QuadPart = GetParam().time;
    TIME_FIELDS fields = {};
    RtlTimeToTimeFields(&time, &fields);
    const TIME_FIELDS& expected = GetParam().fields;
    EXPECT_EQ(fields.Year, expected.Year);
    EXPECT_EQ(fields.Month, expected.Month);
    EXPECT_EQ(fields.Day, expected.Day);
    EXPECT_EQ(fields.Hour, expected.Hour);
    EXPECT_EQ(fields.Minute, expected.Minute);
    EXPECT_EQ(fields.Second, expected.Second);
    EXPECT_EQ(fields.Milliseconds, expected.Milliseconds);
    EXPECT_EQ(fields.Weekday, expected.Weekday);

    LARGE_INTEGER back;
    ASSERT_TRUE(RtlTimeFieldsToTime(&fields, &back));
    // Fields hold nothing finer than a millisecond, so the way back loses the remainder:
    // 125963423999999999 returns as 125963423999990000, with 9999 units gone.
    EXPECT_EQ(back.QuadPart, time.QuadPart - time.QuadPart % kTicksPerMillisecond);
}

// The leap-day case is the last 100 ns unit before 1 March 2000; rounding up instead of truncating
// would push it into the next day.
INSTANTIATE_TEST_SUITE_P(
    KnownDates, TimeFieldsTest,
    ::testing::Values(DateCase{0, {1601, 1, 1, 0, 0, 0, 0, 1}},                       // a Monday
                      DateCase{116444736000000000, {1970, 1, 1, 0, 0, 0, 0, 4}},      // a Thursday
                      DateCase{125910720000000000, {1999, 12, 31, 0, 0, 0, 0, 5}},    // a Friday
                      DateCase{125963423999999999, {2000, 2, 29, 23, 59, 59, 999, 2}},  // leap day, a Tuesday
                      DateCase{130069660290420000, {2013, 3, 5, 14, 7, 9, 42, 2}},    // a Tuesday
                      DateCase{134424036000000000, {2026, 12, 22, 9, 0, 0, 0, 2}},    // a Tuesday
                      DateCase{134428428000000000, {2026, 12, 27, 11, 0, 0, 0, 0}}));  // a Sunday

TEST_F(MachineTest, TimeFieldsOutOfRangeAreRefused)
{
    // Each entry has one field just outside its range, or a day its month lacks; 31 December 1600
    // is the day before the earliest representable date.
    const TIME_FIELDS bad[] = {
        {1600, 12, 31, 0, 0, 0, 0, 0}, {2023, 2, 29, 0, 0, 0, 0, 0}, {2024, 0, 1, 0, 0, 0, 0, 0},
        {2024, 1, 32, 0, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0, 0},
        {2024, 1, 1, 0, 0, 60, 0, 0},  {2024, 1, 1, 0, 0, 0, 1000, 0},
    };
    for (TIME_FIELDS fields : bad) {
        LARGE_INTEGER time;
        // The 7 is a marker: a refused conversion must leave the output as it was.
        time.QuadPart = 7;
        EXPECT_FALSE(RtlTimeFieldsToTime(&fields, &time)) << fields.Year << "-" << fields.Month << "-" << fields.Day;
        EXPECT_EQ(time.QuadPart, 7);
    }
    // Weekday 0 means Sunday, yet this date was a Thursday; the conversion still succeeds, so the
    // weekday is no ground for refusal.
    TIME_FIELDS leap = {2024, 2, 29, 0, 0, 0, 0, 0};
    LARGE_INTEGER time;
    EXPECT_TRUE(RtlTimeFieldsToTime(&leap, &time));
}

TEST_F(MachineTest, SystemTimeFollowsTheClockAndLocalTimeItsBias)
{
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    EXPECT_EQ(now.QuadPart, kDefaultStartTime);

    // The bias is subtracted from system time, so a negative one moves local time ahead: 9 o'clock
    // becomes 11.
    machine().System().timeZoneBias = -2 * 3600 * kTicksPerSecond;  // two hours east
    LARGE_INTEGER local;
    ExSystemTimeToLocalTime(&now, &local);
    TIME_FIELDS fields;
    RtlTimeToTimeFields(&local, &fields);
    EXPECT_EQ(fields.Hour, 11);

    LARGE_INTEGER ticks;
    machine().Clock().SleepFor(kTicksPerSecond, "a second");
    KeQueryTickCount(&ticks);
    // One second is 10,000,000 units and a tick is 156,250, which gives 64.
    EXPECT_EQ(ticks.QuadPart, 64) << "15.625 ms per tick";
    // Interrupt time counts from the machine's start, not from 1601, so it equals the sleep alone.
    EXPECT_EQ(KeQueryInterruptTime(), static_cast<ULONGLONG>(kTicksPerSecond));
}

// The three delays share one clock and run in sequence, so each expected time is measured from
// start and includes the waits before it.
TEST_F(MachineTest, DelaysAreRelativeWhenNegativeAndAbsoluteWhenPositive)
{
    Scheduler& clock = machine().Clock();
    const Ticks start = clock.Now();
    LARGE_INTEGER interval;
    interval.QuadPart = -10'000 * kTicksPerMillisecond;  // the longest close delay
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(clock.Now(), start + 10 * kTicksPerSecond);

    // The clock already stands at start plus 10 seconds, so this absolute deadline adds only 5
    // more.
    interval.QuadPart = start + 15 * kTicksPerSecond;
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(clock.Now(), start + 15 * kTicksPerSecond);

    interval.QuadPart = start;  // in the past: no wait
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
    EXPECT_EQ(clock.Now(), start + 15 * kTicksPerSecond);
}

}  // namespace
}  // namespace vxa::test
