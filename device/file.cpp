// Open and close of the pass-through device. An open makes the UART ready
// for traffic (COM port found, targets started, settings re-read, line
// configured, FIFOs reset once); the last close ends the run of opens.
//
// Both callbacks run at PASSIVE_LEVEL in the caller's thread and may block.
// The device is exclusive, so opens and closes do not overlap each other;
// they may overlap D0 entry and exit, which start and stop the same targets
// on the power thread: every start or stop here, with the test and update
// of its Started flag, is made under TargetStartLock.
#include "driver/prototypes.h"
#include "platform/serial.h"
#include "util/trace.h"

namespace {

// Starts one target for an open unless it is absent or already started
// (D0 entry may have started it). Status receives the start's result only
// when a start was attempted, so a later step can replace an earlier one.
// Called with TargetStartLock held.
VOID StartTargetForOpen(WDFIOTARGET Target, PULONG Started, PCSTR TargetName, NTSTATUS* Status)
{
    if (Target == nullptr) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice, "%s target absent, not started",
                    TargetName);
    } else if (*Started != 0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice,
                    "%s target %p already started", TargetName, Target);
    } else {
        NTSTATUS startStatus = WdfIoTargetStart(Target);
        if (NT_SUCCESS(startStatus)) {
            *Started = 1;
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice, "%s target %p started",
                        TargetName, Target);
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice,
                        "%s target %p failed to start: 0x%08X", TargetName, Target,
                        static_cast<ULONG>(startStatus));
        }
        *Status = startStatus;
    }
}

// Stops one target at the end of a run of opens; requests still sent to it
// are cancelled and complete through their completion routines. Called with
// TargetStartLock held.
VOID StopTargetAfterClose(WDFIOTARGET Target, PULONG Started, PCSTR TargetName)
{
    if (Target != nullptr) {
        WdfIoTargetStop(Target, WdfIoTargetCancelSentIo);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice, "%s target %p stopped",
                    TargetName, Target);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice, "%s target absent", TargetName);
    }
    *Started = 0;
}

// In COM-port mode without a UART target, looks for a present COM port.
// Returns STATUS_DEVICE_NOT_CONNECTED when the open cannot have a UART.
NTSTATUS AttachComPortForOpen(WDFDEVICE Device, PFDO_EXTENSION Extension)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (Extension->UseComPortTarget && !ComTargetRecorded(Extension)) {
        const UCHAR kind = Extension->ResourceSequence[0];
        if (kind != BlankDevWithNoRes) {
            NTSTATUS findStatus =
                OpenExistingComPort(Device, static_cast<RESOURCE_KIND>(kind), &Extension->ComPortName,
                                    STANDARD_RIGHTS_ALL, &Extension->UartTarget, &Extension->UartTargetOpen);
            if (NT_SUCCESS(findStatus)) {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                            "COM port attached at open: wanted name '%wZ'", &Extension->ComPortName);
            } else {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                            "no COM port attached at open: 0x%08X", static_cast<ULONG>(findStatus));
            }
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "device kind %s looks for no COM port", ResourceKindName(kind));
        }
        if (!ComTargetRecorded(Extension)) {
            status = STATUS_DEVICE_NOT_CONNECTED;
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice,
                        "open refused: no COM port to carry the UART");
        }
    }
    return status;
}

// The UART target started for an open, unless D0 entry has started it; a
// failure ends the open before anything else is touched.
NTSTATUS StartUartForOpen(PFDO_EXTENSION Extension)
{
    NTSTATUS status = STATUS_SUCCESS;
    WdfWaitLockAcquire(Extension->TargetStartLock, nullptr);
    const UART_TARGET_USE uart = BeginUartTargetUse(Extension);
    if (Extension->UseComPortTarget && uart.Target == nullptr) {
        // Its removal is pending (or it went since the attach): a start
        // would only fail; the open is refused as without a port.
        status = STATUS_DEVICE_NOT_CONNECTED;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice,
                    "open refused: the COM port is not open (its removal is pending)");
    } else {
        StartTargetForOpen(uart.Target, &Extension->UartTargetStarted, "UART", &status);
    }
    EndUartTargetUse(Extension, uart);
    WdfWaitLockRelease(Extension->TargetStartLock);
    return status;
}

