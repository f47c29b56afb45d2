// The framework as the machine drives it: loading a driver, adding a device
// for a physical node, removing devices, unloading; and what the framework
// knows about its objects, for checks and for `dt`.
//
// Threading: LoadDriver, AddDevice, RemoveDevice and UnloadDriver run the
// driver's callbacks on the calling thread, which must be the machine's
// Plug and Play worker (a registered thread at PASSIVE_LEVEL). Queries may be
// made from any thread.
#pragma once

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

// What device add asked the framework for, as the framework recorded it.
struct DeviceSettings {
    ULONG deviceType = 0;
    bool exclusive = false;
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    std::optional<WDF_FILEOBJECT_CONFIG> fileObjectConfig;
    std::optional<WDF_OBJECT_ATTRIBUTES> fileObjectAttributes;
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
    // Deletes a device that is not started (its children and objects with it).
    void RemoveDevice(WDFDEVICE device);
    // Deletes the driver object (cleanup callback, objects parented to it),
    // then checks ObjectLeaks and PoolTracking. Devices still present are
    // removed first.
    void UnloadDriver();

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
