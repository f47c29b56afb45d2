// The child's identity, taken from the firmware's hardware IDs of the node
// (ACPI\VEN_vvvv&DEV_dddd&REV_rrrr), so the location-sensor driver above the
// child knows which chip it sits on. Runs in device add, before the function
// device exists, at PASSIVE_LEVEL; it keeps no state between calls.
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

constexpr ULONG IDENTITY_FIELD_CHARS = 4;

// One field of the identity, with room for its terminator.
struct IDENTITY_FIELD {
    WCHAR Text[IDENTITY_FIELD_CHARS + 1];
};

struct IDENTITY_FIELDS {
    IDENTITY_FIELD Vendor;
    IDENTITY_FIELD Device;
    IDENTITY_FIELD Revision;
};

constexpr WCHAR ChildIdentityPrefix[] = u"Sensors\\VxaGNSSLocationSensor";
constexpr WCHAR ExpectedVendor[] = u"VXA";
constexpr WCHAR ExpectedDevice[] = u"6180";
constexpr WCHAR DefaultRevision[] = u"0001";
constexpr ULONG TAG_CHARS = 4;  // "VEN_", "DEV_", "REV_"

BOOLEAN FieldIsEmpty(const IDENTITY_FIELD& Field) { return Field.Text[0] == u'\0'; }

BOOLEAN FieldEquals(const IDENTITY_FIELD& Field, PCWSTR Text)
{
    ULONG i = 0;
    for (; i < IDENTITY_FIELD_CHARS && Text[i] != u'\0'; ++i) {
        if (Field.Text[i] != Text[i]) {
            return FALSE;
        }
    }
    return Text[i] == u'\0' && Field.Text[i] == u'\0';
}

// Stores Chars characters from Source when they fit; an empty or longer
// value leaves the field empty.
VOID StoreField(IDENTITY_FIELD& Field, PCWSTR Source, LONG Chars)
{
    if (Chars <= 0 || Chars > static_cast<LONG>(IDENTITY_FIELD_CHARS)) {
        return;
    }
    for (LONG i = 0; i < Chars; ++i) {
        Field.Text[i] = Source[i];
    }
    Field.Text[Chars] = u'\0';
}

// Index of the first Tag in Text (Chars long), or -1.
LONG FindTag(PCWSTR Text, LONG Chars, PCWSTR Tag)
{
    for (LONG start = 0; start + static_cast<LONG>(TAG_CHARS) <= Chars; ++start) {
        ULONG matched = 0;
        while (matched < TAG_CHARS && Text[start + matched] == Tag[matched]) {
            ++matched;
        }
        if (matched == TAG_CHARS) {
            return start;
        }
    }
    return -1;
}

// Takes the still-empty fields out of one upper-cased hardware ID. Each value
// ends at the separator before the next tag, or at the end of the ID.
VOID ExtractFields(PCWSTR Id, LONG Chars, IDENTITY_FIELDS& Fields)
{
    const LONG vendorTag = FindTag(Id, Chars, u"VEN_");
    const LONG deviceTag = FindTag(Id, Chars, u"DEV_");
    const LONG revisionTag = FindTag(Id, Chars, u"REV_");

    if (FieldIsEmpty(Fields.Vendor) && vendorTag >= 0 && deviceTag >= 0) {
        const LONG start = vendorTag + static_cast<LONG>(TAG_CHARS);
        if (start < deviceTag) {
            StoreField(Fields.Vendor, Id + start, (deviceTag - 1) - start);
        }
    }

    if (FieldIsEmpty(Fields.Device) && deviceTag >= 0) {
        const LONG start = deviceTag + static_cast<LONG>(TAG_CHARS);
        // A REV_ before the device value does not bound it.
        const LONG end = (revisionTag >= 0 && start < revisionTag) ? revisionTag - 1 : Chars;
        StoreField(Fields.Device, Id + start, end - start);
    }

    if (FieldIsEmpty(Fields.Revision) && revisionTag >= 0) {
        const LONG start = revisionTag + static_cast<LONG>(TAG_CHARS);
        StoreField(Fields.Revision, Id + start, Chars - start);
    }
}

