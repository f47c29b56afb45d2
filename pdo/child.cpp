// The GPS-function child: one static child of the function device, created in
// prepare-hardware and reported missing in release-hardware. All routines run
// at PASSIVE_LEVEL in the function device's Plug and Play callbacks.
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

// Builds a child device in stages and later reports it missing. CreateGpsChild picks the hardware
// ID and calls CreateChildIfAbsent, which searches the static child list for the serial number
// and, still holding both locks, has CreateChildDevice do the work. The order there is fixed: fill
// the initialization record, create the device, set capabilities, create the queue, add to the
// list. Cleanup follows ownership: the record is freed if no device came of it, and the device is
// deleted if it did not reach the list. The serial number in the child's context identifies it
// both here and in MarkChildMissing.
constexpr WCHAR ChildBaseHardwareId[] = u"Sensors\\VxaGNSSLocationSensor";
constexpr WCHAR ChildCompatibleId[] = u"VxaGNSSLocationSensorDevice";
constexpr WCHAR ChildDescriptionText[] = u"Vexaltro GNSS Location Provider";
constexpr WCHAR ChildLocationText[] = u"VxaGnssBus - GPS Function";
// US English. The device text is stored under this locale, which is also made the default, so a
// query for another language still gets this text.
constexpr ULONG ChildLocaleId = 0x409;

// Holds the instance ID and then the device description, one after the other.
constexpr USHORT ChildTextChars = 80;

// Builds a counted view of a constant text (the framework copies what it keeps).
UNICODE_STRING CountedText(PCWSTR Text)
{
    // The view points at the caller's characters and copies nothing, so the text must outlive it.
    // Length is in bytes and leaves out the terminator.
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, Text);
    return text;
}

// Each step runs only if the one before it succeeded, so the returned status is that of the first
// failure. The caller then drops the whole record, and a partly filled one is never used.
NTSTATUS AssignChildIds(PWDFDEVICE_INIT DeviceInit, PCWSTR HardwareId, PCWSTR CompatibleId)
{
    const UNICODE_STRING hardwareId = CountedText(HardwareId);
    const UNICODE_STRING compatibleId = CountedText(CompatibleId);

    NTSTATUS status = WdfPdoInitAssignDeviceID(DeviceInit, &hardwareId);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                    "Child device ID %ws not assigned: status 0x%08X", HardwareId, status);
    }
    if (NT_SUCCESS(status)) {
        // The device ID string is entered a second time as a hardware ID, because driver matching
        // works on the hardware and compatible ID lists. The compatible ID added below is the
        // weaker match.
        status = WdfPdoInitAddHardwareID(DeviceInit, &hardwareId);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                        "Child hardware ID %ws not added: status 0x%08X", HardwareId, status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = WdfPdoInitAddCompatibleID(DeviceInit, &compatibleId);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                        "Child compatible ID %ws not added: status 0x%08X", CompatibleId, status);
        }
    }
    return status;
}

// Instance ID "22" and the description "<text>_22", through one 80-character
// buffer; a text that does not fit is an error, never a truncated identity.
NTSTATUS AssignChildTexts(PWDFDEVICE_INIT DeviceInit, ULONG SerialNumber)
{
    WCHAR buffer[ChildTextChars] = {};
    // UNICODE_STRING sizes are in bytes: 80 characters of 2 bytes give a MaximumLength of 160.
    // Length starts at 0 and is set by each print.
    UNICODE_STRING text = {0, static_cast<USHORT>(sizeof(buffer)), buffer};
    const UNICODE_STRING location = CountedText(ChildLocationText);

    // At least two digits, zero-padded: 5 becomes "05" and 22 becomes "22".
    NTSTATUS status = RtlUnicodeStringPrintf(&text, u"%02d", SerialNumber);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                    "Child instance ID of serial number %u not formatted: status 0x%08X", SerialNumber, status);
    }
    if (NT_SUCCESS(status)) {
        // Children of one parent that share a device ID are told apart by this ID, which is why
        // CreateChildIfAbsent refuses a second child with the same serial number.
        status = WdfPdoInitAssignInstanceID(DeviceInit, &text);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                        "Child instance ID %wZ not assigned: status 0x%08X", &text, status);
        }
    }
    if (NT_SUCCESS(status)) {
        // Printing starts again at the front of the buffer and overwrites the instance ID, which
        // works because the framework has already copied it. For serial number 22 the result is 31
        // + 3 = 34 characters, well within 80.
        status = RtlUnicodeStringPrintf(&text, u"%ws_%02d", ChildDescriptionText, SerialNumber);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                        "Child description not formatted: status 0x%08X", status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = WdfPdoInitAddDeviceText(DeviceInit, &text, &location, ChildLocaleId);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                        "Child device text %wZ / %wZ not added: status 0x%08X", &text, &location, status);
        }
    }
    if (NT_SUCCESS(status)) {
        // Set last, once a text for this locale exists to fall back on.
        WdfPdoInitSetDefaultLocale(DeviceInit, ChildLocaleId);
    }
    return status;
}

