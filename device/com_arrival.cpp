// Finding the COM port in COM-port mode: among the interface instances present
// when D0 entry or a file open looks (OpenExistingComPort), and among those
// that arrive later (ComPortInterfaceNotification), which also detaches the
// port when its interface goes away. Both run at PASSIVE_LEVEL; the
// notification on a system thread, concurrently with requests, power
// callbacks and the target removal callbacks of com_target.cpp.
//
// The attach lock makes the test that no port is attached and the opening of
// a port one step, so an arrival and a D0 entry or file open running at once
// cannot attach two ports. Interface removal takes it too, so it waits for an
// attachment under way and then sees that port's link. Lock order: the attach
// lock, then StateLock. The target removal callbacks take only StateLock, so
// closing or deleting a target under the attach lock never waits on them.
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

WDFWAITLOCK AttachLock(PFDO_EXTENSION Extension)
{
    return Extension->ComPortAttachLock;
}

// A configured port name means only the port carrying that PortName will do.
BOOLEAN WantsNamedPort(PCUNICODE_STRING Name)
{
    return Name->Buffer != nullptr && Name->Length != 0 && Name->MaximumLength != 0;
}

// Longest link a counted string can hold together with its terminator.
constexpr ULONG MaxLinkChars = 0x7FFE;

ULONG MultiStringEntryChars(PCWSTR Entry)
{
    ULONG chars = 0;
    while (Entry[chars] != 0) {
        ++chars;
    }
    return chars;
}

// Walks the interface list in order and stops at the first instance that
// opens and fits (kind and, when wanted, name); TRUE when one was attached.
// An attached port is known by the status alone: a removal path may clear
// *Target again at any time.
BOOLEAN OpenFirstFittingLink(WDFDEVICE Device, PCWSTR Links, RESOURCE_KIND Kind, PCUNICODE_STRING WantedName,
                             BOOLEAN MatchName, ACCESS_MASK DesiredAccess, WDFIOTARGET* Target,
                             PVOID* TargetFileObject)
{
    ULONG index = 0;
    PCWSTR entry = Links;
    BOOLEAN attached = FALSE;
    while (*entry != 0 && !attached) {
        const ULONG chars = MultiStringEntryChars(entry);
        if (chars > MaxLinkChars) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "COM-port instance %u skipped: link of %u characters", index, chars);
        } else {
            const UNICODE_STRING link = {static_cast<USHORT>(chars * sizeof(WCHAR)),
                                         static_cast<USHORT>((chars + 1) * sizeof(WCHAR)), const_cast<PWSTR>(entry)};
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "COM-port instance %u: %wZ, wanted name '%wZ'", index, &link, WantedName);
            NTSTATUS status = OpenComPortTarget(Device, &link, WantedName, Kind, MatchName, DesiredAccess, Target,
                                                TargetFileObject);
            attached = NT_SUCCESS(status);
            if (!attached) {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                            "COM-port instance %u not attached: 0x%08X", index, static_cast<ULONG>(status));
            } else {
                TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                            "COM-port instance %u attached: %wZ, wanted name '%wZ', match %u", index, &link,
                            WantedName, MatchName);
            }
        }
        entry += chars + 1;
        ++index;
    }
    return attached;
}

// Called with the attach lock held.
NTSTATUS AttachPresentComPort(WDFDEVICE Device, PFDO_EXTENSION Extension, RESOURCE_KIND Kind,
                              PCUNICODE_STRING WantedName, ACCESS_MASK DesiredAccess, WDFIOTARGET* Target,
                              PVOID* TargetFileObject)
{
    NTSTATUS status = STATUS_SUCCESS;

    // The caller looked before it held the lock; an arrival may have
    // attached a port since.
    if (ComTargetRecorded(Extension)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "COM port already attached");
    } else {
        const BOOLEAN matchName = WantsNamedPort(WantedName);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "looking for a present COM port: kind %s, wanted name '%wZ', match %u", ResourceKindName(Kind),
                    WantedName, matchName);

        PWSTR links = nullptr;
        status = IoGetDeviceInterfaces(&GUID_DEVINTERFACE_COMPORT, nullptr, 0, &links);
        if (!NT_SUCCESS(status)) {
            const GUID& guid = GUID_DEVINTERFACE_COMPORT;
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "no interface list of class {%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}: 0x%08X",
                        guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                        guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7],
                        static_cast<ULONG>(status));
            links = nullptr;
        } else if (links == nullptr || links[0] == 0) {
            status = STATUS_DEVICE_DOES_NOT_EXIST;
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice, "no COM-port instance present");
        } else {
            status = OpenFirstFittingLink(Device, links, Kind, WantedName, matchName, DesiredAccess, Target,
                                          TargetFileObject)
                         ? STATUS_SUCCESS
                         : STATUS_OPEN_FAILED;
        }
        if (links != nullptr) {
            ExFreePoolWithTag(links, 0);
        }
    }
    return status;
}

