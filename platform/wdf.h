// The driver framework's interface (function table 1.11), as this double
// provides it. Records carry the Size their 32-bit build has; each *_INIT
// helper sets it and the double refuses a record whose Size is wrong.
//
// Every call that returns NTSTATUS (and WdfRequestSend) is a fault-injection
// point under its own name. Calls take a defaulted CallSite so verifier
// reports and leak lists can name the driver's line.
#pragma once

#include "platform/ntkernel.h"

// ---------------------------------------------------------------- handles
struct WDFOBJECT__;
using WDFOBJECT = WDFOBJECT__*;
// Each use makes a pointer to its own incomplete struct, so the handle types do not convert into
// one another: passing a WDFQUEUE where a WDFDEVICE is expected fails to compile. The use site
// supplies the closing semicolon.
#define VXA_DECLARE_HANDLE(name) \
    struct name##__;             \
    using name = name##__*
VXA_DECLARE_HANDLE(WDFDRIVER);
VXA_DECLARE_HANDLE(WDFDEVICE);
VXA_DECLARE_HANDLE(WDFQUEUE);
VXA_DECLARE_HANDLE(WDFREQUEST);
VXA_DECLARE_HANDLE(WDFIOTARGET);
VXA_DECLARE_HANDLE(WDFWAITLOCK);
VXA_DECLARE_HANDLE(WDFSPINLOCK);
VXA_DECLARE_HANDLE(WDFSTRING);
VXA_DECLARE_HANDLE(WDFCOLLECTION);
VXA_DECLARE_HANDLE(WDFMEMORY);
VXA_DECLARE_HANDLE(WDFKEY);
VXA_DECLARE_HANDLE(WDFFILEOBJECT);
VXA_DECLARE_HANDLE(WDFCHILDLIST);
VXA_DECLARE_HANDLE(WDFCMRESLIST);
#undef VXA_DECLARE_HANDLE
using WDFCONTEXT = PVOID;
// Left incomplete, so a driver can hold and pass the pointer but cannot read or build the record.
// Its contents change through the WdfDeviceInit, WdfFdoInit and WdfPdoInit calls.
struct WDFDEVICE_INIT;
using PWDFDEVICE_INIT = WDFDEVICE_INIT*;

// Any handle converts to WDFOBJECT the way the framework's handles do.
template <typename Handle>
inline WDFOBJECT WdfObjectFromHandle(Handle handle)
{
    // The handle types are unrelated pointers, so a static_cast would not compile. Nothing checks
    // that the argument really is a framework handle. A typed null handle stays null, but a bare
    // nullptr does not compile, because reinterpret_cast cannot turn std::nullptr_t into a
    // pointer.
    return reinterpret_cast<WDFOBJECT>(handle);
}

// Typed as nullptr_t so the one constant converts to each of the distinct handle types, and cannot
// slip into an integer parameter as a plain 0 would.
inline constexpr std::nullptr_t WDF_NO_HANDLE = nullptr;
inline constexpr std::nullptr_t WDF_NO_OBJECT_ATTRIBUTES = nullptr;
inline constexpr std::nullptr_t WDF_NO_CONTEXT = nullptr;

enum WDF_TRI_STATE : ULONG {
    // Zero means an explicit no, not "unset". A record that is merely zeroed therefore turns its
    // tri-state options off, which is why the _INIT helpers below write WdfUseDefault into such
    // fields after clearing the record.
    WdfFalse = 0,
    WdfTrue = 1,
    WdfUseDefault = 2,
};

// ---------------------------------------------------------------- objects
enum WDF_EXECUTION_LEVEL : ULONG {
    // Zero is the invalid value here and in WDF_SYNCHRONIZATION_SCOPE, so zeroed attributes are
    // not usable until WDF_OBJECT_ATTRIBUTES_INIT has set both fields to inherit.
    WdfExecutionLevelInvalid = 0,
    WdfExecutionLevelInheritFromParent = 1,
    WdfExecutionLevelPassive = 2,
    WdfExecutionLevelDispatch = 3,
};

enum WDF_SYNCHRONIZATION_SCOPE : ULONG {
    WdfSynchronizationScopeInvalid = 0,
    WdfSynchronizationScopeInheritFromParent = 1,
    WdfSynchronizationScopeDevice = 2,
    WdfSynchronizationScopeQueue = 3,
    WdfSynchronizationScopeNone = 4,
};

using EVT_WDF_OBJECT_CONTEXT_CLEANUP = VOID(WDFOBJECT Object);
using PFN_WDF_OBJECT_CONTEXT_CLEANUP = EVT_WDF_OBJECT_CONTEXT_CLEANUP*;
using EVT_WDF_OBJECT_CONTEXT_DESTROY = VOID(WDFOBJECT Object);
using PFN_WDF_OBJECT_CONTEXT_DESTROY = EVT_WDF_OBJECT_CONTEXT_DESTROY*;

// Describes one context type to the framework. Attributes carry a pointer to this record, and the
// accessor later passes a pointer to it again, so it has to outlive the objects that use it; a
// constant with static storage does.
struct WDF_OBJECT_CONTEXT_TYPE_INFO {
    ULONG Size;
    PCSTR ContextName;
    SIZE_T ContextSize;
    const WDF_OBJECT_CONTEXT_TYPE_INFO* UniqueType;
    PVOID EvtDriverGetUniqueContextType;
};
using PCWDF_OBJECT_CONTEXT_TYPE_INFO = const WDF_OBJECT_CONTEXT_TYPE_INFO*;
// Five members of four bytes each in a 32-bit build: 5 * 4 = 20. The sizes are written as
// constants rather than sizeof, because with 8-byte pointers sizeof gives a different number (40
// for this record).
inline constexpr ULONG WDF_OBJECT_CONTEXT_TYPE_INFO_SIZE = 20;

// A context type registered under its name; the driver defines one constant
// per record and a named accessor over WdfObjectGetTypedContextWorker.
template <typename Context>
constexpr WDF_OBJECT_CONTEXT_TYPE_INFO WdfContextTypeInfo(PCSTR name)
{
    // ContextSize is the real sizeof in the present build, unlike the Size member, because it
    // tells how much memory the driver's own structure needs. Adding a field to Context changes it
    // without further edits.
    return WDF_OBJECT_CONTEXT_TYPE_INFO{WDF_OBJECT_CONTEXT_TYPE_INFO_SIZE, name, sizeof(Context), nullptr, nullptr};
}

// Passed to most create calls to choose the parent, the context and the cleanup callbacks of the
// new object. The parent decides lifetime: deleting an object also deletes its children, so a
// wrong ParentObject shows up as a leak or an early delete.
struct WDF_OBJECT_ATTRIBUTES {
    ULONG Size;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
    PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
    WDF_EXECUTION_LEVEL ExecutionLevel;
    WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
    WDFOBJECT ParentObject;
    SIZE_T ContextSizeOverride;
    PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
};
using PWDF_OBJECT_ATTRIBUTES = WDF_OBJECT_ATTRIBUTES*;
// Eight four-byte members: 8 * 4 = 32. A member added to the record must be matched here.
inline constexpr ULONG WDF_OBJECT_ATTRIBUTES_SIZE = 32;

// Run this before setting any field, since it clears the whole record. It leaves the parent, the
// callbacks and the context type null; a caller fills in those it needs afterwards.
inline VOID WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES Attributes)
{
    *Attributes = WDF_OBJECT_ATTRIBUTES{};
    Attributes->Size = WDF_OBJECT_ATTRIBUTES_SIZE;
    Attributes->ExecutionLevel = WdfExecutionLevelInheritFromParent;
    Attributes->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// Writes one field and leaves the rest, so it must follow WDF_OBJECT_ATTRIBUTES_INIT; in the other
// order the INIT would wipe the type again and the object would be created without its context.
inline VOID WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(PWDF_OBJECT_ATTRIBUTES Attributes,
                                                   PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo)
{
    Attributes->ContextTypeInfo = TypeInfo;
}

// TypeInfo selects which context of the object is wanted, so pass the same constant that was in
// the attributes when the context was attached. The result is untyped; the named accessor casts
// it. A wrapper function should take and forward site, or reports will name the wrapper's line
// instead of the caller's.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo,
                                     CallSite site = CallSite::current());
// Adds a context to an object that already exists, for example one the framework created. The type
// comes from ContextAttributes, so its ContextTypeInfo must be set first.
NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID* Context,
                                  CallSite site = CallSite::current());
// Deletes the object's children along with it. A reference taken with WdfObjectReference keeps the
// handle's memory from being freed until the matching dereference, but it does not stop the
// deletion or the cleanup callback.
VOID WdfObjectDelete(WDFOBJECT Object, CallSite site = CallSite::current());
VOID WdfObjectReference(WDFOBJECT Handle, CallSite site = CallSite::current());
VOID WdfObjectDereference(WDFOBJECT Handle, CallSite site = CallSite::current());

// ---------------------------------------------------------------- driver
using EVT_WDF_DRIVER_DEVICE_ADD = NTSTATUS(WDFDRIVER Driver, PWDFDEVICE_INIT DeviceInit);
using PFN_WDF_DRIVER_DEVICE_ADD = EVT_WDF_DRIVER_DEVICE_ADD*;
using EVT_WDF_DRIVER_UNLOAD = VOID(WDFDRIVER Driver);
using PFN_WDF_DRIVER_UNLOAD = EVT_WDF_DRIVER_UNLOAD*;

