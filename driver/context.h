// The driver's private types: the context records of the function device,
// of a COM-port target and of the GPS-function child, and the enumerations
// they share. Plain records; the framework allocates them with their objects.
#pragma once

#include "platform/wdf.h"

// Kinds of resource in the configured sequence, one byte each where stored.
enum RESOURCE_KIND : UCHAR {
    UARTResource = 0,
    GPIOReset = 1,
    GPIORegPUnSTANDBY = 2,  // traced as "GPIORegPU/nSTANDBY"
    GPIOInterrupt = 3,
    TraditionalComXUart = 4,
    SilabsUsbComXUart = 5,
    BlankDevWithNoRes = 6,
};
inline constexpr UCHAR RESOURCE_KIND_LAST = BlankDevWithNoRes;

enum RESOURCE_SEQUENCE_ENFORCEMENT : ULONG {
    ResourceSequenceEnforcementDisabled = 0,
    ResourceSequenceEnforcementStrict = 1,
    ResourceSequenceEnforcementDiscardExtraResources = 2,
};

enum CONFIG_SOURCE : ULONG {
    ConfigSourceDeviceKey = 1,
    ConfigSourceParametersKey = 2,
};

inline constexpr ULONG MAX_ASIC_BAUD_RATES = 24;
inline constexpr ULONG DEFAULT_ASIC_BAUD_RATE = 921600;
inline constexpr ULONG INSTANCE_NAME_CHARS = 120;
inline constexpr ULONG COM_PORT_NAME_CHARS = 256;
inline constexpr ULONG RESOURCE_SEQUENCE_MAX = 4;

// Context of the function device. Fields in the order the framework's
// debugger extension shows them. Locking:
//   ChildListLock: held around the walk of the static child list and child creation.
//   StateLock: COM-port removal paths' changes of UartTargetOpen and UartTarget.
//              The attaching stores and ComPortInterfaceLink (its buffer is
//              read and freed only under it) too: com_target.cpp. In
//              COM-port mode every other reader of the three holds it, and
//              every use of the COM-port target outside its removal paths
//              (send, start, stop, the FIFO reset) holds it from the test
//              of the record to the end of the call, so no removal path
//              deletes a target in use (BeginUartTargetUse).
//   SpareLock: never acquired.
//   ComPortAttachLock: one COM-port attachment at a time, held from the test
//              that no port is attached to the end of the open
//              (com_arrival.cpp); taken before StateLock.
//   PendingPowerStateLock (spin lock, so the cancel routine may take it at
//              DISPATCH_LEVEL): every access to PendingPowerStateRequest.
//   ControlRequestLock: one synchronous exchange on ControlRequest at a time,
//              from its reuse to the end of its send.
//   TargetStartLock: every start and stop of the UART and GPIO targets
//              together with its Started flag, by D0 entry and exit and by
//              file open and close, which run on different threads; taken
//              alone.
//   The five counters change only by interlocked operations.
//   Everything else relies on the framework serialising Plug and Play and
//   power callbacks and on the device being exclusive.
struct FDO_EXTENSION {
    WDFWAITLOCK ChildListLock;
    BOOLEAN ChildCreated;
    WDFDEVICE Device;
    PDEVICE_OBJECT FunctionDeviceObject;
    PDEVICE_OBJECT PhysicalDeviceObject;
    UNICODE_STRING InterfaceSymbolicLink;
    WCHAR InstanceName[INSTANCE_NAME_CHARS];
    BOOLEAN InstanceNameValid;
    BOOLEAN UseComPortTarget;
    WCHAR ComPortNameBuffer[COM_PORT_NAME_CHARS];
    UNICODE_STRING ComPortName;
    PVOID ComPortNotificationEntry;
    UNICODE_STRING ComPortInterfaceLink;
    WDFIOTARGET UartTarget;
    PVOID UartTargetOpen;
    WDFWAITLOCK StateLock;
    ULONG AsicBaudRates[MAX_ASIC_BAUD_RATES];
    ULONG AsicBaudRateCount;
    BOOLEAN FlushUARTOnOpen;
    BOOLEAN UartFifosFlushed;
    LARGE_INTEGER UartConnectionId;
    LARGE_INTEGER I2cConnectionId;
    LARGE_INTEGER ResetGpioConnectionId;
    WDFIOTARGET ResetGpioTarget;
    ULONG ResetGpioTargetStarted;
    LARGE_INTEGER StandbyGpioConnectionId;
    WDFIOTARGET StandbyGpioTarget;
    ULONG StandbyGpioTargetStarted;
    ULONG ResourceSequenceEnforcement;
    ULONG ResourceSequenceLength;
    UCHAR ResourceSequence[RESOURCE_SEQUENCE_MAX];
    BOOLEAN ConfigurationKeyOpened;
    WDFREQUEST ControlRequest;
    LONG WriteRequestCount;
    LONG WriteCompletionCount;
    LONG ReadRequestCount;
    LONG ReadCompletionCount;
    LONG OpenCount;
    ULONG UartTargetStarted;
    ULONG DelayGpioWrite;
    ULONG DelayComClose;
    WDFWAITLOCK SpareLock;
    WDFREQUEST PendingPowerStateRequest;
    WDFSPINLOCK PendingPowerStateLock;
    WDFWAITLOCK ControlRequestLock;
    WDFWAITLOCK ComPortAttachLock;
    WDFWAITLOCK TargetStartLock;
};
using PFDO_EXTENSION = FDO_EXTENSION*;