// Called with the attach lock held, which keeps UartTarget and the link copy
// from being set by anyone else; the removal paths may only clear them.
VOID AttachArrivedPort(WDFDEVICE Device, PFDO_EXTENSION Extension, PCUNICODE_STRING Link)
{
    // Read under StateLock: a target removal callback may clear them.
    BOOLEAN attached = TRUE;
    if (NT_SUCCESS(WdfWaitLockAcquire(Extension->StateLock, nullptr))) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM-port interface arrived: %wZ; UART target %p, attached link length %u", Link,
                    Extension->UartTarget, Extension->ComPortInterfaceLink.Length);
        attached = Extension->UartTarget != nullptr || Extension->ComPortInterfaceLink.Length != 0;
        WdfWaitLockRelease(Extension->StateLock);
    }

    if (attached) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "a COM port is attached; arrival of %wZ ignored", Link);
    } else if (Extension->ResourceSequence[0] == BlankDevWithNoRes) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "device kind %s attaches no COM port; arrival of %wZ ignored",
                    ResourceKindName(BlankDevWithNoRes), Link);
    } else {
        const RESOURCE_KIND kind = static_cast<RESOURCE_KIND>(Extension->ResourceSequence[0]);
        const BOOLEAN matchName = WantsNamedPort(&Extension->ComPortName);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "trying arrived COM port %wZ: wanted name '%wZ', match %u", Link, &Extension->ComPortName,
                    matchName);
        NTSTATUS status = OpenComPortTarget(Device, Link, &Extension->ComPortName, kind, matchName,
                                            STANDARD_RIGHTS_ALL, &Extension->UartTarget, &Extension->UartTargetOpen);
        if (NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "arrived COM port %wZ attached: wanted name '%wZ', match %u", Link, &Extension->ComPortName,
                        matchName);
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "arrived COM port %wZ not attached: 0x%08X", Link, static_cast<ULONG>(status));
        }
    }
}

// Called with the attach lock held. The link copy is compared under
// StateLock because a target removal callback may free it at any time.
VOID DetachRemovedPort(PFDO_EXTENSION Extension, PCUNICODE_STRING Link)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "COM-port interface removed: %wZ",
                Link);

    BOOLEAN attachedPort = FALSE;
    WDFIOTARGET taken = nullptr;
    NTSTATUS status = WdfWaitLockAcquire(Extension->StateLock, nullptr);
    if (NT_SUCCESS(status)) {
        attachedPort = Extension->ComPortInterfaceLink.Length != 0 &&
                       RtlCompareUnicodeString(&Extension->ComPortInterfaceLink, Link, TRUE) == 0;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "attached COM-port link '%wZ', UART target %p", &Extension->ComPortInterfaceLink,
                    Extension->UartTarget);
        if (attachedPort) {
            taken = TakeComTargetLocked(Extension);
        }
        WdfWaitLockRelease(Extension->StateLock);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "removal of %wZ not handled: state lock 0x%08X", Link, static_cast<ULONG>(status));
    }

    if (!attachedPort) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "%wZ is not the attached COM port; ignored", Link);
    } else if (taken == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "attached COM port %wZ went away without a UART target; its link released", Link);
    } else {
        WdfIoTargetClose(taken);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "attached COM port %wZ went away: target %p closed and deleted, detached", Link, taken);
        WdfObjectDelete(WdfObjectFromHandle(taken));
    }
}

}  // namespace

NTSTATUS ComPortInterfaceNotification(PVOID NotificationStructure, PVOID Context)
{
    auto* notification = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(NotificationStructure);
    auto device = static_cast<WDFDEVICE>(Context);
    PFDO_EXTENSION extension = (device != nullptr) ? FdoGetExtension(device) : nullptr;
    NTSTATUS status = STATUS_SUCCESS;

    if (extension == nullptr || notification == nullptr || notification->SymbolicLinkName == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM-port interface notification refused: device %p, extension %p, record %p", device,
                    extension, notification);
    } else {
        const BOOLEAN arrival = (notification->Event == GUID_DEVICE_INTERFACE_ARRIVAL);
        NTSTATUS lockStatus = WdfWaitLockAcquire(AttachLock(extension), nullptr);
        if (!NT_SUCCESS(lockStatus)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "COM-port interface %s of %wZ not handled: attach lock 0x%08X",
                        arrival ? "arrival" : "removal", notification->SymbolicLinkName,
                        static_cast<ULONG>(lockStatus));
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice, "COM-port interface %s: %wZ",
                        arrival ? "arrival" : "removal", notification->SymbolicLinkName);
            if (arrival) {
                AttachArrivedPort(device, extension, notification->SymbolicLinkName);
            } else {
                DetachRemovedPort(extension, notification->SymbolicLinkName);
            }
            WdfWaitLockRelease(AttachLock(extension));
        }
    }
    return status;
}

NTSTATUS OpenExistingComPort(WDFDEVICE Device, RESOURCE_KIND Kind, PCUNICODE_STRING WantedName,
                             ACCESS_MASK DesiredAccess, WDFIOTARGET* Target, PVOID* TargetFileObject)
{
    PFDO_EXTENSION extension = (Device != nullptr) ? FdoGetExtension(Device) : nullptr;
    NTSTATUS status = STATUS_SUCCESS;

    if (Kind == BlankDevWithNoRes) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "device kind %s: no COM port is opened", ResourceKindName(Kind));
    } else if (Target == nullptr || extension == nullptr || WantedName == nullptr) {
        status = STATUS_INVALID_PARAMETER;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "COM-port search refused: target out-pointer %p, extension %p, wanted name %p", Target,
                    extension, WantedName);
    } else {
        status = WdfWaitLockAcquire(AttachLock(extension), nullptr);
        if (NT_SUCCESS(status)) {
            status = AttachPresentComPort(Device, extension, Kind, WantedName, DesiredAccess, Target,
                                          TargetFileObject);
            WdfWaitLockRelease(AttachLock(extension));
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "COM-port search not made: attach lock 0x%08X", static_cast<ULONG>(status));
        }
    }
    return status;
}
