// The driver's settings from the registry: how the chip is wired (hardware
// key, or the service's Parameters key as a fallback), and the radio-management
// settings (baud rates, delays, FIFO flushing), re-read at every open. Every
// value is checked; anything unusable is replaced by its default and traced,
// never reported as an error. All routines run at PASSIVE_LEVEL.
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

constexpr WCHAR RadioManagementKeyPath[] =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\RadioManagement\\Misc\\VxaGnssRadioManager\\Location\\HAL";
static_assert(sizeof(RadioManagementKeyPath) / sizeof(WCHAR) - 1 == 104);

// Desired access for the configuration keys: the standard rights.
constexpr ACCESS_MASK ConfigurationKeyAccess = STANDARD_RIGHTS_ALL;

constexpr ULONG MIN_ASIC_BAUD_RATE = 38400;
constexpr ULONG MAX_ASIC_BAUD_RATE = 38400 + 3161600;
constexpr ULONG MAX_DELAY_MS = 10000;

// Preset into each DWORD before the query; still there afterwards means the
// value was absent. Direct storage reads a variable's first LONG as the size
// of the buffer when the value is longer than a ULONG, so the preset is the
// variable's own size, negative: a longer value fails the query instead of
// being written over the neighbouring variables. Out of every range below.
constexpr ULONG UNSET_DWORD = static_cast<ULONG>(-static_cast<LONG>(sizeof(ULONG)));
static_assert(UNSET_DWORD == 0xFFFFFFFC);

// ComPortToUse is read into a buffer of half the record's name buffer, so
// the upper-cased copy always fits.
constexpr ULONG COM_PORT_NAME_MIN_BYTES = 8;
constexpr ULONG COM_PORT_NAME_QUERY_CHARS = 128;
constexpr ULONG COM_PORT_NAME_QUERY_BYTES = COM_PORT_NAME_QUERY_CHARS * sizeof(WCHAR);

PCSTR ConfigSourceLabel(CONFIG_SOURCE Source)
{
    switch (Source) {
    case ConfigSourceDeviceKey:
        return "PLUGPLAY_REGKEY_DEVICE";
    case ConfigSourceParametersKey:
        return "SERVICES\\DRIVER KEY";
    }
    return "UNKNOWN SOURCE";
}

NTSTATUS OpenConfigurationKey(WDFDEVICE Device, CONFIG_SOURCE Source, WDFKEY* Key)
{
    const auto noAttributes = static_cast<PWDF_OBJECT_ATTRIBUTES>(WDF_NO_OBJECT_ATTRIBUTES);
    switch (Source) {
    case ConfigSourceDeviceKey:
        return WdfDeviceOpenRegistryKey(Device, PLUGPLAY_REGKEY_DEVICE, ConfigurationKeyAccess, noAttributes, Key);
    case ConfigSourceParametersKey:
        return WdfDriverOpenParametersRegistryKey(WdfDeviceGetDriver(Device), ConfigurationKeyAccess, noAttributes,
                                                  Key);
    }
    return STATUS_INVALID_PARAMETER;
}

BOOLEAN IsComPortKind(UCHAR Code)
{
    return Code == TraditionalComXUart || Code == SilabsUsbComXUart || Code == BlankDevWithNoRes;
}

