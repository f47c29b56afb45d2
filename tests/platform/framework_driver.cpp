// The framework driver object: entry and unload, a failed entry, the leak
// checks at unload, and the service's Parameters key.
#include "platform/host/registry.h"
#include "platform/host/text.h"
#include "tests/platform/framework_fixture.h"

namespace vxa::test {
namespace {

// Takes the driver object through load, failed load and unload, and checks what each leaves
// behind. The fixture does not load the driver by itself, because some tests first replace
// TinyDriver::entry, which DriverEntry calls during the load. Once loaded, a test looks at the
// driver handle, unloads the driver or opens its Parameters key, then reads the live objects,
// counters and breaches. The leak checks run inside UnloadDriver, so breaches are read after that
// call.
constexpr const char* kParametersKey =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tinydrv\\Parameters";

class FrameworkDriver : public FrameworkTest {};

TEST_F(FrameworkDriver, EntryGetsTheRegistryPathAndUnloadCleansUpOnce)
{
    std::u16string pathSeen;
    PDRIVER_OBJECT wdmSeen = nullptr;
    TinyDriver::entry = [&](PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
        // Copies the text into a string of the test's own, so the later comparison does not depend
        // on the caller's buffer.
        pathSeen = FromCounted(*registryPath);
        wdmSeen = driverObject;
        return TinyDriver::CreateDriver(driverObject, registryPath);
    };
    Load();
    EXPECT_EQ(pathSeen, kRegistryPath);
    ASSERT_TRUE(fx().DriverLoaded());
    WDFDRIVER driver = WdfGetDriver();
    EXPECT_EQ(driver, fx().Driver());
    EXPECT_EQ(WdfDriverWdmGetDriverObject(driver), wdmSeen);

    // Unloading here means the fixture's TearDown finds no driver and skips its own unload, so the
    // cleanup count of 1 comes from this call.
    fx().UnloadDriver();
    EXPECT_EQ(TinyDriver::driverCleanups, 1);
    EXPECT_FALSE(fx().DriverLoaded());
    EXPECT_EQ(WdfGetDriver(), nullptr);
    EXPECT_TRUE(fx().LiveObjects().empty());
}

TEST_F(FrameworkDriver, FailedEntryLeavesNoDriver)
{
    struct Case {
        const char* name;
        bool injectCreateFailure;
        NTSTATUS (*entry)(PDRIVER_OBJECT, PUNICODE_STRING);
        NTSTATUS expected;
        // Expected runs of the cleanup callback: 0 when the driver object was never made, 1 when
        // it was made and then dropped because the entry failed.
        int cleanups;
    };
    const Case cases[] = {
        {"WdfDriverCreate fails", true, TinyDriver::CreateDriver, STATUS_INSUFFICIENT_RESOURCES, 0},
        {"entry fails after WdfDriverCreate", false,
         [](PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
             EXPECT_EQ(TinyDriver::CreateDriver(driverObject, registryPath), STATUS_SUCCESS);
             return STATUS_DEVICE_DOES_NOT_EXIST;
         },
         STATUS_DEVICE_DOES_NOT_EXIST, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the counters and puts back the default entry, so this has to come before the case
        // sets its own entry below.
        TinyDriver::Reset();
        // Without this, the create failure injected for the first case could still be in force in
        // the second, which needs WdfDriverCreate to work.
        machine().Faults().ClearRules();
        if (c.injectCreateFailure) {
            machine().Faults().AddRule(FaultRule{"WdfDriverCreate", STATUS_INSUFFICIENT_RESOURCES});
        }
        TinyDriver::entry = c.entry;
        EXPECT_EQ(fx().LoadDriver(TinyDriver::DriverEntry, kRegistryPath), c.expected);
        EXPECT_FALSE(fx().DriverLoaded());
        EXPECT_EQ(TinyDriver::driverCleanups, c.cleanups);
        EXPECT_TRUE(fx().LiveObjects().empty());
        WDFDEVICE device = nullptr;
        // With no driver loaded the add must fail by itself, without reaching the device-add
        // callback.
        EXPECT_FALSE(NT_SUCCESS(fx().AddDevice(node_, &device)));
        EXPECT_EQ(TinyDriver::deviceAdds, 0);
    }
}

TEST_F(FrameworkDriver, DriverConfigOfTheWrongSizeIsRefused)
{
    ExpectBreach("RecordSize");
    TinyDriver::entry = [](PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, TinyDriver::DeviceAdd);
        config.Size = 16;
        return WdfDriverCreate(driverObject, registryPath, nullptr, &config, nullptr);
    };
    EXPECT_EQ(fx().LoadDriver(TinyDriver::DriverEntry, kRegistryPath), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_FALSE(fx().DriverLoaded());
}

// Leaks a registry key handle, a framework object and a pool block, then unloads. Each must be
// reported under its own rule, with enough detail to find the place that made it.
TEST_F(FrameworkDriver, LeaksAtUnloadAreListedByTypeAndSite)
{
    ExpectBreach("ObjectLeaks");
    ExpectBreach("PoolTracking");
    ExpectBreach("HandleLeaks");
    Load();
    PhysicalDevice node;
    node.hardwareKeyPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\ACPI\\VXA6180\\0";
    machine().Registry().SetValue(node.hardwareKeyPath, "PortName", RegistryStore::String(u"COM3"));
    DEVICE_OBJECT pdo = {};
    // The device object is built by hand; this pointer is what leads the registry call to the node
    // and its hardware key path.
    pdo.PlatformData = &node;
    HANDLE key = nullptr;
    ASSERT_EQ(IoOpenDeviceRegistryKey(&pdo, PLUGPLAY_REGKEY_DEVICE, KEY_READ, &key), STATUS_SUCCESS);  // never closed
    WDFMEMORY memory = nullptr;
    ASSERT_EQ(WdfMemoryCreate(nullptr, NonPagedPool, 0, 8, &memory, nullptr), STATUS_SUCCESS);
    // The memory has the driver as its default parent and would be deleted with it. The extra
    // reference keeps it alive past the unload, which makes it a leak.
    WdfObjectReference(WdfObjectFromHandle(memory));  // never let go
    constexpr ULONG tag = MakePoolTag('V', 'G', 'p', 's');
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 40, tag);
    ASSERT_NE(block, nullptr);

    fx().UnloadDriver();

    EXPECT_EQ(TinyDriver::driverCleanups, 1);
    const Breach* leak = nullptr;
    const Breach* pool = nullptr;
    const Breach* handle = nullptr;
    // A local copy of the list, which has to outlive the three pointers that the loop sets to its
    // elements.
    auto breaches = machine().Checks().Breaches();
    for (const auto& breach : breaches) {
        leak = breach.rule == "ObjectLeaks" ? &breach : leak;
        pool = breach.rule == "PoolTracking" ? &breach : pool;
        handle = breach.rule == "HandleLeaks" ? &breach : handle;
    }
    ASSERT_NE(handle, nullptr);
    EXPECT_NE(handle->object.find("registry key handle"), std::string::npos) << handle->object;
    EXPECT_NE(handle->detail.find("framework_driver.cpp"), std::string::npos) << handle->detail;
    // The handle still works after the unload. It is closed here, and the block and the reference
    // are released below, once the reports have been checked.
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    ASSERT_NE(leak, nullptr);
    EXPECT_NE(leak->object.find("WDFMEMORY"), std::string::npos);
    EXPECT_NE(leak->site.find("framework_driver.cpp"), std::string::npos) << leak->site;
    ASSERT_NE(pool, nullptr);
    EXPECT_NE(pool->object.find("'VGps'"), std::string::npos) << pool->object;
    EXPECT_NE(pool->object.find("40 bytes"), std::string::npos);
    EXPECT_NE(pool->detail.find("framework_driver.cpp"), std::string::npos) << pool->detail;
    ExFreePoolWithTag(block, tag);
    WdfObjectDereference(WdfObjectFromHandle(memory));
}

TEST_F(FrameworkDriver, ParametersKeyOfTheService)
{
    Load();
    auto& registry = machine().Registry();
    WDFKEY key = nullptr;
    EXPECT_EQ(WdfDriverOpenParametersRegistryKey(fx().Driver(), STANDARD_RIGHTS_ALL, nullptr, &key),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(key, nullptr);

    registry.CreateKey(kParametersKey);
    // Three bytes go in and the buffer below holds four, so a reported length of 3 is the size of
    // the value and not of the buffer.
    registry.SetValue(kParametersKey, "ResourceConfig", RegistryStore::Binary({0, 2, 1}));
    ASSERT_EQ(WdfDriverOpenParametersRegistryKey(fx().Driver(), STANDARD_RIGHTS_ALL, nullptr, &key),
              STATUS_SUCCESS);
    UCHAR bytes[4] = {};
    ULONG length = 0;
    ULONG type = 0;
    UNICODE_STRING name = Counted(u"ResourceConfig");
    EXPECT_EQ(WdfRegistryQueryValue(key, &name, sizeof(bytes), bytes, &length, &type), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(type, static_cast<ULONG>(REG_BINARY));
    WdfRegistryClose(key);

    // The key still exists, so the open must now report denied access where it reported a missing
    // key at the start.
    registry.Deny(kParametersKey);
    EXPECT_EQ(WdfDriverOpenParametersRegistryKey(fx().Driver(), STANDARD_RIGHTS_ALL, nullptr, &key),
              STATUS_ACCESS_DENIED);
    // Holds because the one successful open was closed and the two failed ones left no key object
    // behind.
    EXPECT_EQ(LiveCount("WDFKEY"), 0u);
}

}  // namespace
}  // namespace vxa::test
