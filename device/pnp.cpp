// Plug and Play and power callbacks of the function device: the chip's UART
// and GPIO lines brought into use at start and out of use at release, the
// targets started and stopped across D0, the child's client told of each
// D0 transition, and the S0-idle policy.
//
// The framework calls these one at a time for the device, at PASSIVE_LEVEL.
// File open and close start and stop the same targets while the device is
// in D0 and share the Started flags (TargetStartLock); a COM port's removal
// paths run at any time and wait for a start or stop of its target
// (StateLock, BeginUartTargetUse).
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

// Access values a GPIO line is opened with, in the order they are tried;
// controllers differ in which they grant.
constexpr ACCESS_MASK GpioOpenAccesses[] = {STANDARD_RIGHTS_ALL, FILE_GENERIC_WRITE, FILE_GENERIC_READ};
constexpr ULONG ResetOpenTries = 3;
constexpr ULONG StandbyOpenTries = 2;  // REGPU/nSTANDBY is never opened read-only
static_assert(ResetOpenTries <= sizeof(GpioOpenAccesses) / sizeof(GpioOpenAccesses[0]));
static_assert(StandbyOpenTries <= ResetOpenTries);

constexpr PCSTR UartTargetName = "UART";
constexpr PCSTR ResetTargetName = "RESET GPIO";
constexpr PCSTR StandbyTargetName = "REGPU/nSTANDBY GPIO";

VOID TakeTimestamp(CHAR (&Buffer)[SHORT_TIMESTAMP_BYTES])
{
    Buffer[0] = '\0';
    FormatShortTimestamp(Buffer, sizeof(Buffer));
}

// Opens a GPIO line with the first Tries access values until one is granted.
NTSTATUS OpenGpioLineTarget(WDFDEVICE Device, RESOURCE_KIND Kind, LARGE_INTEGER ConnectionId, ULONG Tries,
                            WDFIOTARGET* Target)
{
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG attempt = 0; attempt < Tries && !NT_SUCCESS(status); ++attempt) {
        status = OpenResourceHubTarget(Device, Kind, GpioOpenAccesses[attempt], Target);
        if (NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "%s ID 0x%I64x open with access 0x%06X: target %p", ResourceKindName(Kind),
                        ConnectionId.QuadPart, GpioOpenAccesses[attempt], *Target);
        } else {
            TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "%s ID 0x%I64x not open with access 0x%06X: 0x%08X", ResourceKindName(Kind),
                        ConnectionId.QuadPart, GpioOpenAccesses[attempt], static_cast<ULONG>(status));
        }
    }
    return status;
}

// The RESET line is optional: without it the chip still runs, so every
// failure here leaves the start going on without a RESET target.
VOID OpenResetLine(WDFDEVICE Device, PFDO_EXTENSION Extension)
{
    if (Extension->ResetGpioConnectionId.QuadPart == 0) {
        Extension->ResetGpioTarget = nullptr;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "no RESET line on this node");
    } else {
        NTSTATUS status = OpenGpioLineTarget(Device, GPIOReset, Extension->ResetGpioConnectionId, ResetOpenTries,
                                             &Extension->ResetGpioTarget);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "RESET line not opened with any access (0x%08X); going on without it",
                        static_cast<ULONG>(status));
        }
    }
}

// The REGPU/nSTANDBY line powers the chip up; the child is created only when
// it is open. Without the line at all the start succeeds, without a child.
NTSTATUS OpenStandbyLineAndCreateChild(WDFDEVICE Device, PFDO_EXTENSION Extension)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (Extension->StandbyGpioConnectionId.QuadPart == 0) {
        Extension->StandbyGpioTarget = nullptr;
        TraceEvents(TRACE_LEVEL_CRITICAL, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "no REGPU/nSTANDBY line on this node: the chip cannot be powered, no child is created");
    } else {
        status = OpenGpioLineTarget(Device, GPIORegPUnSTANDBY, Extension->StandbyGpioConnectionId, StandbyOpenTries,
                                    &Extension->StandbyGpioTarget);
        if (NT_SUCCESS(status)) {
            status = CreateGpsChild(Device);
            TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL,
                        TraceAreaDevice, "GPS child creation: 0x%08X", static_cast<ULONG>(status));
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "REGPU/nSTANDBY line not opened: 0x%08X", static_cast<ULONG>(status));
        }
    }
    return status;
}

