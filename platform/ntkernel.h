// Kernel services the driver calls: counted strings and bounded formatters,
// pool, time and delay, system version and routine lookup, debugger output,
// registry queries, interlocked operations, IRQL, device and driver objects,
// device interfaces and Plug and Play notifications.
//
// Calls that can fail are fault-injection points named by their platform
// name. Every call checks its maximum IRQL (verifier rule KmdfIrql).
#pragma once

#include <cstdarg>

#include "platform/callsite.h"
#include "platform/ntdef.h"

// ---------------------------------------------------------------- objects
// Device and driver objects: only the fields the driver reads are public.
// The double keeps the rest behind Extension pointers.
struct DEVICE_OBJECT {
    CCHAR StackSize;
    ULONG DeviceType;
    ULONG Flags;
    PVOID DeviceExtension;  // framework-owned
    PVOID PlatformData;     // double's own record
    // The device attached on top of this one in its stack (a physical
    // device object's function device); I/O sent to a device goes to the
    // top of the stack it is in, as a name that leads to a physical device
    // object does.
    DEVICE_OBJECT* AttachedDevice;
};
using PDEVICE_OBJECT = DEVICE_OBJECT*;

struct DRIVER_OBJECT {
    PDEVICE_OBJECT DeviceObject;
    UNICODE_STRING DriverName;
    PVOID PlatformData;
};
using PDRIVER_OBJECT = DRIVER_OBJECT*;

struct FILE_OBJECT {
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
    PVOID PlatformData;
};
using PFILE_OBJECT = FILE_OBJECT*;

struct IO_STATUS_BLOCK {
    NTSTATUS Status;
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

// The WDM request packet, as far as traces look at it.
struct IRP {
    CCHAR StackCount;
    CCHAR CurrentLocation;
    IO_STATUS_BLOCK IoStatus;
    PVOID PlatformData;
};
using PIRP = IRP*;

using DRIVER_INITIALIZE = NTSTATUS(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// ---------------------------------------------------------------- IRQL
KIRQL KeGetCurrentIrql();
VOID KeRaiseIrql(KIRQL NewIrql, KIRQL* OldIrql, CallSite site = CallSite::current());
VOID KeLowerIrql(KIRQL NewIrql, CallSite site = CallSite::current());

// ---------------------------------------------------------------- interlocked
LONG InterlockedIncrement(LONG volatile* Addend);
LONG InterlockedDecrement(LONG volatile* Addend);
LONG InterlockedExchange(LONG volatile* Target, LONG Value);
LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand);
PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand);

// ---------------------------------------------------------------- memory
enum POOL_TYPE : ULONG {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
};

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                            CallSite site = CallSite::current());
VOID ExFreePoolWithTag(PVOID P, ULONG Tag, CallSite site = CallSite::current());
VOID ExFreePool(PVOID P, CallSite site = CallSite::current());

inline void RtlZeroMemory(PVOID Destination, SIZE_T Length)
{
    auto* bytes = static_cast<volatile UCHAR*>(Destination);
    for (SIZE_T i = 0; i < Length; ++i) {
        bytes[i] = 0;
    }
}
VOID RtlCopyMemory(PVOID Destination, PCVOID Source, SIZE_T Length);
VOID RtlMoveMemory(PVOID Destination, PCVOID Source, SIZE_T Length);
VOID RtlFillMemory(PVOID Destination, SIZE_T Length, UCHAR Fill);
SIZE_T RtlCompareMemory(PCVOID Source1, PCVOID Source2, SIZE_T Length);

// Pool tags are four characters stored so their bytes read in order.
constexpr ULONG MakePoolTag(char a, char b, char c, char d)
{
    return static_cast<ULONG>(static_cast<UCHAR>(a)) | (static_cast<ULONG>(static_cast<UCHAR>(b)) << 8) |
           (static_cast<ULONG>(static_cast<UCHAR>(c)) << 16) | (static_cast<ULONG>(static_cast<UCHAR>(d)) << 24);
}