struct WDF_DRIVER_CONFIG {
    ULONG Size;
    PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
    PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
    ULONG DriverInitFlags;
    ULONG DriverPoolTag;
};
using PWDF_DRIVER_CONFIG = WDF_DRIVER_CONFIG*;
// Five four-byte members: 5 * 4 = 20.
inline constexpr ULONG WDF_DRIVER_CONFIG_SIZE = 20;

// EvtDriverUnload, the flags and the pool tag are left zero. A driver with an unload routine
// assigns it after this call and before WdfDriverCreate.
inline VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG Config, PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd)
{
    *Config = WDF_DRIVER_CONFIG{};
    Config->Size = WDF_DRIVER_CONFIG_SIZE;
    Config->EvtDriverDeviceAdd = EvtDriverDeviceAdd;
}

// Has to succeed before other framework objects are created, because the driver object sits at the
// root of the object tree. DriverObject and RegistryPath are the two arguments the system hands to
// the driver's entry point.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver, CallSite site = CallSite::current());
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver);
// Takes no argument, so code without any handle at hand can still reach the driver object. It is
// meaningful once WdfDriverCreate has succeeded.
WDFDRIVER WdfGetDriver();
// On success the caller holds an open key and should end it with WdfRegistryClose. Otherwise it
// stays open until its parent object is deleted.
NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER Driver, ACCESS_MASK DesiredAccess,
                                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key,
                                            CallSite site = CallSite::current());

// ---------------------------------------------------------------- Plug and Play and power callbacks
enum WDF_POWER_DEVICE_STATE : ULONG {
    // The values run one ahead of the D-number: D0 is 1 and D3 is 4. Compare against the names; do
    // not use the number as the D-state.
    WdfPowerDeviceInvalid = 0,
    WdfPowerDeviceD0 = 1,
    WdfPowerDeviceD1 = 2,
    WdfPowerDeviceD2 = 3,
    WdfPowerDeviceD3 = 4,
    // Passed as the target state when the device is leaving D0 for the last time, so a D0-exit
    // callback that tests only for WdfPowerDeviceD3 misses that case.
    WdfPowerDeviceD3Final = 5,
    WdfPowerDevicePrepareForHibernation = 6,
    WdfPowerDeviceMaximum = 7,
};

using EVT_WDF_DEVICE_D0_ENTRY = NTSTATUS(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState);
using PFN_WDF_DEVICE_D0_ENTRY = EVT_WDF_DEVICE_D0_ENTRY*;
using EVT_WDF_DEVICE_D0_EXIT = NTSTATUS(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState);
using PFN_WDF_DEVICE_D0_EXIT = EVT_WDF_DEVICE_D0_EXIT*;
using EVT_WDF_DEVICE_PREPARE_HARDWARE = NTSTATUS(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw,
                                                 WDFCMRESLIST ResourcesTranslated);
using PFN_WDF_DEVICE_PREPARE_HARDWARE = EVT_WDF_DEVICE_PREPARE_HARDWARE*;
using EVT_WDF_DEVICE_RELEASE_HARDWARE = NTSTATUS(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated);
using PFN_WDF_DEVICE_RELEASE_HARDWARE = EVT_WDF_DEVICE_RELEASE_HARDWARE*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT = EVT_WDF_DEVICE_SELF_MANAGED_IO_INIT*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP = VOID(WDFDEVICE Device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP = EVT_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND = EVT_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND*;
using EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART = EVT_WDF_DEVICE_SELF_MANAGED_IO_RESTART*;
using EVT_WDF_DEVICE_SURPRISE_REMOVAL = VOID(WDFDEVICE Device);
using PFN_WDF_DEVICE_SURPRISE_REMOVAL = EVT_WDF_DEVICE_SURPRISE_REMOVAL*;
using EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED = NTSTATUS(WDFDEVICE Device,
                                                                 WDF_POWER_DEVICE_STATE PreviousState);
using EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED = NTSTATUS(WDFDEVICE Device,
                                                                WDF_POWER_DEVICE_STATE TargetState);
using EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH = VOID(WDFDEVICE Device);
using EVT_WDF_DEVICE_QUERY_STOP = NTSTATUS(WDFDEVICE Device);
using EVT_WDF_DEVICE_QUERY_REMOVE = NTSTATUS(WDFDEVICE Device);
using EVT_WDF_DEVICE_USAGE_NOTIFICATION = VOID(WDFDEVICE Device, ULONG NotificationType, BOOLEAN IsInNotificationPath);
using EVT_WDF_DEVICE_RELATIONS_QUERY = VOID(WDFDEVICE Device, ULONG RelationType);

// A null member means the driver takes no part in that step. Prepare and release hardware pair up,
// as do D0 entry and exit; a device can go through several D0 entries and exits between one
// prepare and its release, so state that must survive idling does not belong in the D0 pair.
struct WDF_PNPPOWER_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
    EVT_WDF_DEVICE_D0_ENTRY_POST_INTERRUPTS_ENABLED* EvtDeviceD0EntryPostInterruptsEnabled;
    PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
    EVT_WDF_DEVICE_D0_EXIT_PRE_INTERRUPTS_DISABLED* EvtDeviceD0ExitPreInterruptsDisabled;
    PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
    PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_CLEANUP EvtDeviceSelfManagedIoCleanup;
    EVT_WDF_DEVICE_SELF_MANAGED_IO_FLUSH* EvtDeviceSelfManagedIoFlush;
    // Called once, after the first D0 entry. Later power cycles use the suspend and restart
    // callbacks instead, so work that must happen on each power-up belongs in restart or in D0
    // entry.
    PFN_WDF_DEVICE_SELF_MANAGED_IO_INIT EvtDeviceSelfManagedIoInit;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_SUSPEND EvtDeviceSelfManagedIoSuspend;
    PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART EvtDeviceSelfManagedIoRestart;
    PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
    EVT_WDF_DEVICE_QUERY_REMOVE* EvtDeviceQueryRemove;
    EVT_WDF_DEVICE_QUERY_STOP* EvtDeviceQueryStop;
    EVT_WDF_DEVICE_USAGE_NOTIFICATION* EvtDeviceUsageNotification;
    EVT_WDF_DEVICE_RELATIONS_QUERY* EvtDeviceRelationsQuery;
    // An untyped slot, but it still counts toward the record's size.
    PVOID EvtDeviceUsageNotificationEx;
};
using PWDF_PNPPOWER_EVENT_CALLBACKS = WDF_PNPPOWER_EVENT_CALLBACKS*;
// The Size member plus seventeen callback pointers: 18 * 4 = 72.
inline constexpr ULONG WDF_PNPPOWER_EVENT_CALLBACKS_SIZE = 72;

// Clears every callback, so assign the driver's own after this call. Assigning first would lose
// them without any error.
inline VOID WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS Callbacks)
{
    *Callbacks = WDF_PNPPOWER_EVENT_CALLBACKS{};
    Callbacks->Size = WDF_PNPPOWER_EVENT_CALLBACKS_SIZE;
}

using EVT_WDF_DEVICE_ARM_WAKE_FROM_S0 = NTSTATUS(WDFDEVICE Device);
using PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 = EVT_WDF_DEVICE_ARM_WAKE_FROM_S0*;
using EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0 = VOID(WDFDEVICE Device);
using PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 = EVT_WDF_DEVICE_DISARM_WAKE_FROM_S0*;
using EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED = VOID(WDFDEVICE Device);
using PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED = EVT_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED*;
using EVT_WDF_DEVICE_ARM_WAKE_FROM_SX = NTSTATUS(WDFDEVICE Device);
using EVT_WDF_DEVICE_DISARM_WAKE_FROM_SX = VOID(WDFDEVICE Device);
using EVT_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED = VOID(WDFDEVICE Device);

// Arm and disarm come in pairs, one pair for idling while the system runs (S0) and one for system
// sleep (Sx). They matter for the device's power policy owner; see
// WdfDeviceInitSetPowerPolicyOwnership.
struct WDF_POWER_POLICY_EVENT_CALLBACKS {
    ULONG Size;
    PFN_WDF_DEVICE_ARM_WAKE_FROM_S0 EvtDeviceArmWakeFromS0;
    PFN_WDF_DEVICE_DISARM_WAKE_FROM_S0 EvtDeviceDisarmWakeFromS0;
    PFN_WDF_DEVICE_WAKE_FROM_S0_TRIGGERED EvtDeviceWakeFromS0Triggered;
    EVT_WDF_DEVICE_ARM_WAKE_FROM_SX* EvtDeviceArmWakeFromSx;
    EVT_WDF_DEVICE_DISARM_WAKE_FROM_SX* EvtDeviceDisarmWakeFromSx;
    EVT_WDF_DEVICE_WAKE_FROM_SX_TRIGGERED* EvtDeviceWakeFromSxTriggered;
    PVOID EvtDeviceArmWakeFromSxWithReason;
};
using PWDF_POWER_POLICY_EVENT_CALLBACKS = WDF_POWER_POLICY_EVENT_CALLBACKS*;
// Size plus seven pointer members: 8 * 4 = 32.
inline constexpr ULONG WDF_POWER_POLICY_EVENT_CALLBACKS_SIZE = 32;

inline VOID WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(PWDF_POWER_POLICY_EVENT_CALLBACKS Callbacks)
{
    *Callbacks = WDF_POWER_POLICY_EVENT_CALLBACKS{};
    Callbacks->Size = WDF_POWER_POLICY_EVENT_CALLBACKS_SIZE;
}

