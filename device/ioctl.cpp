// Device-control requests of the pass-through device. In COM-port mode the
// port's own driver answers every code. In Resource Hub mode the driver set
// the line up itself at open, so serial codes are answered here without
// effect (only the comm status and purge reach the UART), and the private
// codes reach the chip's GPIO lines.
//
// Dispatch runs at PASSIVE_LEVEL in the client's thread, in parallel with
// reads, writes and other controls; nothing here takes a lock. The
// completion routine may run at DISPATCH_LEVEL and does not block.
#include "driver/prototypes.h"
#include "platform/serial.h"
#include "util/trace.h"

namespace {

// How a serial control code is answered in Resource Hub mode.
enum SERIAL_LOCAL_ANSWER : ULONG {
    // Also what the lookup returns for a code missing from the table, so comparing against it is
    // how the dispatch tells serial codes from the rest.
    SerialAnswerNone,        // not a serial control code
    SerialAnswerEmpty,       // success, no data
    SerialAnswerFullLength,  // success, the whole output buffer zero-filled
};

// One row of the lookup table: a control code and the way it is answered when no hardware is
// asked.
struct SERIAL_CODE_ENTRY {
    ULONG IoControlCode;
    SERIAL_LOCAL_ANSWER Answer;
};

// The table does two jobs: it picks the local answer, and its membership alone decides whether a
// code is routed and named as a serial one. A private code added here would be answered locally
// and no longer reach the GPIO branches of the dispatch. The search stops at the first match, so a
// second row for the same code would have no effect.
constexpr SERIAL_CODE_ENTRY SerialCodeTable[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, SerialAnswerEmpty},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, SerialAnswerEmpty},
    {IOCTL_SERIAL_SET_LINE_CONTROL, SerialAnswerEmpty},
    {IOCTL_SERIAL_SET_BREAK_ON, SerialAnswerEmpty},
    {IOCTL_SERIAL_SET_BREAK_OFF, SerialAnswerEmpty},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, SerialAnswerEmpty},
    {IOCTL_SERIAL_SET_TIMEOUTS, SerialAnswerEmpty},
    {IOCTL_SERIAL_GET_TIMEOUTS, SerialAnswerEmpty},
    {IOCTL_SERIAL_SET_DTR, SerialAnswerEmpty},
    {IOCTL_SERIAL_CLR_DTR, SerialAnswerEmpty},
    {IOCTL_SERIAL_RESET_DEVICE, SerialAnswerEmpty},
    {IOCTL_SERIAL_SET_RTS, SerialAnswerEmpty},
    {IOCTL_SERIAL_CLR_RTS, SerialAnswerEmpty},
    {IOCTL_SERIAL_SET_XOFF, SerialAnswerEmpty},
    {IOCTL_SERIAL_SET_XON, SerialAnswerEmpty},
    {IOCTL_SERIAL_GET_WAIT_MASK, SerialAnswerFullLength},
    {IOCTL_SERIAL_SET_WAIT_MASK, SerialAnswerEmpty},
    {IOCTL_SERIAL_WAIT_ON_MASK, SerialAnswerEmpty},  // at once: no event is ever waited for
    {IOCTL_SERIAL_PURGE, SerialAnswerEmpty},
    {IOCTL_SERIAL_GET_BAUD_RATE, SerialAnswerFullLength},
    {IOCTL_SERIAL_GET_LINE_CONTROL, SerialAnswerFullLength},
    {IOCTL_SERIAL_GET_CHARS, SerialAnswerFullLength},
    {IOCTL_SERIAL_SET_CHARS, SerialAnswerEmpty},
    {IOCTL_SERIAL_GET_HANDFLOW, SerialAnswerFullLength},
    {IOCTL_SERIAL_SET_HANDFLOW, SerialAnswerEmpty},
    {IOCTL_SERIAL_GET_MODEMSTATUS, SerialAnswerFullLength},
    {IOCTL_SERIAL_GET_COMMSTATUS, SerialAnswerFullLength},
    {IOCTL_SERIAL_XOFF_COUNTER, SerialAnswerEmpty},
    {IOCTL_SERIAL_GET_PROPERTIES, SerialAnswerFullLength},
    {IOCTL_SERIAL_GET_DTRRTS, SerialAnswerFullLength},
    {IOCTL_SERIAL_LSRMST_INSERT, SerialAnswerEmpty},
    {IOCTL_SERIAL_CONFIG_SIZE, SerialAnswerEmpty},
    {IOCTL_SERIAL_GET_COMMCONFIG, SerialAnswerFullLength},
    {IOCTL_SERIAL_SET_COMMCONFIG, SerialAnswerEmpty},
    {IOCTL_SERIAL_GET_STATS, SerialAnswerFullLength},
    {IOCTL_SERIAL_CLEAR_STATS, SerialAnswerEmpty},
    {IOCTL_SERIAL_GET_MODEM_CONTROL, SerialAnswerFullLength},
    {IOCTL_SERIAL_SET_MODEM_CONTROL, SerialAnswerEmpty},
    {IOCTL_SERIAL_SET_FIFO_CONTROL, SerialAnswerEmpty},
    {IOCTL_SERENUM_EXPOSE_HARDWARE, SerialAnswerEmpty},
    {IOCTL_SERENUM_REMOVE_HARDWARE, SerialAnswerEmpty},
    {IOCTL_SERENUM_PORT_DESC, SerialAnswerFullLength},
    {IOCTL_SERENUM_GET_PORT_NAME, SerialAnswerFullLength},
};
// Pins the number of rows, so a row added or dropped by accident stops the build; a deliberate
// change must update the number too. It does not notice a duplicate or a swapped answer.
static_assert(sizeof(SerialCodeTable) / sizeof(SerialCodeTable[0]) == 43);

