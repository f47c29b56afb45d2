// The serial controller's line set up for the receiver chip before any data
// moves: queues emptied, queue sizes and timeouts, a baud rate from the
// configured candidates, 8N1 framing, no special characters, CTS/RTS flow
// control.
//
// Called from file open in Resource Hub mode, at PASSIVE_LEVEL; every step
// is one synchronous exchange on the control request and may block for a
// second. The device is exclusive, so no other open configures at once.
#include "driver/prototypes.h"
#include "platform/serial.h"
#include "util/trace.h"

namespace {

constexpr ULONG LinePurgeMask = SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;
constexpr SERIAL_QUEUE_SIZE LineQueueSize = {0x6000, 0x2000};
// Milliseconds: reads end 20 ms after the last byte or after about a second.
constexpr SERIAL_TIMEOUTS LineTimeouts = {20, 1, 1000, 1, 1000};
constexpr SERIAL_LINE_CONTROL LineControl = {STOP_BIT_1, NO_PARITY, 8};

UCHAR StepLevel(NTSTATUS Status)
{
    return NT_SUCCESS(Status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR;
}

// One exchange each; the caller traces it with the values sent or read and
// decides what a failure means.
NTSTATUS SendLineSetting(WDFIOTARGET Target, WDFREQUEST Request, ULONG IoControlCode, PVOID Buffer, ULONG Length)
{
    ULONG bytes = 0;
    return SendControlWrite(Target, Request, IoControlCode, Length, Buffer, &bytes);
}

NTSTATUS ReadLineSetting(WDFIOTARGET Target, WDFREQUEST Request, ULONG IoControlCode, PVOID Buffer, ULONG Length)
{
    ULONG bytes = 0;
    return SendControlRead(Target, Request, IoControlCode, Length, Buffer, &bytes);
}

// Emptied queues, then the queue sizes and timeouts; the first failure ends.
NTSTATUS PrepareLineQueues(WDFIOTARGET Target, WDFREQUEST Request)
{
    ULONG purgeMask = LinePurgeMask;
    SERIAL_QUEUE_SIZE queueSize = LineQueueSize;
    SERIAL_TIMEOUTS timeouts = LineTimeouts;

    NTSTATUS status = SendLineSetting(Target, Request, IOCTL_SERIAL_PURGE, &purgeMask, sizeof(purgeMask));
    TraceEvents(StepLevel(status), TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower, "%s mask 0x%08X: 0x%08X",
                SerialIoctlName(IOCTL_SERIAL_PURGE), purgeMask, static_cast<ULONG>(status));
    if (NT_SUCCESS(status)) {
        status = SendLineSetting(Target, Request, IOCTL_SERIAL_SET_QUEUE_SIZE, &queueSize, sizeof(queueSize));
        TraceEvents(StepLevel(status), TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower, "%s in %u, out %u: 0x%08X",
                    SerialIoctlName(IOCTL_SERIAL_SET_QUEUE_SIZE), queueSize.InSize, queueSize.OutSize,
                    static_cast<ULONG>(status));
    }
    if (NT_SUCCESS(status)) {
        status = SendLineSetting(Target, Request, IOCTL_SERIAL_SET_TIMEOUTS, &timeouts, sizeof(timeouts));
        TraceEvents(StepLevel(status), TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                    "%s read interval %u, read %u per byte + %u, write %u per byte + %u ms: 0x%08X",
                    SerialIoctlName(IOCTL_SERIAL_SET_TIMEOUTS), timeouts.ReadIntervalTimeout,
                    timeouts.ReadTotalTimeoutMultiplier, timeouts.ReadTotalTimeoutConstant,
                    timeouts.WriteTotalTimeoutMultiplier, timeouts.WriteTotalTimeoutConstant,
                    static_cast<ULONG>(status));
    }
    return status;
}

// Keeps the controller's rate when it already is the first candidate;
// otherwise tries the candidates in their configured order, from the first,
// until the controller accepts one.
NTSTATUS SelectBaudRate(PFDO_EXTENSION Extension, WDFIOTARGET Target, WDFREQUEST Request, ULONG CurrentRate)
{
    NTSTATUS status = STATUS_SUCCESS;
    // The configuration never stores more; the bound keeps the array read inside.
    const ULONG count =
        Extension->AsicBaudRateCount < MAX_ASIC_BAUD_RATES ? Extension->AsicBaudRateCount : MAX_ASIC_BAUD_RATES;

    if (count == 0) {
        status = STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                    "no baud rate configured; the controller stays at %u", CurrentRate);
    } else if (CurrentRate == Extension->AsicBaudRates[0]) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                    "controller already at the first candidate, %u baud", CurrentRate);
    } else {
        status = STATUS_NOT_SUPPORTED;
        for (ULONG index = 0; index < count && !NT_SUCCESS(status); ++index) {
            SERIAL_BAUD_RATE rate = {Extension->AsicBaudRates[index]};
            status = SendLineSetting(Target, Request, IOCTL_SERIAL_SET_BAUD_RATE, &rate, sizeof(rate));
            if (NT_SUCCESS(status)) {
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                            "baud rate candidate %u, %u baud, set (was %u)", index, rate.BaudRate, CurrentRate);
            } else {
                TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                            "baud rate candidate %u, %u baud, refused: 0x%08X", index, rate.BaudRate,
                            static_cast<ULONG>(status));
            }
        }
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                        "all %u baud rate candidates refused", count);
        }
    }
    return status;
}