// Everything an open does once the UART is started (or absent): the GPIO
// starts and the FIFO reset each decide the status in turn, the last one
// that ran winning.
NTSTATUS PrepareOpen(PFDO_EXTENSION Extension)
{
    NTSTATUS status = STATUS_SUCCESS;
    NTSTATUS reloadStatus = ReloadSettings(Extension);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice,
                "settings reread: 0x%08X, close delay %u ms, flush on open %u", static_cast<ULONG>(reloadStatus),
                Extension->DelayComClose, Extension->FlushUARTOnOpen);

    // A COM port keeps the line settings its own client gave it. In
    // Resource Hub mode the target lives while the device is started.
    if (!Extension->UseComPortTarget) {
        BOOLEAN configured = ConfigureUartLine(Extension, Extension->UartTarget, Extension->ControlRequest);
        TraceEvents(configured ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_OPEN_CLOSE,
                    TraceAreaDevice, "UART line %s; the open goes on",
                    configured ? "configured" : "not fully configured");
    }

    WdfWaitLockAcquire(Extension->TargetStartLock, nullptr);
    StartTargetForOpen(Extension->ResetGpioTarget, &Extension->ResetGpioTargetStarted, "RESET GPIO", &status);
    StartTargetForOpen(Extension->StandbyGpioTarget, &Extension->StandbyGpioTargetStarted, "REGPU/nSTANDBY GPIO",
                       &status);
    WdfWaitLockRelease(Extension->TargetStartLock);

    if (Extension->FlushUARTOnOpen && !Extension->UartFifosFlushed) {
        status = ResetUartFifos(Extension);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "FIFO reset at open failed: 0x%08X, flushed %u", static_cast<ULONG>(status),
                        Extension->UartFifosFlushed);
        }
    }
    return status;
}

// The close that brings OpenCount to 0 ends the run of opens: the targets
// stop and the read and write paths start over in their dropping state.
// When D0 exit has stopped the UART target already, nothing is stopped or
// reset. The test and the stops are one step, so D0 entry cannot start a
// target between them.
VOID EndRunOfOpens(PFDO_EXTENSION Extension)
{
    WdfWaitLockAcquire(Extension->TargetStartLock, nullptr);
    const BOOLEAN uartStarted = Extension->UartTargetStarted != 0;
    if (uartStarted) {
        const UART_TARGET_USE uart = BeginUartTargetUse(Extension);
        StopTargetAfterClose(uart.Target, &Extension->UartTargetStarted, "UART");
        EndUartTargetUse(Extension, uart);
        StopTargetAfterClose(Extension->ResetGpioTarget, &Extension->ResetGpioTargetStarted, "RESET GPIO");
        StopTargetAfterClose(Extension->StandbyGpioTarget, &Extension->StandbyGpioTargetStarted,
                             "REGPU/nSTANDBY GPIO");
    }
    WdfWaitLockRelease(Extension->TargetStartLock);

    if (uartStarted) {
        InterlockedExchange(&Extension->ReadRequestCount, 0);
        InterlockedExchange(&Extension->ReadCompletionCount, 0);
        InterlockedExchange(&Extension->WriteRequestCount, 0);
        InterlockedExchange(&Extension->WriteCompletionCount, 0);
        Extension->UartFifosFlushed = FALSE;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice,
                    "run of opens ended: targets stopped, traffic counters reset");
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice,
                    "last close after D0 exit stopped the targets: nothing to stop or reset");
    }
}

// The UART target's Started flag for a trace, read where it is written.
ULONG UartStartedForTrace(PFDO_EXTENSION Extension)
{
    WdfWaitLockAcquire(Extension->TargetStartLock, nullptr);
    const ULONG started = Extension->UartTargetStarted;
    WdfWaitLockRelease(Extension->TargetStartLock);
    return started;
}

}  // namespace

