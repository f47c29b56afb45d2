// Writes of the pass-through device: forwarded to the UART as they are,
// with no time limit of their own. Each completed write is counted; the
// first count of a run of opens lets the read path deliver data.
//
// Dispatch runs at PASSIVE_LEVEL in the client's thread, in parallel with
// other requests; the completion routine may run at DISPATCH_LEVEL and does
// not block.
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

// Formats the write for the UART and sends it. STATUS_SUCCESS means the
// UART's driver owns the request until the completion routine runs; any
// other status leaves the request with the caller to complete.
NTSTATUS SendWriteToUart(PFDO_EXTENSION Extension, WDFIOTARGET Target, WDFREQUEST Request)
{
    WDFMEMORY memory = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputMemory(Request, &memory);
    if (NT_SUCCESS(status)) {
        SIZE_T bufferSize = 0;
        const auto* buffer = static_cast<const UCHAR*>(WdfMemoryGetBuffer(memory, &bufferSize));
        const LONG writeNumber =
            CountForwardedRequest(&Extension->WriteRequestCount, &Extension->WriteCompletionCount);

        // Dumped now: once sent, the buffer is not ours to look at.
        CHAR dump[HEX_DUMP_TEXT_BYTES];
        BOOLEAN dumped = FALSE;
        if (buffer != nullptr && bufferSize != 0) {
            dumped = TraceHexDump(buffer, bufferSize, dump, static_cast<USHORT>(sizeof(dump)));
        }

        status = WdfIoTargetFormatRequestForWrite(Target, Request, memory, nullptr, nullptr);
        if (NT_SUCCESS(status)) {
            if (writeNumber == 1) {
                TraceFirstForwarded(TRACE_FLAG_WRITE, "write", Target, Request);
            }
            WdfRequestSetCompletionRoutine(Request, WriteCompletionRoutine, Extension);

            if (WdfRequestSend(Request, Target, nullptr)) {
                CHAR timestamp[SHORT_TIMESTAMP_BYTES] = {};
                TraceShortTimestamp(TRACE_LEVEL_INFORMATION, TRACE_FLAG_WRITE, timestamp, sizeof(timestamp));
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_WRITE, TraceAreaDevice,
                            "%s write %d of %u bytes sent to UART %p", timestamp, writeNumber,
                            static_cast<ULONG>(bufferSize), Target);
                if (dumped) {
                    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_HEXDUMP, TraceAreaDevice, "write: %s", dump);
                }
            } else {
                status = WdfRequestGetStatus(Request);
            }
        }
    }
    return status;
}

}  // namespace

VOID FdoEvtIoWrite(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    PFDO_EXTENSION extension = FdoGetExtension(WdfIoQueueGetDevice(Queue));
    // Taken first, for whichever of the two events below will be emitted.
    CHAR timestamp[SHORT_TIMESTAMP_BYTES] = {};
    if (TraceIsEnabled(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL) ||
        TraceIsEnabled(TRACE_LEVEL_INFORMATION, TRACE_FLAG_HEXDUMP)) {
        FormatShortTimestamp(timestamp, sizeof(timestamp));
    }
    // Held until the send is made: no COM-port removal path deletes the
    // target meanwhile, and one that comes later finds the write at it.
    const UART_TARGET_USE use = BeginUartTargetUse(extension);

    if (extension->UseComPortTarget && use.Target == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaDevice,
                    "%s write refused: no open COM port, request %p", timestamp, Request);
        CompleteOwnedRequest(Request, STATUS_DEVICE_NOT_CONNECTED, 0);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_HEXDUMP, TraceAreaDevice, "%s write request %p of %u bytes",
                    timestamp, Request, static_cast<ULONG>(Length));
        NTSTATUS status = SendWriteToUart(extension, use.Target, Request);
        if (!NT_SUCCESS(status)) {
            CompleteOwnedRequest(Request, status, 0);
            CHAR failTimestamp[SHORT_TIMESTAMP_BYTES] = {};
            TraceShortTimestamp(TRACE_LEVEL_ERROR, TRACE_FLAG_WRITE, failTimestamp, sizeof(failTimestamp));
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_WRITE, TraceAreaDevice, "%s write of %u bytes failed: 0x%08X",
                        failTimestamp, static_cast<ULONG>(Length), static_cast<ULONG>(status));
        }
    }
    EndUartTargetUse(extension, use);
}

VOID WriteCompletionRoutine(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                            WDFCONTEXT Context)
{
    (void)Target;
    auto* extension = static_cast<PFDO_EXTENSION>(Context);
    const NTSTATUS status = Params->IoStatus.Status;
    const ULONG_PTR bytesWritten = Params->IoStatus.Information;
    const SIZE_T writeLength = Params->Parameters.Write.Length;
    // Read interlocked: dispatches on other threads raise it meanwhile.
    const LONG writesSent = InterlockedCompareExchange(&extension->WriteRequestCount, 0, 0);

    CompleteOwnedRequest(Request, status, bytesWritten);
    // Counted only now, so a read completing meanwhile still drops its data;
    // a failed write counts as well: the client has spoken to the receiver.
    const LONG writesCompleted = InterlockedIncrement(&extension->WriteCompletionCount);

    CHAR timestamp[SHORT_TIMESTAMP_BYTES] = {};
    TraceShortTimestamp(TRACE_LEVEL_INFORMATION, TRACE_FLAG_WRITE, timestamp, sizeof(timestamp));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_WRITE, TraceAreaDevice,
                "%s write completed: writes sent %d, 0x%08X, %u of %u bytes, completed %d", timestamp,
                writesSent, static_cast<ULONG>(status), static_cast<ULONG>(bytesWritten),
                static_cast<ULONG>(writeLength), writesCompleted);
}
