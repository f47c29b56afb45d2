// A machine with the driver's service and one receiver node, for tests that
// load the driver, add its device and look at the function device's record.
// Every trace event is formatted, so the driver's format strings go through
// the kernel formatter too.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/prototypes.h"
#include "platform/host/framework.h"
#include "platform/host/machine.h"
#include "platform/host/names.h"
#include "platform/host/registry.h"
#include "platform/host/text.h"
#include "platform/host/trace.h"
#include "tests/support/fixture.h"
#include "util/trace.h"

namespace vxa::test {

inline const std::u16string kServicePath = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vxagnss";
inline const std::string kServiceKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vxagnss";
inline const std::string kParametersKey = kServiceKey + "\\Parameters";
inline const std::string kHardwareKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Enum\\ACPI\\VXA6180\\0\\Device Parameters";
inline const std::string kRadioKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\RadioManagement\\Misc\\VxaGnssRadioManager\\Location\\HAL";

class DriverTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        machine().Tracing().Enable(0x3FF, TRACE_LEVEL_VERBOSE);
        machine().Registry().CreateKey(kServiceKey);
        machine().Registry().CreateKey(kHardwareKey);
        node_.hardwareKeyPath = kHardwareKey;
        node_.hardwareIds = std::vector<std::u16string>{u"ACPI\\VEN_VXA&DEV_6180&REV_0001", u"ACPI\\VXA6180"};
    }

    void TearDown() override
    {
        // Unloading checks ObjectLeaks and PoolTracking; a breach fails the test.
        if (machine().Fx().DriverLoaded()) {
            machine().Fx().UnloadDriver();
        }
        MachineTest::TearDown();
    }

    NTSTATUS Load() { return machine().Fx().LoadDriver(DriverEntry, kServicePath); }

    // Loads the driver if needed and adds the node; device_ is NULL on failure.
    NTSTATUS Add()
    {
        if (!machine().Fx().DriverLoaded()) {
            const NTSTATUS status = Load();
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        device_ = nullptr;
        return machine().Fx().AddDevice(node_, &device_);
    }

    PFDO_EXTENSION Fdo()
    {
        return static_cast<PFDO_EXTENSION>(
            machine().Fx().FindContext(WdfObjectFromHandle(device_), "FDO_EXTENSION"));
    }

    void SetValue(const std::string& key, const std::string& name, RegistryValue value)
    {
        machine().Registry().CreateKey(key);
        machine().Registry().SetValue(key, name, std::move(value));
    }

    // Keys, buffers, collections and their strings that configuration and
    // identity use live only during the call; none may stay with the driver.
    void ExpectNoTransientObjects()
    {
        const auto live = machine().Fx().LiveObjects();
        for (const LiveObject& object : live) {
            EXPECT_TRUE(object.type != "WDFKEY" && object.type != "WDFMEMORY" && object.type != "WDFCOLLECTION")
                << object.type << " created at " << object.site;
        }
    }

    // Whether an event of exactly this level carries the text.
    bool Traced(UCHAR level, const std::string& text)
    {
        const auto events = machine().Tracing().Events();
        return std::any_of(events.begin(), events.end(), [&](const TraceEvent& event) {
            return event.level == level && event.text.find(text) != std::string::npos;
        });
    }

    size_t CountTraced(const std::string& text)
    {
        const auto events = machine().Tracing().Events();
        return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const TraceEvent& event) {
            return event.text.find(text) != std::string::npos;
        }));
    }

    // Debugger lines without their line ends.
    std::vector<std::string> DebuggerLines()
    {
        std::vector<std::string> lines = machine().Debugger().Lines();
        for (auto& line : lines) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
                line.pop_back();
            }
        }
        return lines;
    }

    static std::u16string Text(const WCHAR* text) { return std::u16string(text); }
    static std::u16string Text(const UNICODE_STRING& text) { return FromCounted(text); }

    PhysicalDevice node_;
    WDFDEVICE device_ = nullptr;
};

}  // namespace vxa::test
