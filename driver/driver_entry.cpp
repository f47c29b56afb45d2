// Driver entry and unload: trace registration, the debugger banners with the
// build's identity, and the framework driver object whose device-add callback
// builds each function device.
#include "buildinfo.h"
#include "driver/prototypes.h"
#include "util/trace.h"

// Written once by DriverEntry, read until unload; no lock needed since
// entry and cleanup run alone.
WCHAR DriverNameBuffer[DRIVER_NAME_BUFFER_BYTES / sizeof(WCHAR)];
UNICODE_STRING DriverName;
WCHAR OsVersionText[OS_VERSION_TEXT_CHARS];

namespace {

// The framework driver's pool tag, "VGps" in memory order.
constexpr ULONG DriverPoolTag = MakePoolTag('V', 'G', 'p', 's');

constexpr PCSTR WeekdayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr PCSTR MonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The time-fields routine is the platform's; a value outside its table
// is shown as "???" rather than read past the table.
template <SIZE_T Count>
PCSTR NameAt(const PCSTR (&Names)[Count], LONG Index)
{
    if (Index < 0 || static_cast<SIZE_T>(Index) >= Count) {
        return "???";
    }
    return Names[Index];
}

}  // namespace

USHORT GetDriverServiceName(PCUNICODE_STRING RegistryPath)
{
    if (RegistryPath == nullptr || RegistryPath->Buffer == nullptr || RegistryPath->Length < sizeof(WCHAR)) {
        return 0;
    }

    const ULONG pathChars = RegistryPath->Length / sizeof(WCHAR);
    ULONG nameStart = 0;
    for (ULONG i = 0; i < pathChars; ++i) {
        if (RegistryPath->Buffer[i] == u'\\') {
            nameStart = i + 1;
        }
    }

    const ULONG nameBytes = (pathChars - nameStart) * sizeof(WCHAR);
    if (nameBytes > DRIVER_NAME_BUFFER_BYTES) {
        return 0;
    }

    // A name filling the whole buffer has no terminator; DriverName is a
    // counted string and needs none.
    RtlZeroMemory(DriverNameBuffer, sizeof(DriverNameBuffer));
    RtlCopyMemory(DriverNameBuffer, RegistryPath->Buffer + nameStart, nameBytes);
    return static_cast<USHORT>(nameBytes);
}

NTSTATUS QueryOsVersion(PRTL_OSVERSIONINFOW VersionInformation)
{
    if (VersionInformation == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }

    UNICODE_STRING routineName;
    RtlInitUnicodeString(&routineName, u"RtlGetVersion");
    const auto getVersion = reinterpret_cast<PFN_RTL_GET_VERSION>(MmGetSystemRoutineAddress(&routineName));
    if (getVersion != nullptr) {
        VersionInformation->dwOSVersionInfoSize = RTL_OSVERSIONINFOW_SIZE;
        const NTSTATUS status = getVersion(VersionInformation);
        if (NT_SUCCESS(status)) {
            return STATUS_SUCCESS;
        }
        TraceEvents(TRACE_LEVEL_WARNING, TRACE_FLAG_GENERAL, TraceAreaDriver,
                    "RtlGetVersion failed 0x%08X; asking PsGetVersion", status);
    }

    // The older routine has the numbers only; a failed query above may have
    // left part of a service-pack text behind.
    PsGetVersion(&VersionInformation->dwMajorVersion, &VersionInformation->dwMinorVersion,
                 &VersionInformation->dwBuildNumber, nullptr);
    VersionInformation->szCSDVersion[0] = u'\0';
    return STATUS_SUCCESS;
}

VOID BuildOsVersionText()
{
    RtlZeroMemory(OsVersionText, sizeof(OsVersionText));

    RTL_OSVERSIONINFOW version;
    RtlZeroMemory(&version, sizeof(version));
    QueryOsVersion(&version);

    // The service-pack text comes from the system; never read past its field.
    version.szCSDVersion[sizeof(version.szCSDVersion) / sizeof(WCHAR) - 1] = u'\0';

    if (version.dwMajorVersion == 6 && (version.dwMinorVersion == 1 || version.dwMinorVersion == 2)) {
        // Truncation is acceptable here: the text is for the banners only.
        RtlStringCchPrintfW(OsVersionText, OS_VERSION_TEXT_CHARS, u"%d.%d.%d %ws", version.dwMajorVersion,
                            version.dwMinorVersion, version.dwBuildNumber, version.szCSDVersion);
    }
}

