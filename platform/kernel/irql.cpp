// The calling thread's interrupt request level.
#include "platform/host/entry.h"

using namespace vxa;

// Keeps the level in CurrentThread().irql, which these calls read and change. A raise may go up or
// stay level, a lowering may go down or stay level; a step the wrong way is reported and leaves
// the level as it was.
KIRQL KeGetCurrentIrql() { return CurrentThread().irql; }

VOID KeRaiseIrql(KIRQL NewIrql, KIRQL* OldIrql, CallSite site)
{
    const KIRQL current = CurrentThread().irql;
    // Stored before the check, so the caller gets the current level even when the raise is
    // refused.
    if (OldIrql != nullptr) {
        *OldIrql = current;
    }
    if (NewIrql < current) {
        Machine::Current().Checks().Report("KmdfIrql", "KeRaiseIrql", site,
                                           "raising to IRQL " + std::to_string(NewIrql) + " from the higher IRQL " +
                                               std::to_string(current));
        return;
    }
    CurrentThread().irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql, CallSite site)
{
    const KIRQL current = CurrentThread().irql;
    if (NewIrql > current) {
        Machine::Current().Checks().Report("KmdfIrql", "KeLowerIrql", site,
                                           "lowering to IRQL " + std::to_string(NewIrql) + " from the lower IRQL " +
                                               std::to_string(current));
        return;
    }
    // A lowering in the right direction can still be refused here, and the level then stays.
    if (!Machine::Current().Checks().MayLowerIrqlTo(NewIrql, "KeLowerIrql", site)) {
        return;
    }
    CurrentThread().irql = NewIrql;
}