// Examines one hardware ID: only IDs of the ACPI vendor form count, and the
// tags are matched on an upper-cased copy.
VOID ExamineHardwareId(PCUNICODE_STRING Id, IDENTITY_FIELDS& Fields)
{
    UNICODE_STRING acpiVendorPrefix;
    RtlInitUnicodeString(&acpiVendorPrefix, u"ACPI\\VEN_");
    if (!RtlPrefixUnicodeString(&acpiVendorPrefix, Id, TRUE)) {
        return;
    }

    WDFMEMORY copyMemory = nullptr;
    PVOID copyBuffer = nullptr;
    const SIZE_T copyBytes = static_cast<SIZE_T>(Id->Length) + 4;
    NTSTATUS status = WdfMemoryCreate(static_cast<PWDF_OBJECT_ATTRIBUTES>(WDF_NO_OBJECT_ATTRIBUTES), NonPagedPool, 0,
                                      copyBytes, &copyMemory, &copyBuffer);
    if (!NT_SUCCESS(status) || copyBuffer == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "no memory for an upper-cased copy of %wZ (0x%08X); ID skipped", Id, status);
        if (copyMemory != nullptr) {
            WdfObjectDelete(WdfObjectFromHandle(copyMemory));
        }
        return;
    }
    RtlZeroMemory(copyBuffer, copyBytes);

    UNICODE_STRING upper;
    upper.Length = 0;
    upper.MaximumLength = static_cast<USHORT>(copyBytes);
    upper.Buffer = static_cast<PWSTR>(copyBuffer);
    status = RtlUpcaseUnicodeString(&upper, Id, FALSE);
    if (NT_SUCCESS(status)) {
        ExtractFields(upper.Buffer, Id->Length / sizeof(WCHAR), Fields);
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "upper-casing %wZ failed 0x%08X; ID skipped", Id, status);
    }

    WdfObjectDelete(WdfObjectFromHandle(copyMemory));
}

// A counted view of the NUL-terminated string at Text, never longer than
// MaxChars (a string without terminator ends at the bound), and short enough
// that its upper-cased copy with 4 bytes to spare still has a counted length.
VOID ViewString(PCWSTR Text, SIZE_T MaxChars, PUNICODE_STRING View)
{
    constexpr SIZE_T MaxCountedChars = (0xFFFF - 4) / sizeof(WCHAR);
    const SIZE_T bound = MaxChars < MaxCountedChars ? MaxChars : MaxCountedChars;
    SIZE_T chars = 0;
    while (chars < bound && Text[chars] != u'\0') {
        ++chars;
    }
    View->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    View->MaximumLength = View->Length;
    View->Buffer = const_cast<PWSTR>(Text);
}

// Walks the hardware-ID multi-string until the three fields are filled or
// the list ends (an empty string, or no room for another ID).
VOID WalkHardwareIds(PCWSTR List, SIZE_T ListChars, IDENTITY_FIELDS& Fields)
{
    SIZE_T position = 0;
    for (;;) {
        UNICODE_STRING id;
        ViewString(List + position, ListChars - position, &id);
        if (id.Length == 0) {
            break;
        }
        ExamineHardwareId(&id, Fields);
        if (!FieldIsEmpty(Fields.Vendor) && !FieldIsEmpty(Fields.Device) && !FieldIsEmpty(Fields.Revision)) {
            break;
        }
        const SIZE_T next = position + id.Length / sizeof(WCHAR) + 1;
        if (next + 1 >= ListChars) {
            break;
        }
        position = next;
    }
}

// FALSE only when the enumerator is readable and is not ACPI; an unreadable
// enumerator is no reason to refuse IDs of the ACPI form.
BOOLEAN EnumeratorAllowsIdentity(PWDFDEVICE_INIT DeviceInit)
{
    WDFMEMORY memory = nullptr;
    const NTSTATUS status =
        WdfFdoInitAllocAndQueryProperty(DeviceInit, DevicePropertyEnumeratorName, NonPagedPool,
                                        static_cast<PWDF_OBJECT_ATTRIBUTES>(WDF_NO_OBJECT_ATTRIBUTES), &memory);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "enumerator name unreadable (0x%08X); going on without the check", status);
        return TRUE;
    }

    BOOLEAN allowed = TRUE;
    SIZE_T bytes = 0;
    const auto* name = static_cast<PCWSTR>(WdfMemoryGetBuffer(memory, &bytes));
    if (name != nullptr) {
        UNICODE_STRING enumerator;
        UNICODE_STRING acpi;
        ViewString(name, bytes / sizeof(WCHAR), &enumerator);
        RtlInitUnicodeString(&acpi, u"ACPI");
        allowed = RtlPrefixUnicodeString(&acpi, &enumerator, TRUE);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "enumerator %wZ: %s", &enumerator,
                    allowed ? "ACPI" : "not ACPI, no identity");
    }
    WdfObjectDelete(WdfObjectFromHandle(memory));
    return allowed;
}