// The comm status a UART reports with this many bytes or more waiting is
// passed on as an empty input queue.
constexpr ULONG COMM_STATUS_IN_QUEUE_LIMIT = 0x23FF;

// Scans the constant table from the top and gives SerialAnswerNone when nothing matches. It reads
// no changing state, so parallel requests can call it without a lock, and it is cheap enough to be
// repeated for routing, naming and answering one request.
SERIAL_LOCAL_ANSWER SerialLocalAnswer(ULONG IoControlCode)
{
    SERIAL_LOCAL_ANSWER answer = SerialAnswerNone;
    for (const SERIAL_CODE_ENTRY& entry : SerialCodeTable) {
        if (entry.IoControlCode == IoControlCode) {
            answer = entry.Answer;
            break;
        }
    }
    return answer;
}

// Names for the trace only; a name here does not mean the code is handled. The names are literals
// padded to 24 characters, so text after them lines up, and the caller has nothing to free.
PCSTR PrivateIoctlName(ULONG IoControlCode)
{
    PCSTR name = "SER_IOCTL_UNKNOWN       ";
    if (IoControlCode == IOCTL_HANDSHAKE) {
        name = "IOCTL_HANDSHAKE         ";
    } else if (IoControlCode == IOCTL_GPS_GET_GPIO) {
        name = "IOCTL_GPS_GET_GPIO      ";
    } else if (IoControlCode == IOCTL_GPS_SET_GPIO) {
        name = "IOCTL_GPS_SET_GPIO      ";
    } else if (IoControlCode == IOCTL_SYSPWR_STATE) {
        name = "IOCTL_SYSPWR_STATE      ";
    } else if (IoControlCode == IOCLT_CLRPWR_IRPS) {
        name = "IOCLT_CLRPWR_IRPS       ";
    }
    return name;
}

// Uses the same table test as the routing, so the name in a trace agrees with the path taken. A
// code in neither group comes out as the padded unknown name.
PCSTR ControlCodeName(ULONG IoControlCode)
{
    return SerialLocalAnswer(IoControlCode) != SerialAnswerNone ? SerialIoctlName(IoControlCode)
                                                                : PrivateIoctlName(IoControlCode);
}

// A request buffer as retrieved; Buffer NULL and Size 0 when absent.
struct REQUEST_BUFFER {
    // Points into memory that belongs to the request: not freed here, and not to be touched once
    // the request is completed or sent.
    PVOID Buffer;
    SIZE_T Size;
};