// ---------------------------------------------------------------- file objects
enum WDF_FILEOBJECT_CLASS : ULONG {
    WdfFileObjectInvalid = 0,
    WdfFileObjectNotRequired = 1,
    WdfFileObjectWdfCanUseFsContext = 2,
    WdfFileObjectWdfCanUseFsContext2 = 3,
    WdfFileObjectWdfCannotUseFsContexts = 4,
    // A flag to be combined with one of the classes above, not a class itself. Adding it to
    // WdfFileObjectWdfCannotUseFsContexts gives 0x80000004, so mask it off before comparing
    // classes. The ULONG base type leaves room for the top bit.
    WdfFileObjectCanBeOptional = 0x80000000,
};

using EVT_WDF_DEVICE_FILE_CREATE = VOID(WDFDEVICE Device, WDFREQUEST Request, WDFFILEOBJECT FileObject);
using PFN_WDF_DEVICE_FILE_CREATE = EVT_WDF_DEVICE_FILE_CREATE*;
using EVT_WDF_FILE_CLOSE = VOID(WDFFILEOBJECT FileObject);
using PFN_WDF_FILE_CLOSE = EVT_WDF_FILE_CLOSE*;
using EVT_WDF_FILE_CLEANUP = VOID(WDFFILEOBJECT FileObject);
using PFN_WDF_FILE_CLEANUP = EVT_WDF_FILE_CLEANUP*;

// With EvtDeviceFileCreate set, the driver receives each create request and must complete it.
// Cleanup comes when the last handle to the file is closed, close when the last reference is gone,
// so state that outstanding requests use must last until close.
struct WDF_FILEOBJECT_CONFIG {
    ULONG Size;
    PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
    PFN_WDF_FILE_CLOSE EvtFileClose;
    PFN_WDF_FILE_CLEANUP EvtFileCleanup;
    WDF_TRI_STATE AutoForwardCleanupClose;
    WDF_FILEOBJECT_CLASS FileObjectClass;
};
using PWDF_FILEOBJECT_CONFIG = WDF_FILEOBJECT_CONFIG*;
// Six four-byte members: 6 * 4 = 24.
inline constexpr ULONG WDF_FILEOBJECT_CONFIG_SIZE = 24;

// Any of the three callbacks may be passed as null by a driver that does not handle that event.
inline VOID WDF_FILEOBJECT_CONFIG_INIT(PWDF_FILEOBJECT_CONFIG FileEventCallbacks,
                                       PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate,
                                       PFN_WDF_FILE_CLOSE EvtFileClose, PFN_WDF_FILE_CLEANUP EvtFileCleanup)
{
    *FileEventCallbacks = WDF_FILEOBJECT_CONFIG{};
    FileEventCallbacks->Size = WDF_FILEOBJECT_CONFIG_SIZE;
    FileEventCallbacks->EvtDeviceFileCreate = EvtDeviceFileCreate;
    FileEventCallbacks->EvtFileClose = EvtFileClose;
    FileEventCallbacks->EvtFileCleanup = EvtFileCleanup;
    // Needs writing because the cleared value would be WdfFalse, an explicit refusal to forward
    // cleanup and close.
    FileEventCallbacks->AutoForwardCleanupClose = WdfUseDefault;
    // The cleared value would be WdfFileObjectInvalid. This class tells the framework to keep its
    // own data out of the file object's FsContext fields, which suits a stack where another driver
    // may use them.
    FileEventCallbacks->FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT FileObject);
PFILE_OBJECT WdfFileObjectWdmGetFileObject(WDFFILEOBJECT FileObject);

// ---------------------------------------------------------------- device init and device
enum WDF_DEVICE_IO_TYPE : ULONG {
    WdfDeviceIoUndefined = 0,
    WdfDeviceIoNeither = 1,
    WdfDeviceIoBuffered = 2,
    WdfDeviceIoDirect = 3,
};

// The WdfDeviceInit setters return nothing, so a mistake is not reported to the caller as a
// status. They take effect through the init record, so they must run before WdfDeviceCreate
// consumes it.
VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks);
VOID WdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                               PWDF_POWER_POLICY_EVENT_CALLBACKS PowerPolicyEventCallbacks);
VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, ULONG DeviceType);
VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive);
// Chooses how read and write data reaches the driver. Device control requests are not affected:
// their transfer method is encoded in the control code itself.
VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType);
// Every request the framework presents on the device carries the context
// these attributes give, zeroed; ParentObject must be NULL.
VOID WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES RequestAttributes);
// FileObjectAttributes gives each file object its context, which is how the driver keeps state for
// each open. It is separate from the config record, so both need their own _INIT call.
VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes);
// One driver in a device stack owns power policy. Idle and wake settings, such as
// WdfDeviceAssignS0IdleSettings, apply to that owner.
VOID WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner);
// For a record from WdfPdoInitAllocate that did not become a device. Once WdfDeviceCreate has
// succeeded the record is no longer the driver's to free, and the one passed to the device-add
// callback belongs to the framework.
VOID WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit, CallSite site = CallSite::current());

PDEVICE_OBJECT WdfFdoInitWdmGetPhysicalDevice(PWDFDEVICE_INIT DeviceInit);
// Works before the device object exists, so settings can be read that influence how the device is
// created. After creation, WdfDeviceOpenRegistryKey does the same job from the device handle.
NTSTATUS WdfFdoInitOpenRegistryKey(PWDFDEVICE_INIT DeviceInit, ULONG DeviceInstanceKeyType,
                                   ACCESS_MASK DesiredAccess, PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key,
                                   CallSite site = CallSite::current());
// Allocates a memory object of the size the property needs, so the caller need not ask for the
// length first. Read the data through WdfMemoryGetBuffer. Set a parent in the attributes or delete
// the object when done, or it lingers after its use.
NTSTATUS WdfFdoInitAllocAndQueryProperty(PWDFDEVICE_INIT DeviceInit, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                         POOL_TYPE PoolType, PWDF_OBJECT_ATTRIBUTES PropertyMemoryAttributes,
                                         WDFMEMORY* PropertyMemory, CallSite site = CallSite::current());

// Takes the address of the init pointer because success consumes the record and clears the
// caller's pointer. Do not use the record after that. On failure the caller still holds it.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device,
                         CallSite site = CallSite::current());
PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device);
PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device);
WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device);

struct WDF_DEVICE_STATE {
    ULONG Size;
    WDF_TRI_STATE Disabled;
    WDF_TRI_STATE DontDisplayInUI;
    WDF_TRI_STATE Failed;
    WDF_TRI_STATE NotDisableable;
    WDF_TRI_STATE Removed;
    WDF_TRI_STATE ResourcesChanged;
};
using PWDF_DEVICE_STATE = WDF_DEVICE_STATE*;
// Seven four-byte members: 7 * 4 = 28.
inline constexpr ULONG WDF_DEVICE_STATE_SIZE = 28;

// Sets each option to "leave as it is", so a caller can change one and pass the record on. To
// report a failed device, set Failed to WdfTrue after this call; the other five stay untouched.
inline VOID WDF_DEVICE_STATE_INIT(PWDF_DEVICE_STATE PnpDeviceState)
{
    *PnpDeviceState = WDF_DEVICE_STATE{};
    PnpDeviceState->Size = WDF_DEVICE_STATE_SIZE;
    PnpDeviceState->Disabled = WdfUseDefault;
    PnpDeviceState->DontDisplayInUI = WdfUseDefault;
    PnpDeviceState->Failed = WdfUseDefault;
    PnpDeviceState->NotDisableable = WdfUseDefault;
    PnpDeviceState->Removed = WdfUseDefault;
    PnpDeviceState->ResourcesChanged = WdfUseDefault;
}

VOID WdfDeviceSetDeviceState(WDFDEVICE Device, PWDF_DEVICE_STATE DeviceState);
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName,
                                     CallSite site = CallSite::current());
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString, CallSite site = CallSite::current());
// Looks up an interface registered earlier with WdfDeviceCreateDeviceInterface, so the GUID and
// the reference string must both match that call. String must already exist, for example from
// WdfStringCreate; this call fills it and does not create it.
NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                                PCUNICODE_STRING ReferenceString, WDFSTRING String,
                                                CallSite site = CallSite::current());
NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE Device, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key,
                                  CallSite site = CallSite::current());

// Tells children which bus they sit on. BusTypeGuid is a full GUID held by value, and the record
// has no Size member, so there is no _INIT helper and the caller fills every field.
struct PNP_BUS_INFORMATION {
    GUID BusTypeGuid;
    ULONG LegacyBusType;
    ULONG BusNumber;
};
using PPNP_BUS_INFORMATION = PNP_BUS_INFORMATION*;
inline constexpr ULONG PNPBus = 15;
VOID WdfDeviceSetBusInformationForChildren(WDFDEVICE Device, PPNP_BUS_INFORMATION BusInformation);

// Lets a power callback tell why power is going down, for example a system shutdown or sleep as
// opposed to the device idling on its own.
POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE Device);

