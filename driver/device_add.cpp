// Device add: turns the framework's device-init record of a receiver node
// into the bus function device, with its context, locks, configuration,
// default queue, DOS name, device interface and the children's bus
// information. Runs once per node at PASSIVE_LEVEL with no other callback of
// the device running, so it takes no locks. Nothing here touches hardware.
//
// When device add fails, the framework deletes the device and everything
// parented to it; objects made before the failure are not undone here.
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

constexpr WCHAR DosDeviceNameText[] = u"\\DosDevices\\VXAGNSS1";

// Requests of this device are forwarded to the UART's stack, so they need
// stack locations for it too.
constexpr LONG STACK_SIZE_INCREASE = 18;
constexpr LONG STACK_SIZE_WARNING = 50;
constexpr LONG STACK_SIZE_LIMIT = 127;  // MAXCHAR: the count is 8-bit signed

constexpr ULONG INSTANCE_NAME_COPY_CHARS = INSTANCE_NAME_CHARS - 1;

// The child identity from the node's hardware IDs; TRUE only for a
// non-empty name.
BOOLEAN BuildIdentity(PWDFDEVICE_INIT DeviceInit, PWCHAR Identity, ULONG IdentityBytes)
{
    RtlZeroMemory(Identity, IdentityBytes);
    BOOLEAN built = BuildInstanceName(DeviceInit, Identity, IdentityBytes);
    if (built && Identity[0] == u'\0') {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "identity empty; not used");
        built = FALSE;
    }
    return built;
}

VOID SetDeviceInitProperties(PWDFDEVICE_INIT DeviceInit)
{
    RegisterPnpPowerCallbacks(DeviceInit);

    WdfDeviceInitSetDeviceType(DeviceInit, FILE_DEVICE_BUS_EXTENDER);
    WdfDeviceInitSetExclusive(DeviceInit, TRUE);

    WDF_FILEOBJECT_CONFIG fileConfig;
    WDF_FILEOBJECT_CONFIG_INIT(&fileConfig, FdoEvtDeviceFileCreate, FdoEvtFileClose, nullptr);
    WDF_OBJECT_ATTRIBUTES fileAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&fileAttributes);
    WdfDeviceInitSetFileObjectConfig(DeviceInit, &fileConfig, &fileAttributes);

    WDF_OBJECT_ATTRIBUTES requestAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&requestAttributes);
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(&requestAttributes, &RequestContextTypeInfo);
    WdfDeviceInitSetRequestAttributes(DeviceInit, &requestAttributes);
}

// Copies the identity into the record; the record keeps it only when the
// whole name fits in its 118 characters.
VOID StoreInstanceName(PFDO_EXTENSION Extension, PCWSTR Identity, BOOLEAN IdentityBuilt)
{
    Extension->InstanceNameValid = FALSE;
    if (!IdentityBuilt) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "no identity; the child gets the plain hardware ID");
        return;
    }

    const NTSTATUS status = RtlStringCchPrintfW(Extension->InstanceName, INSTANCE_NAME_COPY_CHARS, u"%ws", Identity);
    if (!NT_SUCCESS(status) || Extension->InstanceName[0] == u'\0') {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "identity not kept (0x%08X); the child gets the plain hardware ID", status);
        RtlZeroMemory(Extension->InstanceName, sizeof(Extension->InstanceName));
        return;
    }
    Extension->InstanceNameValid = TRUE;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "instance name %ws",
                Extension->InstanceName);
}

VOID InitializeExtension(WDFDEVICE Device, PFDO_EXTENSION Extension, PDEVICE_OBJECT PhysicalDevice,
                         PCWSTR Identity, BOOLEAN IdentityBuilt)
{
    RtlZeroMemory(Extension, sizeof(*Extension));
    StoreInstanceName(Extension, Identity, IdentityBuilt);

    Extension->PhysicalDeviceObject = PhysicalDevice;
    Extension->FunctionDeviceObject = WdfDeviceWdmGetDeviceObject(Device);

    Extension->ComPortName.Length = 0;
    Extension->ComPortName.MaximumLength = sizeof(Extension->ComPortNameBuffer);
    Extension->ComPortName.Buffer = Extension->ComPortNameBuffer;

    Extension->AsicBaudRates[0] = DEFAULT_ASIC_BAUD_RATE;
    Extension->AsicBaudRateCount = 1;
}

// The stack size is an 8-bit signed count: a value that would pass 127 is
// held there rather than wrapping to a negative count.
VOID GrowStackSize(PDEVICE_OBJECT FunctionDevice)
{
    const LONG oldSize = FunctionDevice->StackSize;
    LONG newSize = oldSize + STACK_SIZE_INCREASE;
    if (newSize > STACK_SIZE_LIMIT) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "stack size %d + %d exceeds %d; capped at %d", oldSize, STACK_SIZE_INCREASE, STACK_SIZE_LIMIT,
                    STACK_SIZE_LIMIT);
        newSize = STACK_SIZE_LIMIT;
    }
    if (newSize > STACK_SIZE_WARNING) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "stack size %d raised to %d",
                    oldSize, newSize);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "stack size %d is above the warning threshold %d", newSize, STACK_SIZE_WARNING);
    }
    FunctionDevice->StackSize = static_cast<CCHAR>(newSize);
}