// Both callback tables go into the initialization record, so this must run before WdfDeviceCreate.
// The INIT macros clear the tables, and events not assigned here keep the framework's default
// handling.
VOID RegisterChildCallbacks(PWDFDEVICE_INIT DeviceInit)
{
    WDF_PDO_EVENT_CALLBACKS pdoCallbacks;
    WDF_PDO_EVENT_CALLBACKS_INIT(&pdoCallbacks);
    pdoCallbacks.EvtDeviceEnableWakeAtBus = PdoEvtDeviceEnableWakeAtBus;
    pdoCallbacks.EvtDeviceDisableWakeAtBus = PdoEvtDeviceDisableWakeAtBus;
    WdfPdoInitSetEventCallbacks(DeviceInit, &pdoCallbacks);

    WDF_PNPPOWER_EVENT_CALLBACKS pnpPowerCallbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPowerCallbacks);
    pnpPowerCallbacks.EvtDeviceD0Entry = PdoEvtDeviceD0Entry;
    pnpPowerCallbacks.EvtDeviceD0Exit = PdoEvtDeviceD0Exit;
    pnpPowerCallbacks.EvtDevicePrepareHardware = PdoEvtDevicePrepareHardware;
    pnpPowerCallbacks.EvtDeviceReleaseHardware = PdoEvtDeviceReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpPowerCallbacks);
}

// Steps on the initialization record, up to the point where the framework
// takes it over with the device.
NTSTATUS DescribeChild(PWDFDEVICE_INIT DeviceInit, PCWSTR HardwareId, PCWSTR CompatibleId, ULONG SerialNumber)
{
    // Everything in this function needs the record and must come before device creation.
    // Capabilities and the queue need a device handle and are therefore set up later by
    // CreateChildDevice.
    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_BUS_EXTENDER);
    NTSTATUS status = AssignChildIds(DeviceInit, HardwareId, CompatibleId);
    if (NT_SUCCESS(status)) {
        status = AssignChildTexts(DeviceInit, SerialNumber);
    }
    if (NT_SUCCESS(status)) {
        // The child's own queue never forwards; this only keeps the option open.
        WdfPdoInitAllowForwardingRequestToParent(DeviceInit);
        // Registration returns no status, so it comes after the steps that can fail.
        RegisterChildCallbacks(DeviceInit);
    }
    return status;
}