// ResourceConfig: up to four RESOURCE_KIND codes in descriptor order; a
// COM-port kind may only come last and selects COM-port mode.
VOID ReadResourceSequence(WDFKEY Key, PFDO_EXTENSION Extension, PCSTR SourceLabel)
{
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"ResourceConfig");
    UCHAR codes[RESOURCE_SEQUENCE_MAX] = {};
    ULONG length = 0;
    ULONG type = REG_NONE;
    const NTSTATUS status = WdfRegistryQueryValue(Key, &valueName, sizeof(codes), codes, &length, &type);
    if (!NT_SUCCESS(status) || type != REG_BINARY || length == 0 || length > sizeof(codes)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "%s: ResourceConfig unusable (0x%08X, type %u, %u bytes); no resource sequence", SourceLabel,
                    status, type, length);
        return;
    }

    Extension->ResourceSequenceLength = length;
    BOOLEAN failed = FALSE;
    for (ULONG i = 0; i < length; ++i) {
        const UCHAR code = codes[i];
        if (Extension->UseComPortTarget && i >= 1) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                        "%s: %s entry (%u) follows a COM-port kind; examination stops", SourceLabel, OrdinalText(i),
                        code);
            failed = TRUE;
            break;
        }
        if (code > RESOURCE_KIND_LAST) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                        "%s: %s entry has unknown kind %u; sequence dropped", SourceLabel, OrdinalText(i), code);
            Extension->ResourceSequenceLength = 0;
            failed = TRUE;
            continue;
        }
        if (IsComPortKind(code)) {
            Extension->UseComPortTarget = TRUE;
        }
        Extension->ResourceSequence[i] = code;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "%s: %s entry %s", SourceLabel,
                    OrdinalText(i), ResourceKindName(code));
    }

    if (!failed && Extension->ResourceSequenceLength != 0) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver, "%s: resource sequence of %u entries",
                    SourceLabel, Extension->ResourceSequenceLength);
    }
}

// ResSeqEnforceCriteria: one byte, a RESOURCE_SEQUENCE_ENFORCEMENT value.
VOID ReadSequenceEnforcement(WDFKEY Key, PFDO_EXTENSION Extension, PCSTR SourceLabel)
{
    Extension->ResourceSequenceEnforcement = ResourceSequenceEnforcementDisabled;

    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"ResSeqEnforceCriteria");
    UCHAR mode = 0;
    ULONG length = 0;
    ULONG type = REG_NONE;
    const NTSTATUS status = WdfRegistryQueryValue(Key, &valueName, sizeof(mode), &mode, &length, &type);
    if (!NT_SUCCESS(status) || length != sizeof(mode) || type != REG_BINARY) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "%s: ResSeqEnforceCriteria unusable (0x%08X, type %u, %u bytes)", SourceLabel, status, type,
                    length);
    } else if (mode <= ResourceSequenceEnforcementDiscardExtraResources) {
        Extension->ResourceSequenceEnforcement = mode;
    } else {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "%s: ResSeqEnforceCriteria %u unknown; keeping %s", SourceLabel, mode,
                    ResourceSequenceEnforcementName(Extension->ResourceSequenceEnforcement));
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "%s: enforcement %s", SourceLabel,
                ResourceSequenceEnforcementName(Extension->ResourceSequenceEnforcement));
}

// ComPortToUse: the name of the COM port to attach to, upper-cased. A value
// that fills the whole buffer without a terminator has no end and is refused.
VOID ReadComPortName(WDFKEY Key, PFDO_EXTENSION Extension, PCSTR SourceLabel)
{
    RtlZeroMemory(Extension->ComPortNameBuffer, sizeof(Extension->ComPortNameBuffer));
    Extension->ComPortName.Length = 0;
    Extension->ComPortName.MaximumLength = sizeof(Extension->ComPortNameBuffer);
    Extension->ComPortName.Buffer = Extension->ComPortNameBuffer;

    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"ComPortToUse");
    WCHAR text[COM_PORT_NAME_QUERY_CHARS] = {};
    ULONG length = 0;
    ULONG type = REG_NONE;
    NTSTATUS status = WdfRegistryQueryValue(Key, &valueName, COM_PORT_NAME_QUERY_BYTES, text, &length, &type);
    if (!NT_SUCCESS(status) || length < COM_PORT_NAME_MIN_BYTES || type != REG_SZ || (length % sizeof(WCHAR)) != 0 ||
        length > COM_PORT_NAME_QUERY_BYTES) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "%s: ComPortToUse unusable (0x%08X, type %u, %u bytes); any COM port will do", SourceLabel,
                    status, type, length);
        return;
    }

    SIZE_T chars = 0;
    status = RtlStringCchLengthW(text, COM_PORT_NAME_QUERY_CHARS, &chars);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "%s: ComPortToUse has no terminator within %u characters; refused", SourceLabel,
                    COM_PORT_NAME_QUERY_CHARS);
        return;
    }

    UNICODE_STRING source;
    source.Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    source.MaximumLength = static_cast<USHORT>(COM_PORT_NAME_QUERY_BYTES);
    source.Buffer = text;
    status = RtlUpcaseUnicodeString(&Extension->ComPortName, &source, FALSE);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "%s: upper-casing ComPortToUse %wZ failed 0x%08X", SourceLabel, &source, status);
        Extension->ComPortName.Length = 0;
        return;
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "%s: ComPortToUse %wZ, port %wZ",
                SourceLabel, &source, &Extension->ComPortName);
}

