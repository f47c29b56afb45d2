// The function device's reusable control request, the synchronous exchanges
// built on it, and access to the chip's RESET and REGPU/nSTANDBY lines.
//
// Every exchange runs at PASSIVE_LEVEL and blocks for at most one second.
// ControlRequest is one object shared by every exchange (GPIO control codes
// from the parallel queue, line configuration and FIFO reset at open), so
// an exchange holds ControlRequestLock from the request's reuse to the end
// of its send.
#include "driver/prototypes.h"
#include "platform/gpio.h"
#include "util/trace.h"

namespace {

constexpr LONGLONG ControlSendTimeout = WDF_REL_TIMEOUT_IN_SEC(1);
static_assert(ControlSendTimeout == -10000000);

enum CONTROL_DIRECTION : ULONG {
    ControlDirectionRead = 0,   // the buffer receives data
    ControlDirectionWrite = 1,  // the buffer supplies data
};

// One synchronous send of a reused request: a control code, or with code 0
// a read or a write of the buffer. A buffer-less exchange sends no memory.
NTSTATUS SendReusedRequest(WDFIOTARGET Target, WDFREQUEST Request, ULONG IoControlCode, ULONG Length, PVOID Buffer,
                           CONTROL_DIRECTION Direction, PULONG_PTR Bytes)
{
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, Buffer, Length);
    PWDF_MEMORY_DESCRIPTOR descriptor = (Buffer != nullptr && Length != 0) ? &memory : nullptr;

    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, WDF_REQUEST_SEND_OPTION_TIMEOUT | WDF_REQUEST_SEND_OPTION_SYNCHRONOUS);
    options.Timeout = ControlSendTimeout;

    NTSTATUS status = STATUS_SUCCESS;
    if (IoControlCode != 0 && Direction == ControlDirectionRead) {
        status = WdfIoTargetSendIoctlSynchronously(Target, Request, IoControlCode, nullptr, descriptor, &options, Bytes);
    } else if (IoControlCode != 0) {
        status = WdfIoTargetSendIoctlSynchronously(Target, Request, IoControlCode, descriptor, nullptr, &options, Bytes);
    } else if (Direction == ControlDirectionRead) {
        status = WdfIoTargetSendReadSynchronously(Target, Request, descriptor, nullptr, &options, Bytes);
    } else {
        status = WdfIoTargetSendWriteSynchronously(Target, Request, descriptor, nullptr, &options, Bytes);
    }
    return status;
}

// The one exchange path behind SendControlRead and SendControlWrite. A read
// reports its byte count whatever the outcome of the send, a write only
// after a successful one; a failed reuse reports nothing.
NTSTATUS SendControlExchange(WDFIOTARGET Target, WDFREQUEST Request, ULONG IoControlCode, ULONG Length, PVOID Buffer,
                             CONTROL_DIRECTION Direction, PULONG BytesReturned)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (Target == nullptr || Request == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                    "exchange 0x%08X refused: target %p, request %p", IoControlCode, Target, Request);
    } else {
        PFDO_EXTENSION extension = FdoGetExtension(WdfIoTargetGetDevice(Target));
        ULONG_PTR bytes = 0;
        BOOLEAN sent = FALSE;

        WdfWaitLockAcquire(extension->ControlRequestLock, nullptr);
        WDF_REQUEST_REUSE_PARAMS reuse;
        WDF_REQUEST_REUSE_PARAMS_INIT(&reuse, WDF_REQUEST_REUSE_NO_FLAGS, STATUS_SUCCESS);
        status = WdfRequestReuse(Request, &reuse);
        if (NT_SUCCESS(status)) {
            sent = TRUE;
            status = SendReusedRequest(Target, Request, IoControlCode, Length, Buffer, Direction, &bytes);
        }
        WdfWaitLockRelease(extension->ControlRequestLock);

        if (!sent) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                        "control request %p not reused for 0x%08X: 0x%08X", Request, IoControlCode,
                        static_cast<ULONG>(status));
        } else if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                        "exchange 0x%08X on target %p failed: %u bytes, 0x%08X", IoControlCode, Target,
                        static_cast<ULONG>(bytes), static_cast<ULONG>(status));
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_SYNC_CONTROL, TraceAreaGpioPower,
                        "exchange 0x%08X on target %p: %u of %u bytes", IoControlCode, Target,
                        static_cast<ULONG>(bytes), Length);
        }
        if (sent && BytesReturned != nullptr && (Direction == ControlDirectionRead || NT_SUCCESS(status))) {
            *BytesReturned = static_cast<ULONG>(bytes);
        }
    }
    return status;
}