// ---------------------------------------------------------------- counted strings
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString, CallSite site = CallSite::current());
VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString, CallSite site = CallSite::current());
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString, CallSite site = CallSite::current());
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive, CallSite site = CallSite::current());
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive, CallSite site = CallSite::current());
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive, CallSite site = CallSite::current());
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value, CallSite site = CallSite::current());
VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString, CallSite site = CallSite::current());
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString, CallSite site = CallSite::current());
NTSTATUS RtlDuplicateUnicodeString(ULONG Flags, PCUNICODE_STRING StringIn, PUNICODE_STRING StringOut, CallSite site = CallSite::current());
WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
inline constexpr ULONG RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE = 1;

// Bounded formatters of the safe-string library. Conversions: %d %i %u %x %X
// %c %s %S %ws %wZ %Z %p, the I64 and l/h size prefixes, flags, width and
// precision (also *). Truncation terminates the text and returns
// STATUS_BUFFER_OVERFLOW; a zero capacity returns STATUS_INVALID_PARAMETER.
NTSTATUS RtlStringCchPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, ...);
NTSTATUS RtlStringCbPrintfA(PSTR Dest, SIZE_T cbDest, PCSTR Format, ...);
NTSTATUS RtlStringCchPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, ...);
NTSTATUS RtlStringCbPrintfW(PWSTR Dest, SIZE_T cbDest, PCWSTR Format, ...);
NTSTATUS RtlStringCchVPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, va_list Args);
NTSTATUS RtlStringCchVPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, va_list Args);
// Writes into the string's buffer up to MaximumLength and sets Length.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, ...);
NTSTATUS RtlStringCchLengthW(PCWSTR Str, SIZE_T cchMax, SIZE_T* pcchLength);
NTSTATUS RtlStringCchLengthA(PCSTR Str, SIZE_T cchMax, SIZE_T* pcchLength);
NTSTATUS RtlStringCchCopyW(PWSTR Dest, SIZE_T cchDest, PCWSTR Src);

// ---------------------------------------------------------------- time
struct TIME_FIELDS {
    SHORT Year;
    SHORT Month;
    SHORT Day;
    SHORT Hour;
    SHORT Minute;
    SHORT Second;
    SHORT Milliseconds;
    SHORT Weekday;
};
using PTIME_FIELDS = TIME_FIELDS*;

// System time: 100 ns units since 1601-01-01 UTC, read off the machine clock.
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
VOID KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONGLONG KeQueryInterruptTime();
VOID ExSystemTimeToLocalTime(PLARGE_INTEGER SystemTime, PLARGE_INTEGER LocalTime);
VOID RtlTimeToTimeFields(PLARGE_INTEGER Time, PTIME_FIELDS TimeFields);
BOOLEAN RtlTimeFieldsToTime(PTIME_FIELDS TimeFields, PLARGE_INTEGER Time);
// A negative interval is relative (100 ns units); blocks on the machine clock.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval, CallSite site = CallSite::current());

// ---------------------------------------------------------------- version and lookup
struct RTL_OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
};
using PRTL_OSVERSIONINFOW = RTL_OSVERSIONINFOW*;
inline constexpr ULONG RTL_OSVERSIONINFOW_SIZE = 276;  // 32-bit layout

using PFN_RTL_GET_VERSION = NTSTATUS (*)(PRTL_OSVERSIONINFOW VersionInformation);
BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion, CallSite site = CallSite::current());
// Finds "RtlGetVersion", "RtlQueryRegistryValuesEx" and the trace facility's
// routines by name; NULL for a name the system does not export.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName, CallSite site = CallSite::current());

// ---------------------------------------------------------------- debugger
ULONG DbgPrint(PCSTR Format, ...);

// ---------------------------------------------------------------- registry
enum : ULONG {
    REG_NONE = 0,
    REG_SZ = 1,
    REG_EXPAND_SZ = 2,
    REG_BINARY = 3,
    REG_DWORD = 4,
    REG_MULTI_SZ = 7,
    REG_QWORD = 11,
};