// Chips of the expected kind without a revision in their IDs are revision
// 0001 on systems from 6.2 on.
VOID ApplyRevisionDefault(IDENTITY_FIELDS& Fields)
{
    if (!FieldEquals(Fields.Vendor, ExpectedVendor) || !FieldEquals(Fields.Device, ExpectedDevice) ||
        !FieldIsEmpty(Fields.Revision)) {
        return;
    }
    RTL_OSVERSIONINFOW version;
    RtlZeroMemory(&version, sizeof(version));
    if (NT_SUCCESS(QueryOsVersion(&version)) && version.dwMajorVersion == 6 && version.dwMinorVersion >= 2) {
        StoreField(Fields.Revision, DefaultRevision, IDENTITY_FIELD_CHARS);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "no revision in the IDs; %ws assumed on %u.%u", Fields.Revision.Text, version.dwMajorVersion,
                    version.dwMinorVersion);
    }
}

BOOLEAN WriteIdentity(PWCHAR Buffer, ULONG BufferBytes, const IDENTITY_FIELDS& Fields)
{
    // One character stays free beyond the formatter's terminator.
    const ULONG bufferChars = BufferBytes / sizeof(WCHAR);
    const SIZE_T capacity = bufferChars > 0 ? bufferChars - 1 : 0;

    NTSTATUS status;
    if (FieldIsEmpty(Fields.Revision)) {
        status = RtlStringCchPrintfW(Buffer, capacity, u"%ws_%ws_%ws_0000", ChildIdentityPrefix, Fields.Vendor.Text,
                                     Fields.Device.Text);
    } else {
        status = RtlStringCchPrintfW(Buffer, capacity, u"%ws_%ws_%ws_%ws", ChildIdentityPrefix, Fields.Vendor.Text,
                                     Fields.Device.Text, Fields.Revision.Text);
    }
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "identity does not fit (0x%08X): buffer %p of %u bytes, fields [%ws] [%ws] [%ws]", status, Buffer,
                    BufferBytes, Fields.Vendor.Text, Fields.Device.Text, Fields.Revision.Text);
        return FALSE;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "identity %ws", Buffer);
    return TRUE;
}

}  // namespace

BOOLEAN BuildInstanceName(PWDFDEVICE_INIT DeviceInit, PWCHAR Buffer, ULONG BufferBytes)
{
    if (DeviceInit == nullptr || Buffer == nullptr || BufferBytes == 0) {
        return FALSE;
    }
    if (!EnumeratorAllowsIdentity(DeviceInit)) {
        return FALSE;
    }

    WDFMEMORY idMemory = nullptr;
    const NTSTATUS status =
        WdfFdoInitAllocAndQueryProperty(DeviceInit, DevicePropertyHardwareID, NonPagedPool,
                                        static_cast<PWDF_OBJECT_ATTRIBUTES>(WDF_NO_OBJECT_ATTRIBUTES), &idMemory);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "hardware IDs unreadable (0x%08X); no identity", status);
        return FALSE;
    }

    BOOLEAN built = FALSE;
    SIZE_T listBytes = 0;
    const auto* list = static_cast<PCWSTR>(WdfMemoryGetBuffer(idMemory, &listBytes));
    if (list == nullptr || listBytes < sizeof(WCHAR)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "hardware IDs empty; no identity");
    } else {
        IDENTITY_FIELDS fields = {};
        WalkHardwareIds(list, listBytes / sizeof(WCHAR), fields);
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "identity fields: vendor [%ws] device [%ws] revision [%ws]", fields.Vendor.Text,
                    fields.Device.Text, fields.Revision.Text);
        if (FieldIsEmpty(fields.Vendor) || FieldIsEmpty(fields.Device)) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver,
                        "vendor or device missing; no identity");
        } else {
            ApplyRevisionDefault(fields);
            built = WriteIdentity(Buffer, BufferBytes, fields);
        }
    }

    WdfObjectDelete(WdfObjectFromHandle(idMemory));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "identity built: %s",
                built ? "yes" : "no");
    return built;
}
