// The COM-port target: one instance of the COM-port interface class opened
// as the function device's UART target, checked against the configured port
// name, and followed through the port's own removal.
//
// OpenComPortTarget runs at PASSIVE_LEVEL in its callers' threads (file
// create, D0 entry, interface arrival), which hold the attach lock of
// com_arrival.cpp, so one attachment runs at a time. The removal callbacks
// run at PASSIVE_LEVEL on system threads, concurrently with requests, the
// attaching paths and interface removal.
//
// Rules that keep those paths apart:
// - UartTarget, UartTargetOpen and ComPortInterfaceLink change only under
//   StateLock, and the link copy's buffer is read and freed only under it.
// - A target is deleted only by the path that took it out of the record
//   under StateLock (or by the attach that never recorded it), so no two
//   paths delete the same target.
// - No framework call that could wait for a removal callback (close, delete,
//   open) is made while StateLock is held: the callbacks take StateLock.
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

// PortName and DosDeviceName are read into zero-filled buffers of this size.
constexpr USHORT ComPortValueBytes = 256;
constexpr ULONG RegistryQueryPoolTag = MakePoolTag('V', 'g', 'P', 'S');

// Fixed part of the full value record as the 32-bit system lays it out; the
// bytes past its 20 leave room for the alignment of the data.
constexpr ULONG FullInformationBytes = 24;
static_assert(sizeof(KEY_VALUE_FULL_INFORMATION) == FullInformationBytes);
constexpr ULONG MaxValueNameBytes = 0xFFFE;

constexpr WCHAR PortNameValue[] = u"PortName";
constexpr WCHAR DosDeviceNameValue[] = u"DosDeviceName";

// Interface links that name the bus they come from; such a port may only
// carry the receiver of the matching device kind.
struct LINK_PREFIX_RULE {
    PCWSTR Prefix;
    RESOURCE_KIND OnlyKind;
};
constexpr LINK_PREFIX_RULE LinkPrefixRules[] = {
    {u"\\??\\ACPI#PNP", TraditionalComXUart},
    {u"\\??\\USB#VID_10C4&PID_EA60", SilabsUsbComXUart},
};

BOOLEAN IsUsableString(PCUNICODE_STRING String)
{
    return String != nullptr && String->Buffer != nullptr && String->Length != 0 && String->MaximumLength != 0 &&
           String->Length <= String->MaximumLength;
}

// Frees an allocated link copy (if any) and leaves the string empty.
VOID ReleaseLinkCopy(PUNICODE_STRING Link)
{
    if (Link->Buffer != nullptr) {
        RtlFreeUnicodeString(Link);
    }
    *Link = UNICODE_STRING{};
}

NTSTATUS CheckLinkFitsKind(PCUNICODE_STRING Link, RESOURCE_KIND Kind)
{
    NTSTATUS status = STATUS_SUCCESS;
    for (const LINK_PREFIX_RULE& rule : LinkPrefixRules) {
        UNICODE_STRING prefix;
        RtlInitUnicodeString(&prefix, rule.Prefix);
        if (Kind != rule.OnlyKind && RtlPrefixUnicodeString(&prefix, Link, TRUE)) {
            status = STATUS_OBJECT_TYPE_MISMATCH;
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "COM port %wZ refused: its link is reserved for %s, the device kind is %s", Link,
                        ResourceKindName(rule.OnlyKind), ResourceKindName(Kind));
        }
    }
    return status;
}

// Creates the target (parent the device, context IOTARGET_EXTENSION) and
// opens the interface instance by name, exclusively, with the removal
// callbacks of this file. On failure nothing is left behind.
NTSTATUS CreateAndOpenComTarget(WDFDEVICE Device, PFDO_EXTENSION Extension, PCUNICODE_STRING Link,
                                ACCESS_MASK DesiredAccess, WDFIOTARGET* Target)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(&attributes, &IoTargetExtensionTypeInfo);
    attributes.ParentObject = WdfObjectFromHandle(Device);

    WDFIOTARGET target = nullptr;
    NTSTATUS status = WdfIoTargetCreate(Device, &attributes, &target);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "no I/O target for COM port %wZ: 0x%08X", Link, static_cast<ULONG>(status));
        target = nullptr;
    } else {
        IoTargetGetExtension(target)->FdoContext = Extension;

        WDF_IO_TARGET_OPEN_PARAMS openParams;
        WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&openParams, Link, DesiredAccess);
        openParams.ShareAccess = 0;
        openParams.FileAttributes = 0;
        openParams.CreateDisposition = FILE_OPEN;
        openParams.CreateOptions = FILE_NON_DIRECTORY_FILE;
        openParams.EvtIoTargetQueryRemove = ComTargetEvtIoTargetQueryRemove;
        openParams.EvtIoTargetRemoveCanceled = ComTargetEvtIoTargetRemoveCanceled;
        openParams.EvtIoTargetRemoveComplete = ComTargetEvtIoTargetRemoveComplete;

        status = WdfIoTargetOpen(target, &openParams);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "COM port %wZ did not open with access 0x%06X: 0x%08X", Link, DesiredAccess,
                        static_cast<ULONG>(status));
            WdfObjectDelete(WdfObjectFromHandle(target));
            target = nullptr;
        }
    }
    *Target = target;
    return status;
}

