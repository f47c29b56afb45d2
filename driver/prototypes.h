// Every routine of the driver, by file. Callbacks are declared with their
// framework role so a signature that drifts fails to compile.
#pragma once

#include "driver/context.h"
#include "driver/ioctl.h"

// ---------------------------------------------------------------- driver/driver_entry.cpp
inline constexpr ULONG DRIVER_NAME_BUFFER_BYTES = 2048;
inline constexpr ULONG OS_VERSION_TEXT_CHARS = 255;
inline constexpr ULONG LONG_TIMESTAMP_BYTES = 64;

// Driver-wide values, written once in driver entry.
extern WCHAR DriverNameBuffer[DRIVER_NAME_BUFFER_BYTES / sizeof(WCHAR)];
extern UNICODE_STRING DriverName;
extern WCHAR OsVersionText[OS_VERSION_TEXT_CHARS];

DRIVER_INITIALIZE DriverEntry;
EVT_WDF_OBJECT_CONTEXT_CLEANUP EvtDriverContextCleanup;
USHORT GetDriverServiceName(PCUNICODE_STRING RegistryPath);
VOID BuildOsVersionText();
NTSTATUS QueryOsVersion(PRTL_OSVERSIONINFOW VersionInformation);
NTSTATUS FormatLongTimestamp(PCHAR Buffer, ULONG Length);
NTSTATUS FormatDateTime(const LARGE_INTEGER* Time, PCHAR Buffer, ULONG Length);

// ---------------------------------------------------------------- driver/device_add.cpp
EVT_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
VOID RegisterPnpPowerCallbacks(PWDFDEVICE_INIT DeviceInit);

// ---------------------------------------------------------------- driver/identity.cpp
BOOLEAN BuildInstanceName(PWDFDEVICE_INIT DeviceInit, PWCHAR Buffer, ULONG BufferBytes);

// ---------------------------------------------------------------- driver/configuration.cpp
NTSTATUS ReadResourceConfiguration(WDFDEVICE Device, PFDO_EXTENSION Extension, CONFIG_SOURCE Source);
NTSTATUS ReloadSettings(PFDO_EXTENSION Extension);
NTSTATUS ReadAsicBaudRates(PFDO_EXTENSION Extension);
NTSTATUS ReportSymbolicName(PWDFDEVICE_INIT DeviceInit);

// ---------------------------------------------------------------- util/diag.cpp
inline constexpr ULONG SHORT_TIMESTAMP_BYTES = 64;
inline constexpr ULONG HEX_DUMP_TEXT_BYTES = 1024;
NTSTATUS FormatHexDump(const UCHAR* Data, USHORT DataLength, PCHAR Text, USHORT TextLength);
NTSTATUS FormatShortTimestamp(PCHAR Buffer, ULONG Length);
NTSTATUS FormatTimeOfDay(const LARGE_INTEGER* Time, PCHAR Buffer, ULONG Length);
PCSTR ConnectionClassName(ULONG Value);
PCSTR ConnectionTypeName(ULONG Value);
PCSTR CmResourceTypeName(ULONG Value);
PCSTR PowerActionName(ULONG Value);
PCSTR SystemPowerStateName(ULONG Value);
PCSTR WdfDevicePowerStateName(ULONG Value);
PCSTR OrdinalText(ULONG Value);
PCSTR SerialIoctlName(ULONG Value);

// ---------------------------------------------------------------- device/file.cpp
EVT_WDF_DEVICE_FILE_CREATE FdoEvtDeviceFileCreate;
EVT_WDF_FILE_CLOSE FdoEvtFileClose;
NTSTATUS ResetUartFifos(PFDO_EXTENSION Extension);
NTSTATUS DelayMilliseconds(ULONG Milliseconds);

// ---------------------------------------------------------------- device/ioctl.cpp
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL FdoEvtIoDeviceControl;
VOID CompleteSerialControlLocally(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                  size_t InputBufferLength, ULONG IoControlCode);
VOID ForwardToComPort(WDFREQUEST Request, WDFIOTARGET Target, ULONG IoControlCode);
VOID ForwardToUart(WDFREQUEST Request, WDFIOTARGET Target, ULONG IoControlCode);
EVT_WDF_REQUEST_COMPLETION_ROUTINE ControlCompletionRoutine;