inline constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
inline constexpr ULONG RTL_REGISTRY_SERVICES = 1;
inline constexpr ULONG RTL_REGISTRY_CONTROL = 2;
inline constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;
inline constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;

inline constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;
inline constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x00000002;
inline constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
inline constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;
inline constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;
inline constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
inline constexpr ULONG RTL_QUERY_REGISTRY_DELETE = 0x00000040;
inline constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x00000100;
inline constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK_SHIFT = 24;

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR ValueName, ULONG ValueType, PVOID ValueData,
                                                 ULONG ValueLength, PVOID Context, PVOID EntryContext);

struct RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

using PFN_RTL_QUERY_REGISTRY_VALUES = NTSTATUS (*)(ULONG RelativeTo, PCWSTR Path,
                                                   PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                                   PVOID Environment);
NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID Environment);
NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                  PVOID Context, PVOID Environment);

// Handle-based registry access below the framework's wrappers.
using HANDLE = PVOID;
enum KEY_VALUE_INFORMATION_CLASS : ULONG {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};
struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};
inline constexpr ULONG KEY_VALUE_PARTIAL_INFORMATION_HEADER = 12;
// The value's name and data follow the fixed part; DataOffset counts from
// the start of the record.
struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
};
inline constexpr ULONG PLUGPLAY_REGKEY_DEVICE = 1;
inline constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 HANDLE* DeviceRegKey, CallSite site = CallSite::current());
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength, CallSite site = CallSite::current());
NTSTATUS ZwClose(HANDLE Handle, CallSite site = CallSite::current());

// ---------------------------------------------------------------- device properties
enum DEVICE_REGISTRY_PROPERTY : ULONG {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyHardwareID = 1,
    DevicePropertyCompatibleIDs = 2,
    DevicePropertyBootConfiguration = 3,
    DevicePropertyEnumeratorName = 15,
};

// ---------------------------------------------------------------- interfaces and notifications
inline constexpr ULONG DEVICE_INTERFACE_INCLUDE_NONACTIVE = 0x00000001;
// Returns a pool block (tag 0) holding a multi-string of symbolic links.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PWSTR* SymbolicLinkList, CallSite site = CallSite::current());

enum IO_NOTIFICATION_EVENT_CATEGORY : ULONG {
    EventCategoryReserved = 0,
    EventCategoryHardwareProfileChange = 1,
    EventCategoryDeviceInterfaceChange = 2,
    EventCategoryTargetDeviceChange = 3,
};
inline constexpr ULONG PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES = 0x00000001;

struct DEVICE_INTERFACE_CHANGE_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;
    GUID InterfaceClassGuid;
    PUNICODE_STRING SymbolicLinkName;
};
using PDEVICE_INTERFACE_CHANGE_NOTIFICATION = DEVICE_INTERFACE_CHANGE_NOTIFICATION*;

using DRIVER_NOTIFICATION_CALLBACK_ROUTINE = NTSTATUS(PVOID NotificationStructure, PVOID Context);
using PDRIVER_NOTIFICATION_CALLBACK_ROUTINE = DRIVER_NOTIFICATION_CALLBACK_ROUTINE*;
NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
                                        PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                        PVOID* NotificationEntry);
// Returns while a callback of the entry may still be running.
NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry);
// Returns once no callback of the entry runs any more (from inside its own
// callback it cannot wait for itself).
NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry);

// GUIDs of the system the driver names.
inline constexpr GUID GUID_DEVINTERFACE_COMPORT = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
inline constexpr GUID GUID_DEVCLASS_PORTS = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
inline constexpr GUID GUID_DEVICE_INTERFACE_ARRIVAL = {
    0xCB3A4004, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};
inline constexpr GUID GUID_DEVICE_INTERFACE_REMOVAL = {
    0xCB3A4005, 0x46F0, 0x11D0, {0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F}};

// ---------------------------------------------------------------- device types
inline constexpr ULONG FILE_DEVICE_BUS_EXTENDER = 0x0000002A;
inline constexpr ULONG FILE_DEVICE_SERIAL_PORT = 0x0000001B;
inline constexpr ULONG FILE_DEVICE_UNKNOWN = 0x00000022;