// Checks an opened port: it must have a physical device object, and when a
// name is wanted its PortName must be that name (case aside).
NTSTATUS VerifyComPort(WDFIOTARGET Target, PCUNICODE_STRING Link, PCUNICODE_STRING WantedName, BOOLEAN MatchName)
{
    NTSTATUS status = STATUS_SUCCESS;
    PDEVICE_OBJECT deviceObject = WdfIoTargetWdmGetTargetDeviceObject(Target);
    PDEVICE_OBJECT physicalDevice = WdfIoTargetWdmGetTargetPhysicalDevice(Target);
    PFILE_OBJECT fileObject = WdfIoTargetWdmGetTargetFileObject(Target);

    if (physicalDevice == nullptr) {
        status = STATUS_OPEN_FAILED;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port %wZ has no physical device object (device %p, file %p)", Link, deviceObject,
                    fileObject);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port %wZ: device %p, physical device %p, file %p", Link, deviceObject, physicalDevice,
                    fileObject);

        WCHAR portNameBuffer[ComPortValueBytes / sizeof(WCHAR)] = {};
        WCHAR dosNameBuffer[ComPortValueBytes / sizeof(WCHAR)] = {};
        UNICODE_STRING portName = {0, ComPortValueBytes, portNameBuffer};
        UNICODE_STRING dosName = {0, ComPortValueBytes, dosNameBuffer};
        NTSTATUS readStatus = ReadComPortNames(physicalDevice, &portName, &dosName);

        if (MatchName && !NT_SUCCESS(readStatus)) {
            status = STATUS_OPEN_FAILED;
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "COM port %wZ refused: its names are unreadable (0x%08X) and '%wZ' is wanted", Link,
                        static_cast<ULONG>(readStatus), WantedName);
        } else if (MatchName && !RtlEqualUnicodeString(&portName, WantedName, TRUE)) {
            status = STATUS_OPEN_FAILED;
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "COM port %wZ refused: PortName '%wZ' (DosDeviceName '%wZ') is not the wanted '%wZ'", Link,
                        &portName, &dosName, WantedName);
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "COM port target %p accepted: PortName '%wZ', DosDeviceName '%wZ', names read 0x%08X",
                        Target, &portName, &dosName, static_cast<ULONG>(readStatus));
        }
    }
    return status;
}

// Records a verified target as the device's UART, with its file object and
// an upper-cased copy of its link (replacing a copy left from an earlier
// port). A removal callback may have closed the target while it was being
// verified; it is then recorded without a file object, as a port whose
// removal is pending, and the removal paths that follow find it.
NTSTATUS RecordComTarget(PFDO_EXTENSION Extension, WDFIOTARGET Target, PCUNICODE_STRING Link,
                         WDFIOTARGET* StoredTarget, PVOID* StoredFileObject)
{
    UNICODE_STRING upcasedLink = {};
    NTSTATUS copyStatus = RtlUpcaseUnicodeString(&upcasedLink, Link, TRUE);
    if (!NT_SUCCESS(copyStatus)) {
        upcasedLink = UNICODE_STRING{};
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "no copy of link %wZ (0x%08X): interface removal will not recognise this port", Link,
                    static_cast<ULONG>(copyStatus));
    }

    NTSTATUS status = WdfWaitLockAcquire(Extension->StateLock, nullptr);
    if (NT_SUCCESS(status)) {
        const WDF_IO_TARGET_STATE state = WdfIoTargetGetState(Target);
        const BOOLEAN open = (state == WdfIoTargetStarted || state == WdfIoTargetStopped);
        *StoredTarget = Target;
        if (StoredFileObject != nullptr) {
            *StoredFileObject = open ? WdfIoTargetWdmGetTargetFileObject(Target) : nullptr;
        }
        ReleaseLinkCopy(&Extension->ComPortInterfaceLink);
        Extension->ComPortInterfaceLink = upcasedLink;
        WdfWaitLockRelease(Extension->StateLock);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port %wZ attached: target %p, target state %u, %s", Link, Target, state,
                    open ? "open" : "removal pending");
    } else {
        ReleaseLinkCopy(&upcasedLink);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port %wZ not recorded: state lock 0x%08X", Link, static_cast<ULONG>(status));
    }
    return status;
}