// The line's level is the low byte of the controller's pin mask.
NTSTATUS ReadGpioLine(WDFIOTARGET Target, WDFREQUEST Request, PGPS_GPIO_ACCESS Access)
{
    ULONG level = 0;
    ULONG bytes = 0;
    NTSTATUS status = SendControlRead(Target, Request, IOCTL_GPIO_READ_PINS, sizeof(level), &level, &bytes);
    if (NT_SUCCESS(status)) {
        Access->State = static_cast<UCHAR>(level & 0xFF);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaGpioPower, "%s reads %s (pins 0x%08X)",
                    GpioPinName(Access->Pin), GpioStateName(Access->State), level);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaGpioPower, "%s not read: 0x%08X",
                    GpioPinName(Access->Pin), static_cast<ULONG>(status));
    }
    return status;
}

// Only the two levels are driven; the State byte itself is the one-byte
// write, bit 0 being the connection's first pin.
NTSTATUS DriveGpioLine(WDFIOTARGET Target, WDFREQUEST Request, PGPS_GPIO_ACCESS Access)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (Access->State != STATE_LOW && Access->State != STATE_HIGH) {
        status = STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaGpioPower, "%s cannot be driven to %s (%u)",
                    GpioPinName(Access->Pin), GpioStateName(Access->State), Access->State);
    } else {
        ULONG bytes = 0;
        status = SendControlWrite(Target, Request, IOCTL_GPIO_WRITE_PINS, sizeof(Access->State), &Access->State,
                                  &bytes);
        if (NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_IOCTL, TraceAreaGpioPower, "%s driven to %s",
                        GpioPinName(Access->Pin), GpioStateName(Access->State));
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaGpioPower, "%s not driven to %s: 0x%08X",
                        GpioPinName(Access->Pin), GpioStateName(Access->State), static_cast<ULONG>(status));
        }
    }
    return status;
}

}  // namespace

// Pin and level names as traces show them, padded to line up.
PCSTR GpioPinName(ULONG Pin)
{
    PCSTR name = "__unknown_pin__";
    if (Pin == RESET_PIN) {
        name = "RESET_PIN         ";
    } else if (Pin == REGPU_NSTANDBY_PIN) {
        name = "REGPU-nSTANDBY_PIN";
    }
    return name;
}

PCSTR GpioStateName(ULONG State)
{
    PCSTR name = "__unknown_state__";
    if (State == STATE_LOW) {
        name = "STATE_LOW ";
    } else if (State == STATE_HIGH) {
        name = "STATE_HIGH";
    }
    return name;
}

// Called first by every prepare-hardware; a request of an earlier start
// stays with the device, its parent, until the device goes.
NTSTATUS CreateControlRequest(WDFDEVICE Device)
{
    PFDO_EXTENSION extension = FdoGetExtension(Device);
    extension->Device = Device;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfObjectFromHandle(Device);
    WDFREQUEST request = nullptr;
    NTSTATUS status = WdfRequestCreate(&attributes, extension->UartTarget, &request);
    if (NT_SUCCESS(status)) {
        extension->ControlRequest = request;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaGpioPower,
                    "control request %p created for target %p", request, extension->UartTarget);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaGpioPower, "control request not created: 0x%08X",
                    static_cast<ULONG>(status));
    }
    return status;
}

NTSTATUS SendControlRead(WDFIOTARGET Target, WDFREQUEST Request, ULONG IoControlCode, ULONG Length, PVOID Buffer,
                         PULONG BytesReturned)
{
    return SendControlExchange(Target, Request, IoControlCode, Length, Buffer, ControlDirectionRead, BytesReturned);
}

NTSTATUS SendControlWrite(WDFIOTARGET Target, WDFREQUEST Request, ULONG IoControlCode, ULONG Length, PVOID Buffer,
                          PULONG BytesReturned)
{
    return SendControlExchange(Target, Request, IoControlCode, Length, Buffer, ControlDirectionWrite, BytesReturned);
}

// Reads (Read TRUE) or drives one line for the GPIO control codes. The
// record lives in the client's request buffer, which the caller has sized.
NTSTATUS AccessGpioLine(WDFDEVICE Device, BOOLEAN Read, PGPS_GPIO_ACCESS Access)
{
    NTSTATUS status = STATUS_SUCCESS;
    PFDO_EXTENSION extension = FdoGetExtension(Device);
    WDFIOTARGET target = nullptr;

    if (Access == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaGpioPower, "GPIO access without a record");
    } else if (Access->Pin == RESET_PIN) {
        target = extension->ResetGpioTarget;
    } else if (Access->Pin == REGPU_NSTANDBY_PIN) {
        target = extension->StandbyGpioTarget;
    } else {
        status = STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaGpioPower, "GPIO access to unknown pin %u",
                    Access->Pin);
    }

    if (NT_SUCCESS(status) && target == nullptr) {
        status = STATUS_NOT_IMPLEMENTED;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_IOCTL, TraceAreaGpioPower, "%s has no GPIO target",
                    GpioPinName(Access->Pin));
    } else if (NT_SUCCESS(status) && Read) {
        status = ReadGpioLine(target, extension->ControlRequest, Access);
    } else if (NT_SUCCESS(status)) {
        status = DriveGpioLine(target, extension->ControlRequest, Access);
    }
    return status;
}
