// A tiny driver for the framework's tests, and a fixture that loads it.
// The driver's entry creates the framework driver object with a cleanup
// callback; its device add runs whatever the test put in TinyDriver. Tests
// run one at a time, so plain statics serve as the driver's globals, reset
// by the fixture.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/host/framework.h"
#include "platform/host/machine.h"
#include "platform/wdf.h"
#include "tests/support/fixture.h"

namespace vxa::test {

struct TinyDriver {
    static inline std::function<NTSTATUS(PDRIVER_OBJECT, PUNICODE_STRING)> entry;
    static inline std::function<NTSTATUS(WDFDRIVER, PWDFDEVICE_INIT)> deviceAdd;
    static inline int driverCleanups = 0;
    static inline int deviceAdds = 0;

    static void Reset()
    {
        entry = CreateDriver;
        deviceAdd = nullptr;
        driverCleanups = 0;
        deviceAdds = 0;
    }

    static NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
    {
        return entry(driverObject, registryPath);
    }

    static NTSTATUS DeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT init)
    {
        ++deviceAdds;
        return deviceAdd ? deviceAdd(driver, init) : STATUS_SUCCESS;
    }

    static VOID DriverCleanup(WDFOBJECT) { ++driverCleanups; }

    // What a driver's entry usually does.
    static NTSTATUS CreateDriver(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
    {
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, DeviceAdd);
        config.DriverPoolTag = MakePoolTag('T', 'i', 'n', 'y');
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.EvtCleanupCallback = DriverCleanup;
        return WdfDriverCreate(driverObject, registryPath, &attributes, &config, nullptr);
    }

    // A device add that only creates the device, with an optional context.
    static NTSTATUS CreatePlainDevice(PWDFDEVICE_INIT init, WDFDEVICE* device,
                                      PCWDF_OBJECT_CONTEXT_TYPE_INFO context = nullptr)
    {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ContextTypeInfo = context;
        return WdfDeviceCreate(&init, &attributes, device);
    }
};

class FrameworkTest : public MachineTest {
protected:
    static constexpr const char16_t* kRegistryPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tinydrv";
    static constexpr const char* kHardwareKey =
        "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ACPI\\VXA6180\\0\\Device Parameters";

    void SetUp() override
    {
        MachineTest::SetUp();
        TinyDriver::Reset();
        node_.hardwareIds = std::vector<std::u16string>{u"ACPI\\VEN_VXA&DEV_6180&REV_0001", u"ACPI\\VXA6180"};
        node_.hardwareKeyPath = kHardwareKey;
        node_.stackSize = 3;
    }

    void TearDown() override
    {
        if (fx().DriverLoaded()) {
            fx().UnloadDriver();
        }
        MachineTest::TearDown();
    }

    Framework& fx() { return machine().Fx(); }

    void Load() { ASSERT_EQ(fx().LoadDriver(TinyDriver::DriverEntry, kRegistryPath), STATUS_SUCCESS); }

    // Adds a device for node_ with the test's device add.
    WDFDEVICE Add(NTSTATUS expected = STATUS_SUCCESS)
    {
        WDFDEVICE device = nullptr;
        EXPECT_EQ(fx().AddDevice(node_, &device), expected);
        return device;
    }

    // Objects of a type still alive.
    size_t LiveCount(const std::string& type)
    {
        size_t count = 0;
        for (const auto& object : fx().LiveObjects()) {
            count += object.type == type ? 1 : 0;
        }
        return count;
    }

    size_t BreachCount(const std::string& rule)
    {
        size_t count = 0;
        for (const auto& breach : machine().Checks().Breaches()) {
            count += breach.rule == rule ? 1 : 0;
        }
        return count;
    }

    const Breach* LastBreach()
    {
        breaches_ = machine().Checks().Breaches();
        return breaches_.empty() ? nullptr : &breaches_.back();
    }

    PhysicalDevice node_;

private:
    std::vector<Breach> breaches_;
};

inline UNICODE_STRING Counted(const char16_t* text)
{
    UNICODE_STRING counted;
    RtlInitUnicodeString(&counted, text);
    return counted;
}

inline WDF_OBJECT_ATTRIBUTES AttributesWithParent(WDFOBJECT parent)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = parent;
    return attributes;
}

}  // namespace vxa::test