// The child has no hardware: not removable, not ejectable, never wakes, and
// follows the system into D3 for every sleeping state.
VOID SetChildCapabilities(WDFDEVICE Child, ULONG SerialNumber)
{
    WDF_DEVICE_PNP_CAPABILITIES pnpCaps;
    // INIT already sets the three-state fields to WdfUseDefault; the lines below that assign this
    // value spell out that the choice is left to the bus driver defaults.
    WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCaps);
    pnpCaps.LockSupported = WdfUseDefault;
    pnpCaps.EjectSupported = WdfFalse;
    pnpCaps.Removable = WdfFalse;
    pnpCaps.DockDevice = WdfUseDefault;
    pnpCaps.UniqueID = WdfUseDefault;
    pnpCaps.SilentInstall = WdfUseDefault;
    pnpCaps.SurpriseRemovalOK = WdfFalse;
    pnpCaps.HardwareDisabled = WdfUseDefault;
    pnpCaps.NoDisplayInUI = WdfUseDefault;
    // The child sits on no physical bus, so its serial number doubles as its bus address and as
    // the number a user interface may show.
    pnpCaps.Address = SerialNumber;
    pnpCaps.UINumber = SerialNumber;
    WdfDeviceSetPnpCapabilities(Child, &pnpCaps);

    WDF_DEVICE_POWER_CAPABILITIES powerCaps;
    WDF_DEVICE_POWER_CAPABILITIES_INIT(&powerCaps);
    // With D1 and D2 ruled out, the child moves only between D0 and D3.
    powerCaps.DeviceD1 = WdfFalse;
    powerCaps.DeviceD2 = WdfFalse;
    powerCaps.WakeFromD0 = WdfFalse;
    powerCaps.WakeFromD1 = WdfFalse;
    powerCaps.WakeFromD2 = WdfFalse;
    powerCaps.WakeFromD3 = WdfFalse;
    // The array is indexed by system power state. Only the working state keeps the child in D0;
    // every entry below maps to D3.
    powerCaps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    powerCaps.DeviceState[PowerSystemSleeping1] = PowerDeviceD3;
    powerCaps.DeviceState[PowerSystemSleeping2] = PowerDeviceD3;
    powerCaps.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
    powerCaps.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    powerCaps.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    // No device state can signal wake, in agreement with the four WakeFrom flags above.
    powerCaps.DeviceWake = PowerDeviceUnspecified;
    WdfDeviceSetPowerCapabilities(Child, &powerCaps);
}

// Not power-managed: the upper driver's notification request must reach the
// child in any power state, to be completed at the next D0 transition.
NTSTATUS CreateChildQueue(WDFDEVICE Child)
{
    WDF_IO_QUEUE_CONFIG queueConfig;
    // Parallel dispatch matters because a power-state request can stay uncompleted for a long
    // time. A sequential queue would deliver nothing more until it completed, not even the control
    // code that clears it.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.PowerManaged = WdfFalse;
    // Converted to ULONG, -1 is 0xFFFFFFFF, meaning no limit, so held requests do not use up a
    // quota of presented ones.
    queueConfig.Settings.Parallel.NumberOfPresentedRequests = static_cast<ULONG>(-1);
    // Device control is the one request type with a handler; the framework itself fails reads and
    // writes.
    queueConfig.EvtIoDeviceControl = PdoEvtIoDeviceControl;

    // The handle is not kept: the queue belongs to the child and is deleted with it, and the
    // handler receives the queue as an argument.
    const NTSTATUS status = WdfIoQueueCreate(Child, &queueConfig, nullptr, nullptr);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHILD, TraceAreaChild, "Child queue created: status 0x%08X",
                status);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                    "Child queue not created: status 0x%08X", status);
    }
    return status;
}

// Last step of creation. After success the child belongs to the framework's list and is removed by
// marking it missing, no longer by deleting it.
NTSTATUS AddChildToList(WDFDEVICE Device, WDFDEVICE Child)
{
    const NTSTATUS status = WdfFdoAddStaticChild(Device, Child);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHILD, TraceAreaChild,
                "Child %p added to the static child list: status 0x%08X", Child, status);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                    "Child %p not added to the static child list: status 0x%08X", Child, status);
    }
    return status;
}

// On success the framework owns the record and *DeviceInit is NULL.
NTSTATUS CreateChildObject(WDFDEVICE Device, PWDFDEVICE_INIT* DeviceInit, ULONG SerialNumber, WDFDEVICE* Child)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The framework allocates the child's context together with the device and frees it with the
    // device, so nothing here releases it.
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(&attributes, &PdoExtensionTypeInfo);

    const NTSTATUS status = WdfDeviceCreate(DeviceInit, &attributes, Child);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                    "Child device not created: status 0x%08X", status);
    }
    if (NT_SUCCESS(status)) {
        *DeviceInit = nullptr;
        const PPDO_EXTENSION pdoExtension = PdoGetExtension(*Child);
        RtlZeroMemory(pdoExtension, sizeof(*pdoExtension));
        // The child's request handler and cancel routine reach the function device's pending slot
        // through this pointer, so it must be set before the queue is created.
        pdoExtension->FdoContext = FdoGetExtension(Device);
        pdoExtension->SerialNumber = SerialNumber;
    }
    return status;
}

