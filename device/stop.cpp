// Stop handling of the default queue for the requests the driver still
// owns: reads, writes and controls sent to the UART with a completion
// routine. A suspension leaves them with the UART (the target stop of D0
// exit or of the last close cancels them); a purge cancels them now.
// Either way they complete through their completion routines.
//
// The framework may call EvtIoStop while the request's completion routine
// (or its dispatch, for one not yet sent) runs on another thread. The
// request's StopState decides which side completes it: a completion that
// comes while EvtIoStop looks at the request is left to EvtIoStop, which
// completes it once it has acknowledged or cancelled it; EvtIoStop finding
// the request completed touches it no further. No lock is taken: both
// sides may run at DISPATCH_LEVEL.
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

// Tells a running completion that EvtIoStop is done. TRUE when the
// completion came meanwhile and is now EvtIoStop's to finish.
BOOLEAN EndStop(PREQUEST_CONTEXT Context)
{
    return InterlockedCompareExchange(&Context->StopState, RequestStopIdle, RequestStopRunning) ==
           RequestStopDeferred;
}

VOID AnswerStop(WDFREQUEST Request, ULONG ActionFlags)
{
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

}  // namespace

VOID FdoEvtIoStop(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags)
{
    (void)Queue;
    PREQUEST_CONTEXT context = RequestGetContext(Request);
    if (InterlockedCompareExchange(&context->StopState, RequestStopRunning, RequestStopIdle) != RequestStopIdle) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice,
                    "stop 0x%08X for request %p: already completed", ActionFlags, Request);
        return;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice, "stop 0x%08X for request %p, IRP %p",
                ActionFlags, Request, WdfRequestWdmGetIrp(Request));
    AnswerStop(Request, ActionFlags);

    if (EndStop(context)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice,
                    "request %p completed during its stop: completed now, 0x%08X", Request,
                    static_cast<ULONG>(context->DeferredStatus));
        InterlockedExchange(&context->StopState, RequestStopCompleted);
        WdfRequestCompleteWithInformation(Request, context->DeferredStatus, context->DeferredInformation);
    }
}

VOID CompleteOwnedRequest(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information)
{
    PREQUEST_CONTEXT context = RequestGetContext(Request);
    // Kept first: a running EvtIoStop reads them once it sees the hand-over.
    context->DeferredStatus = Status;
    context->DeferredInformation = Information;
    for (;;) {
        const LONG state = InterlockedCompareExchange(&context->StopState, RequestStopCompleted, RequestStopIdle);
        if (state == RequestStopRunning) {
            if (InterlockedCompareExchange(&context->StopState, RequestStopDeferred, RequestStopRunning) ==
                RequestStopRunning) {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice,
                            "request %p done while its stop runs: left to the stop, 0x%08X", Request,
                            static_cast<ULONG>(Status));
                return;
            }
            continue;  // the stop ended between the two tests: the request is ours again
        }
        // Idle: ours to complete. Anything else is a second completion,
        // which the framework reports.
        WdfRequestCompleteWithInformation(Request, Status, Information);
        return;
    }
}
