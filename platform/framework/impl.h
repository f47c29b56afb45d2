// The framework's own state behind vxa::Framework: the object table, the
// driver, the devices, the device-init records and the physical device
// objects of the nodes it was asked to add devices for.
//
// Thread-safety: the object table has its own lock; everything else here is
// guarded by mutex_. No lock is held while driver code runs.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/framework/object.h"
#include "platform/framework/pnp.h"
#include "platform/framework/types.h"
#include "platform/host/entry.h"
#include "platform/host/framework.h"
#include "platform/host/machine.h"

namespace vxa {

class Framework::Impl {
public:
    Impl() = default;
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    fx::ObjectTable& Objects() { return objects_; }

    // The driver object once WdfDriverCreate succeeded; NULL otherwise.
    std::shared_ptr<fx::FxDriver> Driver() const;
    void SetDriver(std::shared_ptr<fx::FxDriver> driver);
    // The DRIVER_OBJECT and registry path LoadDriver made for DriverEntry.
    PDRIVER_OBJECT WdmDriver() { return wdmDriver_.get(); }
    PUNICODE_STRING RegistryPath() { return &registryPathView_; }

    // Device-init records.
    WDFDEVICE_INIT* NewDeviceInit(WDFDEVICE_INIT::Kind kind, const CallSite& site);
    enum class InitUse { Configure, Create, Free };
    // The record behind a driver's pointer, or NULL after reporting: unknown
    // (InvalidHandle); configured or created from after its device was
    // created (PdoInitOrder); used after it was freed, freed twice or after
    // its device was created, or a framework-owned record freed (PdoInitFree).
    WDFDEVICE_INIT* CheckDeviceInit(PWDFDEVICE_INIT init, InitUse use, const char* call, const CallSite& site);
    // Frees a record the framework handed out and the driver did not consume.
    void ReleaseDeviceInit(WDFDEVICE_INIT* init, const CallSite& site);
    // Child records neither consumed nor freed: of one bus device, or of
    // all when parent is NULL (child_pdo.cpp).
    std::vector<WDFDEVICE_INIT*> OpenChildInits(WDFDEVICE parent) const;

    void AddDeviceToList(WDFDEVICE device);
    void RemoveDeviceFromList(WDFDEVICE device);
    std::vector<WDFDEVICE> DeviceList() const;

    // The physical device object of a node: its PlatformData points to the
    // node. Made on first need and kept, as the bus driver keeps its PDOs.
    PDEVICE_OBJECT PhysicalDeviceObjectOf(PhysicalDevice& node);
    // "\Device\0000000N", for devices that need a name.
    std::u16string NewDeviceName();

    // The system power action the machine is carrying out.
    POWER_ACTION SystemPowerAction() const;
    void SetSystemPowerAction(POWER_ACTION action);

    // Plug and Play and power for all devices (pnp*.cpp).
    fx::PnpShared& Pnp() { return pnp_; }

    NTSTATUS Load(DRIVER_INITIALIZE* driverEntry, const std::u16string& registryPath);
    NTSTATUS AddDevice(PhysicalDevice& node, WDFDEVICE* device);
    void RemoveDevice(WDFDEVICE device);
    void Unload();

private:
    void DeleteDriverAndCheckLeaks(const CallSite& site);
    void ReportLeaks(const CallSite& site);

    fx::ObjectTable objects_;

    mutable std::mutex mutex_;
    std::shared_ptr<fx::FxDriver> driver_;
    std::unique_ptr<DRIVER_OBJECT> wdmDriver_;
    std::u16string registryPath_;
    std::u16string driverName_;
    UNICODE_STRING registryPathView_{};
    std::vector<std::unique_ptr<WDFDEVICE_INIT>> inits_;
    std::vector<WDFDEVICE> devices_;
    std::map<PhysicalDevice*, std::unique_ptr<DEVICE_OBJECT>> physicalDevices_;
    ULONG deviceNames_ = 0;
    POWER_ACTION powerAction_ = PowerActionNone;
    fx::PnpShared pnp_;  // last: its power thread stops before the rest goes
};

namespace fx {

// The framework of the current machine.
inline Framework::Impl& Fx() { return Machine::Current().Fx().Internals(); }
inline ObjectTable& Objects() { return Fx().Objects(); }

// The default parent of most objects: the driver, when there is one.
Object* DriverAsParent();

}  // namespace fx
}  // namespace vxa