// Mismatches are traced: release-hardware expects exactly one child.
BOOLEAN ChildHasSerialNumber(WDFDEVICE Child, ULONG SerialNumber)
{
    const PPDO_EXTENSION pdoExtension = PdoGetExtension(Child);
    // A child without a context counts as number 0. MarkChildMissing treats 0 as "all children"
    // and does not call this function for it, so such a child cannot match by accident.
    const ULONG childSerialNumber = pdoExtension != nullptr ? pdoExtension->SerialNumber : 0;
    const BOOLEAN matches = childSerialNumber == SerialNumber;
    if (!matches) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                    "Child %p (device object %p) has serial number %u, not %u", Child,
                    WdfDeviceWdmGetDeviceObject(Child), childSerialNumber, SerialNumber);
    }
    return matches;
}

}  // namespace

// Chooses the hardware ID and records success in the function device's context. If the child is
// already present the call fails with STATUS_INVALID_PARAMETER and ChildCreated keeps its earlier
// value.
NTSTATUS CreateGpsChild(WDFDEVICE Device)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHILD, TraceAreaChild, "Creating the GPS-function child of %p",
                Device);
    const PFDO_EXTENSION extension = FdoGetExtension(Device);
    // Either way this is a pointer, not a copy; InstanceName must stay unchanged until the call
    // below returns.
    const PCWSTR hardwareId = extension->InstanceNameValid ? extension->InstanceName : ChildBaseHardwareId;

    const NTSTATUS status = CreateChildIfAbsent(Device, hardwareId, ChildCompatibleId, GpsChildSerialNumber);
    if (NT_SUCCESS(status)) {
        extension->ChildCreated = TRUE;
    }
    return status;
}

// ChildListLock first, then the framework's list lock, so that two creation
// attempts cannot both find the serial number absent.
NTSTATUS CreateChildIfAbsent(WDFDEVICE Device, PCWSTR HardwareId, PCWSTR CompatibleId, ULONG SerialNumber)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHILD, TraceAreaChild,
                "Creating child %ws with serial number %u unless present", HardwareId, SerialNumber);
    const PFDO_EXTENSION extension = FdoGetExtension(Device);

    // A null timeout means waiting without limit, which requires PASSIVE_LEVEL. If the wait fails,
    // nothing is held, so both the work and the two releases are skipped.
    NTSTATUS status = WdfWaitLockAcquire(extension->ChildListLock, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                    "Child list lock not acquired: status 0x%08X", status);
    }
    if (NT_SUCCESS(status)) {
        WdfFdoLockStaticChildListForIteration(Device);

        BOOLEAN present = FALSE;
        WDFDEVICE child = nullptr;
        // Testing present first stops the walk before child moves on, so the trace below names the
        // matching device. A null child starts at the head of the list. The "added" filter covers
        // children not yet reported as well as present ones but skips those marked missing, so a
        // serial number can be used again after its child was reported missing.
        while (!present &&
               (child = WdfFdoRetrieveNextStaticChild(Device, child, WdfRetrieveAddedChildren)) != nullptr) {
            const PPDO_EXTENSION pdoExtension = PdoGetExtension(child);
            present = pdoExtension != nullptr && pdoExtension->SerialNumber == SerialNumber;
        }
        if (present) {
            status = STATUS_INVALID_PARAMETER;
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                        "Child %ws already present (%p): status 0x%08X", HardwareId, child, status);
        } else {
            // Both locks stay held during creation; releasing them after the search would let
            // another caller add the same number in between.
            status = CreateChildDevice(Device, HardwareId, CompatibleId, SerialNumber);
        }

        // Released in the reverse order of acquisition, on the success and failure paths alike.
        WdfFdoUnlockStaticChildListFromIteration(Device);
        WdfWaitLockRelease(extension->ChildListLock);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHILD, TraceAreaChild, "Child creation of %ws: status 0x%08X",
                HardwareId, status);
    return status;
}