// The port behind Target is gone (removal complete, or no reopen after a
// cancelled removal). Only a target still recorded as the UART is taken out
// and deleted here; one that is not was taken by interface removal, or is
// still being attached, and belongs to that path.
VOID ForgetComTarget(PFDO_EXTENSION Extension, WDFIOTARGET Target)
{
    WDFIOTARGET taken = nullptr;
    NTSTATUS status = WdfWaitLockAcquire(Extension->StateLock, nullptr);
    if (NT_SUCCESS(status)) {
        if (Extension->UartTarget == Target) {
            taken = TakeComTargetLocked(Extension);
        }
        WdfWaitLockRelease(Extension->StateLock);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port target %p not forgotten: state lock 0x%08X", Target, static_cast<ULONG>(status));
    }

    if (taken != nullptr) {
        WdfObjectDelete(WdfObjectFromHandle(taken));
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port target %p deleted, link released: detached", taken);
    } else if (NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port target %p is not the attached UART target; left to the path holding it", Target);
    }
}

// A string value ends at its first NUL within the data read; a value stored
// with its terminator, as string values are, thus counts its data length
// minus 2. A value without one keeps all of its characters.
VOID SetValueStringLength(PUNICODE_STRING String, ULONG DataBytes)
{
    const ULONG dataChars = DataBytes / sizeof(WCHAR);
    ULONG chars = 0;
    while (chars < dataChars && String->Buffer[chars] != 0) {
        ++chars;
    }
    String->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
}

// Reads one string value of the port's hardware key into String's buffer.
NTSTATUS ReadComPortValue(HANDLE Key, PCWSTR ValueName, ULONG ValueNameBytes, PUNICODE_STRING String)
{
    ULONG dataBytes = 0;
    String->Length = 0;
    NTSTATUS status = QueryRegistryValue(Key, ValueName, ValueNameBytes, String->Buffer, String->MaximumLength,
                                         &dataBytes);
    if (!NT_SUCCESS(status) || dataBytes < sizeof(WCHAR)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port value %ws unreadable: 0x%08X, %u bytes", ValueName, static_cast<ULONG>(status),
                    dataBytes);
        status = STATUS_UNSUCCESSFUL;
    } else {
        SetValueStringLength(String, dataBytes);
    }
    return status;
}

}  // namespace

NTSTATUS OpenComPortTarget(WDFDEVICE Device, PCUNICODE_STRING SymbolicLink, PCUNICODE_STRING WantedName,
                           RESOURCE_KIND Kind, BOOLEAN MatchName, ACCESS_MASK DesiredAccess, WDFIOTARGET* Target,
                           PVOID* TargetFileObject)
{
    PFDO_EXTENSION extension = (Device != nullptr) ? FdoGetExtension(Device) : nullptr;
    WDFIOTARGET target = nullptr;
    NTSTATUS status = STATUS_SUCCESS;

    if (extension == nullptr || Target == nullptr || !IsUsableString(SymbolicLink) || WantedName == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port open refused: extension %p, target out-pointer %p, link %p, wanted name %p",
                    extension, Target, SymbolicLink, WantedName);
    } else {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "opening COM port %wZ as %s: wanted name '%wZ', match %u", SymbolicLink, ResourceKindName(Kind),
                    WantedName, MatchName);
        status = CheckLinkFitsKind(SymbolicLink, Kind);
    }
    if (NT_SUCCESS(status)) {
        status = CreateAndOpenComTarget(Device, extension, SymbolicLink, DesiredAccess, &target);
    }
    if (NT_SUCCESS(status)) {
        status = VerifyComPort(target, SymbolicLink, WantedName, MatchName);
        if (NT_SUCCESS(status)) {
            status = RecordComTarget(extension, target, SymbolicLink, Target, TargetFileObject);
        }
        if (!NT_SUCCESS(status)) {
            WdfIoTargetClose(target);
            WdfObjectDelete(WdfObjectFromHandle(target));
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "COM port %wZ closed and not attached: 0x%08X", SymbolicLink, static_cast<ULONG>(status));
        }
    }
    return status;
}

