// Stop handling of the default queue for the requests the driver still
// owns: reads, writes and controls sent to the UART with a completion
// routine. A suspension leaves them with the UART (the target stop of D0
// exit or of the last close cancels them); a purge cancels them now.
// Either way they complete through their completion routines, never here.
//
// Touches no driver state and takes no lock.
#include "driver/prototypes.h"
#include "util/trace.h"

VOID FdoEvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    (void)Queue;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice, "stop 0x%08X for request %p, IRP %p",
                ActionFlags, Request, WdfRequestWdmGetIrp(Request));

    // Suspend first: flags that carry both bits are a suspension.
    if ((ActionFlags & WdfRequestStopActionSuspend) != 0) {
        WdfRequestStopAcknowledge(Request, FALSE);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice,
                    "request %p acknowledged, left with the UART", Request);
    } else if ((ActionFlags & WdfRequestStopActionPurge) != 0) {
        const BOOLEAN cancelled = WdfRequestCancelSentRequest(Request);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice,
                    "request %p cancelled at the UART: %u", Request, cancelled);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice, "request %p: nothing to do",
                    Request);
    }
}