// A COM port's target is taken under StateLock, as the port's removal paths
// take it, so a removal racing with this one cannot delete it twice; the copy
// of its link goes with it instead of outliving the device. Deleting it waits
// for a removal callback of its own that is running.
VOID DetachComPort(PFDO_EXTENSION Extension)
{
    if (Extension->UseComPortTarget && NT_SUCCESS(WdfWaitLockAcquire(Extension->StateLock, nullptr))) {
        WDFIOTARGET comTarget = TakeComTargetLocked(Extension);
        WdfWaitLockRelease(Extension->StateLock);
        if (comTarget != nullptr) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "deleting COM-port target %p",
                        comTarget);
            WdfObjectDelete(WdfObjectFromHandle(comTarget));
        }
    }
}

// Deletes whichever targets exist; the fields end NULL.
VOID DeleteTargets(PFDO_EXTENSION Extension)
{
    WDFIOTARGET* const targets[] = {&Extension->UartTarget, &Extension->ResetGpioTarget,
                                    &Extension->StandbyGpioTarget};
    for (WDFIOTARGET* target : targets) {
        if (*target != nullptr) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "deleting target %p", *target);
            WdfObjectDelete(WdfObjectFromHandle(*target));
            *target = nullptr;
        }
    }
}

// Resource Hub mode: the connections found, the UART and both lines opened,
// the idle policy assigned, the child created. A failed start keeps none of
// the targets it opened, so a later start can open the same paths again.
NTSTATUS PrepareResourceHubHardware(WDFDEVICE Device, PFDO_EXTENSION Extension, WDFCMRESLIST ResourcesRaw,
                                    WDFCMRESLIST ResourcesTranslated)
{
    NTSTATUS status = DiscoverConnectionResources(Device, ResourcesRaw, ResourcesTranslated);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "resource discovery: 0x%08X; going on with the IDs found", static_cast<ULONG>(status));
    }

    status = OpenResourceHubTarget(Device, UARTResource, STANDARD_RIGHTS_ALL, &Extension->UartTarget);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice, "UART target not opened: 0x%08X",
                    static_cast<ULONG>(status));
    } else {
        PDEVICE_OBJECT uartDevice = WdfIoTargetWdmGetTargetDeviceObject(Extension->UartTarget);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "UART target %p: device object %p, stack size %d", Extension->UartTarget, uartDevice,
                    uartDevice != nullptr ? uartDevice->StackSize : 0);

        // Idle only on a Resource Hub UART: a fallback COM port belongs to
        // another stack that may not expect its client to power down.
        NTSTATUS idleStatus = AssignIdleSettings(Device, Extension->UartConnectionId.QuadPart != 0);
        if (!NT_SUCCESS(idleStatus)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "S0-idle settings not assigned (0x%08X); the start goes on", static_cast<ULONG>(idleStatus));
        }

        OpenResetLine(Device, Extension);
        status = OpenStandbyLineAndCreateChild(Device, Extension);
    }

    if (!NT_SUCCESS(status)) {
        DeleteTargets(Extension);
    }
    return status;
}

