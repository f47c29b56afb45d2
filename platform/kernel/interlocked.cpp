// Interlocked operations: sequentially consistent, as the kernel's are full
// barriers.
#include <atomic>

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
    return static_cast<LONG>(static_cast<ULONG>(Atomic(Addend).fetch_add(1)) + 1u);
}

LONG InterlockedDecrement(LONG volatile* Addend)
{
    return static_cast<LONG>(static_cast<ULONG>(Atomic(Addend).fetch_sub(1)) - 1u);
}

LONG InterlockedExchange(LONG volatile* Target, LONG Value) { return Atomic(Target).exchange(Value); }

LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    Atomic(Destination).compare_exchange_strong(Comparand, Exchange);
    return Comparand;  // the value found, whether or not it was replaced
}

PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) { return Atomic(Target).exchange(Value); }

PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand)
{
    Atomic(Destination).compare_exchange_strong(Comparand, Exchange);
    return Comparand;
}
