// Remote I/O targets on the controllers behind the node's connection
// resources, opened by their Resource Hub path; for the UART, the first
// present COM port when the node has no UART connection.
//
// Called only from prepare-hardware, at PASSIVE_LEVEL; no lock is taken.
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

constexpr WCHAR ResourceHubPrefix[] = u"\\Device\\RESOURCE_HUB\\";
constexpr ULONG ConnectionIdDigits = 16;
constexpr USHORT ResourceHubPathChars = 100;
static_assert(sizeof(ResourceHubPrefix) / sizeof(WCHAR) - 1 + ConnectionIdDigits < ResourceHubPathChars);

// The connection ID a kind is opened by; FALSE for kinds that name no
// Resource Hub connection of this device.
BOOLEAN ConnectionIdOfKind(PFDO_EXTENSION Extension, RESOURCE_KIND Kind, PLARGE_INTEGER ConnectionId)
{
    const PLARGE_INTEGER field = ConnectionIdFieldForKind(Extension, Kind);
    if (field != nullptr) {
        *ConnectionId = *field;
    }
    return field != nullptr;
}

// "\Device\RESOURCE_HUB\" and the ID as 16 lower-case hex digits.
NTSTATUS FormatResourceHubPath(RESOURCE_KIND Kind, LARGE_INTEGER ConnectionId, PUNICODE_STRING Path)
{
    WCHAR digits[ConnectionIdDigits + 1] = {};
    NTSTATUS status =
        RtlStringCbPrintfW(digits, sizeof(digits), u"%0*I64x", static_cast<int>(ConnectionIdDigits), ConnectionId.QuadPart);
    if (NT_SUCCESS(status)) {
        status = RtlUnicodeStringPrintf(Path, u"%ws%ws", ResourceHubPrefix, digits);
    }
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "%s: Resource Hub path of ID 0x%I64x not formatted: 0x%08X", ResourceKindName(Kind),
                    ConnectionId.QuadPart, static_cast<ULONG>(status));
    }
    return status;
}

// The UART's fallback when the node has no UART connection: the first COM
// port the system reports. The name views *InterfaceList, which the caller
// frees once the open has returned.
NTSTATUS FindFirstComPort(PWSTR* InterfaceList, PUNICODE_STRING Name)
{
    NTSTATUS status = IoGetDeviceInterfaces(&GUID_DEVINTERFACE_COMPORT, nullptr, 0, InterfaceList);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "%s: no UART connection and the COM ports cannot be listed: 0x%08X", ResourceKindName(UARTResource),
                    static_cast<ULONG>(status));
    } else if (*InterfaceList == nullptr || (*InterfaceList)[0] == u'\0') {
        status = STATUS_DEVICE_DOES_NOT_EXIST;
    } else {
        RtlInitUnicodeString(Name, *InterfaceList);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "%s: no UART connection, using the first COM port %wZ", ResourceKindName(UARTResource), Name);
    }
    return status;
}

// Sets Name to what the kind opens: a view of the first COM port's link in
// *InterfaceList, or the Resource Hub path formatted into Name's buffer.
NTSTATUS ChooseTargetName(RESOURCE_KIND Kind, LARGE_INTEGER ConnectionId, PWSTR* InterfaceList, PUNICODE_STRING Name)
{
    NTSTATUS status = STATUS_SUCCESS;
    if (ConnectionId.QuadPart == 0 && Kind == UARTResource) {
        status = FindFirstComPort(InterfaceList, Name);
    } else if (ConnectionId.QuadPart == 0) {
        status = STATUS_PORT_DISCONNECTED;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "%s: the node has no such GPIO connection", ResourceKindName(Kind));
    } else {
        status = FormatResourceHubPath(Kind, ConnectionId, Name);
    }
    return status;
}

}  // namespace

NTSTATUS OpenResourceHubTarget(WDFDEVICE Device, RESOURCE_KIND Kind, ACCESS_MASK DesiredAccess, WDFIOTARGET* Target)
{
    PFDO_EXTENSION extension = FdoGetExtension(Device);
    *Target = nullptr;

    LARGE_INTEGER connectionId = {};
    NTSTATUS status = STATUS_SUCCESS;
    WDFIOTARGET target = nullptr;
    PWSTR interfaceList = nullptr;
    WCHAR pathBuffer[ResourceHubPathChars] = {};
    UNICODE_STRING name = {0, static_cast<USHORT>(sizeof(pathBuffer)), pathBuffer};

    if (!ConnectionIdOfKind(extension, Kind, &connectionId)) {
        status = STATUS_NOT_SUPPORTED;
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                    "%s (%u) has no Resource Hub target", ResourceKindName(Kind), static_cast<ULONG>(Kind));
    } else {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = WdfObjectFromHandle(Device);
        status = WdfIoTargetCreate(Device, &attributes, &target);
        if (!NT_SUCCESS(status)) {
            target = nullptr;
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice, "%s: target not created: 0x%08X",
                        ResourceKindName(Kind), static_cast<ULONG>(status));
        }
    }
    if (NT_SUCCESS(status)) {
        status = ChooseTargetName(Kind, connectionId, &interfaceList, &name);
    }
    if (NT_SUCCESS(status)) {
        WDF_IO_TARGET_OPEN_PARAMS openParams;
        WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&openParams, &name, DesiredAccess);
        openParams.ShareAccess = 0;
        openParams.FileAttributes = 0;
        openParams.CreateDisposition = FILE_OPEN;
        openParams.CreateOptions = FILE_NON_DIRECTORY_FILE;
        status = WdfIoTargetOpen(target, &openParams);
        if (NT_SUCCESS(status)) {
            *Target = target;
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "%s: target %p open on %wZ with access 0x%06X", ResourceKindName(Kind), target, &name,
                        DesiredAccess);
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDevice,
                        "%s: ID 0x%I64x, %wZ not opened with access 0x%06X: 0x%08X", ResourceKindName(Kind),
                        connectionId.QuadPart, &name, DesiredAccess, static_cast<ULONG>(status));
        }
    }

    if (interfaceList != nullptr) {
        ExFreePoolWithTag(interfaceList, 0);
    }
    if (!NT_SUCCESS(status) && target != nullptr) {
        WdfObjectDelete(WdfObjectFromHandle(target));
    }
    return status;
}