// COM-port mode: the child now, the port later (D0 entry, open, or its
// interface's arrival). No idle policy: the port's own stack decides power.
NTSTATUS PrepareComPortHardware(WDFDEVICE Device, PFDO_EXTENSION Extension)
{
    NTSTATUS childStatus = CreateGpsChild(Device);
    TraceEvents(NT_SUCCESS(childStatus) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL,
                TraceAreaDevice, "GPS child creation in COM-port mode: 0x%08X", static_cast<ULONG>(childStatus));

    PDRIVER_OBJECT driverObject = WdfDriverWdmGetDriverObject(WdfDeviceGetDriver(Device));
    NTSTATUS status = IoRegisterPlugPlayNotification(
        EventCategoryDeviceInterfaceChange, 0, const_cast<GUID*>(&GUID_DEVINTERFACE_COMPORT), driverObject,
        ComPortInterfaceNotification, Device, &Extension->ComPortNotificationEntry);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                "COM-port interface notification %p registered: 0x%08X", Extension->ComPortNotificationEntry,
                static_cast<ULONG>(status));
    return status;
}

// In COM-port mode, D0 entry looks for a present port while none is attached.
VOID AttachComPortForD0(WDFDEVICE Device, PFDO_EXTENSION Extension)
{
    const UCHAR kind = Extension->ResourceSequence[0];
    if (!Extension->UseComPortTarget || ComTargetRecorded(Extension)) {
        // Resource Hub mode, or a port is already attached.
    } else if (kind == BlankDevWithNoRes) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaGpioPower,
                    "device kind %s looks for no COM port", ResourceKindName(kind));
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaGpioPower,
                    "looking for COM port '%wZ' of kind %s", &Extension->ComPortName, ResourceKindName(kind));
        NTSTATUS status = OpenExistingComPort(Device, static_cast<RESOURCE_KIND>(kind), &Extension->ComPortName,
                                              STANDARD_RIGHTS_ALL, &Extension->UartTarget, &Extension->UartTargetOpen);
        TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, TRACE_FLAG_POWER,
                    TraceAreaGpioPower, "COM port at D0 entry: 0x%08X", static_cast<ULONG>(status));
    }
}

// Starts a target whatever its Started flag says; the flag follows success.
NTSTATUS StartTargetForD0(WDFIOTARGET Target, PULONG Started, PCSTR TargetName)
{
    NTSTATUS status = WdfIoTargetStart(Target);
    if (NT_SUCCESS(status)) {
        *Started = 1;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaGpioPower, "%s target %p started", TargetName,
                    Target);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, TraceAreaGpioPower, "%s target %p not started: 0x%08X",
                    TargetName, Target, static_cast<ULONG>(status));
    }
    return status;
}

// The GPIO lines after the UART: each start attempted decides the status in
// turn, so the last one attempted is the result.
NTSTATUS StartGpioTargetsForD0(PFDO_EXTENSION Extension)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (Extension->ResetGpioTarget != nullptr) {
        status = StartTargetForD0(Extension->ResetGpioTarget, &Extension->ResetGpioTargetStarted, ResetTargetName);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaGpioPower, "no %s target to start",
                    ResetTargetName);
    }
    if (Extension->StandbyGpioTarget != nullptr) {
        status =
            StartTargetForD0(Extension->StandbyGpioTarget, &Extension->StandbyGpioTargetStarted, StandbyTargetName);
    } else {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_POWER, TraceAreaGpioPower, "no %s target to start: %s",
                    StandbyTargetName, Extension->UseComPortTarget ? " " : "Can't proceed");
    }
    return status;
}

// Requests still sent to the target are cancelled; they come back through
// their completion routines.
VOID StopTargetForD0Exit(WDFIOTARGET Target, PULONG Started, PCSTR TargetName)
{
    if (Target != nullptr) {
        WdfIoTargetStop(Target, WdfIoTargetCancelSentIo);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaGpioPower, "%s target %p stopped", TargetName,
                    Target);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaGpioPower, "no %s target to stop",
                    TargetName);
    }
    *Started = 0;
}

}  // namespace

