// The device state machine's table: for each state and event what the
// framework does and where the device ends up. Rows are in the order of the
// enumerations, which the compiler checks, so a lookup is an index.
#include "platform/framework/pnp.h"

namespace vxa::fx {
namespace {

using S = DevicePnpState;
using E = PnpEvent;
using D = Disposition;

// The one kind of row that can move a device: next is where it ends up when the work succeeds,
// onFailure where it ends up otherwise. Remove in Working leads to Removed or leaves the device in
// Working. Rows that name the same state twice, such as SurpriseRemove, end there whatever the
// outcome.
constexpr PnpTransition Act(S state, E event, S next, S onFailure) { return {state, event, D::Act, next, onFailure}; }
// Fills both target states with the current one, so a row of this kind names no move, whichever of
// the two fields is read. Refuse and Breach do the same and differ only in the disposition.
constexpr PnpTransition Drop(S state, E event) { return {state, event, D::Drop, state, state}; }
constexpr PnpTransition Refuse(S state, E event) { return {state, event, D::Refuse, state, state}; }
constexpr PnpTransition Breach(S state, E event) { return {state, event, D::Breach, state, state}; }

// Nine events per state, in the order of PnpEvent.
constexpr std::array<PnpTransition, kPnpStateCount * kPnpEventCount> kTable = {{
    // A device added and never started: only start and the removals do anything.
    Act(S::Added, E::Start, S::Working, S::StartFailed),
    Refuse(S::Added, E::Stop),
    Act(S::Added, E::Remove, S::Removed, S::Added),
    Act(S::Added, E::SurpriseRemove, S::Removed, S::Removed),
    Drop(S::Added, E::SystemSleep),
    Drop(S::Added, E::SystemWake),
    Drop(S::Added, E::SystemWakeToIdle),
    Refuse(S::Added, E::Idle),
    Drop(S::Added, E::IdleWake),

    Refuse(S::Working, E::Start),
    Act(S::Working, E::Stop, S::Stopped, S::Working),
    Act(S::Working, E::Remove, S::Removed, S::Working),
    Act(S::Working, E::SurpriseRemove, S::Removed, S::Removed),
    Act(S::Working, E::SystemSleep, S::SystemLowPower, S::SystemLowPower),
    Drop(S::Working, E::SystemWake),
    Drop(S::Working, E::SystemWakeToIdle),
    Act(S::Working, E::Idle, S::IdleLowPower, S::Working),
    Drop(S::Working, E::IdleWake),

    // A failed device released what it prepared and purged its queues: it
    // waits for its removal.
    Refuse(S::StartFailed, E::Start),
    Refuse(S::StartFailed, E::Stop),
    Act(S::StartFailed, E::Remove, S::Removed, S::StartFailed),
    Act(S::StartFailed, E::SurpriseRemove, S::Removed, S::Removed),
    Drop(S::StartFailed, E::SystemSleep),
    Drop(S::StartFailed, E::SystemWake),
    Drop(S::StartFailed, E::SystemWakeToIdle),
    Refuse(S::StartFailed, E::Idle),
    Drop(S::StartFailed, E::IdleWake),

    Act(S::Stopped, E::Start, S::Working, S::StartFailed),
    Refuse(S::Stopped, E::Stop),
    Act(S::Stopped, E::Remove, S::Removed, S::Stopped),
    Act(S::Stopped, E::SurpriseRemove, S::Removed, S::Removed),
    Drop(S::Stopped, E::SystemSleep),
    Drop(S::Stopped, E::SystemWake),
    Drop(S::Stopped, E::SystemWakeToIdle),
    Refuse(S::Stopped, E::Idle),
    Drop(S::Stopped, E::IdleWake),

    // Asleep with the system: only the system's return or a removal.
    Refuse(S::SystemLowPower, E::Start),
    Refuse(S::SystemLowPower, E::Stop),
    Act(S::SystemLowPower, E::Remove, S::Removed, S::SystemLowPower),
    Act(S::SystemLowPower, E::SurpriseRemove, S::Removed, S::Removed),
    Refuse(S::SystemLowPower, E::SystemSleep),
    Act(S::SystemLowPower, E::SystemWake, S::Working, S::StartFailed),
    Act(S::SystemLowPower, E::SystemWakeToIdle, S::IdleLowPower, S::IdleLowPower),
    Refuse(S::SystemLowPower, E::Idle),
    Drop(S::SystemLowPower, E::IdleWake),  // held requests wait for the system's return

    Refuse(S::IdleLowPower, E::Start),
    Act(S::IdleLowPower, E::Stop, S::Stopped, S::IdleLowPower),
    Act(S::IdleLowPower, E::Remove, S::Removed, S::IdleLowPower),
    Act(S::IdleLowPower, E::SurpriseRemove, S::Removed, S::Removed),
    Act(S::IdleLowPower, E::SystemSleep, S::SystemLowPower, S::SystemLowPower),
    Drop(S::IdleLowPower, E::SystemWake),
    Drop(S::IdleLowPower, E::SystemWakeToIdle),
    Drop(S::IdleLowPower, E::Idle),
    Act(S::IdleLowPower, E::IdleWake, S::Working, S::StartFailed),

    Breach(S::Removed, E::Start),
    Breach(S::Removed, E::Stop),
    Breach(S::Removed, E::Remove),
    Breach(S::Removed, E::SurpriseRemove),
    Breach(S::Removed, E::SystemSleep),
    Breach(S::Removed, E::SystemWake),
    Breach(S::Removed, E::SystemWakeToIdle),
    Breach(S::Removed, E::Idle),
    Breach(S::Removed, E::IdleWake),
}};

// Checks at compile time that each row sits where LookUpTransition will look for it, because the
// lookup never compares the state and event of the row it returns.
constexpr bool TableInEnumerationOrder()
{
    for (size_t row = 0; row < kTable.size(); ++row) {
        // Rows come in blocks of kPnpEventCount, so the quotient names the state and the remainder
        // the event. With nine events, row 12 gives 12 / 9 = 1, Working, and 12 % 9 = 3,
        // SurpriseRemove, which is what the table holds there.
        if (static_cast<size_t>(kTable[row].state) != row / kPnpEventCount ||
            static_cast<size_t>(kTable[row].event) != row % kPnpEventCount) {
            return false;
        }
    }
    return true;
}
// The count sizes the table, so it has to be one more than the value of the last state. This
// relies on Removed staying last in its enumeration.
static_assert(static_cast<size_t>(S::Removed) + 1 == kPnpStateCount, "a state was added without its rows");
// The event count is also the stride of the lookup, so a wrong value would shift the rows of each
// state after the first. IdleWake has to stay the last event.
static_assert(static_cast<size_t>(E::IdleWake) + 1 == kPnpEventCount, "an event was added without its rows");
// Two swapped rows, or one left out in the middle, would otherwise compile and answer for the
// wrong state or event; here they stop the build.
static_assert(TableInEnumerationOrder(), "rows must follow the order of states and events");

}  // namespace

// Both arguments must be real enumerators, as the index is not range-checked. The reference points
// into a constant table with static lifetime, so callers may keep it.
const PnpTransition& LookUpTransition(DevicePnpState state, PnpEvent event)
{
    // SystemWake in SystemLowPower gives 4 * 9 + 5 = 41, the row that leads to Working, or to
    // StartFailed when the work fails.
    return kTable[static_cast<size_t>(state) * kPnpEventCount + static_cast<size_t>(event)];
}

const char* PnpEventName(PnpEvent event)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a new event without a name. The names are string literals and need no freeing.
    switch (event) {
    case E::Start:
        return "start";
    case E::Stop:
        return "stop";
    case E::Remove:
        return "remove";
    case E::SurpriseRemove:
        return "surprise-remove";
    case E::SystemSleep:
        return "system sleep";
    case E::SystemWake:
        return "system wake";
    case E::SystemWakeToIdle:
        return "system wake (staying idle)";
    case E::Idle:
        return "idle";
    case E::IdleWake:
        return "idle wake";
    }
    // Reached only for a value that matches none of the enumerators, for example one cast from an
    // integer; callers never get null.
    return "?";
}

}  // namespace vxa::fx

namespace vxa {

const char* DevicePnpStateName(DevicePnpState state)
{
    // Has no default label for the same reason as PnpEventName: a new state then shows up as an
    // unhandled enumerator where that warning is on.
    switch (state) {
    case DevicePnpState::Added:
        return "added";
    case DevicePnpState::Working:
        return "working";
    case DevicePnpState::StartFailed:
        return "start failed";
    case DevicePnpState::Stopped:
        return "stopped";
    case DevicePnpState::SystemLowPower:
        return "system low power";
    case DevicePnpState::IdleLowPower:
        return "idle low power";
    case DevicePnpState::Removed:
        return "removed";
    }
    // A value outside the enumeration still yields a printable string instead of running off the
    // end of the function.
    return "?";
}

}  // namespace vxa
