// Pool allocation with tags, and the plain memory routines.
#include <cstring>

#include "platform/host/entry.h"

using namespace vxa;

// Wraps the machine's pool in the kernel's allocation calls and adds the plain memory routines.
// Allocation and both frees first pass the IRQL check; a refused allocation returns null and a
// refused free leaves the block allocated. The memory routines touch no shared state and check no
// level.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, CallSite site)
{
    constexpr const char* call = "ExAllocatePoolWithTag";
    // Paged memory may fault in, which needs IRQL at or below APC_LEVEL.
    const KIRQL limit = PoolType == PagedPool ? APC_LEVEL : DISPATCH_LEVEL;
    if (!EnterCall(call, limit, site)) {
        return nullptr;
    }
    // The status only marks that a failure was injected; the caller sees null.
    if (InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES,
                        {{"tag", Tag}, {"size", NumberOfBytes}, {"type", static_cast<ULONGLONG>(PoolType)}})) {
        return nullptr;
    }
    return Machine::Current().Pool().Allocate(NumberOfBytes, Tag, site);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag, CallSite site)
{
    if (!EnterCall("ExFreePoolWithTag", DISPATCH_LEVEL, site)) {
        return;
    }
    // Tag 0 asks for no check.
    Machine::Current().Pool().Free(P, Tag != 0 ? std::optional<ULONG>(Tag) : std::nullopt, site);
}

VOID ExFreePool(PVOID P, CallSite site)
{
    if (!EnterCall("ExFreePool", DISPATCH_LEVEL, site)) {
        return;
    }
    Machine::Current().Pool().Free(P, std::nullopt, site);
}

VOID RtlCopyMemory(PVOID Destination, PCVOID Source, SIZE_T Length)
{
    // The C library call requires valid pointers even for zero bytes, so a zero length skips it.
    if (Length != 0) {
        std::memcpy(Destination, Source, Length);
    }
}

VOID RtlMoveMemory(PVOID Destination, PCVOID Source, SIZE_T Length)
{
    if (Length != 0) {
        std::memmove(Destination, Source, Length);
    }
}

VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill)
{
    if (Length != 0) {
        std::memset(Destination, Fill, Length);
    }
}

// Returns how many leading bytes agree, not an order: 1 2 3 4 against 1 2 9 4 gives 2, and equal
// blocks give Length.
SIZE_T RtlCompareMemory(PCVOID Source1, PCVOID Source2, SIZE_T Length)
{
    const auto* first = static_cast<const UCHAR*>(Source1);
    const auto* second = static_cast<const UCHAR*>(Source2);
    SIZE_T same = 0;
    while (same < Length && first[same] == second[same]) {
        ++same;
    }
    return same;
}
