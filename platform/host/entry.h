// What every entry point of the double does first: find the machine, check
// the caller's IRQL against the call's limit (KmdfIrql), and ask fault
// injection whether this call fails. Internal to the double.
#pragma once

#include <optional>

#include "platform/host/machine.h"

namespace vxa {

// Returns false when the IRQL check reported a breach; the caller then
// refuses the call (returning STATUS_INVALID_DEVICE_STATE or nothing).
// Every call is a schedule point of exploration: what the caller did since
// its last call may be seen by another thread before this one goes on.
inline bool EnterCall(const char* call, KIRQL maxIrql, const CallSite& site)
{
    Machine& machine = Machine::Current();
    machine.Clock().SchedulePoint();
    if (CurrentThread().irql <= maxIrql) [[likely]] {
        return true;
    }
    return machine.Checks().CheckIrql(call, maxIrql, site);  // reports the breach
}

inline std::optional<NTSTATUS> InjectedFailure(const char* call, NTSTATUS usualFailure,
                                               std::initializer_list<FaultArg> args = {})
{
    return Machine::Current().Faults().Check(call, usualFailure, args);
}

}  // namespace vxa
