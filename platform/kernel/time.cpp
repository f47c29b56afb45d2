// System time from the machine's clock, the calendar, and the blocking delay.
#include "platform/host/entry.h"

using namespace vxa;

namespace {

// The interval timer's period: 15.625 ms, in 100 ns units.
constexpr LONGLONG kTickIncrement = 156250;

}  // namespace

// Reads the machine's clock, not the host's, so the time agrees with what delays and tick counts
// see.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    Machine& machine = Machine::Current();
    // Counted before the null check, so a call without an output pointer counts too.
    machine.CountSystemTimeQuery();
    if (CurrentTime != nullptr) {
        CurrentTime->QuadPart = machine.Clock().Now();
    }
}

// Whole timer periods since the clock's start, rounded down: one second is 10,000,000 units and
// gives 64 ticks, a tenth of a second gives 6.
VOID KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    if (TickCount != nullptr) {
        Scheduler& clock = Machine::Current().Clock();
        TickCount->QuadPart = (clock.Now() - clock.StartTime()) / kTickIncrement;
    }
}

// The same span as in KeQueryTickCount, left in 100 ns units.
ULONGLONG KeQueryInterruptTime()
{
    Scheduler& clock = Machine::Current().Clock();
    return static_cast<ULONGLONG>(clock.Now() - clock.StartTime());
}

// The bias is subtracted, so a negative one moves local time ahead: -36,000,000,000 units add one
// hour. Both pointers may name the same variable.
VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime)
{
    if (SystemTime != nullptr && LocalTime != nullptr) {
        LocalTime->QuadPart = SystemTime->QuadPart - Machine::Current().System().timeZoneBias;
    }
}

VOID RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields)
{
    if (Time == nullptr || TimeFields == nullptr) {
        return;
    }
    const CalendarTime fields = SplitTime(Time->QuadPart);
    TimeFields->Year = static_cast<SHORT>(fields.year);
    TimeFields->Month = static_cast<SHORT>(fields.month);
    TimeFields->Day = static_cast<SHORT>(fields.day);
    TimeFields->Hour = static_cast<SHORT>(fields.hour);
    TimeFields->Minute = static_cast<SHORT>(fields.minute);
    TimeFields->Second = static_cast<SHORT>(fields.second);
    TimeFields->Milliseconds = static_cast<SHORT>(fields.millisecond);
    TimeFields->Weekday = static_cast<SHORT>(fields.weekday);
}

// Weekday is not read, since the date alone determines it. When JoinTime yields no value the
// result is FALSE and Time keeps its old content.
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time)
{
    if (TimeFields == nullptr || Time == nullptr) {
        return FALSE;
    }
    CalendarTime fields;
    fields.year = TimeFields->Year;
    fields.month = TimeFields->Month;
    fields.day = TimeFields->Day;
    fields.hour = TimeFields->Hour;
    fields.minute = TimeFields->Minute;
    fields.second = TimeFields->Second;
    fields.millisecond = TimeFields->Milliseconds;
    const std::optional<Ticks> time = JoinTime(fields);
    if (!time) {
        return FALSE;
    }
    Time->QuadPart = *time;
    return TRUE;
}

// A negative interval is relative, a positive one an absolute system time;
// zero just gives up the processor.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval, CallSite site)
{
    (void)WaitMode;
    (void)Alertable;
    Machine& machine = Machine::Current();
    // Tested before Interval, so at a raised level even a null Interval is reported as a blocked
    // delay.
    if (CurrentThread().irql >= DISPATCH_LEVEL) {
        machine.Checks().Report("NoBlockAtDispatch", "KeDelayExecutionThread", site,
                                "a delay at DISPATCH_LEVEL or above would stop the processor; the delay is refused");
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Interval == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Scheduler& clock = machine.Clock();
    // Both forms become a span from now: -500,000 is 50 ms, while an absolute time is reduced by
    // the current clock. An absolute time already past gives a negative span, which skips the
    // sleep and still returns success.
    const Ticks duration = Interval->QuadPart < 0 ? -Interval->QuadPart : Interval->QuadPart - clock.Now();
    if (duration > 0) {
        clock.SleepFor(duration, "KeDelayExecutionThread (" + std::to_string(duration / kTicksPerMillisecond) +
                                     " ms)");
    }
    return STATUS_SUCCESS;
}