// Stores each valid rate of the AsicBaudRate strings in order; rates past
// the table's end are counted and reported once.
VOID StoreAsicBaudRates(WDFCOLLECTION Rates, PFDO_EXTENSION Extension)
{
    const ULONG count = WdfCollectionGetCount(Rates);
    ULONG ignored = 0;
    for (ULONG i = 0; i < count; ++i) {
        const WDFOBJECT item = WdfCollectionGetItem(Rates, i);
        if (item == nullptr) {
            break;
        }
        UNICODE_STRING text;
        WdfStringGetUnicodeString(reinterpret_cast<WDFSTRING>(item), &text);
        ULONG rate = 0;
        const NTSTATUS status = RtlUnicodeStringToInteger(&text, 10, &rate);
        if (!NT_SUCCESS(status) || rate < MIN_ASIC_BAUD_RATE || rate > MAX_ASIC_BAUD_RATE) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                        "AsicBaudRate %s item [%wZ] refused: %u (0x%08X), accepted %u to %u", OrdinalText(i), &text,
                        rate, status, MIN_ASIC_BAUD_RATE, MAX_ASIC_BAUD_RATE);
            continue;
        }
        if (Extension->AsicBaudRateCount >= MAX_ASIC_BAUD_RATES) {
            ++ignored;
            continue;
        }
        Extension->AsicBaudRates[Extension->AsicBaudRateCount] = rate;
        ++Extension->AsicBaudRateCount;
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "AsicBaudRate %s item: %u",
                    OrdinalText(i), rate);
    }
    if (ignored != 0) {
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "AsicBaudRate: %u valid rates past the first %u ignored", ignored, MAX_ASIC_BAUD_RATES);
    }
}

// The accepted DWORD settings: Minimum to Maximum, else 0.
ULONG CheckedSetting(PCSTR Name, ULONG Value, ULONG Minimum, ULONG Maximum)
{
    if (Value >= Minimum && Value <= Maximum) {
        return Value;
    }
    TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, TraceAreaDriver,
                "%s 0x%X absent or outside 0 to %u; 0 used", Name, Value, Maximum);
    return 0;
}

PFN_RTL_QUERY_REGISTRY_VALUES FindRegistryQueryRoutine()
{
    UNICODE_STRING routineName;
    RtlInitUnicodeString(&routineName, u"RtlQueryRegistryValuesEx");
    const auto queryEx = reinterpret_cast<PFN_RTL_QUERY_REGISTRY_VALUES>(MmGetSystemRoutineAddress(&routineName));
    return queryEx != nullptr ? queryEx : RtlQueryRegistryValues;
}

// One table entry storing a REG_DWORD straight into Variable; an absent
// value gets the variable itself as default, so the preset stays.
RTL_QUERY_REGISTRY_TABLE DwordEntry(PWSTR Name, PULONG Variable)
{
    RTL_QUERY_REGISTRY_TABLE entry = {};
    entry.Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    entry.Name = Name;
    entry.EntryContext = Variable;
    entry.DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
    entry.DefaultData = Variable;
    entry.DefaultLength = sizeof(ULONG);
    return entry;
}