inline constexpr ULONG METHOD_BUFFERED = 0;
inline constexpr ULONG METHOD_IN_DIRECT = 1;
inline constexpr ULONG METHOD_OUT_DIRECT = 2;
inline constexpr ULONG METHOD_NEITHER = 3;
inline constexpr ULONG FILE_ANY_ACCESS = 0;
inline constexpr ULONG FILE_READ_ACCESS = 1;
inline constexpr ULONG FILE_WRITE_ACCESS = 2;
constexpr ULONG CTL_CODE(ULONG deviceType, ULONG function, ULONG method, ULONG access)
{
    return (deviceType << 16) | (access << 14) | (function << 2) | method;
}

// ---------------------------------------------------------------- resources
#pragma pack(push, 4)
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            LARGE_INTEGER Start;
            ULONG Length;
        } Generic;
        struct {
            ULONG Level;
            ULONG Vector;
            ULONG_PTR Affinity;
        } Interrupt;
        struct {
            LARGE_INTEGER Start;
            ULONG Length;
        } Memory;
        struct {
            UCHAR Class;
            UCHAR Type;
            UCHAR Reserved1;
            UCHAR Reserved2;
            ULONG IdLowPart;
            ULONG IdHighPart;
        } Connection;
    } u;
};
#pragma pack(pop)
using PCM_PARTIAL_RESOURCE_DESCRIPTOR = CM_PARTIAL_RESOURCE_DESCRIPTOR*;

inline constexpr UCHAR CmResourceTypeNull = 0;
inline constexpr UCHAR CmResourceTypePort = 1;
inline constexpr UCHAR CmResourceTypeInterrupt = 2;
inline constexpr UCHAR CmResourceTypeMemory = 3;
inline constexpr UCHAR CmResourceTypeDma = 4;
inline constexpr UCHAR CmResourceTypeDeviceSpecific = 5;
inline constexpr UCHAR CmResourceTypeBusNumber = 6;
inline constexpr UCHAR CmResourceTypeMemoryLarge = 7;
inline constexpr UCHAR CmResourceTypeNonArbitrated = 128;
inline constexpr UCHAR CmResourceTypeDevicePrivate = 129;
inline constexpr UCHAR CmResourceTypePcCardConfig = 130;
inline constexpr UCHAR CmResourceTypeMfCardConfig = 131;
inline constexpr UCHAR CmResourceTypeConnection = 132;

inline constexpr UCHAR CM_RESOURCE_CONNECTION_CLASS_GPIO = 1;
inline constexpr UCHAR CM_RESOURCE_CONNECTION_CLASS_SERIAL = 2;
inline constexpr UCHAR CM_RESOURCE_CONNECTION_TYPE_GPIO_IO = 2;
inline constexpr UCHAR CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C = 1;
inline constexpr UCHAR CM_RESOURCE_CONNECTION_TYPE_SERIAL_SPI = 2;
inline constexpr UCHAR CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART = 3;

// ---------------------------------------------------------------- power
enum SYSTEM_POWER_STATE : ULONG {
    PowerSystemUnspecified = 0,
    PowerSystemWorking = 1,
    PowerSystemSleeping1 = 2,
    PowerSystemSleeping2 = 3,
    PowerSystemSleeping3 = 4,
    PowerSystemHibernate = 5,
    PowerSystemShutdown = 6,
    PowerSystemMaximum = 7,
};

enum POWER_ACTION : ULONG {
    PowerActionNone = 0,
    PowerActionReserved = 1,
    PowerActionSleep = 2,
    PowerActionHibernate = 3,
    PowerActionShutdown = 4,
    PowerActionShutdownReset = 5,
    PowerActionShutdownOff = 6,
    PowerActionWarmEject = 7,
};

enum DEVICE_POWER_STATE : ULONG {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0 = 1,
    PowerDeviceD1 = 2,
    PowerDeviceD2 = 3,
    PowerDeviceD3 = 4,
    PowerDeviceMaximum = 5,
};