// Retrieves the input (Output FALSE) or output buffer of a request whose
// length is nonzero. A failure leaves the buffer absent; the caller's own
// checks then refuse what needs it.
REQUEST_BUFFER RetrieveRequestBuffer(WDFREQUEST Request, size_t Length, BOOLEAN Output)
{
    // Starts as absent, so a zero length and a failed retrieval look the same to the caller.
    REQUEST_BUFFER result = {nullptr, 0};
    // The framework fails a retrieval for a zero-length buffer. Skipping it keeps ordinary
    // requests without data from being traced as errors.
    if (Length != 0) {
        WDFMEMORY memory = nullptr;
        NTSTATUS status =
            Output ? WdfRequestRetrieveOutputMemory(Request, &memory) : WdfRequestRetrieveInputMemory(Request, &memory);
        if (NT_SUCCESS(status)) {
            result.Buffer = WdfMemoryGetBuffer(memory, &result.Size);
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaDevice,
                        "request %p: %s buffer of %u bytes not retrieved: 0x%08X", Request, Output ? "output" : "input",
                        static_cast<ULONG>(Length), static_cast<ULONG>(status));
        }
    }
    return result;
}

// Answers in the client's own output record: the pin is taken from the input, the line is read
// into the same record, and the record is returned whole. Both sizes must match exactly, so a
// longer buffer is refused just as a shorter one is. Each path completes the request once.
VOID GetGpioLine(WDFQUEUE Queue, WDFREQUEST Request, const REQUEST_BUFFER& Input, const REQUEST_BUFFER& Output)
{
    if (Input.Buffer == nullptr || Input.Size != sizeof(GPS_GPIO_ACCESS) || Output.Buffer == nullptr ||
        Output.Size != sizeof(GPS_GPIO_ACCESS)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaDevice,
                    "GPIO get refused: input %u bytes, output %u bytes, both must be %u",
                    static_cast<ULONG>(Input.Size), static_cast<ULONG>(Output.Size),
                    static_cast<ULONG>(sizeof(GPS_GPIO_ACCESS)));
        CompleteOwnedRequest(Request, STATUS_INVALID_PARAMETER, 0);
    } else {
        auto* access = static_cast<PGPS_GPIO_ACCESS>(Output.Buffer);
        // With buffered I/O, input and output share one system buffer and this copies the pin onto
        // itself; with separate buffers it is what tells the access which line to read.
        access->Pin = static_cast<const GPS_GPIO_ACCESS*>(Input.Buffer)->Pin;
        NTSTATUS status = AccessGpioLine(WdfIoQueueGetDevice(Queue), TRUE, access);
        if (NT_SUCCESS(status)) {
            CHAR timestamp[SHORT_TIMESTAMP_BYTES] = {};
            FormatShortTimestamp(timestamp, sizeof(timestamp));
            // Traced before the completion, because the record lies in the request's memory and
            // may be gone afterwards.
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice, "%s GPIO get: %s is %s", timestamp,
                        GpioPinName(access->Pin), GpioStateName(access->State));
            CompleteOwnedRequest(Request, status, Output.Size);
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaDevice, "GPIO get of %s failed: 0x%08X",
                        GpioPinName(access->Pin), static_cast<ULONG>(status));
            // Zero bytes are reported on failure, so the half-filled record is not presented as a
            // result.
            CompleteOwnedRequest(Request, status, 0);
        }
    }
}