NTSTATUS FdoEvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated)
{
    PFDO_EXTENSION extension = FdoGetExtension(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "prepare hardware: COM-port mode %u",
                extension->UseComPortTarget);

    NTSTATUS status = CreateControlRequest(Device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "no control request, the device cannot start: 0x%08X", static_cast<ULONG>(status));
    } else if (extension->UseComPortTarget) {
        status = PrepareComPortHardware(Device, extension);
    } else {
        status = PrepareResourceHubHardware(Device, extension, ResourcesRaw, ResourcesTranslated);
    }

    CHAR timestamp[SHORT_TIMESTAMP_BYTES];
    TakeTimestamp(timestamp);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                "%s prepare hardware done: 0x%08X", timestamp, static_cast<ULONG>(status));
    return status;
}

NTSTATUS FdoEvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated)
{
    (void)ResourcesTranslated;
    PFDO_EXTENSION extension = FdoGetExtension(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                "release hardware: COM-port mode %u, RESET %p, REGPU/nSTANDBY %p, child %u",
                extension->UseComPortTarget, extension->ResetGpioTarget, extension->StandbyGpioTarget,
                extension->ChildCreated);

    // The Ex routine returns only once a notification already running has
    // returned too: none touches the device, its locks or its targets after
    // this release, whose device may be deleted next.
    if (extension->ComPortNotificationEntry != nullptr) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "unregistering COM-port interface notification %p", extension->ComPortNotificationEntry);
        NTSTATUS unregisterStatus = IoUnregisterPlugPlayNotificationEx(extension->ComPortNotificationEntry);
        TraceEvents(NT_SUCCESS(unregisterStatus) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL,
                    TraceAreaDevice, "COM-port interface notification unregistered: 0x%08X",
                    static_cast<ULONG>(unregisterStatus));
        extension->ComPortNotificationEntry = nullptr;
    }

    DetachComPort(extension);
    DeleteTargets(extension);

    if (extension->ChildCreated) {
        NTSTATUS status = MarkChildMissing(Device, GpsChildSerialNumber);
        if (NT_SUCCESS(status)) {
            extension->ChildCreated = FALSE;
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "GPS child reported missing");
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "GPS child not reported missing: 0x%08X", static_cast<ULONG>(status));
        }
    }

    CHAR timestamp[SHORT_TIMESTAMP_BYTES];
    TakeTimestamp(timestamp);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "%s release hardware done", timestamp);
    return STATUS_SUCCESS;
}

NTSTATUS FdoEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    PFDO_EXTENSION extension = FdoGetExtension(Device);
    CHAR timestamp[SHORT_TIMESTAMP_BYTES];
    TakeTimestamp(timestamp);
    const POWER_ACTION action = WdfDeviceGetSystemPowerAction(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaGpioPower,
                "%s D0 entry: action %s, from %s, COM-port mode %u", timestamp, PowerActionName(action),
                WdfDevicePowerStateName(PreviousState), extension->UseComPortTarget);

    CompletePowerStateNotification(extension, action, D0Entry);
    AttachComPortForD0(Device, extension);

    // Open and close start and stop the same targets from their own threads;
    // a COM port's removal paths wait for the start to end (BeginUartTargetUse).
    WdfWaitLockAcquire(extension->TargetStartLock, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    const UART_TARGET_USE uart = BeginUartTargetUse(extension);
    if (uart.Target != nullptr) {
        status = StartTargetForD0(uart.Target, &extension->UartTargetStarted, UartTargetName);
    } else if (!extension->UseComPortTarget) {
        status = STATUS_DEVICE_DOES_NOT_EXIST;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, TraceAreaGpioPower, "no UART target: D0 entry fails");
    } else {
        // A port closed for query-remove is not started: it may be gone in
        // a moment, and a start would fail the power-up for nothing.
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaGpioPower,
                    "no open COM port (none yet, or its removal is pending); one may arrive later");
    }
    EndUartTargetUse(extension, uart);
    // A UART that cannot run leaves the lines stopped as well.
    if (NT_SUCCESS(status)) {
        status = StartGpioTargetsForD0(extension);
    }
    WdfWaitLockRelease(extension->TargetStartLock);

    TakeTimestamp(timestamp);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, TraceAreaGpioPower,
                "%s D0 entry done: 0x%08X", timestamp, static_cast<ULONG>(status));
    return status;
}