// Reads the value of Length bytes into a buffer parented to the key (with
// four bytes to spare) and traces it.
NTSTATUS TraceSymbolicName(PWDFDEVICE_INIT DeviceInit, WDFKEY Key, PCUNICODE_STRING ValueName, USHORT Length)
{
    // The counted length of the buffer must still fit its 16 bits.
    const ULONG bufferBytes = static_cast<ULONG>(Length) + 4;
    WDFMEMORY memory = nullptr;
    PVOID buffer = nullptr;
    NTSTATUS status = STATUS_BUFFER_OVERFLOW;
    if (bufferBytes <= 0xFFFF) {
        WDF_OBJECT_ATTRIBUTES memoryAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&memoryAttributes);
        memoryAttributes.ParentObject = WdfObjectFromHandle(Key);
        status = WdfMemoryCreate(&memoryAttributes, NonPagedPool, 0, bufferBytes, &memory, &buffer);
        if (NT_SUCCESS(status) && buffer == nullptr) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        }
    }

    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "no buffer of %u bytes for %wZ: 0x%08X", bufferBytes, ValueName, status);
    } else {
        RtlZeroMemory(buffer, bufferBytes);
        UNICODE_STRING symbolicName;
        symbolicName.Length = 0;
        symbolicName.MaximumLength = static_cast<USHORT>(bufferBytes);
        symbolicName.Buffer = static_cast<PWSTR>(buffer);
        status = WdfRegistryQueryUnicodeString(Key, ValueName, nullptr, &symbolicName);
        if (NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver,
                        "PDO %p: %wZ (%u bytes) = %wZ", WdfFdoInitWdmGetPhysicalDevice(DeviceInit), ValueName,
                        Length, &symbolicName);
        } else {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver, "reading %wZ failed 0x%08X",
                        ValueName, status);
        }
    }

    if (memory != nullptr) {
        WdfObjectDelete(WdfObjectFromHandle(memory));
    }
    return status;
}

}  // namespace

NTSTATUS ReadResourceConfiguration(WDFDEVICE Device, PFDO_EXTENSION Extension, CONFIG_SOURCE Source)
{
    if (Device == nullptr || Extension == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver, "no device or record");
        return STATUS_INVALID_PARAMETER;
    }

    const PCSTR sourceLabel = ConfigSourceLabel(Source);
    WDFKEY key = nullptr;
    NTSTATUS status = OpenConfigurationKey(Device, Source, &key);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver, "%s: key does not open: 0x%08X",
                    sourceLabel, status);
        return status;
    }
    Extension->ConfigurationKeyOpened = TRUE;

    ReadResourceSequence(key, Extension, sourceLabel);
    ReadSequenceEnforcement(key, Extension, sourceLabel);
    if (Extension->UseComPortTarget) {
        ReadComPortName(key, Extension, sourceLabel);
    }
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "%s: %s mode", sourceLabel,
                Extension->UseComPortTarget ? "COM-port" : "Resource Hub");

    WdfRegistryClose(key);
    return STATUS_SUCCESS;
}

NTSTATUS ReadAsicBaudRates(PFDO_EXTENSION Extension)
{
    if (Extension == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver, "no record");
        return STATUS_INVALID_PARAMETER;
    }

    UNICODE_STRING keyPath;
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&keyPath, RadioManagementKeyPath);
    RtlInitUnicodeString(&valueName, u"AsicBaudRate");
    WDFKEY key = nullptr;
    WDFCOLLECTION rates = nullptr;

    NTSTATUS status = WdfRegistryOpenKey(nullptr, &keyPath, KEY_READ,
                                         static_cast<PWDF_OBJECT_ATTRIBUTES>(WDF_NO_OBJECT_ATTRIBUTES), &key);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "radio-management key does not open: 0x%08X", status);
    } else {
        status = WdfCollectionCreate(static_cast<PWDF_OBJECT_ATTRIBUTES>(WDF_NO_OBJECT_ATTRIBUTES), &rates);
        if (!NT_SUCCESS(status)) {
            TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                        "collection for AsicBaudRate failed: 0x%08X", status);
            rates = nullptr;
        }
    }

    if (rates != nullptr) {
        WDF_OBJECT_ATTRIBUTES stringAttributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&stringAttributes);
        stringAttributes.ParentObject = WdfObjectFromHandle(rates);
        status = WdfRegistryQueryMultiString(key, &valueName, &stringAttributes, rates);
        if (NT_SUCCESS(status)) {
            StoreAsicBaudRates(rates, Extension);
        } else {
            TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver,
                        "AsicBaudRate unreadable: 0x%08X", status);
        }
    }

    if (rates != nullptr) {
        WdfObjectDelete(WdfObjectFromHandle(rates));
    }
    if (key != nullptr) {
        WdfRegistryClose(key);
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "%u baud rates stored",
                Extension->AsicBaudRateCount);
    return Extension->AsicBaudRateCount == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