// Needs only the input record, which is handed on as it stands and gives both pin and state. Any
// output buffer is ignored and no data is returned.
VOID SetGpioLine(WDFQUEUE Queue, WDFREQUEST Request, const REQUEST_BUFFER& Input)
{
    if (Input.Buffer == nullptr || Input.Size != sizeof(GPS_GPIO_ACCESS)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaDevice,
                    "GPIO set refused: input %u bytes, must be %u", static_cast<ULONG>(Input.Size),
                    static_cast<ULONG>(sizeof(GPS_GPIO_ACCESS)));
        CompleteOwnedRequest(Request, STATUS_INVALID_PARAMETER, 0);
    } else {
        auto* access = static_cast<PGPS_GPIO_ACCESS>(Input.Buffer);
        NTSTATUS status = AccessGpioLine(WdfIoQueueGetDevice(Queue), FALSE, access);
        // One trace serves both outcomes, with the level chosen by the status. It has to come
        // before the completion, since it still reads the pin and state from the request's buffer.
        TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL,
                    TraceAreaDevice, "GPIO set %s to %s: 0x%08X", GpioPinName(access->Pin),
                    GpioStateName(access->State), static_cast<ULONG>(status));
        CompleteOwnedRequest(Request, status, 0);
    }
}

// The UART's comm status, made safe to read: the buffer and the bytes
// returned must both cover the whole record.
VOID AdjustCommStatus(WDFREQUEST Request, ULONG_PTR Information)
{
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    SIZE_T size = 0;
    // A failed retrieval is not handled on its own: the buffer stays null and the check below
    // catches it.
    if (NT_SUCCESS(WdfRequestRetrieveOutputMemory(Request, &memory))) {
        buffer = WdfMemoryGetBuffer(memory, &size);
    }
    // The returned length is checked as well as the buffer size, because bytes past what the UART
    // returned are not part of its answer. When the check fails, the buffer is left as it is and
    // the request still completes with the UART's own status and length.
    if (buffer == nullptr || size < sizeof(SERIAL_STATUS) || Information < sizeof(SERIAL_STATUS)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaDevice,
                    "comm status not examined: buffer %p of %u bytes, %u returned, record is %u", buffer,
                    static_cast<ULONG>(size), static_cast<ULONG>(Information),
                    static_cast<ULONG>(sizeof(SERIAL_STATUS)));
    } else {
        // The system buffer need not be aligned for the record.
        SERIAL_STATUS commStatus;
        RtlCopyMemory(&commStatus, buffer, sizeof(commStatus));
        const ULONG reported = commStatus.AmountInInQueue;
        // The limit itself is included: 0x23FF (9215) bytes waiting become 0, while 9214 are
        // passed on unchanged.
        if (reported >= COMM_STATUS_IN_QUEUE_LIMIT) {
            commStatus.AmountInInQueue = 0;
            // Written back only when the count was changed; otherwise the client gets the bytes
            // exactly as the UART left them. The other fields of the record keep their values in
            // both cases.
            RtlCopyMemory(buffer, &commStatus, sizeof(commStatus));
        }
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice,
                    "comm status: %u bytes in the input queue reported, %u passed on", reported,
                    commStatus.AmountInInQueue);
    }
}

}  // namespace

