// Device control on the GPS-function child, and the one pending power-state
// notification the upper driver keeps with the function device.
//
// The slot (PendingPowerStateRequest) is guarded by PendingPowerStateLock, a
// spin lock, because the cancel routine may run at DISPATCH_LEVEL. The
// protocol that completes every held request exactly once:
//   - the final test of the slot, marking the request cancelable and storing
//     it are one step under the lock;
//   - a taker (the clear code, a D0 transition) empties the slot and unmarks
//     the request in one step under the lock, so a cancel routine that has
//     already begun cannot complete the request before it is unmarked; when
//     unmarking reports that cancellation has begun, the cancel routine
//     completes it, otherwise the taker does;
//   - the cancel routine always completes its request, and empties the slot
//     only when the slot holds that request.
// Nothing is completed or traced while the lock is held.
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

enum PENDING_TAKE_RESULT {
    PendingNone,         // the slot was empty
    PendingCancelBegun,  // taken, but its cancel routine owns the completion
    PendingTaken,        // taken and non-cancelable: the taker completes it
};

PCSTR DevPwrStateTypeName(DEV_PWR_STATE_TYPE Direction)
{
    switch (Direction) {
    case D0Entry:
        return "D0Entry";
    case D0Exit:
        return "D0Exit";
    }
    return "DevPwrStateTypeUnknown";
}

constexpr ULONG IoctlFunction(ULONG IoControlCode) { return (IoControlCode >> 2) & 0xFFF; }

PFDO_EXTENSION ParentExtension(WDFQUEUE Queue)
{
    return PdoGetExtension(WdfIoQueueGetDevice(Queue))->FdoContext;
}

// The request's buffer of one direction through its memory object; NULL and
// 0 when it cannot be retrieved.
NTSTATUS RetrieveRequestBuffer(WDFREQUEST Request, BOOLEAN Output, PVOID* Buffer, size_t* Size)
{
    WDFMEMORY memory = nullptr;
    *Buffer = nullptr;
    *Size = 0;
    const NTSTATUS status =
        Output ? WdfRequestRetrieveOutputMemory(Request, &memory) : WdfRequestRetrieveInputMemory(Request, &memory);
    if (NT_SUCCESS(status)) {
        *Buffer = WdfMemoryGetBuffer(memory, Size);
    }
    return status;
}

BOOLEAN PendingRequestPresent(PFDO_EXTENSION Extension)
{
    WdfSpinLockAcquire(Extension->PendingPowerStateLock);
    const BOOLEAN present = Extension->PendingPowerStateRequest != nullptr;
    WdfSpinLockRelease(Extension->PendingPowerStateLock);
    return present;
}

// Returns STATUS_PENDING when the request now sits in the slot; otherwise the
// status to complete it with: STATUS_DEVICE_BUSY when another one got there
// first, STATUS_CANCELLED when it was cancelled before it could be marked.
NTSTATUS StorePendingRequest(PFDO_EXTENSION Extension, WDFREQUEST Request)
{
    NTSTATUS status = STATUS_DEVICE_BUSY;
    WdfSpinLockAcquire(Extension->PendingPowerStateLock);
    if (Extension->PendingPowerStateRequest == nullptr) {
        // The variant that reports an already cancelled request instead of
        // calling the cancel routine, which would wait for this lock.
        status = WdfRequestMarkCancelableEx(Request, PdoEvtRequestCancel);
        if (NT_SUCCESS(status)) {
            Extension->PendingPowerStateRequest = Request;
            status = STATUS_PENDING;
        }
    }
    WdfSpinLockRelease(Extension->PendingPowerStateLock);

    if (status == STATUS_PENDING) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaChild,
                    "Power-state request %p held until the next D0 transition", Request);
    } else if (status == STATUS_DEVICE_BUSY) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, TraceAreaChild,
                    "Power-state request %p refused: another one became pending first", Request);
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CANCEL, TraceAreaChild,
                    "Power-state request %p not held, already cancelled: status 0x%08X", Request, status);
    }
    return status;
}

