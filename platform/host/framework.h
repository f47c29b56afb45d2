// The framework as the machine drives it: loading a driver, adding a device
// for a physical node, removing devices, unloading; and what the framework
// knows about its objects, for checks and for `dt`.
//
// Threading: LoadDriver, AddDevice, RemoveDevice and UnloadDriver run the
// driver's callbacks on the calling thread, which must be the machine's
// Plug and Play worker (a registered thread at PASSIVE_LEVEL). Queries may be
// made from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wdf.h"

namespace vxa {

// A physical device node as the bus driver below reports it.
struct PhysicalDevice {
    std::u16string instancePath = u"ACPI\\VXA6180\\0";
    std::optional<std::u16string> enumeratorName = u"ACPI";          // nothing: unreadable
    std::optional<std::vector<std::u16string>> hardwareIds;           // nothing: unreadable
    std::vector<std::u16string> compatibleIds;
    std::string hardwareKeyPath;  // the node's device parameters key in the registry
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> rawResources;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translatedResources;
    CCHAR stackSize = 1;  // of the physical device object
};

// One live framework object, for ObjectLeaks.
struct LiveObject {
    std::string type;  // "WDFDEVICE", "WDFWAITLOCK", ...
    std::string site;  // creation site
    WDFOBJECT handle;
};

// A child's identity as its bus device described it on the child's
// initialization record: what the system reads from the child's node.
struct ChildIdentity {
    struct Text {
        std::u16string description;
        std::u16string location;
        ULONG localeId = 0;
    };
    std::u16string deviceId;
    std::vector<std::u16string> hardwareIds;    // in the order added
    std::vector<std::u16string> compatibleIds;  // in the order added
    std::u16string instanceId;
    std::vector<Text> texts;  // one per locale
    std::optional<ULONG> defaultLocale;
    bool forwardingToParentAllowed = false;
    std::optional<WDF_PDO_EVENT_CALLBACKS> pdoCallbacks;
};

// What device add asked the framework for, as the framework recorded it.
struct DeviceSettings {
    ULONG deviceType = 0;
    bool exclusive = false;
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    std::optional<WDF_FILEOBJECT_CONFIG> fileObjectConfig;
    std::optional<WDF_OBJECT_ATTRIBUTES> fileObjectAttributes;
    std::optional<WDF_OBJECT_ATTRIBUTES> requestAttributes;
    std::optional<WDF_PNPPOWER_EVENT_CALLBACKS> pnpPowerCallbacks;
    std::optional<WDF_POWER_POLICY_EVENT_CALLBACKS> powerPolicyCallbacks;
    std::optional<WDF_DEVICE_STATE> deviceState;
    std::optional<PNP_BUS_INFORMATION> busInformation;
    std::optional<WDF_IO_QUEUE_CONFIG> defaultQueueConfig;
    std::optional<WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS> idleSettings;
    std::optional<WDF_DEVICE_PNP_CAPABILITIES> pnpCapabilities;
    std::optional<WDF_DEVICE_POWER_CAPABILITIES> powerCapabilities;
    bool powerPolicyOwner = true;  // a function driver owns power policy unless it says otherwise
    std::vector<std::u16string> symbolicLinks;
    std::vector<std::u16string> interfaceLinks;
    std::u16string deviceName;  // "\Device\..." the framework gave the device object
    std::optional<ChildIdentity> childIdentity;  // a child's, from WdfPdoInit* on its record
};

// Where a device stands in the framework's Plug and Play and power state
// machine. SystemLowPower: out of D0 for a system sleep, hibernate or
// shutdown; IdleLowPower: out of D0 because it was idle in S0.
enum class DevicePnpState { Added, Working, StartFailed, Stopped, SystemLowPower, IdleLowPower, Removed };
const char* DevicePnpStateName(DevicePnpState state);

// What a start did: each callback's result, nothing where it was not called.
struct StartOutcome {
    NTSTATUS status = STATUS_SUCCESS;
    std::optional<NTSTATUS> prepareHardware;
    std::optional<NTSTATUS> d0Entry;
};

// A child in its bus device's static child list. Pending: added, not yet
// reported to the Plug and Play manager; Present: reported; Missing:
// reported missing and not yet removed.
enum class ChildPresence { Pending, Present, Missing };
struct StaticChild {
    WDFDEVICE device = nullptr;
    ChildPresence presence = ChildPresence::Pending;
    DevicePnpState state = DevicePnpState::Added;
};

class Framework {
public:
    Framework();
    ~Framework();