NTSTATUS CreateWaitLock(PWDF_OBJECT_ATTRIBUTES Attributes, WDFWAITLOCK* Lock, PCSTR Name)
{
    const NTSTATUS status = WdfWaitLockCreate(Attributes, Lock);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice, "%s: WdfWaitLockCreate failed 0x%08X",
                    Name, status);
    }
    return status;
}

// The three wait locks, then the lock of the child's pending power-state
// slot, the lock of the control request, the COM-port attach lock and the
// lock of the targets' starts and stops; all die with the device.
NTSTATUS CreateLocks(WDFDEVICE Device, PFDO_EXTENSION Extension)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfObjectFromHandle(Device);

    NTSTATUS status = CreateWaitLock(&attributes, &Extension->ChildListLock, "ChildListLock");
    if (NT_SUCCESS(status)) {
        status = CreateWaitLock(&attributes, &Extension->StateLock, "StateLock");
    }
    if (NT_SUCCESS(status)) {
        status = CreateWaitLock(&attributes, &Extension->SpareLock, "SpareLock");
    }
    if (NT_SUCCESS(status)) {
        status = WdfSpinLockCreate(&attributes, &Extension->PendingPowerStateLock);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "PendingPowerStateLock: WdfSpinLockCreate failed 0x%08X", status);
        }
    }
    if (NT_SUCCESS(status)) {
        status = CreateWaitLock(&attributes, &Extension->ControlRequestLock, "ControlRequestLock");
    }
    if (NT_SUCCESS(status)) {
        status = CreateWaitLock(&attributes, &Extension->ComPortAttachLock, "ComPortAttachLock");
    }
    if (NT_SUCCESS(status)) {
        status = CreateWaitLock(&attributes, &Extension->TargetStartLock, "TargetStartLock");
    }
    return status;
}

// The hardware key first; the service's Parameters key only when the
// hardware key does not open. Configuration never fails device add.
VOID ReadConfiguration(WDFDEVICE Device, PFDO_EXTENSION Extension)
{
    NTSTATUS status = ReadResourceConfiguration(Device, Extension, ConfigSourceDeviceKey);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "hardware key configuration failed 0x%08X; trying the Parameters key", status);
        status = ReadResourceConfiguration(Device, Extension, ConfigSourceParametersKey);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "Parameters key configuration failed 0x%08X; defaults kept", status);
        }
    }
    ReloadSettings(Extension);
}

// Parallel and power-managed: reads, writes and device controls run side by
// side, and only while the device is in D0.
NTSTATUS CreateDefaultQueue(WDFDEVICE Device)
{
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    config.PowerManaged = WdfTrue;
    config.AllowZeroLengthRequests = FALSE;
    config.EvtIoRead = FdoEvtIoRead;
    config.EvtIoWrite = FdoEvtIoWrite;
    config.EvtIoDeviceControl = FdoEvtIoDeviceControl;
    config.EvtIoStop = FdoEvtIoStop;

    const NTSTATUS status = WdfIoQueueCreate(Device, &config, static_cast<PWDF_OBJECT_ATTRIBUTES>(WDF_NO_OBJECT_ATTRIBUTES),
                                             static_cast<WDFQUEUE*>(WDF_NO_HANDLE));
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice, "WdfIoQueueCreate failed 0x%08X", status);
    }
    return status;
}

NTSTATUS PublishDevice(WDFDEVICE Device, PCUNICODE_STRING DosDeviceName)
{
    NTSTATUS status = WdfDeviceCreateSymbolicLink(Device, DosDeviceName);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "WdfDeviceCreateSymbolicLink %wZ failed 0x%08X", DosDeviceName, status);
        return status;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "DOS device name %wZ", DosDeviceName);

    status = WdfDeviceCreateDeviceInterface(Device, &GNSS_DEVICE_INTERFACE_GUID, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "WdfDeviceCreateDeviceInterface failed 0x%08X", status);
    }
    return status;
}