// S0 idle.
enum WDF_POWER_POLICY_S0_IDLE_CAPABILITIES : ULONG {
    IdleCapsInvalid = 0,
    IdleCannotWakeFromS0 = 1,
    IdleCanWakeFromS0 = 2,
    // For USB devices: selective suspend is negotiated with the USB stack, so plain
    // IdleCanWakeFromS0 is not the value to use there.
    IdleUsbSelectiveSuspend = 3,
};
enum WDF_POWER_POLICY_S0_IDLE_USER_CONTROL : ULONG {
    IdleUserControlInvalid = 0,
    IdleDoNotAllowUserControl = 1,
    IdleAllowUserControl = 2,
};
enum WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE : ULONG {
    // Zero is a valid choice here, unlike in the two enums above: with this type the driver's own
    // IdleTimeout value decides when the device powers down.
    DriverManagedIdleTimeout = 0,
    SystemManagedIdleTimeout = 1,
    SystemManagedIdleTimeoutWithHint = 2,
};
// Zero asks for the framework's default delay. It does not mean "power down at once".
inline constexpr ULONG IdleTimeoutDefaultValue = 0;

struct WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS {
    ULONG Size;
    WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps;
    DEVICE_POWER_STATE DxState;
    ULONG IdleTimeout;
    WDF_POWER_POLICY_S0_IDLE_USER_CONTROL UserControlOfIdleSettings;
    WDF_TRI_STATE Enabled;
    WDF_TRI_STATE PowerUpIdleDeviceOnSystemWake;
    WDF_POWER_POLICY_IDLE_TIMEOUT_TYPE IdleTimeoutType;
    WDF_TRI_STATE ExcludeD3Cold;
};
using PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS = WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS*;
// Nine four-byte members: 9 * 4 = 36.
inline constexpr ULONG WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_SIZE = 36;

// IdleCaps has no usable default, so it is a parameter; everything else gets a value that leaves
// the choice to the framework. Change single fields after this call.
inline VOID WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings,
                                                       WDF_POWER_POLICY_S0_IDLE_CAPABILITIES IdleCaps)
{
    *Settings = WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS{};
    Settings->Size = WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_SIZE;
    Settings->IdleTimeout = IdleTimeoutDefaultValue;
    // Lets the user override the driver's settings. A driver that must keep control sets
    // IdleDoNotAllowUserControl after this call.
    Settings->UserControlOfIdleSettings = IdleAllowUserControl;
    Settings->Enabled = WdfUseDefault;
    Settings->PowerUpIdleDeviceOnSystemWake = WdfUseDefault;
    Settings->IdleCaps = IdleCaps;
    // The target state follows from the wake ability. IdleCannotWakeFromS0 gives PowerDeviceD3,
    // the lowest state, as nothing needs to stay powered for wake. IdleCanWakeFromS0 and
    // IdleUsbSelectiveSuspend give PowerDeviceMaximum, which leaves the framework to pick the
    // state the device can wake from.
    Settings->DxState = IdleCaps == IdleCannotWakeFromS0 ? PowerDeviceD3 : PowerDeviceMaximum;
    Settings->IdleTimeoutType = DriverManagedIdleTimeout;
    Settings->ExcludeD3Cold = WdfUseDefault;
}
// Can fail, for instance when wake is requested but the device's reported power capabilities do
// not support it, so check the status rather than assume the device will idle.
NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings,
                                       CallSite site = CallSite::current());

struct WDF_DEVICE_PNP_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE LockSupported;
    WDF_TRI_STATE EjectSupported;
    WDF_TRI_STATE Removable;
    WDF_TRI_STATE DockDevice;
    WDF_TRI_STATE UniqueID;
    WDF_TRI_STATE SilentInstall;
    WDF_TRI_STATE SurpriseRemovalOK;
    WDF_TRI_STATE HardwareDisabled;
    WDF_TRI_STATE NoDisplayInUI;
    ULONG Address;
    ULONG UINumber;
};
using PWDF_DEVICE_PNP_CAPABILITIES = WDF_DEVICE_PNP_CAPABILITIES*;
// Size, nine tri-state options and two numbers: 12 * 4 = 48.
inline constexpr ULONG WDF_DEVICE_PNP_CAPABILITIES_SIZE = 48;
inline VOID WDF_DEVICE_PNP_CAPABILITIES_INIT(PWDF_DEVICE_PNP_CAPABILITIES Caps)
{
    *Caps = WDF_DEVICE_PNP_CAPABILITIES{};
    Caps->Size = WDF_DEVICE_PNP_CAPABILITIES_SIZE;
    Caps->LockSupported = Caps->EjectSupported = Caps->Removable = Caps->DockDevice = WdfUseDefault;
    Caps->UniqueID = Caps->SilentInstall = Caps->SurpriseRemovalOK = WdfUseDefault;
    Caps->HardwareDisabled = Caps->NoDisplayInUI = WdfUseDefault;
    // All bits set, 0xFFFFFFFF, stands for "not given". Zero could not serve, since 0 is a
    // possible bus address and a possible slot number.
    Caps->Address = static_cast<ULONG>(-1);
    Caps->UINumber = static_cast<ULONG>(-1);
}
VOID WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities);

// Reports which low-power states the device has and how they map to system states. The wake fields
// and WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS should agree, or the idle settings ask for something
// the device did not claim.
struct WDF_DEVICE_POWER_CAPABILITIES {
    ULONG Size;
    WDF_TRI_STATE DeviceD1;
    WDF_TRI_STATE DeviceD2;
    WDF_TRI_STATE WakeFromD0;
    WDF_TRI_STATE WakeFromD1;
    WDF_TRI_STATE WakeFromD2;
    WDF_TRI_STATE WakeFromD3;
    // Indexed by SYSTEM_POWER_STATE, giving the highest-powered device state allowed in that
    // system state. PowerSystemMaximum is the element count, so it is not a valid index.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum];
    DEVICE_POWER_STATE DeviceWake;
    SYSTEM_POWER_STATE SystemWake;
    ULONG D1Latency;
    ULONG D2Latency;
    ULONG D3Latency;
    DEVICE_POWER_STATE IdealDxStateForSx;
};
using PWDF_DEVICE_POWER_CAPABILITIES = WDF_DEVICE_POWER_CAPABILITIES*;
inline constexpr ULONG WDF_DEVICE_POWER_CAPABILITIES_SIZE = 88;
inline VOID WDF_DEVICE_POWER_CAPABILITIES_INIT(PWDF_DEVICE_POWER_CAPABILITIES Caps)
{
    *Caps = WDF_DEVICE_POWER_CAPABILITIES{};
    Caps->Size = WDF_DEVICE_POWER_CAPABILITIES_SIZE;
    Caps->DeviceD1 = Caps->DeviceD2 = WdfUseDefault;
    Caps->WakeFromD0 = Caps->WakeFromD1 = Caps->WakeFromD2 = Caps->WakeFromD3 = WdfUseDefault;
    // The loop variable must be a reference; a copy would leave the array at zero, which is not
    // the "no preference" value that PowerDeviceMaximum stands for here.
    for (auto& state : Caps->DeviceState) {
        state = PowerDeviceMaximum;
    }
    Caps->DeviceWake = PowerDeviceMaximum;
    Caps->SystemWake = PowerSystemMaximum;
    // 0xFFFFFFFF marks the latency as not supplied. A zero would claim that the device returns to
    // D0 with no delay.
    Caps->D1Latency = Caps->D2Latency = Caps->D3Latency = static_cast<ULONG>(-1);
    Caps->IdealDxStateForSx = PowerDeviceMaximum;
}
VOID WdfDeviceSetPowerCapabilities(WDFDEVICE Device, PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities);

// ---------------------------------------------------------------- resource lists
ULONG WdfCmResourceListGetCount(WDFCMRESLIST List);
// Index runs from 0 to WdfCmResourceListGetCount minus 1. The descriptor belongs to the list, so
// it is not freed by the caller. In prepare hardware the raw and translated lists run in parallel:
// the same index names the same resource in both.
PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index);

// ---------------------------------------------------------------- memory
struct WDFMEMORY_OFFSET {
    // Both members are byte counts. Together they select a window of a memory object: offset 16
    // with length 32 covers bytes 16 to 47, and the buffer must be at least 48 bytes long.
    SIZE_T BufferOffset;
    SIZE_T BufferLength;
};
using PWDFMEMORY_OFFSET = WDFMEMORY_OFFSET*;

// Buffer points into storage owned by the memory object. Delete the object rather than freeing the
// pointer, and do not keep the pointer beyond the object's life.
NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag, SIZE_T BufferSize,
                         WDFMEMORY* Memory, PVOID* Buffer, CallSite site = CallSite::current());
// Wraps storage the caller already owns. Deleting the memory object leaves the buffer allocated,
// so the caller must keep it valid while the object is in use and release it afterwards.
NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, SIZE_T BufferSize,
                                     WDFMEMORY* Memory, CallSite site = CallSite::current());
PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, SIZE_T* BufferSize);

enum WDF_MEMORY_DESCRIPTOR_TYPE : ULONG {
    WdfMemoryDescriptorTypeInvalid = 0,
    WdfMemoryDescriptorTypeBuffer = 1,
    WdfMemoryDescriptorTypeMdl = 2,
    WdfMemoryDescriptorTypeHandle = 3,
};
// Type says which arm of the union is filled; reading the other arm reinterprets its bytes. The
// MDL type is listed in the enum but has no arm here.
struct WDF_MEMORY_DESCRIPTOR {
    WDF_MEMORY_DESCRIPTOR_TYPE Type;
    union {
        struct {
            PVOID Buffer;
            ULONG Length;
        } BufferType;
        struct {
            WDFMEMORY Memory;
            PWDFMEMORY_OFFSET Offsets;
        } HandleType;
    } u;
};
using PWDF_MEMORY_DESCRIPTOR = WDF_MEMORY_DESCRIPTOR*;
// Stores the pointer and not the data, so the buffer must stay valid until the synchronous send
// that uses the descriptor returns. BufferLength is in bytes and limited to 32 bits, unlike the
// SIZE_T lengths of memory objects.
inline VOID WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR Descriptor, PVOID Buffer, ULONG BufferLength)
{
    *Descriptor = WDF_MEMORY_DESCRIPTOR{};
    Descriptor->Type = WdfMemoryDescriptorTypeBuffer;
    Descriptor->u.BufferType.Buffer = Buffer;
    Descriptor->u.BufferType.Length = BufferLength;
}