// Called by CreateChildIfAbsent with ChildListLock and the list lock held.
NTSTATUS CreateChildDevice(WDFDEVICE Device, PCWSTR HardwareId, PCWSTR CompatibleId, ULONG SerialNumber)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHILD, TraceAreaChild,
                "Child device: hardware ID %ws, compatible ID %ws", HardwareId, CompatibleId);
    NTSTATUS status = STATUS_SUCCESS;
    // Stays null until the device exists; the cleanup below uses this to tell whether there is a
    // device to delete.
    WDFDEVICE child = nullptr;

    PWDFDEVICE_INIT deviceInit = WdfPdoInitAllocate(Device);
    if (deviceInit == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                    "Child initialization record not allocated: status 0x%08X", status);
    }
    if (NT_SUCCESS(status)) {
        status = DescribeChild(deviceInit, HardwareId, CompatibleId, SerialNumber);
    }
    if (NT_SUCCESS(status)) {
        // The record is passed by address so that it comes back null on success, which keeps the
        // cleanup below from freeing a record the framework now owns.
        status = CreateChildObject(Device, &deviceInit, SerialNumber, &child);
    }
    // Until the device exists the record is still ours to free.
    if (deviceInit != nullptr && !NT_SUCCESS(status)) {
        WdfDeviceInitFree(deviceInit);
        deviceInit = nullptr;
    }

    if (NT_SUCCESS(status)) {
        // Capabilities and queue must be ready before the child joins the list, since Plug and
        // Play may start querying and using it from then on.
        SetChildCapabilities(child, SerialNumber);
        status = CreateChildQueue(child);
    }
    if (NT_SUCCESS(status)) {
        status = AddChildToList(Device, child);
    }
    // A child that exists but is not in the list would never be enumerated.
    if (child != nullptr && !NT_SUCCESS(status)) {
        // Deleting the device also disposes of its context and of a queue created for it.
        WdfObjectDelete(WdfObjectFromHandle(child));
        child = nullptr;
    }

    if (NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHILD, TraceAreaChild,
                    "Child %p created, device object %p", child, WdfDeviceWdmGetDeviceObject(child));
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHILD, TraceAreaChild,
                    "Child device creation: status 0x%08X", status);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                    "Child device creation failed: status 0x%08X", status);
    }
    return status;
}

// Serial number 0 reports every added child missing; otherwise only the
// child with that number.
NTSTATUS MarkChildMissing(WDFDEVICE Device, ULONG SerialNumber)
{
    // The result when nothing matches: an empty list gives STATUS_INVALID_PARAMETER even when all
    // children were asked for.
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    BOOLEAN marked = FALSE;
    const BOOLEAN allChildren = SerialNumber == 0;
    BOOLEAN walking = TRUE;

    // Holding the list keeps each returned handle usable as the starting point for the next step,
    // even after that child has been marked missing.
    WdfFdoLockStaticChildListForIteration(Device);
    WDFDEVICE child = nullptr;
    while (walking &&
           (child = WdfFdoRetrieveNextStaticChild(Device, child, WdfRetrieveAddedChildren)) != nullptr) {
        // The serial number is not compared when all children are wanted, so that walk traces no
        // mismatches.
        if (allChildren || ChildHasSerialNumber(child, SerialNumber)) {
            // One match ends a single-child walk; a failure ends either walk.
            walking = allChildren;
            // This only reports the child as gone; the framework deletes the device once Plug and
            // Play has finished removing it.
            const NTSTATUS markStatus = WdfPdoMarkMissingEx(child);
            if (NT_SUCCESS(markStatus)) {
                // One success decides the result: if the first child is marked and the second
                // fails, the walk stops and STATUS_SUCCESS is returned, with the failure seen only
                // in the trace.
                marked = TRUE;
                TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHILD, TraceAreaChild, "Child %p reported missing",
                            child);
            } else {
                status = markStatus;
                walking = FALSE;
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_CHILD, TraceAreaChild,
                            "Child %p not reported missing: status 0x%08X", child, markStatus);
            }
        }
    }
    WdfFdoUnlockStaticChildListFromIteration(Device);

    // The caller traces the result; an empty list adds no trace of its own.
    return marked ? STATUS_SUCCESS : status;
}