// Picks the path by mode first and by code second. Every branch gives the request to exactly one
// function, which completes it or sends it on, so nothing after that call may use the request.
// Traces that name the request or its buffers therefore come before the hand-over.
VOID FdoEvtIoDeviceControl(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength, size_t InputBufferLength,
                           ULONG IoControlCode)
{
    PFDO_EXTENSION extension = FdoGetExtension(WdfIoQueueGetDevice(Queue));
    const BOOLEAN isSerialCode = SerialLocalAnswer(IoControlCode) != SerialAnswerNone;
    CHAR timestamp[SHORT_TIMESTAMP_BYTES] = {};
    FormatShortTimestamp(timestamp, sizeof(timestamp));

    if (extension->UseComPortTarget) {
        // Held until the send is made: no removal path deletes the target meanwhile.
        const UART_TARGET_USE use = BeginUartTargetUse(extension);
        // Without a target the request is completed here, as there is no driver to pass it to, and
        // the use is still ended below.
        if (use.Target != nullptr) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice,
                        "%s %s (0x%08X) passed to COM port %p", timestamp, ControlCodeName(IoControlCode),
                        IoControlCode, use.Target);
            ForwardToComPort(Request, use.Target, IoControlCode);
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaDevice,
                        "%s %s refused: no open COM port, request %p", timestamp, ControlCodeName(IoControlCode),
                        Request);
            CompleteOwnedRequest(Request, STATUS_DEVICE_NOT_CONNECTED, 0);
        }
        // Runs on both paths so that each begin has its end, even when no target was obtained. It
        // must stay after the forwarding call, which still reads the target's extension and names
        // the target in its trace.
        EndUartTargetUse(extension, use);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice,
                    "%s %s (0x%08X): input %u, output %u bytes", timestamp, ControlCodeName(IoControlCode),
                    IoControlCode, static_cast<ULONG>(InputBufferLength), static_cast<ULONG>(OutputBufferLength));
        // A failed retrieval is only traced at this point and does not end the request. The GPIO
        // handlers refuse an absent buffer themselves, and a serial code can still be answered.
        const REQUEST_BUFFER input = RetrieveRequestBuffer(Request, InputBufferLength, FALSE);
        const REQUEST_BUFFER output = RetrieveRequestBuffer(Request, OutputBufferLength, TRUE);

        if (isSerialCode) {
            // Both conditions must hold. With ConfigurationKeyOpened clear, these two codes fall
            // back to the table like the others: the comm status is answered with a zero-filled
            // buffer and the purge with plain success.
            if (extension->ConfigurationKeyOpened &&
                (IoControlCode == IOCTL_SERIAL_GET_COMMSTATUS || IoControlCode == IOCTL_SERIAL_PURGE)) {
                ForwardToUart(Request, extension->UartTarget, IoControlCode);
            } else {
                CompleteSerialControlLocally(Queue, Request, OutputBufferLength, InputBufferLength, IoControlCode);
            }
        } else if (IoControlCode == IOCTL_GPS_GET_GPIO) {
            GetGpioLine(Queue, Request, input, output);
        } else if (IoControlCode == IOCTL_GPS_SET_GPIO) {
            SetGpioLine(Queue, Request, input);
        } else {
            // Bits 2 to 13 of a control code hold its function number, hence the shift and mask:
            // 0x00222004 shifted right by 2 is 0x88801, and the low 12 bits give 0x801, traced as
            // 2049.
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaDevice,
                        "%s (0x%08X, function %u) not supported here", PrivateIoctlName(IoControlCode), IoControlCode,
                        (IoControlCode >> 2) & 0xFFF);
            CompleteOwnedRequest(Request, STATUS_NOT_SUPPORTED, 0);
        }
    }
}

// Looks the answer up again rather than taking it from the caller, so it can be called with any
// code. Every case completes the request once, without involving the UART.
VOID CompleteSerialControlLocally(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                  size_t InputBufferLength, ULONG IoControlCode)
{
    (void)Queue;
    (void)InputBufferLength;
    const SERIAL_LOCAL_ANSWER answer = SerialLocalAnswer(IoControlCode);
    switch (answer) {
    // The dispatch calls in only for codes found in the table; this case keeps a request from
    // being left pending if another caller passes a different code.
    case SerialAnswerNone:
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaDevice, "0x%08X is no serial control code",
                    IoControlCode);
        CompleteOwnedRequest(Request, STATUS_NOT_SUPPORTED, 0);
        break;
    // Reports zero bytes even if the client supplied an output buffer, so that buffer is not to be
    // read as an answer.
    case SerialAnswerEmpty:
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice, "%s answered here, no data",
                    SerialIoctlName(IoControlCode));
        CompleteOwnedRequest(Request, STATUS_SUCCESS, 0);
        break;
    case SerialAnswerFullLength: {
        // Report only what was zero-filled, so no stale buffer content
        // reaches the client when the buffer could not be retrieved.
        const REQUEST_BUFFER output = RetrieveRequestBuffer(Request, OutputBufferLength, TRUE);
        // The length follows the client's buffer, not the record the code stands for: 16 bytes
        // offered give 16 zero bytes. With no buffer the size is 0, and the request still succeeds
        // with no data.
        if (output.Buffer != nullptr) {
            RtlZeroMemory(output.Buffer, output.Size);
        }
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice,
                    "%s answered here, %u zero bytes", SerialIoctlName(IoControlCode),
                    static_cast<ULONG>(output.Size));
        CompleteOwnedRequest(Request, STATUS_SUCCESS, output.Size);
        break;
    }
    }
}