// ---------------------------------------------------------------- strings and collections
NTSTATUS WdfStringCreate(PCUNICODE_STRING UnicodeString, PWDF_OBJECT_ATTRIBUTES StringAttributes, WDFSTRING* String,
                         CallSite site = CallSite::current());
// UnicodeString describes text held by the string object. Use it while that object lives, and do
// not free its buffer. The length counts bytes, and code should rely on it rather than on a
// terminator.
VOID WdfStringGetUnicodeString(WDFSTRING String, PUNICODE_STRING UnicodeString);

NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES CollectionAttributes, WDFCOLLECTION* Collection,
                             CallSite site = CallSite::current());
ULONG WdfCollectionGetCount(WDFCOLLECTION Collection);
// Index runs from 0 to the count minus 1. The result is a plain WDFOBJECT with no record of its
// kind, so the caller must know what was added and cast back to that type.
WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION Collection, ULONG Index);
// The collection takes a reference on the object, so the object's memory lasts as long as its
// entry. Adding can fail, because the entry itself needs memory.
NTSTATUS WdfCollectionAdd(WDFCOLLECTION Collection, WDFOBJECT Object, CallSite site = CallSite::current());

// ---------------------------------------------------------------- registry
NTSTATUS WdfRegistryOpenKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key, CallSite site = CallSite::current());
VOID WdfRegistryClose(WDFKEY Key, CallSite site = CallSite::current());
// ValueLength is the buffer size in bytes. ValueLengthQueried receives the value's actual length,
// which lets a caller size the buffer and ask again; ValueType must be checked before the bytes
// are interpreted.
NTSTATUS WdfRegistryQueryValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueLength, PVOID Value,
                               PULONG ValueLengthQueried, PULONG ValueType, CallSite site = CallSite::current());
// For a 32-bit integer value. On failure do not use Value unless it was given a default
// beforehand; setting the default first is the usual pattern for optional settings.
NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value,
                               CallSite site = CallSite::current());
// Splits the multi-string into one WDFSTRING for each entry and adds it to Collection, which must
// exist already. StringsAttributes applies to those new strings, so its parent decides when they
// go away.
NTSTATUS WdfRegistryQueryMultiString(WDFKEY Key, PCUNICODE_STRING ValueName, PWDF_OBJECT_ATTRIBUTES StringsAttributes,
                                     WDFCOLLECTION Collection, CallSite site = CallSite::current());
// Value must arrive with its own buffer and MaximumLength set. ValueByteLength is a USHORT, as are
// the lengths in UNICODE_STRING, so lengths are in bytes and stay below 65,536.
NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, PUSHORT ValueByteLength,
                                       PUNICODE_STRING Value, CallSite site = CallSite::current());

// ---------------------------------------------------------------- locks
NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock,
                           CallSite site = CallSite::current());
// Timeout NULL waits without limit; a zero timeout tries once.
NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout, CallSite site = CallSite::current());
// Call this only after an acquire that returned STATUS_SUCCESS. An acquire that runs out of time
// returns STATUS_TIMEOUT, which NT_SUCCESS also accepts, so testing with that macro alone would
// release a lock that is not held.
VOID WdfWaitLockRelease(WDFWAITLOCK Lock, CallSite site = CallSite::current());

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock,
                           CallSite site = CallSite::current());
// Raises the processor to DISPATCH_LEVEL until the release. Code in between must not wait, touch
// pageable memory or take a wait lock, and taking the same spin lock again deadlocks.
VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLock, CallSite site = CallSite::current());
VOID WdfSpinLockRelease(WDFSPINLOCK SpinLock, CallSite site = CallSite::current());

// ---------------------------------------------------------------- queues
enum WDF_IO_QUEUE_DISPATCH_TYPE : ULONG {
    WdfIoQueueDispatchInvalid = 0,
    // Sequential presents the next request once the current one is completed or otherwise leaves
    // the driver's hands; parallel presents requests as they arrive; manual presents none until
    // the driver fetches them. Handlers of a parallel queue must therefore expect to run at the
    // same time and lock what they share.
    WdfIoQueueDispatchSequential = 1,
    WdfIoQueueDispatchParallel = 2,
    WdfIoQueueDispatchManual = 3,
};

using EVT_WDF_IO_QUEUE_IO_DEFAULT = VOID(WDFQUEUE Queue, WDFREQUEST Request);
using PFN_WDF_IO_QUEUE_IO_DEFAULT = EVT_WDF_IO_QUEUE_IO_DEFAULT*;
using EVT_WDF_IO_QUEUE_IO_READ = VOID(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
using PFN_WDF_IO_QUEUE_IO_READ = EVT_WDF_IO_QUEUE_IO_READ*;
using EVT_WDF_IO_QUEUE_IO_WRITE = VOID(WDFQUEUE Queue, WDFREQUEST Request, size_t Length);
using PFN_WDF_IO_QUEUE_IO_WRITE = EVT_WDF_IO_QUEUE_IO_WRITE*;
using EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL = VOID(WDFQUEUE Queue, WDFREQUEST Request, size_t OutputBufferLength,
                                               size_t InputBufferLength, ULONG IoControlCode);
using PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL*;
using EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL;
using PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL = EVT_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL*;
using EVT_WDF_IO_QUEUE_IO_STOP = VOID(WDFQUEUE Queue, WDFREQUEST Request, ULONG ActionFlags);
using PFN_WDF_IO_QUEUE_IO_STOP = EVT_WDF_IO_QUEUE_IO_STOP*;
using EVT_WDF_IO_QUEUE_IO_RESUME = VOID(WDFQUEUE Queue, WDFREQUEST Request);
using PFN_WDF_IO_QUEUE_IO_RESUME = EVT_WDF_IO_QUEUE_IO_RESUME*;
using EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE = VOID(WDFQUEUE Queue, WDFREQUEST Request);
using PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE = EVT_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE*;

// The framework picks the handler that matches the request's type and falls back to EvtIoDefault
// when that one is null.
struct WDF_IO_QUEUE_CONFIG {
    ULONG Size;
    WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
    WDF_TRI_STATE PowerManaged;
    // FALSE after the INIT helper, so the framework completes zero-length reads and writes itself
    // and the handlers do not see them.
    BOOLEAN AllowZeroLengthRequests;
    BOOLEAN DefaultQueue;
    PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
    PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
    PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
    PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
    PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
    // Called for requests the driver still holds when a power-managed queue stops. Each must be
    // completed, cancelled or answered with WdfRequestStopAcknowledge, otherwise the power
    // transition waits for it.
    PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
    PFN_WDF_IO_QUEUE_IO_RESUME EvtIoResume;
    PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIoCanceledOnQueue;
    union {
        struct {
            ULONG NumberOfPresentedRequests;
        } Parallel;
    } Settings;
};
using PWDF_IO_QUEUE_CONFIG = WDF_IO_QUEUE_CONFIG*;
inline constexpr ULONG WDF_IO_QUEUE_CONFIG_SIZE = 56;

inline VOID WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG Config, WDF_IO_QUEUE_DISPATCH_TYPE DispatchType)
{
    *Config = WDF_IO_QUEUE_CONFIG{};
    Config->Size = WDF_IO_QUEUE_CONFIG_SIZE;
    // The cleared value would be WdfFalse, which makes a queue that keeps delivering while the
    // device is powered down.
    Config->PowerManaged = WdfUseDefault;
    Config->DispatchType = DispatchType;
    // A parallel queue needs a limit on how many requests the driver may hold. 0xFFFFFFFF means no
    // limit; without this step the cleared value 0 would remain. The other dispatch types leave
    // the field at 0.
    if (DispatchType == WdfIoQueueDispatchParallel) {
        Config->Settings.Parallel.NumberOfPresentedRequests = static_cast<ULONG>(-1);
    }
}
inline VOID WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG Config,
                                                   WDF_IO_QUEUE_DISPATCH_TYPE DispatchType)
{
    // Must come before the flag is set, since it clears the record and DefaultQueue with it.
    WDF_IO_QUEUE_CONFIG_INIT(Config, DispatchType);
    // The default queue gets the requests that no other queue was set up to receive, so a device
    // has at most one.
    Config->DefaultQueue = TRUE;
}

NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config, PWDF_OBJECT_ATTRIBUTES QueueAttributes,
                          WDFQUEUE* Queue, CallSite site = CallSite::current());
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue);

// ---------------------------------------------------------------- requests
enum WDF_REQUEST_TYPE : ULONG {
    // The values match the IRP major function codes, which explains the gaps. Zero is a real type,
    // create, so a cleared record reads as a create request and not as an invalid one.
    WdfRequestTypeCreate = 0x0,
    WdfRequestTypeClose = 0x2,
    WdfRequestTypeRead = 0x3,
    WdfRequestTypeWrite = 0x4,
    WdfRequestTypeDeviceControl = 0xE,
    WdfRequestTypeDeviceControlInternal = 0xF,
    WdfRequestTypeCleanup = 0x12,
    WdfRequestTypeOther = 0x1B,
};

