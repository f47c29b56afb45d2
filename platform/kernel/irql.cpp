// The calling thread's interrupt request level.
#include "platform/host/entry.h"

using namespace vxa;

KIRQL KeGetCurrentIrql() { return CurrentThread().irql; }

VOID KeRaiseIrql(KIRQL NewIrql, KIRQL* OldIrql)
{
    const KIRQL current = CurrentThread().irql;
    if (OldIrql != nullptr) {
        *OldIrql = current;
    }
    if (NewIrql < current) {
        Machine::Current().Checks().Report("KmdfIrql", "KeRaiseIrql", CallSite{},
                                           "raising to IRQL " + std::to_string(NewIrql) + " from the higher IRQL " +
                                               std::to_string(current));
        return;
    }
    CurrentThread().irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    const KIRQL current = CurrentThread().irql;
    if (NewIrql > current) {
        Machine::Current().Checks().Report("KmdfIrql", "KeLowerIrql", CallSite{},
                                           "lowering to IRQL " + std::to_string(NewIrql) + " from the lower IRQL " +
                                               std::to_string(current));
        return;
    }
    if (!Machine::Current().Checks().MayLowerIrqlTo(NewIrql, "KeLowerIrql")) {
        return;
    }
    CurrentThread().irql = NewIrql;
}