// Empties the slot. *Request receives the request only for PendingTaken.
PENDING_TAKE_RESULT TakePendingRequest(PFDO_EXTENSION Extension, WDFREQUEST* Request)
{
    NTSTATUS unmarkStatus = STATUS_SUCCESS;
    WdfSpinLockAcquire(Extension->PendingPowerStateLock);
    const WDFREQUEST pending = Extension->PendingPowerStateRequest;
    Extension->PendingPowerStateRequest = nullptr;
    if (pending != nullptr) {
        unmarkStatus = WdfRequestUnmarkCancelable(pending);
    }
    WdfSpinLockRelease(Extension->PendingPowerStateLock);

    PENDING_TAKE_RESULT result = PendingNone;
    *Request = nullptr;
    if (pending != nullptr && NT_SUCCESS(unmarkStatus)) {
        result = PendingTaken;
        *Request = pending;
    } else if (pending != nullptr) {
        // Still cancelable or being cancelled: completing it here could
        // complete it twice, so its cancel routine is left to do it.
        result = PendingCancelBegun;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CANCEL, TraceAreaChild,
                    "Power-state request %p is being cancelled (status 0x%08X); its cancel routine completes it",
                    pending, unmarkStatus);
    }
    return result;
}

// A held request whose buffer is no longer usable still completes with
// success, carrying no data.
VOID DeliverPowerState(WDFREQUEST Request, ULONG PowerAction, DEV_PWR_STATE_TYPE Direction)
{
    PVOID buffer = nullptr;
    size_t size = 0;
    ULONG_PTR information = 0;

    const NTSTATUS status = RetrieveRequestBuffer(Request, TRUE, &buffer, &size);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, TraceAreaChild,
                    "Power-state request %p: output buffer not retrieved, status 0x%08X", Request, status);
    } else if (buffer == nullptr || size != sizeof(GPS_SYSPWR_STATE)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_POWER, TraceAreaChild,
                    "Power-state request %p: output buffer %p of %u bytes, not %u; no data", Request, buffer,
                    static_cast<ULONG>(size), static_cast<ULONG>(sizeof(GPS_SYSPWR_STATE)));
    } else {
        const GPS_SYSPWR_STATE state = {PowerAction, Direction};
        RtlCopyMemory(buffer, &state, sizeof(state));
        information = sizeof(state);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaChild,
                    "Power-state request %p: buffer %p reports %s for %s", Request, buffer,
                    DevPwrStateTypeName(Direction), PowerActionName(PowerAction));
    }
    WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, information);
}

// IOCTL_SYSPWR_STATE: hold the request until the next D0 transition.
VOID QueuePowerStateRequest(PFDO_EXTENSION Extension, WDFREQUEST Request, size_t OutputBufferLength,
                            size_t InputBufferLength)
{
    NTSTATUS status = STATUS_SUCCESS;
    PVOID inputBuffer = nullptr;
    size_t inputSize = 0;
    PVOID outputBuffer = nullptr;
    size_t outputSize = 0;

    if (PendingRequestPresent(Extension)) {
        status = STATUS_DEVICE_BUSY;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, TraceAreaChild,
                    "Power-state request %p (in %u, out %u bytes) refused: one is already pending", Request,
                    static_cast<ULONG>(InputBufferLength), static_cast<ULONG>(OutputBufferLength));
    }
    if (NT_SUCCESS(status)) {
        // The input is optional and only traced.
        if (InputBufferLength != 0) {
            const NTSTATUS inputStatus = RetrieveRequestBuffer(Request, FALSE, &inputBuffer, &inputSize);
            if (!NT_SUCCESS(inputStatus)) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, TraceAreaChild,
                            "Power-state request %p: input buffer not retrieved, status 0x%08X", Request,
                            inputStatus);
            }
        }
        if (OutputBufferLength != 0) {
            const NTSTATUS outputStatus = RetrieveRequestBuffer(Request, TRUE, &outputBuffer, &outputSize);
            if (!NT_SUCCESS(outputStatus)) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, TraceAreaChild,
                            "Power-state request %p: output buffer not retrieved, status 0x%08X", Request,
                            outputStatus);
            }
        }
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaChild,
                    "Power-state request %p: lengths in %u out %u, sizes in %u out %u, buffers in %p out %p",
                    Request, static_cast<ULONG>(InputBufferLength), static_cast<ULONG>(OutputBufferLength),
                    static_cast<ULONG>(inputSize), static_cast<ULONG>(outputSize), inputBuffer, outputBuffer);

        if (outputBuffer == nullptr || outputSize != sizeof(GPS_SYSPWR_STATE)) {
            status = STATUS_INVALID_BUFFER_SIZE;
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, TraceAreaChild,
                        "Power-state request %p: output of %u bytes, %u required: status 0x%08X", Request,
                        static_cast<ULONG>(outputSize), static_cast<ULONG>(sizeof(GPS_SYSPWR_STATE)), status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = StorePendingRequest(Extension, Request);
    }
    if (status != STATUS_PENDING) {
        WdfRequestCompleteWithInformation(Request, status, 0);
    }
}