// One use of the UART target by a pass-through or power path (see
// BeginUartTargetUse): the target to use, NULL when there is none, and
// whether StateLock is held for the use.
struct UART_TARGET_USE {
    WDFIOTARGET Target;
    BOOLEAN Locked;
};

// Context of a COM-port I/O target.
struct IOTARGET_EXTENSION {
    PFDO_EXTENSION FdoContext;
};
using PIOTARGET_EXTENSION = IOTARGET_EXTENSION*;

// Context of each request the framework presents on the function device.
// EvtIoStop and the request's completion may run at the same time on two
// threads; StopState says which of them completes it (REQUEST_STOP_STATE,
// changed only by interlocked operations).
enum REQUEST_STOP_STATE : LONG {
    RequestStopIdle = 0,       // no EvtIoStop under way
    RequestStopRunning = 1,    // EvtIoStop is looking at the request
    RequestStopDeferred = 2,   // its completion came meanwhile: EvtIoStop completes it
    RequestStopCompleted = 3,  // completed: nobody touches it any more
};

struct REQUEST_CONTEXT {
    LONG StopState;
    NTSTATUS DeferredStatus;
    ULONG_PTR DeferredInformation;
};
using PREQUEST_CONTEXT = REQUEST_CONTEXT*;

// Context of the GPS-function child device.
struct PDO_EXTENSION {
    PFDO_EXTENSION FdoContext;
    ULONG SerialNumber;
};
using PPDO_EXTENSION = PDO_EXTENSION*;

inline constexpr WDF_OBJECT_CONTEXT_TYPE_INFO FdoExtensionTypeInfo = WdfContextTypeInfo<FDO_EXTENSION>("FDO_EXTENSION");
inline constexpr WDF_OBJECT_CONTEXT_TYPE_INFO IoTargetExtensionTypeInfo =
    WdfContextTypeInfo<IOTARGET_EXTENSION>("IOTARGET_EXTENSION");
inline constexpr WDF_OBJECT_CONTEXT_TYPE_INFO PdoExtensionTypeInfo = WdfContextTypeInfo<PDO_EXTENSION>("PDO_EXTENSION");
inline constexpr WDF_OBJECT_CONTEXT_TYPE_INFO RequestContextTypeInfo =
    WdfContextTypeInfo<REQUEST_CONTEXT>("REQUEST_CONTEXT");

// Typed accessors, one per record.
inline PFDO_EXTENSION FdoGetExtension(WDFDEVICE Device)
{
    return static_cast<PFDO_EXTENSION>(WdfObjectGetTypedContextWorker(WdfObjectFromHandle(Device), &FdoExtensionTypeInfo));
}
inline PIOTARGET_EXTENSION IoTargetGetExtension(WDFIOTARGET Target)
{
    return static_cast<PIOTARGET_EXTENSION>(
        WdfObjectGetTypedContextWorker(WdfObjectFromHandle(Target), &IoTargetExtensionTypeInfo));
}
inline PPDO_EXTENSION PdoGetExtension(WDFDEVICE Device)
{
    return static_cast<PPDO_EXTENSION>(WdfObjectGetTypedContextWorker(WdfObjectFromHandle(Device), &PdoExtensionTypeInfo));
}
inline PREQUEST_CONTEXT RequestGetContext(WDFREQUEST Request)
{
    return static_cast<PREQUEST_CONTEXT>(
        WdfObjectGetTypedContextWorker(WdfObjectFromHandle(Request), &RequestContextTypeInfo));
}