UART_TARGET_USE BeginUartTargetUse(PFDO_EXTENSION Extension)
{
    UART_TARGET_USE use = {nullptr, FALSE};
    if (!Extension->UseComPortTarget) {
        use.Target = Extension->UartTarget;
    } else {
        NTSTATUS status = WdfWaitLockAcquire(Extension->StateLock, nullptr);
        if (NT_SUCCESS(status)) {
            use.Locked = TRUE;
            if (Extension->UartTargetOpen != nullptr) {
                use.Target = Extension->UartTarget;
            }
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "COM port not used: state lock 0x%08X", static_cast<ULONG>(status));
        }
    }
    return use;
}

VOID EndUartTargetUse(PFDO_EXTENSION Extension, const UART_TARGET_USE& Use)
{
    if (Use.Locked) {
        WdfWaitLockRelease(Extension->StateLock);
    }
}

BOOLEAN ComTargetRecorded(PFDO_EXTENSION Extension)
{
    BOOLEAN recorded = FALSE;
    if (NT_SUCCESS(WdfWaitLockAcquire(Extension->StateLock, nullptr))) {
        recorded = Extension->UartTarget != nullptr;
        WdfWaitLockRelease(Extension->StateLock);
    }
    return recorded;
}

WDFIOTARGET TakeComTargetLocked(PFDO_EXTENSION Extension)
{
    WDFIOTARGET target = Extension->UartTarget;
    Extension->UartTarget = nullptr;
    Extension->UartTargetOpen = nullptr;
    ReleaseLinkCopy(&Extension->ComPortInterfaceLink);
    return target;
}

NTSTATUS ReadComPortNames(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING PortName,
                          PUNICODE_STRING DosDeviceName)
{
    NTSTATUS status = STATUS_SUCCESS;
    HANDLE key = nullptr;

    if (PhysicalDeviceObject == nullptr || PortName == nullptr || PortName->Buffer == nullptr ||
        PortName->MaximumLength == 0) {
        status = STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port names not read: physical device %p, port-name string %p", PhysicalDeviceObject,
                    PortName);
    } else {
        NTSTATUS openStatus = IoOpenDeviceRegistryKey(PhysicalDeviceObject, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key);
        if (!NT_SUCCESS(openStatus) || key == nullptr) {
            status = STATUS_UNSUCCESSFUL;
            key = nullptr;
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "hardware key of COM port %p not opened: 0x%08X", PhysicalDeviceObject,
                        static_cast<ULONG>(openStatus));
        }
    }
    if (NT_SUCCESS(status)) {
        status = ReadComPortValue(key, PortNameValue, sizeof(PortNameValue) - sizeof(WCHAR), PortName);
    }
    if (NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "COM port %p: PortName '%wZ'",
                    PhysicalDeviceObject, PortName);
    }
    if (NT_SUCCESS(status) && DosDeviceName != nullptr && DosDeviceName->Buffer != nullptr &&
        DosDeviceName->MaximumLength != 0) {
        // Traced only: the port is chosen by its PortName.
        NTSTATUS dosStatus =
            ReadComPortValue(key, DosDeviceNameValue, sizeof(DosDeviceNameValue) - sizeof(WCHAR), DosDeviceName);
        if (NT_SUCCESS(dosStatus)) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "COM port %p: DosDeviceName '%wZ'", PhysicalDeviceObject, DosDeviceName);
        }
    }
    if (key != nullptr) {
        ZwClose(key);
    }
    return status;
}