    NTSTATUS LoadDriver(DRIVER_INITIALIZE* driverEntry, const std::u16string& registryPath);
    bool DriverLoaded() const;
    // Builds a device-init record for the node and calls the device-add
    // callback. On failure the framework deletes the partly built device
    // and everything parented to it; *device is then NULL.
    NTSTATUS AddDevice(PhysicalDevice& node, WDFDEVICE* device);
    // Removes a device: its children first, then its own removal callbacks
    // if it was started, then deletes it with everything parented to it.
    void RemoveDevice(WDFDEVICE device);
    // Deletes the driver object (cleanup callback, objects parented to it),
    // then checks ObjectLeaks and PoolTracking. Devices still present are
    // removed first.
    void UnloadDriver();

    // Plug and Play and power, as the Plug and Play and power managers send
    // them. Each runs the driver's callbacks on the calling thread, which
    // must be the Plug and Play worker, one device at a time. A bus device's
    // children power down before it and up after it, stop and go before it.
    // An event the device's state does not allow is refused with
    // STATUS_INVALID_DEVICE_STATE and changes nothing. A device that failed
    // to start or to come back to D0 has its hardware released and its
    // queues purged, and waits for its removal.
    StartOutcome StartDevice(WDFDEVICE device);  // a child only under a working bus device
    NTSTATUS StopDevice(WDFDEVICE device);    // query-stop, then stop
    NTSTATUS QueryRemoveDevice(WDFDEVICE device);  // query-remove, then the removal of RemoveDevice
    // The hardware is gone: the tree's surprise-removal callbacks, power-down
    // and release-hardware; its I/O fails from then on. The devices and their
    // open file objects stay: the manager sends the removal (RemoveDevice)
    // once no handle is open, and a handle closed meanwhile gets its cleanup
    // and close callbacks.
    NTSTATUS SurpriseRemoveDevice(WDFDEVICE device);
    // Whether a handle of the device or of its children is open.
    bool HasOpenHandles(WDFDEVICE device) const;
    // False when no handle of the tree is open; otherwise the callback runs
    // once, on the thread that closes the last one (NULL forgets it).
    bool WhenHandlesClosed(WDFDEVICE device, std::function<void()> callback);
    // PowerActionSleep (D3), PowerActionHibernate (D3), PowerActionShutdown,
    // ShutdownReset or ShutdownOff (D3Final).
    NTSTATUS SetSystemPower(WDFDEVICE device, POWER_ACTION action);
    // Idle in S0 per the device's S0-idle settings: the idle timeout passes
    // in virtual time, then a device with no request in progress powers down
    // to its idle state. STATUS_INVALID_DEVICE_REQUEST when idle is not
    // enabled, STATUS_DEVICE_BUSY when a request is in progress.
    NTSTATUS IdleDevice(WDFDEVICE device);
    // The system resumes, or an idle device powers up. On the system's
    // return an idle-enabled device that does not power up on system wake
    // stays in its idle state while no request is in progress; I/O at a
    // power-managed queue, or the next WakeDevice, brings it back.
    NTSTATUS WakeDevice(WDFDEVICE device);
    // The child's power-policy owner arms or disarms wake at the bus.
    NTSTATUS ArmWakeAtBus(WDFDEVICE child, SYSTEM_POWER_STATE systemState);
    NTSTATUS DisarmWakeAtBus(WDFDEVICE child);
    DevicePnpState PnpState(WDFDEVICE device) const;
    WDF_POWER_DEVICE_STATE PowerState(WDFDEVICE device) const;

    // The bus relations query: pending children are reported present, and
    // children reported missing are removed and deleted. Returns the list
    // as it stands afterwards.
    std::vector<StaticChild> EnumerateChildren(WDFDEVICE device);
    std::vector<StaticChild> StaticChildren(WDFDEVICE device) const;
    // Every callback the framework made for Plug and Play and power, and every
    // event it dropped or refused, in order: "WDFDEVICE 0x...: EvtDeviceD0Entry(...) -> STATUS_SUCCESS".
    std::vector<std::string> PnpLog() const;

    std::vector<WDFDEVICE> Devices() const;
    const DeviceSettings* Settings(WDFDEVICE device) const;
    PhysicalDevice* Node(WDFDEVICE device) const;
    // A context by its registered type name, or NULL.
    PVOID FindContext(WDFOBJECT object, const std::string& typeName) const;
    std::vector<LiveObject> LiveObjects() const;
    WDFDRIVER Driver() const;

    class Impl;
    Impl& Internals() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace vxa