// Type selects the member of Parameters that holds data. Check it first: Length in Read and
// OutputBufferLength in DeviceIoControl share the same storage.
struct WDF_REQUEST_PARAMETERS {
    // A USHORT, where the other records in this header use a ULONG; its size constant below has
    // the same type so the assignment does not narrow.
    USHORT Size;
    UCHAR MinorFunction;
    WDF_REQUEST_TYPE Type;
    union {
        struct {
            size_t Length;
            ULONG Key;
            LONGLONG DeviceOffset;
        } Read;
        struct {
            size_t Length;
            ULONG Key;
            LONGLONG DeviceOffset;
        } Write;
        struct {
            size_t OutputBufferLength;
            size_t InputBufferLength;
            ULONG IoControlCode;
            // The requester's own pointer, used with control codes of the METHOD_NEITHER kind. It
            // is an address in the requester's process, not a system copy of the data.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
    } Parameters;
};
using PWDF_REQUEST_PARAMETERS = WDF_REQUEST_PARAMETERS*;
inline constexpr USHORT WDF_REQUEST_PARAMETERS_SIZE = 32;
// Needed before WdfRequestGetParameters, which reads Size and then fills in the rest.
inline VOID WDF_REQUEST_PARAMETERS_INIT(PWDF_REQUEST_PARAMETERS Parameters)
{
    *Parameters = WDF_REQUEST_PARAMETERS{};
    Parameters->Size = WDF_REQUEST_PARAMETERS_SIZE;
}

// The outcome of a sent request as its completion routine sees it. IoStatus holds the status and
// the byte count, and Type tells which member of Parameters applies.
struct WDF_REQUEST_COMPLETION_PARAMS {
    ULONG Size;
    WDF_REQUEST_TYPE Type;
    IO_STATUS_BLOCK IoStatus;
    union {
        struct {
            WDFMEMORY Buffer;
            size_t Length;
            size_t Offset;
        } Write;
        struct {
            WDFMEMORY Buffer;
            size_t Length;
            size_t Offset;
        } Read;
        struct {
            ULONG IoControlCode;
            struct {
                WDFMEMORY Buffer;
                size_t Offset;
            } Input;
            struct {
                WDFMEMORY Buffer;
                size_t Offset;
                // The output side carries a length and the input side does not, as only output has
                // a transferred amount to report.
                size_t Length;
            } Output;
        } Ioctl;
    } Parameters;
};
using PWDF_REQUEST_COMPLETION_PARAMS = WDF_REQUEST_COMPLETION_PARAMS*;
// No helper sets this one, so a caller of WdfRequestGetCompletionParams clears the record and
// stores this value in Size itself.
inline constexpr ULONG WDF_REQUEST_COMPLETION_PARAMS_SIZE = 44;

using EVT_WDF_REQUEST_COMPLETION_ROUTINE = VOID(WDFREQUEST Request, WDFIOTARGET Target,
                                               PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT Context);
using PFN_WDF_REQUEST_COMPLETION_ROUTINE = EVT_WDF_REQUEST_COMPLETION_ROUTINE*;
using EVT_WDF_REQUEST_CANCEL = VOID(WDFREQUEST Request);
using PFN_WDF_REQUEST_CANCEL = EVT_WDF_REQUEST_CANCEL*;

// The options are single bits and can be combined with OR. WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT
// sets this bit along with the value, so the two stay in step.
inline constexpr ULONG WDF_REQUEST_SEND_OPTION_TIMEOUT = 0x00000001;
inline constexpr ULONG WDF_REQUEST_SEND_OPTION_SYNCHRONOUS = 0x00000002;
inline constexpr ULONG WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE = 0x00000004;
// Hands the request over for good: the driver gets no completion callback and must not touch the
// request after a successful send. It therefore excludes a timeout and a synchronous send.
inline constexpr ULONG WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET = 0x00000008;

struct WDF_REQUEST_SEND_OPTIONS {
    ULONG Size;
    ULONG Flags;
    LONGLONG Timeout;
};
using PWDF_REQUEST_SEND_OPTIONS = WDF_REQUEST_SEND_OPTIONS*;
// Two ULONGs and one 64-bit value: 4 + 4 + 8 = 16.
inline constexpr ULONG WDF_REQUEST_SEND_OPTIONS_SIZE = 16;
inline VOID WDF_REQUEST_SEND_OPTIONS_INIT(PWDF_REQUEST_SEND_OPTIONS Options, ULONG Flags)
{
    *Options = WDF_REQUEST_SEND_OPTIONS{};
    Options->Size = WDF_REQUEST_SEND_OPTIONS_SIZE;
    Options->Flags = Flags;
}
// Adds the timeout bit with OR, so earlier flags survive: Flags of 2 (synchronous) becomes 3. Call
// it after the INIT helper, which would clear both fields. A negative Timeout is relative to now,
// a positive one an absolute system time.
inline VOID WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(PWDF_REQUEST_SEND_OPTIONS Options, LONGLONG Timeout)
{
    Options->Flags |= WDF_REQUEST_SEND_OPTION_TIMEOUT;
    Options->Timeout = Timeout;
}
// Relative time limits are negative counts of 100 ns.
constexpr LONGLONG WDF_REL_TIMEOUT_IN_MS(ULONGLONG ms) { return -static_cast<LONGLONG>(ms * 10000); }
// A second holds 10,000,000 units of 100 ns, so 3 gives -30,000,000. The product is formed in
// unsigned 64-bit arithmetic; it has to stay below 2^63, roughly 9.2 * 10^11 seconds, for the
// result to come out as a proper negative value.
constexpr LONGLONG WDF_REL_TIMEOUT_IN_SEC(ULONGLONG s) { return -static_cast<LONGLONG>(s * 10000000); }

inline constexpr ULONG WDF_REQUEST_REUSE_NO_FLAGS = 0;
inline constexpr ULONG WDF_REQUEST_REUSE_SET_NEW_IRP = 1;
struct WDF_REQUEST_REUSE_PARAMS {
    ULONG Size;
    ULONG Flags;
    NTSTATUS Status;
    PIRP NewIrp;
};
using PWDF_REQUEST_REUSE_PARAMS = WDF_REQUEST_REUSE_PARAMS*;
inline constexpr ULONG WDF_REQUEST_REUSE_PARAMS_SIZE = 16;
// NewIrp stays null. A caller passing WDF_REQUEST_REUSE_SET_NEW_IRP assigns it after this call.
// Status becomes the request's status until the next send replaces it.
inline VOID WDF_REQUEST_REUSE_PARAMS_INIT(PWDF_REQUEST_REUSE_PARAMS Params, ULONG Flags, NTSTATUS Status)
{
    *Params = WDF_REQUEST_REUSE_PARAMS{};
    Params->Size = WDF_REQUEST_REUSE_PARAMS_SIZE;
    Params->Flags = Flags;
    Params->Status = Status;
}

enum WDF_REQUEST_STOP_ACTION_FLAGS : ULONG {
    WdfRequestStopActionInvalid = 0,
    WdfRequestStopActionSuspend = 0x01,
    WdfRequestStopActionPurge = 0x2,
    // A modifier that arrives together with suspend or purge: a cancelable request at suspend
    // gives 0x10000001. Test ActionFlags with a bitwise AND, because comparing for equality misses
    // the combined values. When it is set, the request must be unmarked with
    // WdfRequestUnmarkCancelable before it is acknowledged without requeueing.
    WdfRequestStopRequestCancelable = 0x10000000,
};

// Makes a request the driver owns, for sending to a target. It ends with WdfObjectDelete or with
// its parent, not with WdfRequestComplete, which is for requests received from a queue.
NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES RequestAttributes, WDFIOTARGET IoTarget, WDFREQUEST* Request,
                          CallSite site = CallSite::current());
// Makes a driver-created request ready for another send. It must not still be pending at a target,
// so call this after its completion routine has run. Format it again before sending.
NTSTATUS WdfRequestReuse(WDFREQUEST Request, PWDF_REQUEST_REUSE_PARAMS ReuseParams,
                         CallSite site = CallSite::current());
// Completes a received request exactly once and gives up the handle. The request, its context and
// its buffers may be gone when this returns, so read what is needed beforehand.
VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status, CallSite site = CallSite::current());
// Information is usually the number of bytes transferred. For buffered output it also decides how
// many bytes are copied back to the requester, so it must not exceed the bytes really written.
VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information,
                                       CallSite site = CallSite::current());
VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information, CallSite site = CallSite::current());
NTSTATUS WdfRequestGetStatus(WDFREQUEST Request, CallSite site = CallSite::current());
VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters,
                             CallSite site = CallSite::current());
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST Request);
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST Request);
PIRP WdfRequestWdmGetIrp(WDFREQUEST Request, CallSite site = CallSite::current());
NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY* Memory, CallSite site = CallSite::current());
NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory, CallSite site = CallSite::current());
// Fails if the buffer is shorter than MinimumRequiredLength, so passing the size of the expected
// structure replaces a separate length test. Length receives the full size, which may be larger.
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength, PVOID* Buffer,
                                       size_t* Length, CallSite site = CallSite::current());
