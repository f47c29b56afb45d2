// Reads of the pass-through device: forwarded to the UART with a time
// limit. Data received before the first write of a run of opens has
// completed is dropped, so a client never sees what the receiver said
// before it was spoken to.
//
// Dispatch runs at PASSIVE_LEVEL in the client's thread, in parallel with
// other requests; the completion routine may run at DISPATCH_LEVEL, does
// not block and allocates nothing.
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

// 1.1 seconds, relative, in units of 100 ns.
constexpr LONGLONG READ_TIME_LIMIT = -11000000;

// Formats the read for the UART and sends it. STATUS_SUCCESS means the
// UART's driver owns the request until the completion routine runs; any
// other status leaves the request with the caller to complete.
NTSTATUS SendReadToUart(PFDO_EXTENSION Extension, WDFIOTARGET Target, WDFREQUEST Request)
{
    WDFMEMORY memory = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputMemory(Request, &memory);
    if (NT_SUCCESS(status)) {
        SIZE_T bufferSize = 0;
        if (TraceIsEnabled(TRACE_LEVEL_INFORMATION, TRACE_FLAG_READ)) {
            WdfMemoryGetBuffer(memory, &bufferSize);  // the size serves the trace alone
        }
        const LONG readNumber = CountForwardedRequest(&Extension->ReadRequestCount, &Extension->ReadCompletionCount);

        status = WdfIoTargetFormatRequestForRead(Target, Request, memory, nullptr, nullptr);
        if (NT_SUCCESS(status)) {
            if (readNumber == 1) {
                TraceFirstForwarded(TRACE_FLAG_READ, "read", Target, Request);
            }
            WdfRequestSetCompletionRoutine(Request, ReadCompletionRoutine, Extension);

            WDF_REQUEST_SEND_OPTIONS options;
            WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
            WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, READ_TIME_LIMIT);
            if (WdfRequestSend(Request, Target, &options)) {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_READ, TraceAreaDevice,
                            "read %d of %u bytes sent to UART %p", readNumber, static_cast<ULONG>(bufferSize),
                            Target);
            } else {
                status = WdfRequestGetStatus(Request);
            }
        }
    }
    return status;
}

}  // namespace

VOID FdoEvtIoRead(WDFQUEUE Queue, WDFREQUEST Request, size_t Length)
{
    PFDO_EXTENSION extension = FdoGetExtension(WdfIoQueueGetDevice(Queue));
    // Held until the send is made: no COM-port removal path deletes the
    // target meanwhile, and one that comes later finds the read at it.
    const UART_TARGET_USE use = BeginUartTargetUse(extension);

    if (extension->UseComPortTarget && use.Target == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaDevice,
                    "read refused: no open COM port, request %p", Request);
        CompleteOwnedRequest(Request, STATUS_DEVICE_NOT_CONNECTED, 0);
    } else {
        NTSTATUS status = SendReadToUart(extension, use.Target, Request);
        if (!NT_SUCCESS(status)) {
            CompleteOwnedRequest(Request, status, 0);
            CHAR timestamp[SHORT_TIMESTAMP_BYTES] = {};
            TraceShortTimestamp(TRACE_LEVEL_ERROR, TRACE_FLAG_READ, timestamp, sizeof(timestamp));
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_READ, TraceAreaDevice, "%s read of %u bytes failed: 0x%08X",
                        timestamp, static_cast<ULONG>(Length), static_cast<ULONG>(status));
        }
    }
    EndUartTargetUse(extension, use);
}

VOID ReadCompletionRoutine(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                           WDFCONTEXT Context)
{
    (void)Target;
    auto* extension = static_cast<PFDO_EXTENSION>(Context);
    // Read interlocked: write completions on other threads raise it.
    const LONG writesCompleted = InterlockedCompareExchange(&extension->WriteCompletionCount, 0, 0);

    // Only for the traces: without the buffer there is simply no dump, and
    // with no read or dump event enabled it is not looked up.
    WDFMEMORY memory = nullptr;
    const UCHAR* buffer = nullptr;
    SIZE_T bufferSize = 0;
    if ((TraceIsEnabled(TRACE_LEVEL_ERROR, TRACE_FLAG_READ) ||
         TraceIsEnabled(TRACE_LEVEL_INFORMATION, TRACE_FLAG_HEXDUMP)) &&
        NT_SUCCESS(WdfRequestRetrieveOutputMemory(Request, &memory))) {
        buffer = static_cast<const UCHAR*>(WdfMemoryGetBuffer(memory, &bufferSize));
    }

    NTSTATUS status = Params->IoStatus.Status;
    ULONG_PTR bytesRead = Params->IoStatus.Information;
    if (bytesRead != 0 && (status == STATUS_TIMEOUT || status == STATUS_IO_TIMEOUT || status == STATUS_CANCELLED)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_READ, TraceAreaDevice,
                    "read cut short (0x%08X) after %u bytes: delivered as success", static_cast<ULONG>(status),
                    static_cast<ULONG>(bytesRead));
        status = STATUS_SUCCESS;
    }

    const LONG readsCompleted = InterlockedIncrement(&extension->ReadCompletionCount);
    // Read interlocked as well: dispatches on other threads raise it.
    const LONG readsSent = InterlockedCompareExchange(&extension->ReadRequestCount, 0, 0);
    const UCHAR level = NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR;
    CHAR timestamp[SHORT_TIMESTAMP_BYTES] = {};
    TraceShortTimestamp(level, TRACE_FLAG_READ, timestamp, sizeof(timestamp));
    TraceEvents(level, TRACE_FLAG_READ, TraceAreaDevice,
                "%s read completed: 0x%08X, %u of %u bytes, reads sent %d, completed %d", timestamp,
                static_cast<ULONG>(status), static_cast<ULONG>(bytesRead), static_cast<ULONG>(bufferSize),
                readsSent, readsCompleted);

    if (buffer != nullptr && bufferSize != 0 && bytesRead != 0 && bytesRead <= bufferSize) {
        CHAR dump[HEX_DUMP_TEXT_BYTES];
        if (TraceHexDump(buffer, bytesRead, dump, static_cast<USHORT>(sizeof(dump)))) {
            CHAR dumpTimestamp[SHORT_TIMESTAMP_BYTES] = {};
            TraceShortTimestamp(TRACE_LEVEL_INFORMATION, TRACE_FLAG_HEXDUMP, dumpTimestamp, sizeof(dumpTimestamp));
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_HEXDUMP, TraceAreaDevice, "%s read: %s", dumpTimestamp,
                        dump);
        }
    }

    // Until a write of this run of opens has completed, the receiver's
    // output is not the client's to see.
    if (writesCompleted <= 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_READ, TraceAreaDevice,
                    "no write completed yet: %u bytes dropped, read times out", static_cast<ULONG>(bytesRead));
        bytesRead = 0;
        status = STATUS_TIMEOUT;
    }

    CompleteOwnedRequest(Request, status, bytesRead);
}