NTSTATUS QueryRegistryValue(HANDLE Key, PCWSTR ValueName, ULONG ValueNameBytes, PVOID Buffer, ULONG BufferBytes,
                            PULONG DataBytes)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (DataBytes != nullptr) {
        *DataBytes = 0;
    }

    if (Key == nullptr || ValueName == nullptr || ValueNameBytes > MaxValueNameBytes || Buffer == nullptr ||
        BufferBytes > ~0u - FullInformationBytes - ValueNameBytes) {
        status = STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "registry query refused: key %p, name %p (%u bytes), buffer %p (%u bytes)", Key, ValueName,
                    ValueNameBytes, Buffer, BufferBytes);
    } else {
        const ULONG blockBytes = ValueNameBytes + FullInformationBytes + BufferBytes;
        auto* information =
            static_cast<KEY_VALUE_FULL_INFORMATION*>(ExAllocatePoolWithTag(PagedPool, blockBytes, RegistryQueryPoolTag));
        if (information == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "registry query of %ws: no %u-byte block", ValueName, blockBytes);
        } else {
            UNICODE_STRING valueName = {static_cast<USHORT>(ValueNameBytes), static_cast<USHORT>(ValueNameBytes),
                                        const_cast<PWSTR>(ValueName)};
            ULONG resultBytes = 0;
            status = ZwQueryValueKey(Key, &valueName, KeyValueFullInformation, information, blockBytes, &resultBytes);
            if (NT_SUCCESS(status)) {
                const ULONG offset = information->DataOffset;
                const ULONG length = information->DataLength;
                const ULONG filledBytes = (resultBytes < blockBytes) ? resultBytes : blockBytes;
                // The data must lie inside what the query filled in; a value
                // larger than the destination copies nothing.
                if (length <= BufferBytes && offset <= filledBytes && length <= filledBytes - offset) {
                    RtlCopyMemory(Buffer, reinterpret_cast<PUCHAR>(information) + offset, length);
                    if (DataBytes != nullptr) {
                        *DataBytes = length;
                    }
                } else {
                    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                                "registry value %ws not copied: %u bytes at offset %u, room for %u", ValueName,
                                length, offset, BufferBytes);
                }
            } else {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                            "registry value %ws not read: 0x%08X", ValueName, static_cast<ULONG>(status));
            }
            ExFreePoolWithTag(information, RegistryQueryPoolTag);
        }
    }

    // Warnings are not successes: a value that did not fit is too large for
    // the caller, any other warning a plain failure.
    if (status == STATUS_BUFFER_OVERFLOW) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else if (NT_WARNING(status)) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

NTSTATUS ComTargetEvtIoTargetQueryRemove(WDFIOTARGET IoTarget)
{
    PFDO_EXTENSION extension = IoTargetGetExtension(IoTarget)->FdoContext;

    // From here the pass-through paths refuse to use the port; a use under
    // way (which holds the lock) ends first.
    NTSTATUS status = WdfWaitLockAcquire(extension->StateLock, nullptr);
    if (NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port query-remove: target %p, UART target %p, open file %p", IoTarget,
                    extension->UartTarget, extension->UartTargetOpen);
        extension->UartTargetOpen = nullptr;
        WdfWaitLockRelease(extension->StateLock);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port query-remove: state lock 0x%08X, open file left", static_cast<ULONG>(status));
    }

    WdfIoTargetCloseForQueryRemove(IoTarget);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                "COM port target %p closed for query-remove; the removal is not vetoed", IoTarget);
    return STATUS_SUCCESS;
}

VOID ComTargetEvtIoTargetRemoveCanceled(WDFIOTARGET IoTarget)
{
    PFDO_EXTENSION extension = IoTargetGetExtension(IoTarget)->FdoContext;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                "COM port removal cancelled: reopening target %p", IoTarget);

    WDF_IO_TARGET_OPEN_PARAMS openParams;
    WDF_IO_TARGET_OPEN_PARAMS_INIT_REOPEN(&openParams);
    NTSTATUS status = WdfIoTargetOpen(IoTarget, &openParams);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port target %p not reopened: 0x%08X; forgetting it", IoTarget, static_cast<ULONG>(status));
        ForgetComTarget(extension, IoTarget);
    } else {
        PDEVICE_OBJECT deviceObject = WdfIoTargetWdmGetTargetDeviceObject(IoTarget);
        PDEVICE_OBJECT physicalDevice = WdfIoTargetWdmGetTargetPhysicalDevice(IoTarget);
        PFILE_OBJECT fileObject = WdfIoTargetWdmGetTargetFileObject(IoTarget);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port target %p reopened: device %p, physical device %p, file %p", IoTarget, deviceObject,
                    physicalDevice, fileObject);

        // An attach that has not recorded the target yet takes the new file
        // object itself.
        BOOLEAN stored = FALSE;
        status = WdfWaitLockAcquire(extension->StateLock, nullptr);
        if (NT_SUCCESS(status)) {
            if (extension->UartTarget == IoTarget) {
                extension->UartTargetOpen = fileObject;
                stored = TRUE;
            }
            WdfWaitLockRelease(extension->StateLock);
        }
        TraceEvents(stored ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM port target %p: open file %p %s (state lock 0x%08X)", IoTarget, fileObject,
                    stored ? "recorded" : "not recorded, target not attached", static_cast<ULONG>(status));
    }
}

VOID ComTargetEvtIoTargetRemoveComplete(WDFIOTARGET IoTarget)
{
    PFDO_EXTENSION extension = IoTargetGetExtension(IoTarget)->FdoContext;
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                "COM port removal complete: target %p", IoTarget);
    // Closed here whoever deletes it: interface removal may have taken it
    // out of the record already and not have closed it yet, and the port is
    // gone when this callback returns.
    WdfIoTargetClose(IoTarget);
    ForgetComTarget(extension, IoTarget);
}
