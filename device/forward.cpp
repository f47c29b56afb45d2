// What reads and writes forwarded to the UART share: their numbering within
// a run of opens and the look at the first one's stack sizes.
#include "driver/prototypes.h"
#include "util/trace.h"

LONG CountForwardedRequest(PLONG RequestCount, PLONG CompletionCount)
{
    const LONG number = InterlockedIncrement(RequestCount);
    // Read interlocked: completion routines change the count meanwhile.
    const LONG completed = InterlockedCompareExchange(CompletionCount, 0, 0);
    if (completed < 0) {
        InterlockedCompareExchange(CompletionCount, 0, completed);
    }
    return number;
}

VOID TraceFirstForwarded(ULONG Flag, PCSTR Kind, WDFIOTARGET Target, WDFREQUEST Request)
{
    // The queries serve only this event.
    if (!TraceIsEnabled(TRACE_LEVEL_INFORMATION, Flag)) {
        return;
    }
    PDEVICE_OBJECT uartDevice = WdfIoTargetWdmGetTargetDeviceObject(Target);
    PIRP irp = WdfRequestWdmGetIrp(Request);
    TraceEvents(TRACE_LEVEL_INFORMATION, Flag, TraceAreaDevice,
                "first %s of the run: UART device %p (stack size %d), IRP %p (stack count %d)", Kind, uartDevice,
                uartDevice != nullptr ? uartDevice->StackSize : 0, irp, irp != nullptr ? irp->StackCount : 0);
}