NTSTATUS FormatDateTime(const LARGE_INTEGER* Time, PCHAR Buffer, ULONG Length)
{
    if (Time == nullptr || Buffer == nullptr || Length < LONG_TIMESTAMP_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }

    LARGE_INTEGER time = *Time;
    TIME_FIELDS fields;
    RtlTimeToTimeFields(&time, &fields);
    return RtlStringCchPrintfA(Buffer, Length, "%s, %s %02d, %d: %02d:%02d:%02d.%03d",
                               NameAt(WeekdayNames, fields.Weekday), NameAt(MonthNames, fields.Month - 1),
                               fields.Day, fields.Year, fields.Hour, fields.Minute, fields.Second,
                               fields.Milliseconds);
}

NTSTATUS FormatLongTimestamp(PCHAR Buffer, ULONG Length)
{
    if (Buffer == nullptr || Length < LONG_TIMESTAMP_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }

    LARGE_INTEGER systemTime;
    LARGE_INTEGER localTime;
    KeQuerySystemTime(&systemTime);
    ExSystemTimeToLocalTime(&systemTime, &localTime);
    return FormatDateTime(&localTime, Buffer, Length);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    CHAR localTime[LONG_TIMESTAMP_BYTES] = {};

    BuildOsVersionText();

    const USHORT nameLength = GetDriverServiceName(RegistryPath);
    DriverName.Length = nameLength;
    DriverName.MaximumLength = nameLength;
    DriverName.Buffer = DriverNameBuffer;
    if (nameLength != 0) {
        DbgPrint("Driver: %wZ: %wZ\n", &DriverName, RegistryPath);
    }

    // Without the facility the driver runs untraced; nothing else changes.
    TraceRegister(DriverObject, RegistryPath);

    FormatLongTimestamp(localTime, sizeof(localTime));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "%wZ: OS: %ws", &DriverName,
                OsVersionText);
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver,
                "%wZ: version [%s] built on %s @ %s, loaded at %s", &DriverName, BuildLabel, BuildDate, BuildTime,
                localTime);

    DbgPrint("Driver: %wZ: OS: %ws\n", &DriverName, OsVersionText);
    DbgPrint("Driver: %wZ: version [%s] built on %s @ %s [SysTime: %s]\n", &DriverName, BuildLabel, BuildDate,
             BuildTime, localTime);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = EvtDriverContextCleanup;

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, EvtDriverDeviceAdd);
    config.DriverPoolTag = DriverPoolTag;

    const NTSTATUS status = WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config,
                                            static_cast<WDFDRIVER*>(WDF_NO_HANDLE));
    if (!NT_SUCCESS(status)) {
        // No driver object exists, so the cleanup callback never runs: stop
        // tracing here.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_GENERAL, TraceAreaDriver, "WdfDriverCreate failed 0x%08X",
                    status);
        TraceUnregister(DriverObject);
        return status;
    }

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "driver object created");
    return STATUS_SUCCESS;
}

VOID EvtDriverContextCleanup(WDFOBJECT DriverObject)
{
    CHAR localTime[LONG_TIMESTAMP_BYTES] = {};

    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver, "driver object %p cleanup",
                DriverObject);

    FormatLongTimestamp(localTime, sizeof(localTime));
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_GENERAL, TraceAreaDriver,
                "%wZ: version [%s] built on %s @ %s, unloading at %s", &DriverName, BuildLabel, BuildDate,
                BuildTime, localTime);

    TraceUnregister(WdfDriverWdmGetDriverObject(reinterpret_cast<WDFDRIVER>(DriverObject)));

    DbgPrint("-DriverCleanup: Unloaded Driver: %wZ: version [%s] built on %s @ %s [Local Time is %s]\n", &DriverName,
             BuildLabel, BuildDate, BuildTime, localTime);
}