VOID FdoEvtDeviceFileCreate(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject)
{
    (void)FileObject;
    PFDO_EXTENSION extension = FdoGetExtension(Device);
    CHAR timestamp[SHORT_TIMESTAMP_BYTES] = {};
    FormatShortTimestamp(timestamp, sizeof(timestamp));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice,
                "%s open: IRP %p, COM-port mode %u, open count %d, UART started %u", timestamp,
                WdfRequestWdmGetIrp(Request), extension->UseComPortTarget, extension->OpenCount,
                UartStartedForTrace(extension));

    // Without a UART (or its start) the open ends there: the steps after it,
    // the exit line among them, do not run.
    BOOLEAN prepared = FALSE;
    NTSTATUS status = AttachComPortForOpen(Device, extension);
    if (NT_SUCCESS(status)) {
        InterlockedIncrement(&extension->OpenCount);
        status = StartUartForOpen(extension);
        if (NT_SUCCESS(status)) {
            prepared = TRUE;
            status = PrepareOpen(extension);
        }
        if (!NT_SUCCESS(status)) {
            // A failed create is never closed: without this the count would
            // stay raised and no later close could end the run of opens.
            InterlockedDecrement(&extension->OpenCount);
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice,
                        "open failed: 0x%08X, open count restored", static_cast<ULONG>(status));
        }
    }
    WdfRequestComplete(Request, status);

    if (prepared) {
        CHAR exitTimestamp[SHORT_TIMESTAMP_BYTES] = {};
        FormatShortTimestamp(exitTimestamp, sizeof(exitTimestamp));
        TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_OPEN_CLOSE,
                    TraceAreaDevice, "%s open done: 0x%08X, open count %d", exitTimestamp,
                    static_cast<ULONG>(status), extension->OpenCount);
    }
}

VOID FdoEvtFileClose(WDFFILEOBJECT FileObject)
{
    PFDO_EXTENSION extension = FdoGetExtension(WdfFileObjectGetDevice(FileObject));
    CHAR timestamp[SHORT_TIMESTAMP_BYTES] = {};
    FormatShortTimestamp(timestamp, sizeof(timestamp));

    // The COM port went away while this handle was open: the close still
    // counts, so the run of opens can end, but it does not wait.
    const BOOLEAN comPortGone = extension->UseComPortTarget && !ComTargetRecorded(extension);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice,
                "%s close: open count %d, UART started %u, COM port gone %u", timestamp, extension->OpenCount,
                UartStartedForTrace(extension), comPortGone);

    const LONG openCount = InterlockedDecrement(&extension->OpenCount);
    if (openCount == 0) {
        EndRunOfOpens(extension);
    }

    if (comPortGone) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice,
                    "close without COM port returns at once: open count %d", openCount);
    } else {
        CHAR delayStart[SHORT_TIMESTAMP_BYTES] = {};
        CHAR delayEnd[SHORT_TIMESTAMP_BYTES] = {};
        FormatShortTimestamp(delayStart, sizeof(delayStart));
        DelayMilliseconds(extension->DelayComClose);
        FormatShortTimestamp(delayEnd, sizeof(delayEnd));
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_OPEN_CLOSE, TraceAreaDevice,
                    "close done: open count %d, waited %u ms from %s to %s", openCount, extension->DelayComClose,
                    delayStart, delayEnd);
    }
}

NTSTATUS ResetUartFifos(PFDO_EXTENSION Extension)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (Extension == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice, "FIFO reset without a device context");
    } else if (!Extension->FlushUARTOnOpen) {
        status = STATUS_UNSUCCESSFUL;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice, "FIFO reset is not configured");
    } else {
        // The synchronous send holds a COM port's target for its length.
        const UART_TARGET_USE uart = BeginUartTargetUse(Extension);
        if (uart.Target == nullptr) {
            status = STATUS_DEVICE_NOT_CONNECTED;
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice, "FIFO reset without a UART target");
        } else {
            ULONG fifoControl = SERIAL_FCR_RCVR_RESET | SERIAL_FCR_TXMT_RESET;
            ULONG bytesSent = 0;
            status = SendControlWrite(uart.Target, Extension->ControlRequest, IOCTL_SERIAL_SET_FIFO_CONTROL,
                                      sizeof(fifoControl), &fifoControl, &bytesSent);
            if (NT_SUCCESS(status)) {
                Extension->UartFifosFlushed = TRUE;
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                            "UART FIFOs reset with FIFO control 0x%02X", fifoControl);
            } else {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice, "UART FIFO reset failed: 0x%08X",
                            static_cast<ULONG>(status));
            }
        }
        EndUartTargetUse(Extension, uart);
    }
    return status;
}

NTSTATUS DelayMilliseconds(ULONG Milliseconds)
{
    if (Milliseconds != 0) {
        // Negative: relative to now, in units of 100 ns, in 64 bits so
        // 10000 ms does not overflow.
        LARGE_INTEGER interval;
        interval.QuadPart = -static_cast<LONGLONG>(Milliseconds) * 10000;
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    return STATUS_SUCCESS;
}