// The interface's symbolic link, for traces. The string object belongs to
// the device: the record's view of it only has to live as long as the
// record, and a driver parent would keep one string per device added
// until unload.
NTSTATUS RetrieveInterfaceLink(WDFDEVICE Device, PFDO_EXTENSION Extension)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = WdfObjectFromHandle(Device);
    WDFSTRING link = nullptr;
    NTSTATUS status = WdfStringCreate(nullptr, &attributes, &link);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "WdfStringCreate failed 0x%08X",
                    status);
        return status;
    }
    status = WdfDeviceRetrieveDeviceInterfaceString(Device, &GNSS_DEVICE_INTERFACE_GUID, nullptr, link);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "WdfDeviceRetrieveDeviceInterfaceString failed 0x%08X", status);
        return status;
    }
    WdfStringGetUnicodeString(link, &Extension->InterfaceSymbolicLink);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "FDO %p interface (%u bytes) %wZ",
                Extension->FunctionDeviceObject, Extension->InterfaceSymbolicLink.Length,
                &Extension->InterfaceSymbolicLink);
    return status;
}

VOID SetChildBusInformation(WDFDEVICE Device)
{
    PNP_BUS_INFORMATION busInformation;
    busInformation.BusTypeGuid = GUID_DEVCLASS_PORTS;
    busInformation.LegacyBusType = PNPBus;
    busInformation.BusNumber = 0;
    WdfDeviceSetBusInformationForChildren(Device, &busInformation);
}

// Everything after the device exists, in order; the first failure ends it.
NTSTATUS SetUpFunctionDevice(WDFDEVICE Device, PDEVICE_OBJECT PhysicalDevice, PCWSTR Identity,
                             BOOLEAN IdentityBuilt)
{
    // The user may disable the device.
    WDF_DEVICE_STATE deviceState;
    WDF_DEVICE_STATE_INIT(&deviceState);
    deviceState.NotDisableable = WdfFalse;
    WdfDeviceSetDeviceState(Device, &deviceState);

    const PFDO_EXTENSION extension = FdoGetExtension(Device);
    InitializeExtension(Device, extension, PhysicalDevice, Identity, IdentityBuilt);
    GrowStackSize(extension->FunctionDeviceObject);

    NTSTATUS status = CreateLocks(Device, extension);
    if (NT_SUCCESS(status)) {
        ReadConfiguration(Device, extension);
        status = CreateDefaultQueue(Device);
    }
    if (NT_SUCCESS(status)) {
        UNICODE_STRING dosDeviceName;
        RtlInitUnicodeString(&dosDeviceName, DosDeviceNameText);
        status = PublishDevice(Device, &dosDeviceName);
    }
    if (NT_SUCCESS(status)) {
        // A missing interface link only costs traces, yet device add reports
        // it once the children's bus information is in place.
        status = RetrieveInterfaceLink(Device, extension);
        SetChildBusInformation(Device);
    }
    return status;
}

}  // namespace

VOID RegisterPnpPowerCallbacks(PWDFDEVICE_INIT DeviceInit)
{
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPowerCallbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPowerCallbacks);
    pnpPowerCallbacks.EvtDeviceD0Entry = FdoEvtDeviceD0Entry;
    pnpPowerCallbacks.EvtDeviceD0Exit = FdoEvtDeviceD0Exit;
    pnpPowerCallbacks.EvtDevicePrepareHardware = FdoEvtDevicePrepareHardware;
    pnpPowerCallbacks.EvtDeviceReleaseHardware = FdoEvtDeviceReleaseHardware;
    pnpPowerCallbacks.EvtDeviceSelfManagedIoInit = FdoEvtDeviceSelfManagedIoInit;
    pnpPowerCallbacks.EvtDeviceSelfManagedIoCleanup = FdoEvtDeviceSelfManagedIoCleanup;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpPowerCallbacks);

    WDF_POWER_POLICY_EVENT_CALLBACKS powerPolicyCallbacks;
    WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&powerPolicyCallbacks);
    powerPolicyCallbacks.EvtDeviceArmWakeFromS0 = FdoEvtDeviceArmWakeFromS0;
    powerPolicyCallbacks.EvtDeviceDisarmWakeFromS0 = FdoEvtDeviceDisarmWakeFromS0;
    WdfDeviceInitSetPowerPolicyEventCallbacks(DeviceInit, &powerPolicyCallbacks);
}

NTSTATUS EvtDriverDeviceAdd(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit)
{
    PDEVICE_OBJECT physicalDevice = WdfFdoInitWdmGetPhysicalDevice(DeviceInit);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "driver %p, device init %p, PDO %p",
                Driver, DeviceInit, physicalDevice);

    ReportSymbolicName(DeviceInit);

    WCHAR identity[INSTANCE_NAME_CHARS];
    const BOOLEAN identityBuilt = BuildIdentity(DeviceInit, identity, sizeof(identity));

    SetDeviceInitProperties(DeviceInit);

    WDF_OBJECT_ATTRIBUTES deviceAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&deviceAttributes);
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(&deviceAttributes, &FdoExtensionTypeInfo);
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, &deviceAttributes, &device);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice, "WdfDeviceCreate failed 0x%08X", status);
    } else {
        status = SetUpFunctionDevice(device, physicalDevice, identity, identityBuilt);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "device add of %p: 0x%08X", device,
                status);
    return status;
}