NTSTATUS FdoEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    PFDO_EXTENSION extension = FdoGetExtension(Device);
    CHAR timestamp[SHORT_TIMESTAMP_BYTES];
    TakeTimestamp(timestamp);
    const POWER_ACTION action = WdfDeviceGetSystemPowerAction(Device);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaGpioPower,
                "%s D0 exit: action %s, to %s, COM-port mode %u", timestamp, PowerActionName(action),
                WdfDevicePowerStateName(TargetState), extension->UseComPortTarget);

    CompletePowerStateNotification(extension, action, D0Exit);
    WdfWaitLockAcquire(extension->TargetStartLock, nullptr);
    const UART_TARGET_USE uart = BeginUartTargetUse(extension);
    StopTargetForD0Exit(uart.Target, &extension->UartTargetStarted, UartTargetName);
    EndUartTargetUse(extension, uart);
    StopTargetForD0Exit(extension->ResetGpioTarget, &extension->ResetGpioTargetStarted, ResetTargetName);
    StopTargetForD0Exit(extension->StandbyGpioTarget, &extension->StandbyGpioTargetStarted, StandbyTargetName);
    WdfWaitLockRelease(extension->TargetStartLock);

    TakeTimestamp(timestamp);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaGpioPower, "%s D0 exit done", timestamp);
    return STATUS_SUCCESS;
}

NTSTATUS FdoEvtDeviceSelfManagedIoInit(WDFDEVICE Device)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "self-managed I/O init on device %p",
                Device);
    return STATUS_SUCCESS;
}

VOID FdoEvtDeviceSelfManagedIoCleanup(WDFDEVICE Device)
{
    CHAR timestamp[SHORT_TIMESTAMP_BYTES];
    TakeTimestamp(timestamp);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "%s self-managed I/O cleanup on device %p",
                timestamp, Device);
    // The device goes: a COM port an open attached after the last
    // release-hardware (while the device was stopped) goes with it, and so
    // does the copy of its link, which no later release would free.
    DetachComPort(FdoGetExtension(Device));
}

NTSTATUS FdoEvtDeviceArmWakeFromS0(WDFDEVICE Device)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaGpioPower, "arm wake from S0 on device %p", Device);
    return STATUS_SUCCESS;
}

VOID FdoEvtDeviceDisarmWakeFromS0(WDFDEVICE Device)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaGpioPower, "disarm wake from S0 on device %p",
                Device);
}

// Idle in D3 without wake; when idle is off the device also powers up on
// every system wake.
NTSTATUS AssignIdleSettings(WDFDEVICE Device, BOOLEAN EnableIdle)
{
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&settings, IdleCannotWakeFromS0);
    settings.DxState = PowerDeviceD3;
    settings.IdleTimeout = IdleTimeoutDefaultValue;
    settings.UserControlOfIdleSettings = IdleAllowUserControl;
    settings.Enabled = EnableIdle ? WdfTrue : WdfFalse;
    settings.PowerUpIdleDeviceOnSystemWake = EnableIdle ? WdfFalse : WdfTrue;
    settings.IdleTimeoutType = DriverManagedIdleTimeout;
    settings.ExcludeD3Cold = WdfUseDefault;

    NTSTATUS status = WdfDeviceAssignS0IdleSettings(Device, &settings);
    TraceEvents(NT_SUCCESS(status) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR, TRACE_FLAG_POWER, TraceAreaGpioPower,
                "S0-idle %s assigned: 0x%08X", EnableIdle ? "enabled" : "disabled", static_cast<ULONG>(status));
    return status;
}