// For buffered device control requests the input and output buffers are the same memory. Copy the
// input values out before writing any output, or the first write destroys them.
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize, PVOID* Buffer,
                                        size_t* Length, CallSite site = CallSite::current());
// Keeps the request's present parameters for the next driver down, so no separate format call is
// needed when a received request is passed on unchanged.
VOID WdfRequestFormatRequestUsingCurrentType(WDFREQUEST Request, CallSite site = CallSite::current());
// Set this before WdfRequestSend. The request can complete on another thread before the send
// returns, and a routine set later would be missed.
VOID WdfRequestSetCompletionRoutine(WDFREQUEST Request, PFN_WDF_REQUEST_COMPLETION_ROUTINE CompletionRoutine,
                                    WDFCONTEXT CompletionContext, CallSite site = CallSite::current());
VOID WdfRequestGetCompletionParams(WDFREQUEST Request, PWDF_REQUEST_COMPLETION_PARAMS Params,
                                   CallSite site = CallSite::current());
// FALSE means the request did not reach the target: the completion routine does not run,
// WdfRequestGetStatus gives the reason, and the driver still has to complete the request. After
// TRUE on an asynchronous send, leave the request to its completion routine.
BOOLEAN WdfRequestSend(WDFREQUEST Request, WDFIOTARGET Target, PWDF_REQUEST_SEND_OPTIONS Options,
                       CallSite site = CallSite::current());
// Only asks for cancellation. The completion routine still runs, whatever the result, and the
// request may finish normally if the cancel comes too late. Hold a reference across the call so
// that the handle stays valid.
BOOLEAN WdfRequestCancelSentRequest(WDFREQUEST Request, CallSite site = CallSite::current());
// The answer to EvtIoStop. Requeue TRUE puts the request back in its queue, to be delivered anew
// after power returns; FALSE lets the driver keep it across the stop, with EvtIoResume to follow.
VOID WdfRequestStopAcknowledge(WDFREQUEST Request, BOOLEAN Requeue, CallSite site = CallSite::current());
// Reports an already cancelled request by its return value and does not run the callback then, so
// the caller completes the request itself. That makes it usable while holding a lock that the
// cancel callback also takes.
NTSTATUS WdfRequestMarkCancelableEx(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel,
                                    CallSite site = CallSite::current());
// Returns no status: if the request is already cancelled, the callback may run from inside this
// call. Do not hold a lock that the callback needs.
VOID WdfRequestMarkCancelable(WDFREQUEST Request, PFN_WDF_REQUEST_CANCEL EvtRequestCancel,
                              CallSite site = CallSite::current());
// Call before completing a cancelable request. STATUS_CANCELLED means the cancel callback has run
// or will run and completes the request, so the caller must leave it alone; completing it here too
// would complete it twice.
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST Request, CallSite site = CallSite::current());
// For long work on a request that is not marked cancelable: poll it between steps and complete
// early with STATUS_CANCELLED.
BOOLEAN WdfRequestIsCanceled(WDFREQUEST Request, CallSite site = CallSite::current());

// ---------------------------------------------------------------- I/O targets
enum WDF_IO_TARGET_OPEN_TYPE : ULONG {
    WdfIoTargetOpenUndefined = 0,
    WdfIoTargetOpenUseExistingDevice = 1,
    WdfIoTargetOpenByName = 2,
    WdfIoTargetOpenReopen = 3,
    WdfIoTargetOpenLocalTargetByFile = 4,
};

enum WDF_IO_TARGET_SENT_IO_ACTION : ULONG {
    WdfIoTargetSentIoUndefined = 0,
    // Cancelling also waits for the sent requests to complete, as the next value does. Only
    // WdfIoTargetLeaveSentIoPending lets a stop return with requests still outstanding.
    WdfIoTargetCancelSentIo = 1,
    WdfIoTargetWaitForSentIoToComplete = 2,
    WdfIoTargetLeaveSentIoPending = 3,
};

enum WDF_IO_TARGET_STATE : ULONG {
    WdfIoTargetStateUndefined = 0,
    WdfIoTargetStarted = 1,
    WdfIoTargetStopped = 2,
    // Closed for a pending removal but able to be reopened, unlike WdfIoTargetClosed.
    WdfIoTargetClosedForQueryRemove = 3,
    WdfIoTargetClosed = 4,
    WdfIoTargetDeleted = 5,
    WdfIoTargetPurged = 6,
};

using EVT_WDF_IO_TARGET_QUERY_REMOVE = NTSTATUS(WDFIOTARGET IoTarget);
using PFN_WDF_IO_TARGET_QUERY_REMOVE = EVT_WDF_IO_TARGET_QUERY_REMOVE*;
using EVT_WDF_IO_TARGET_REMOVE_CANCELED = VOID(WDFIOTARGET IoTarget);
using PFN_WDF_IO_TARGET_REMOVE_CANCELED = EVT_WDF_IO_TARGET_REMOVE_CANCELED*;
using EVT_WDF_IO_TARGET_REMOVE_COMPLETE = VOID(WDFIOTARGET IoTarget);
using PFN_WDF_IO_TARGET_REMOVE_COMPLETE = EVT_WDF_IO_TARGET_REMOVE_COMPLETE*;

// Type decides which members matter: opening by name uses TargetDeviceName and the access fields,
// a reopen takes them from the earlier open. The three callbacks follow the removal of the target
// device; a driver that supplies them does the closing and reopening itself.
struct WDF_IO_TARGET_OPEN_PARAMS {
    ULONG Size;
    WDF_IO_TARGET_OPEN_TYPE Type;
    PFN_WDF_IO_TARGET_QUERY_REMOVE EvtIoTargetQueryRemove;
    PFN_WDF_IO_TARGET_REMOVE_CANCELED EvtIoTargetRemoveCanceled;
    PFN_WDF_IO_TARGET_REMOVE_COMPLETE EvtIoTargetRemoveComplete;
    PDEVICE_OBJECT TargetDeviceObject;
    PFILE_OBJECT TargetFileObject;
    UNICODE_STRING TargetDeviceName;
    ACCESS_MASK DesiredAccess;
    ULONG ShareAccess;
    ULONG FileAttributes;
    ULONG CreateDisposition;
    ULONG CreateOptions;
    PVOID EaBuffer;
    ULONG EaBufferLength;
    PLONGLONG AllocationSize;
    ULONG FileInformation;
};
using PWDF_IO_TARGET_OPEN_PARAMS = WDF_IO_TARGET_OPEN_PARAMS*;
// Sixteen four-byte members and one 8-byte UNICODE_STRING: 16 * 4 + 8 = 72.
inline constexpr ULONG WDF_IO_TARGET_OPEN_PARAMS_SIZE = 72;

// ShareAccess stays 0, which shares the target with nobody else; a caller that allows other opens
// sets it after this call.
inline VOID WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(PWDF_IO_TARGET_OPEN_PARAMS Params,
                                                        PCUNICODE_STRING TargetDeviceName,
                                                        ACCESS_MASK DesiredAccess)
{
    *Params = WDF_IO_TARGET_OPEN_PARAMS{};
    Params->Size = WDF_IO_TARGET_OPEN_PARAMS_SIZE;
    Params->Type = WdfIoTargetOpenByName;
    // Copies the string descriptor and not the characters, so the name's buffer must stay valid
    // until WdfIoTargetOpen has returned. The pointer is dereferenced here and must not be null.
    Params->TargetDeviceName = *TargetDeviceName;
    Params->DesiredAccess = DesiredAccess;
    Params->CreateOptions = FILE_NON_DIRECTORY_FILE;
}
// For a target that was opened before, typically in the remove-canceled callback after
// WdfIoTargetCloseForQueryRemove. Name and access need not be given again.
inline VOID WDF_IO_TARGET_OPEN_PARAMS_INIT_REOPEN(PWDF_IO_TARGET_OPEN_PARAMS Params)
{
    *Params = WDF_IO_TARGET_OPEN_PARAMS{};
    Params->Size = WDF_IO_TARGET_OPEN_PARAMS_SIZE;
    Params->Type = WdfIoTargetOpenReopen;
}

// The new target is closed and unusable until WdfIoTargetOpen succeeds. Device becomes its default
// parent, so the target goes away with the device.
NTSTATUS WdfIoTargetCreate(WDFDEVICE Device, PWDF_OBJECT_ATTRIBUTES IoTargetAttributes, WDFIOTARGET* IoTarget,
                           CallSite site = CallSite::current());
NTSTATUS WdfIoTargetOpen(WDFIOTARGET IoTarget, PWDF_IO_TARGET_OPEN_PARAMS OpenParams,
                         CallSite site = CallSite::current());
VOID WdfIoTargetClose(WDFIOTARGET IoTarget, CallSite site = CallSite::current());
// Use this from the query-remove callback. It drops the handle so the removal can go on, yet keeps
// what a later reopen needs. WdfIoTargetClose is for the remove-complete case.
VOID WdfIoTargetCloseForQueryRemove(WDFIOTARGET IoTarget, CallSite site = CallSite::current());
NTSTATUS WdfIoTargetStart(WDFIOTARGET IoTarget, CallSite site = CallSite::current());
// Action decides the fate of requests already sent. The cancelling and waiting choices block until
// they complete, so do not hold a lock that their completion routines take. WdfIoTargetStart
// resumes sending.
VOID WdfIoTargetStop(WDFIOTARGET IoTarget, WDF_IO_TARGET_SENT_IO_ACTION Action,
                     CallSite site = CallSite::current());