// ---------------------------------------------------------------- device/read.cpp, device/write.cpp, device/stop.cpp
EVT_WDF_IO_QUEUE_IO_READ FdoEvtIoRead;
EVT_WDF_REQUEST_COMPLETION_ROUTINE ReadCompletionRoutine;
EVT_WDF_IO_QUEUE_IO_WRITE FdoEvtIoWrite;
EVT_WDF_REQUEST_COMPLETION_ROUTINE WriteCompletionRoutine;
EVT_WDF_IO_QUEUE_IO_STOP FdoEvtIoStop;
// Completes a request of the function device's default queue, or leaves it
// to an EvtIoStop looking at it on another thread, which completes it as
// soon as it is done. Any IRQL up to DISPATCH_LEVEL.
VOID CompleteOwnedRequest(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information);

// ---------------------------------------------------------------- device/forward.cpp
// Counts one forwarded read or write and returns its number in the run of
// opens; a completion count below zero starts again at 0.
LONG CountForwardedRequest(PLONG RequestCount, PLONG CompletionCount);
// Kind: "read" or "write". The stack sizes tell whether the IRP reaches the UART's driver.
VOID TraceFirstForwarded(ULONG Flag, PCSTR Kind, WDFIOTARGET Target, WDFREQUEST Request);

// ---------------------------------------------------------------- device/resources.cpp
NTSTATUS DiscoverConnectionResources(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated);
// Which connection ID field a kind fills; NULL for kinds no descriptor can match.
PLARGE_INTEGER ConnectionIdFieldForKind(PFDO_EXTENSION Extension, ULONG Kind);
PCSTR ResourceKindName(ULONG Kind);
PCSTR ResourceSequenceEnforcementName(ULONG Enforcement);

// ---------------------------------------------------------------- device/hub_target.cpp
NTSTATUS OpenResourceHubTarget(WDFDEVICE Device, RESOURCE_KIND Kind, ACCESS_MASK DesiredAccess, WDFIOTARGET* Target);

// ---------------------------------------------------------------- device/pnp.cpp
EVT_WDF_DEVICE_PREPARE_HARDWARE FdoEvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE FdoEvtDeviceReleaseHardware;
EVT_WDF_DEVICE_D0_ENTRY FdoEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT FdoEvtDeviceD0Exit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT FdoEvtDeviceSelfManagedIoInit;
EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP FdoEvtDeviceSelfManagedIoCleanup;
EVT_WDF_DEVICE_ARM_WAKE_FROM_S0 FdoEvtDeviceArmWakeFromS0;
EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0 FdoEvtDeviceDisarmWakeFromS0;
NTSTATUS AssignIdleSettings(WDFDEVICE Device, BOOLEAN EnableIdle);

// ---------------------------------------------------------------- device/com_target.cpp
NTSTATUS OpenComPortTarget(WDFDEVICE Device, PCUNICODE_STRING SymbolicLink, PCUNICODE_STRING WantedName,
                           RESOURCE_KIND Kind, BOOLEAN MatchName, ACCESS_MASK DesiredAccess, WDFIOTARGET* Target,
                           PVOID* TargetFileObject);
NTSTATUS ReadComPortNames(PDEVICE_OBJECT PhysicalDeviceObject, PUNICODE_STRING PortName,
                          PUNICODE_STRING DosDeviceName);
NTSTATUS QueryRegistryValue(HANDLE Key, PCWSTR ValueName, ULONG ValueNameBytes, PVOID Buffer, ULONG BufferBytes,
                            PULONG DataBytes);