// IOCLT_CLRPWR_IRPS: drop the held request; the clear request reports
// whether there was one.
VOID ClearPowerStateRequest(PFDO_EXTENSION Extension, WDFREQUEST Request)
{
    NTSTATUS status = STATUS_CANCELLED;
    WDFREQUEST pending = nullptr;

    switch (TakePendingRequest(Extension, &pending)) {
    case PendingNone:
        status = STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaChild,
                    "Clear request %p: no power-state request pending", Request);
        break;
    case PendingCancelBegun:
        break;
    case PendingTaken:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaChild,
                    "Clear request %p: pending power-state request %p dropped", Request, pending);
        WdfRequestCompleteWithInformation(pending, STATUS_CANCELLED, 0);
        break;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaChild, "Clear request %p: status 0x%08X",
                Request, status);
    WdfRequestComplete(Request, status);
}

}  // namespace

// Parallel and not power-managed: runs at PASSIVE_LEVEL in the requesting
// threads, concurrently with itself, in any power state of the devices.
VOID PdoEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                           ULONG IoControlCode)
{
    const PFDO_EXTENSION extension = ParentExtension(Queue);

    switch (IoControlCode) {
    case IOCTL_HANDSHAKE:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHILD, TraceAreaChild, "Handshake request %p", Request);
        WdfRequestComplete(Request, STATUS_SUCCESS);
        break;
    case IOCTL_SYSPWR_STATE:
        QueuePowerStateRequest(extension, Request, OutputBufferLength, InputBufferLength);
        break;
    case IOCLT_CLRPWR_IRPS:
        ClearPowerStateRequest(extension, Request);
        break;
    default:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHILD, TraceAreaChild,
                    "Child control request %p: in %u, out %u bytes", Request, static_cast<ULONG>(InputBufferLength),
                    static_cast<ULONG>(OutputBufferLength));
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                    "Child control code 0x%08X (function %u) not supported", IoControlCode,
                    IoctlFunction(IoControlCode));
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        break;
    }
}

// May run at up to DISPATCH_LEVEL, in whatever thread cancels the request.
VOID PdoEvtRequestCancel(WDFREQUEST Request)
{
    const PFDO_EXTENSION extension = ParentExtension(WdfRequestGetIoQueue(Request));

    WdfSpinLockAcquire(extension->PendingPowerStateLock);
    const WDFREQUEST held = extension->PendingPowerStateRequest;
    if (held == Request) {
        extension->PendingPowerStateRequest = nullptr;
    }
    WdfSpinLockRelease(extension->PendingPowerStateLock);

    if (held != Request) {
        // A taker got it out of the slot first and left its completion here.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CANCEL, TraceAreaChild,
                    "Cancelled request %p is not in the slot, which holds %p", Request, held);
    }
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_CANCEL, TraceAreaChild, "Power-state request %p cancelled", Request);
    WdfRequestComplete(Request, STATUS_CANCELLED);
}

// Called by the function device's D0 entry and D0 exit at PASSIVE_LEVEL,
// before they touch any target. A transition with nothing pending is lost.
NTSTATUS CompletePowerStateNotification(PFDO_EXTENSION Extension, ULONG PowerAction, DEV_PWR_STATE_TYPE Direction)
{
    NTSTATUS status = STATUS_SUCCESS;
    WDFREQUEST request = nullptr;

    if (Extension == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaChild,
                    "Power-state notification without a device context: status 0x%08X", status);
    }
    if (NT_SUCCESS(status)) {
        switch (TakePendingRequest(Extension, &request)) {
        case PendingNone:
            status = STATUS_OBJECT_NO_LONGER_EXISTS;
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaChild,
                        "%s for %s: no power-state request pending", DevPwrStateTypeName(Direction),
                        PowerActionName(PowerAction));
            break;
        case PendingCancelBegun:
        case PendingTaken:
            break;
        }
    }
    if (request != nullptr) {
        DeliverPowerState(request, PowerAction, Direction);
    }
    return status;
}