// Passes the request on for good. No completion routine runs here, so the COM port's status and
// data go to the client unchanged, and the comm status is not adjusted on this path. The caller
// must hold the target for the whole call.
VOID ForwardToComPort(WDFREQUEST Request, WDFIOTARGET Target, ULONG IoControlCode)
{
    // Taken before the send: once accepted, the request is no longer ours.
    PIRP irp = WdfRequestWdmGetIrp(Request);
    PIOTARGET_EXTENSION targetExtension = IoTargetGetExtension(Target);
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET);
    // A false result means the request was not sent and is still owned here, so the other branch
    // must complete it or the client would wait forever.
    if (WdfRequestSend(Request, Target, &options)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice,
                    "%s: IRP %p left with COM port %p (device context %p)", ControlCodeName(IoControlCode), irp,
                    Target, targetExtension != nullptr ? targetExtension->FdoContext : nullptr);
    } else {
        // Read before the completion, after which the request handle may no longer be used.
        NTSTATUS status = WdfRequestGetStatus(Request);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaDevice, "%s: COM port %p refused IRP %p: 0x%08X",
                    ControlCodeName(IoControlCode), Target, irp, static_cast<ULONG>(status));
        CompleteOwnedRequest(Request, status, 0);
    }
}

// Sends the request so that it comes back: the completion routine finishes it after the UART has
// answered. If the send is refused, that routine does not run and the request is completed here,
// so either way it is completed once.
VOID ForwardToUart(WDFREQUEST Request, WDFIOTARGET Target, ULONG IoControlCode)
{
    // Copies the current stack location to the next one, so the UART's driver sees the same code,
    // lengths and buffers. Formatting and setting the routine must both precede the send.
    WdfRequestFormatRequestUsingCurrentType(Request);
    WdfRequestSetCompletionRoutine(Request, ControlCompletionRoutine, WDF_NO_CONTEXT);
    // No time limit of its own: the UART's driver answers both codes at once.
    if (WdfRequestSend(Request, Target, nullptr)) {
        // The routine may already have completed the request by now, so this trace names only the
        // code and the target.
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaDevice, "%s sent to UART %p",
                    SerialIoctlName(IoControlCode), Target);
    } else {
        NTSTATUS status = WdfRequestGetStatus(Request);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaDevice, "%s: UART %p refused the request: 0x%08X",
                    SerialIoctlName(IoControlCode), Target, static_cast<ULONG>(status));
        CompleteOwnedRequest(Request, status, 0);
    }
}

// Takes the request back from the UART, corrects a successful comm status in place, and completes
// it with the UART's own result. A purge or a failure passes through untouched.
VOID ControlCompletionRoutine(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_COMPLETION_PARAMS Params,
                              WDFCONTEXT Context)
{
    (void)Target;
    (void)Context;
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    // No context was set for the routine, so the control code is read back from the request's own
    // parameters. This has to happen while the request is still owned.
    WdfRequestGetParameters(Request, &parameters);
    const ULONG ioControlCode = parameters.Parameters.DeviceIoControl.IoControlCode;
    // Status and length are copied to locals because the completion parameters may not outlive the
    // request, and the trace at the end still needs them.
    const NTSTATUS status = Params->IoStatus.Status;
    const ULONG_PTR information = Params->IoStatus.Information;

    // Must come before the completion, which hands the buffer to the client. After a failure the
    // buffer need not hold a comm status, so it is not examined.
    if (ioControlCode == IOCTL_SERIAL_GET_COMMSTATUS && NT_SUCCESS(status)) {
        AdjustCommStatus(Request, information);
    }

    // The length is passed on as received, since the adjustment changes a field and not the size
    // of the record.
    CompleteOwnedRequest(Request, status, information);

    // Uses only the locals, as the request is gone by now.
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaDevice,
                "%s completed by UART: 0x%08X, %u bytes", SerialIoctlName(ioControlCode), static_cast<ULONG>(status),
                static_cast<ULONG>(information));
}