NTSTATUS ReloadSettings(PFDO_EXTENSION Extension)
{
    if (Extension == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver, "no record");
        return STATUS_INVALID_PARAMETER;
    }

    Extension->AsicBaudRateCount = 0;
    RtlZeroMemory(Extension->AsicBaudRates, sizeof(Extension->AsicBaudRates));
    NTSTATUS status = ReadAsicBaudRates(Extension);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "no configured baud rate (0x%08X); %u used", status, DEFAULT_ASIC_BAUD_RATE);
        Extension->AsicBaudRates[0] = DEFAULT_ASIC_BAUD_RATE;
        Extension->AsicBaudRateCount = 1;
    }

    ULONG delayGpioWrite = UNSET_DWORD;
    ULONG delayComClose = UNSET_DWORD;
    ULONG flushUartOnOpen = UNSET_DWORD;
    WCHAR delayGpioWriteName[] = u"DelayGpioWrite";
    WCHAR delayComCloseName[] = u"DelayComClose";
    WCHAR flushUartOnOpenName[] = u"FlushUARTOnOpen";
    RTL_QUERY_REGISTRY_TABLE table[] = {
        DwordEntry(delayGpioWriteName, &delayGpioWrite),
        DwordEntry(delayComCloseName, &delayComClose),
        DwordEntry(flushUartOnOpenName, &flushUartOnOpen),
        {},
    };

    const PFN_RTL_QUERY_REGISTRY_VALUES query = FindRegistryQueryRoutine();
    status = query(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, RadioManagementKeyPath, table, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "radio-management DWORD query failed 0x%08X; settings unchanged", status);
        return status;
    }

    Extension->DelayGpioWrite = CheckedSetting("DelayGpioWrite", delayGpioWrite, 1, MAX_DELAY_MS);
    Extension->DelayComClose = CheckedSetting("DelayComClose", delayComClose, 1, MAX_DELAY_MS);
    Extension->FlushUARTOnOpen = static_cast<BOOLEAN>(CheckedSetting("FlushUARTOnOpen", flushUartOnOpen, 0, 1));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver,
                "DelayGpioWrite %u ms, DelayComClose %u ms, FlushUARTOnOpen %u", Extension->DelayGpioWrite,
                Extension->DelayComClose, Extension->FlushUARTOnOpen);
    return status;
}

NTSTATUS ReportSymbolicName(PWDFDEVICE_INIT DeviceInit)
{
    if (DeviceInit == nullptr) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver, "no device-init record");
        return STATUS_INVALID_PARAMETER;
    }

    WDFKEY key = nullptr;
    NTSTATUS status = WdfFdoInitOpenRegistryKey(DeviceInit, PLUGPLAY_REGKEY_DEVICE, ConfigurationKeyAccess,
                                                static_cast<PWDF_OBJECT_ATTRIBUTES>(WDF_NO_OBJECT_ATTRIBUTES), &key);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver, "hardware key does not open: 0x%08X",
                    status);
        return status;
    }

    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, u"SymbolicName");
    USHORT length = 0;
    status = WdfRegistryQueryUnicodeString(key, &valueName, &length, nullptr);
    if (length == 0) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "no SymbolicName (0x%08X)",
                    status);
    } else {
        status = TraceSymbolicName(DeviceInit, key, &valueName, length);
    }

    WdfRegistryClose(key);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "SymbolicName report: 0x%08X", status);
    return status;
}