WDF_IO_TARGET_STATE WdfIoTargetGetState(WDFIOTARGET IoTarget);
WDFDEVICE WdfIoTargetGetDevice(WDFIOTARGET IoTarget);
PDEVICE_OBJECT WdfIoTargetWdmGetTargetDeviceObject(WDFIOTARGET IoTarget);
PDEVICE_OBJECT WdfIoTargetWdmGetTargetPhysicalDevice(WDFIOTARGET IoTarget);
PFILE_OBJECT WdfIoTargetWdmGetTargetFileObject(WDFIOTARGET IoTarget);
// The target for the next lower driver in the device's own stack. The framework creates it with
// the device, so it is not opened or closed by name like those from WdfIoTargetCreate.
WDFIOTARGET WdfDeviceGetIoTarget(WDFDEVICE Device);

// Prepares the request without sending it; WdfRequestSend does that. The target's read output
// lands in OutputBuffer, which must remain valid until completion. Format again after each
// WdfRequestReuse, since the reuse discards the earlier setup.
NTSTATUS WdfIoTargetFormatRequestForRead(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY OutputBuffer,
                                         PWDFMEMORY_OFFSET OutputBufferOffset, PLONGLONG DeviceOffset,
                                         CallSite site = CallSite::current());
NTSTATUS WdfIoTargetFormatRequestForWrite(WDFIOTARGET IoTarget, WDFREQUEST Request, WDFMEMORY InputBuffer,
                                          PWDFMEMORY_OFFSET InputBufferOffset, PLONGLONG DeviceOffset,
                                          CallSite site = CallSite::current());
NTSTATUS WdfIoTargetFormatRequestForIoctl(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                          WDFMEMORY InputBuffer, PWDFMEMORY_OFFSET InputBufferOffset,
                                          WDFMEMORY OutputBuffer, PWDFMEMORY_OFFSET OutputBufferOffset,
                                          CallSite site = CallSite::current());
// Formats, sends and waits in one step, so it must run where blocking is allowed, at
// PASSIVE_LEVEL. Without a timeout in RequestOptions it waits as long as the target takes.
// BytesReturned reports how much of the output buffer is filled; do not read past it.
NTSTATUS WdfIoTargetSendIoctlSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request, ULONG IoctlCode,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PWDF_MEMORY_DESCRIPTOR OutputBuffer,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesReturned,
                                           CallSite site = CallSite::current());
NTSTATUS WdfIoTargetSendReadSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                          PWDF_MEMORY_DESCRIPTOR OutputBuffer, PLONGLONG DeviceOffset,
                                          PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesRead,
                                          CallSite site = CallSite::current());
NTSTATUS WdfIoTargetSendWriteSynchronously(WDFIOTARGET IoTarget, WDFREQUEST Request,
                                           PWDF_MEMORY_DESCRIPTOR InputBuffer, PLONGLONG DeviceOffset,
                                           PWDF_REQUEST_SEND_OPTIONS RequestOptions, PULONG_PTR BytesWritten,
                                           CallSite site = CallSite::current());

// ---------------------------------------------------------------- child devices (static list, PDO)
using EVT_WDF_DEVICE_ENABLE_WAKE_AT_BUS = NTSTATUS(WDFDEVICE Device, SYSTEM_POWER_STATE PowerState);
using PFN_WDF_DEVICE_ENABLE_WAKE_AT_BUS = EVT_WDF_DEVICE_ENABLE_WAKE_AT_BUS*;
using EVT_WDF_DEVICE_DISABLE_WAKE_AT_BUS = VOID(WDFDEVICE Device);
using PFN_WDF_DEVICE_DISABLE_WAKE_AT_BUS = EVT_WDF_DEVICE_DISABLE_WAKE_AT_BUS*;
using EVT_WDF_DEVICE_RESOURCES_QUERY = NTSTATUS(WDFDEVICE Device, WDFCMRESLIST Resources);
using EVT_WDF_DEVICE_RESOURCE_REQUIREMENTS_QUERY = NTSTATUS(WDFDEVICE Device, PVOID IoResourceRequirementsList);
using EVT_WDF_DEVICE_EJECT = NTSTATUS(WDFDEVICE Device);
using EVT_WDF_DEVICE_SET_LOCK = NTSTATUS(WDFDEVICE Device, BOOLEAN IsLocked);

// Callbacks for a device the driver enumerates as a bus. They add to the Plug and Play and power
// policy callbacks, which are set separately on the same init record.
struct WDF_PDO_EVENT_CALLBACKS {
    ULONG Size;
    EVT_WDF_DEVICE_RESOURCES_QUERY* EvtDeviceResourcesQuery;
    EVT_WDF_DEVICE_RESOURCE_REQUIREMENTS_QUERY* EvtDeviceResourceRequirementsQuery;
    EVT_WDF_DEVICE_EJECT* EvtDeviceEject;
    EVT_WDF_DEVICE_SET_LOCK* EvtDeviceSetLock;
    PFN_WDF_DEVICE_ENABLE_WAKE_AT_BUS EvtDeviceEnableWakeAtBus;
    PFN_WDF_DEVICE_DISABLE_WAKE_AT_BUS EvtDeviceDisableWakeAtBus;
    PVOID EvtDeviceReportedMissing;
};
using PWDF_PDO_EVENT_CALLBACKS = WDF_PDO_EVENT_CALLBACKS*;
// Size plus seven pointer members: 8 * 4 = 32.
inline constexpr ULONG WDF_PDO_EVENT_CALLBACKS_SIZE = 32;
inline VOID WDF_PDO_EVENT_CALLBACKS_INIT(PWDF_PDO_EVENT_CALLBACKS Callbacks)
{
    *Callbacks = WDF_PDO_EVENT_CALLBACKS{};
    Callbacks->Size = WDF_PDO_EVENT_CALLBACKS_SIZE;
}

// Starts a child device: allocate the record, give it its IDs and text, create the device, then
// add it with WdfFdoAddStaticChild. Failure is a null return rather than a status. If a later step
// fails before the device exists, release the record with WdfDeviceInitFree.
PWDFDEVICE_INIT WdfPdoInitAllocate(WDFDEVICE ParentDevice, CallSite site = CallSite::current());
VOID WdfPdoInitSetEventCallbacks(PWDFDEVICE_INIT DeviceInit, PWDF_PDO_EVENT_CALLBACKS DispatchTable);
NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID,
                                  CallSite site = CallSite::current());
// Tells apart children that have the same device ID, so two such children under one parent need
// different instance IDs. Keep it the same across restarts, or the system treats the child as a
// new device.
NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID,
                                    CallSite site = CallSite::current());
// Call once for each ID, most specific first, as the order is the order in which the system tries
// to match a driver.
NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID,
                                 CallSite site = CallSite::current());
NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID,
                                   CallSite site = CallSite::current());
NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, ULONG LocaleId,
                                 CallSite site = CallSite::current());
// Names the locale to fall back on when the requested one has no text, so it must be one that was
// passed to WdfPdoInitAddDeviceText.
VOID WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, ULONG LocaleId);
VOID WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT DeviceInit);
VOID WdfPdoMarkMissing(WDFDEVICE Device, CallSite site = CallSite::current());
// Same request as WdfPdoMarkMissing, with the outcome returned. Marking a child starts its
// removal; the device object goes away later, so the handle must not be treated as deleted at this
// point.
NTSTATUS WdfPdoMarkMissingEx(WDFDEVICE Device, CallSite site = CallSite::current());
WDFDEVICE WdfPdoGetParent(WDFDEVICE Device);

struct WDF_CHILD_RETRIEVE_INFO;
enum WDF_RETRIEVE_CHILD_FLAGS : ULONG {
    WdfRetrieveUnspecified = 0,
    WdfRetrievePresentChildren = 0x1,
    WdfRetrieveMissingChildren = 0x2,
    WdfRetrievePendingChildren = 0x4,
    // 0x1 | 0x4 = 0x5: children already reported plus those added but not yet reported.
    WdfRetrieveAddedChildren = WdfRetrievePresentChildren | WdfRetrievePendingChildren,
    // 0x1 | 0x4 | 0x2 = 0x7, so children on their way out are included as well.
    WdfRetrieveAllChildren = WdfRetrievePresentChildren | WdfRetrievePendingChildren | WdfRetrieveMissingChildren,
};
// Holds back changes to the child list while it is walked. Every lock needs its unlock, also on an
// early exit from the loop; until then, additions and removals do not take effect.
VOID WdfFdoLockStaticChildListForIteration(WDFDEVICE Fdo, CallSite site = CallSite::current());
// Start with a null PreviousChild, then pass the last result back in until null is returned. Call
// it between the lock and unlock calls. Flags selects which children appear, for example
// WdfRetrieveAddedChildren to skip those marked missing.
WDFDEVICE WdfFdoRetrieveNextStaticChild(WDFDEVICE Fdo, WDFDEVICE PreviousChild, ULONG Flags,
                                        CallSite site = CallSite::current());
VOID WdfFdoUnlockStaticChildListFromIteration(WDFDEVICE Fdo, CallSite site = CallSite::current());
// Hands a created child to the parent's list so that it gets reported to the system. If this fails
// the child is still the driver's, which should delete it with WdfObjectDelete. After success, use
// WdfPdoMarkMissing to remove it.
NTSTATUS WdfFdoAddStaticChild(WDFDEVICE Fdo, WDFDEVICE Child, CallSite site = CallSite::current());
