// Interlocked operations: sequentially consistent, as the kernel's are full
// barriers. Each is a schedule point of exploration.
#include <atomic>

#include "platform/host/exec.h"
#include "platform/ntkernel.h"

namespace {

std::atomic_ref<LONG> Atomic(LONG volatile* target) { return std::atomic_ref<LONG>(*const_cast<LONG*>(target)); }

std::atomic_ref<PVOID> Atomic(PVOID volatile* target)
{
    return std::atomic_ref<PVOID>(*const_cast<PVOID*>(target));
}

}  // namespace

// The result wraps as the processor's does; no signed overflow in between.
LONG InterlockedIncrement(LONG volatile* Addend)
{
    vxa::SchedulePoint();
    return static_cast<LONG>(static_cast<ULONG>(Atomic(Addend).fetch_add(1)) + 1u);
}

LONG InterlockedDecrement(LONG volatile* Addend)
{
    vxa::SchedulePoint();
    return static_cast<LONG>(static_cast<ULONG>(Atomic(Addend).fetch_sub(1)) - 1u);
}

LONG InterlockedExchange(LONG volatile* Target, LONG Value)
{
    vxa::SchedulePoint();
    return Atomic(Target).exchange(Value);
}

LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    vxa::SchedulePoint();
    Atomic(Destination).compare_exchange_strong(Comparand, Exchange);
    return Comparand;  // the value found, whether or not it was replaced
}

PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value)
{
    vxa::SchedulePoint();
    return Atomic(Target).exchange(Value);
}

PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand)
{
    vxa::SchedulePoint();
    Atomic(Destination).compare_exchange_strong(Comparand, Exchange);
    return Comparand;
}