// Framing, special characters and the current handflow record; the first
// failure ends. Handflow receives what the controller holds.
NTSTATUS SetLineFraming(WDFIOTARGET Target, WDFREQUEST Request, SERIAL_HANDFLOW* Handflow)
{
    SERIAL_LINE_CONTROL lineControl = LineControl;
    SERIAL_CHARS chars = {};

    NTSTATUS status = SendLineSetting(Target, Request, IOCTL_SERIAL_SET_LINE_CONTROL, &lineControl, sizeof(lineControl));
    TraceEvents(StepLevel(status), TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                "%s stop bits %u, parity %u, word length %u: 0x%08X", SerialIoctlName(IOCTL_SERIAL_SET_LINE_CONTROL),
                lineControl.StopBits, lineControl.Parity, lineControl.WordLength, static_cast<ULONG>(status));
    if (NT_SUCCESS(status)) {
        status = SendLineSetting(Target, Request, IOCTL_SERIAL_SET_CHARS, &chars, sizeof(chars));
        TraceEvents(StepLevel(status), TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                    "%s EOF 0x%02X, error 0x%02X, break 0x%02X, event 0x%02X, XON 0x%02X, XOFF 0x%02X: 0x%08X",
                    SerialIoctlName(IOCTL_SERIAL_SET_CHARS), chars.EofChar, chars.ErrorChar, chars.BreakChar,
                    chars.EventChar, chars.XonChar, chars.XoffChar, static_cast<ULONG>(status));
    }
    if (NT_SUCCESS(status)) {
        status = ReadLineSetting(Target, Request, IOCTL_SERIAL_GET_HANDFLOW, Handflow, sizeof(*Handflow));
        TraceEvents(StepLevel(status), TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                    "%s handshake 0x%08X, replace 0x%08X, XON %d, XOFF %d: 0x%08X",
                    SerialIoctlName(IOCTL_SERIAL_GET_HANDFLOW), Handflow->ControlHandShake, Handflow->FlowReplace,
                    Handflow->XonLimit, Handflow->XoffLimit, static_cast<ULONG>(status));
    }
    return status;
}

// The whole sequence on a present target and request.
BOOLEAN ConfigureLine(PFDO_EXTENSION Extension, WDFIOTARGET Target, WDFREQUEST Request)
{
    // A controller without a default configuration can still take the rest.
    NTSTATUS status = SendLineSetting(Target, Request, IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION, nullptr, 0);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, TRACE_FLAG_SYNC_CONTROL,
                TraceAreaGpioPower, "%s: 0x%08X", SerialIoctlName(IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION),
                static_cast<ULONG>(status));

    status = PrepareLineQueues(Target, Request);
    SERIAL_BAUD_RATE currentRate = {};
    if (NT_SUCCESS(status)) {
        status = ReadLineSetting(Target, Request, IOCTL_SERIAL_GET_BAUD_RATE, &currentRate, sizeof(currentRate));
        TraceEvents(StepLevel(status), TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower, "%s %u baud: 0x%08X",
                    SerialIoctlName(IOCTL_SERIAL_GET_BAUD_RATE), currentRate.BaudRate, static_cast<ULONG>(status));
    }
    if (NT_SUCCESS(status)) {
        status = SelectBaudRate(Extension, Target, Request, currentRate.BaudRate);
    }
    SERIAL_HANDFLOW handflow = {};
    if (NT_SUCCESS(status)) {
        status = SetLineFraming(Target, Request, &handflow);
    }
    if (NT_SUCCESS(status)) {
        handflow.ControlHandShake = SERIAL_CTS_HANDSHAKE;
        handflow.FlowReplace = SERIAL_RTS_HANDSHAKE;
        // Without flow control the line still carries data; the open goes on.
        const NTSTATUS handflowStatus =
            SendLineSetting(Target, Request, IOCTL_SERIAL_SET_HANDFLOW, &handflow, sizeof(handflow));
        TraceEvents(StepLevel(handflowStatus), TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                    "%s handshake 0x%08X, replace 0x%08X, XON %d, XOFF %d: 0x%08X",
                    SerialIoctlName(IOCTL_SERIAL_SET_HANDFLOW), handflow.ControlHandShake, handflow.FlowReplace,
                    handflow.XonLimit, handflow.XoffLimit, static_cast<ULONG>(handflowStatus));
    }
    return NT_SUCCESS(status) ? TRUE : FALSE;
}

}  // namespace

BOOLEAN ConfigureUartLine(PFDO_EXTENSION Extension, WDFIOTARGET UartTarget, WDFREQUEST ControlRequest)
{
    BOOLEAN configured = FALSE;
    if (Extension == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                    "line configuration without a device context");
    } else if (!Extension->ConfigurationKeyOpened) {
        configured = TRUE;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                    "no configuration key was opened: the line is left as it is");
    } else if (UartTarget == nullptr || ControlRequest == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                    "line not configured: UART target %p, control request %p", UartTarget, ControlRequest);
    } else {
        configured = ConfigureLine(Extension, UartTarget, ControlRequest);
        TraceEvents(configured ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_SYNC_CONTROL,
                    TraceAreaGpioPower, "UART line configuration %s", configured ? "complete" : "stopped early");
    }
    return configured;
}