// Called with StateLock held: empties the record of the attached COM port
// (UartTarget, UartTargetOpen, the link copy, which is freed) and returns the
// target it held, which the caller then owns and deletes; NULL when none.
WDFIOTARGET TakeComTargetLocked(PFDO_EXTENSION Extension);
// The UART target for one use by the pass-through, open and close, or D0
// entry and exit. In COM-port mode StateLock is held from here to
// EndUartTargetUse, and only a port that is open is handed out (not one
// whose removal is pending); in Resource Hub mode the target lives while the
// device is started and no lock is taken. End is called for every Begin.
UART_TARGET_USE BeginUartTargetUse(PFDO_EXTENSION Extension);
VOID EndUartTargetUse(PFDO_EXTENSION Extension, const UART_TARGET_USE& Use);
// COM-port mode: whether a port's target is recorded (open or removal
// pending), read under StateLock.
BOOLEAN ComTargetRecorded(PFDO_EXTENSION Extension);
EVT_WDF_IO_TARGET_QUERY_REMOVE ComTargetEvtIoTargetQueryRemove;
EVT_WDF_IO_TARGET_REMOVE_CANCELED ComTargetEvtIoTargetRemoveCanceled;
EVT_WDF_IO_TARGET_REMOVE_COMPLETE ComTargetEvtIoTargetRemoveComplete;

// ---------------------------------------------------------------- device/com_arrival.cpp
DRIVER_NOTIFICATION_CALLBACK_ROUTINE ComPortInterfaceNotification;
NTSTATUS OpenExistingComPort(WDFDEVICE Device, RESOURCE_KIND Kind, PCUNICODE_STRING WantedName,
                             ACCESS_MASK DesiredAccess, WDFIOTARGET* Target, PVOID* TargetFileObject);

// ---------------------------------------------------------------- gpio/control.cpp
NTSTATUS CreateControlRequest(WDFDEVICE Device);
NTSTATUS SendControlRead(WDFIOTARGET Target, WDFREQUEST Request, ULONG IoControlCode, ULONG Length, PVOID Buffer,
                         PULONG BytesReturned);
NTSTATUS SendControlWrite(WDFIOTARGET Target, WDFREQUEST Request, ULONG IoControlCode, ULONG Length, PVOID Buffer,
                          PULONG BytesReturned);
NTSTATUS AccessGpioLine(WDFDEVICE Device, BOOLEAN Read, PGPS_GPIO_ACCESS Access);
PCSTR GpioPinName(ULONG Pin);
PCSTR GpioStateName(ULONG State);

// ---------------------------------------------------------------- gpio/uart_line.cpp
BOOLEAN ConfigureUartLine(PFDO_EXTENSION Extension, WDFIOTARGET UartTarget, WDFREQUEST ControlRequest);

// ---------------------------------------------------------------- pdo/child.cpp
inline constexpr ULONG GpsChildSerialNumber = 22;
NTSTATUS CreateGpsChild(WDFDEVICE Device);
NTSTATUS CreateChildIfAbsent(WDFDEVICE Device, PCWSTR HardwareId, PCWSTR CompatibleId, ULONG SerialNumber);
NTSTATUS CreateChildDevice(WDFDEVICE Device, PCWSTR HardwareId, PCWSTR CompatibleId, ULONG SerialNumber);
NTSTATUS MarkChildMissing(WDFDEVICE Device, ULONG SerialNumber);

// ---------------------------------------------------------------- pdo/power.cpp
EVT_WDF_DEVICE_D0_ENTRY PdoEvtDeviceD0Entry;
EVT_WDF_DEVICE_D0_EXIT PdoEvtDeviceD0Exit;
EVT_WDF_DEVICE_PREPARE_HARDWARE PdoEvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE PdoEvtDeviceReleaseHardware;
EVT_WDF_DEVICE_ENABLE_WAKE_AT_BUS PdoEvtDeviceEnableWakeAtBus;
EVT_WDF_DEVICE_DISABLE_WAKE_AT_BUS PdoEvtDeviceDisableWakeAtBus;

// ---------------------------------------------------------------- pdo/ioctl.cpp
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL PdoEvtIoDeviceControl;
EVT_WDF_REQUEST_CANCEL PdoEvtRequestCancel;
NTSTATUS CompletePowerStateNotification(PFDO_EXTENSION Extension, ULONG PowerAction, DEV_PWR_STATE_TYPE Direction);
