// Device add as the framework runs it: what device add records, the device
// it creates, what a failed add leaves behind, the init record's rules,
// names, interfaces and the default queue.
#include <cstring>

#include "platform/host/names.h"
#include "platform/host/text.h"
#include "tests/platform/framework_fixture.h"

namespace vxa::test {
namespace {

// Runs a small driver's device add against the host framework and checks what it leaves behind.
// Each test puts a lambda in TinyDriver::deviceAdd, which Add() or AddDevice then triggers; the
// lambda calls the WDF functions, and the test reads the outcome back through fx(), the namespace
// or the recorded breaches. Statuses and handles leave the lambda through variables captured by
// reference. The fixture loads the driver before the test body runs, so a body sets its callback
// first and adds the device afterwards. Tests that break a rule on purpose announce it with
// ExpectBreach before the add or call that breaks it.
struct DEVICE_THING {
    ULONG value;
    WDFWAITLOCK lock;
};
// The quoted name is the key that FindContext is given later, so the two strings have to stay the
// same.
constexpr WDF_OBJECT_CONTEXT_TYPE_INFO kDeviceThingType = WdfContextTypeInfo<DEVICE_THING>("DEVICE_THING");
constexpr GUID kInterface = {0x5E1C7A90, 0x3B2D, 0x4F6E, {0x9A, 0x41, 0xC7, 0xD8, 0x0B, 0x2E, 0x6F, 0x13}};
// No test registers this one, so a lookup for it has to come back as not found.
constexpr GUID kOtherInterface = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// A static outlives the single test, so SetUp sets it back to zero before the driver is loaded.
int deviceCleanups = 0;
VOID CountDeviceCleanup(WDFOBJECT) { ++deviceCleanups; }
// The body does nothing because only its address matters: a test compares it with the pointer kept
// in the device's settings.
NTSTATUS IgnoreD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE) { return STATUS_SUCCESS; }
VOID IgnoreFileCreate(WDFDEVICE, WDFREQUEST, WDFFILEOBJECT) {}
VOID IgnoreRead(WDFQUEUE, WDFREQUEST, size_t) {}

class FrameworkDevice : public FrameworkTest {
protected:
    void SetUp() override
    {
        // The base setup has to run before Load(), since it resets TinyDriver::entry, the function
        // that loading the driver calls.
        FrameworkTest::SetUp();
        deviceCleanups = 0;
        Load();
    }

    // Callers that only care about the status leave queue null, and the new queue's handle is then
    // not reported.
    static NTSTATUS CreateDefaultQueue(WDFDEVICE device, WDFQUEUE* queue = nullptr)
    {
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
        config.EvtIoRead = IgnoreRead;
        return WdfIoQueueCreate(device, &config, nullptr, queue);
    }

    static NTSTATUS CreateLink(WDFDEVICE device, const char16_t* name)
    {
        // The counted string only points at the caller's text and does not copy it, so name must
        // stay valid for the length of the call.
        UNICODE_STRING link = Counted(name);
        return WdfDeviceCreateSymbolicLink(device, &link);
    }
};

// Fills the init record with settings, creates the device from it, then tries to use the same
// record again. The checks afterwards follow the settings, the two device objects and the context
// in turn.
TEST_F(FrameworkDevice, DeviceAddRecordsItsSettingsAndGetsADeviceObjectAboveThePhysicalOne)
{
    PWDFDEVICE_INIT initAfterCreate = nullptr;
    NTSTATUS secondCreate = STATUS_SUCCESS;
    TinyDriver::deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT init) {
        WDF_PNPPOWER_EVENT_CALLBACKS pnp;
        WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
        pnp.EvtDeviceD0Entry = IgnoreD0Entry;
        WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
        WdfDeviceInitSetDeviceType(init, FILE_DEVICE_BUS_EXTENDER);
        WdfDeviceInitSetExclusive(init, TRUE);
        WDF_FILEOBJECT_CONFIG files;
        WDF_FILEOBJECT_CONFIG_INIT(&files, IgnoreFileCreate, nullptr, nullptr);
        WdfDeviceInitSetFileObjectConfig(init, &files, nullptr);
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ContextTypeInfo = &kDeviceThingType;
        // A successful WdfDeviceCreate nulls the pointer it is given, so the address is saved here
        // to offer the used record a second time.
        PWDFDEVICE_INIT copy = init;
        WDFDEVICE device = nullptr;
        NTSTATUS status = WdfDeviceCreate(&init, &attributes, &device);
        initAfterCreate = init;
        secondCreate = WdfDeviceCreate(&copy, nullptr, &device);
        // Returns the status of the first create, so the add succeeds even though the second
        // create was refused.
        return status;
    };
    ExpectBreach("PdoInitOrder");  // the second create above
    WDFDEVICE device = Add();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(initAfterCreate, nullptr);
    EXPECT_EQ(secondCreate, STATUS_INVALID_PARAMETER);  // the record was consumed

    const DeviceSettings* settings = fx().Settings(device);
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->deviceType, FILE_DEVICE_BUS_EXTENDER);
    EXPECT_TRUE(settings->exclusive);
    // The settings hold the callbacks as an optional value, so the test stops here if none were
    // recorded instead of reading an empty one.
    ASSERT_TRUE(settings->pnpPowerCallbacks);
    EXPECT_EQ(settings->pnpPowerCallbacks->EvtDeviceD0Entry, IgnoreD0Entry);
    ASSERT_TRUE(settings->fileObjectConfig);
    EXPECT_EQ(settings->fileObjectConfig->EvtDeviceFileCreate, IgnoreFileCreate);
    EXPECT_EQ(fx().Devices(), std::vector<WDFDEVICE>{device});
    EXPECT_EQ(fx().Node(device), &node_);

    PDEVICE_OBJECT fdo = WdfDeviceWdmGetDeviceObject(device);
    PDEVICE_OBJECT pdo = WdfDeviceWdmGetPhysicalDevice(device);
    ASSERT_NE(fdo, nullptr);
    ASSERT_NE(pdo, nullptr);
    EXPECT_EQ(pdo->PlatformData, &node_);
    // The fixture sets the node's stack size to 3, so the new device must report 4: one more stack
    // location for the layer placed above the physical device.
    EXPECT_EQ(fdo->StackSize, node_.stackSize + 1);
    EXPECT_EQ(fdo->DeviceType, FILE_DEVICE_BUS_EXTENDER);
    EXPECT_EQ(WdfDeviceGetDriver(device), fx().Driver());

    auto* thing = static_cast<DEVICE_THING*>(fx().FindContext(WdfObjectFromHandle(device), "DEVICE_THING"));
    ASSERT_NE(thing, nullptr);
    // Nothing wrote to the context, so this holds only if the framework hands out context memory
    // filled with zeros.
    EXPECT_EQ(thing->value, 0u);
}

// Builds a device with a lock, a queue, a link and an interface, then reports failure. The
// framework has to take all of it down without any help from the driver.
TEST_F(FrameworkDevice, FailedDeviceAddLeavesNothingBehind)
{
    TinyDriver::deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT init) {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ContextTypeInfo = &kDeviceThingType;
        attributes.EvtCleanupCallback = CountDeviceCleanup;
        WDFDEVICE device = nullptr;
        EXPECT_EQ(WdfDeviceCreate(&init, &attributes, &device), STATUS_SUCCESS);
        auto* thing = static_cast<DEVICE_THING*>(WdfObjectGetTypedContextWorker(WdfObjectFromHandle(device),
                                                                                &kDeviceThingType));
        // Making the device the parent ties the lock's lifetime to it, so the lock has to go when
        // the device is deleted.
        WDF_OBJECT_ATTRIBUTES lockAttributes = AttributesWithParent(WdfObjectFromHandle(device));
        EXPECT_EQ(WdfWaitLockCreate(&lockAttributes, &thing->lock), STATUS_SUCCESS);
        EXPECT_EQ(CreateDefaultQueue(device), STATUS_SUCCESS);
        EXPECT_EQ(CreateLink(device, u"\\DosDevices\\TINY1"), STATUS_SUCCESS);
        EXPECT_EQ(WdfDeviceCreateDeviceInterface(device, &kInterface, nullptr), STATUS_SUCCESS);
        // Every call before this one succeeded; the returned status alone is what makes the add
        // fail and starts the undoing.
        return STATUS_DEVICE_POWER_FAILURE;
    };
    EXPECT_EQ(Add(STATUS_DEVICE_POWER_FAILURE), nullptr);

    // Exactly one call shows that the device was deleted and that its cleanup did not run twice.
    EXPECT_EQ(deviceCleanups, 1);
    EXPECT_TRUE(fx().Devices().empty());
    EXPECT_EQ(fx().LiveObjects().size(), 1u);  // only the driver
    auto& names = machine().Namespace();
    EXPECT_FALSE(names.Resolve(u"\\DosDevices\\TINY1").has_value());
    EXPECT_TRUE(names.Interfaces(kInterface, true).empty());
}

// The callback claims success but never used its init record. AddDevice must turn that into
// STATUS_UNSUCCESSFUL and record the breach, not pass the success on.
TEST_F(FrameworkDevice, SuccessWithoutADeviceFailsTheAdd)
{
    ExpectBreach("DeviceCreateFail");
    TinyDriver::deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT) { return STATUS_SUCCESS; };
    EXPECT_EQ(Add(STATUS_UNSUCCESSFUL), nullptr);
    EXPECT_TRUE(fx().Devices().empty());
}

TEST_F(FrameworkDevice, FailedCreateReportedByDeviceAddIsClean)
{
    // The fault rule makes WdfDeviceCreate itself fail, so the callback has a real error to pass
    // on. Unlike the test above, no breach is expected for this.
    machine().Faults().AddRule(FaultRule{"WdfDeviceCreate", STATUS_INSUFFICIENT_RESOURCES});
    TinyDriver::deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT init) {
        WDFDEVICE device = nullptr;
        NTSTATUS status = TinyDriver::CreatePlainDevice(init, &device);
        EXPECT_EQ(device, nullptr);
        return status;
    };
    EXPECT_EQ(Add(STATUS_INSUFFICIENT_RESOURCES), nullptr);
    EXPECT_EQ(fx().LiveObjects().size(), 1u);
    // One call proves that the failure arose inside the callback and that the add was not turned
    // away before reaching it.
    EXPECT_EQ(TinyDriver::deviceAdds, 1);
}

// Runs a table of misuses of the init record. Each one must add a single breach of its rule and
// leave the driver as the only live object, so that the next case starts from the same state.
TEST_F(FrameworkDevice, InitRecordRules)
{
    struct Case {
        const char* name;
        const char* rule;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*misuse)(PWDFDEVICE_INIT init);
    };
    const Case cases[] = {
        {"free the record the framework owns", "PdoInitFree", [](PWDFDEVICE_INIT init) { WdfDeviceInitFree(init); }},
        {"free after creating the device", "PdoInitFree",
         [](PWDFDEVICE_INIT init) {
             // Keeps the record's address, because the create below uses the record up and the
             // misuse needs to name it afterwards.
             PWDFDEVICE_INIT saved = init;
             WDFDEVICE device = nullptr;
             TinyDriver::CreatePlainDevice(init, &device);
             WdfDeviceInitFree(saved);
         }},
        {"configure after creating the device", "PdoInitOrder",
         [](PWDFDEVICE_INIT init) {
             PWDFDEVICE_INIT saved = init;
             WDFDEVICE device = nullptr;
             TinyDriver::CreatePlainDevice(init, &device);
             WdfDeviceInitSetExclusive(saved, TRUE);
         }},
        {"a record the framework never made", "InvalidHandle",
         [](PWDFDEVICE_INIT) {
             // Aligned, zero-filled stack memory posing as a record. The setter must recognise
             // that the framework did not make it and report InvalidHandle.
             alignas(8) UCHAR bogus[64] = {};
             WdfDeviceInitSetExclusive(reinterpret_cast<PWDFDEVICE_INIT>(bogus), TRUE);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectBreach(c.rule);
        // Breaches add up over the cases, so the count is compared with its value before the case.
        // The first two cases share PdoInitFree: the count goes from 0 to 1, then from 1 to 2.
        size_t before = BreachCount(c.rule);
        TinyDriver::deviceAdd = [&c](WDFDRIVER, PWDFDEVICE_INIT init) {
            c.misuse(init);
            // Failing every add makes the framework drop the device that two of the cases create.
            return STATUS_UNSUCCESSFUL;
        };
        Add(STATUS_UNSUCCESSFUL);
        EXPECT_EQ(BreachCount(c.rule), before + 1);
        EXPECT_EQ(fx().LiveObjects().size(), 1u);
    }
}

// Adds one device with a link, then a second node whose callback asks for the same link. The
// second add must fail while the first device exists and succeed once it is removed.
TEST_F(FrameworkDevice, SymbolicLinksNameTheDeviceAndCollide)
{
    TinyDriver::deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT init) {
        WDFDEVICE device = nullptr;
        NTSTATUS status = TinyDriver::CreatePlainDevice(init, &device);
        if (NT_SUCCESS(status)) {
            status = CreateLink(device, u"\\DosDevices\\TINY1");
        }
        return status;
    };
    WDFDEVICE first = Add();
    ASSERT_NE(first, nullptr);
    const DeviceSettings* settings = fx().Settings(first);
    // The callback chose no name, so the framework supplied one. Calling rfind with position 0
    // only tests whether the name starts with the prefix.
    EXPECT_EQ(settings->deviceName.rfind(u"\\Device\\", 0), 0u);
    EXPECT_EQ(settings->symbolicLinks, std::vector<std::u16string>{u"\\DosDevices\\TINY1"});
    auto& names = machine().Namespace();
    EXPECT_EQ(names.Resolve(u"\\??\\TINY1"), settings->deviceName);
    EXPECT_EQ(names.Lookup(settings->deviceName), WdfDeviceWdmGetDeviceObject(first));

    PhysicalDevice other = node_;
    // A different instance path makes this a separate device, so the only thing the two adds
    // compete for is the link name.
    other.instancePath = u"ACPI\\VXA6180\\1";
    WDFDEVICE second = nullptr;
    // The collision comes from CreateLink and reaches AddDevice as the callback's own status,
    // which makes this a failed add with no device handle.
    EXPECT_EQ(fx().AddDevice(other, &second), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(second, nullptr);

    fx().RemoveDevice(first);
    EXPECT_FALSE(names.Resolve(u"\\??\\TINY1").has_value());
    EXPECT_EQ(fx().AddDevice(other, &second), STATUS_SUCCESS);
}

TEST_F(FrameworkDevice, InterfaceStringIsTheRegisteredLink)
{
    NTSTATUS retrieved{};
    NTSTATUS missing{};
    // Only points into the string object's buffer. That object is created without a parent, so it
    // belongs to the driver and outlives the callback, which keeps the later read of this text
    // valid.
    UNICODE_STRING link{};
    TinyDriver::deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT init) {
        WDFDEVICE device = nullptr;
        EXPECT_EQ(TinyDriver::CreatePlainDevice(init, &device), STATUS_SUCCESS);
        EXPECT_EQ(WdfDeviceCreateDeviceInterface(device, &kInterface, nullptr), STATUS_SUCCESS);
        WDFSTRING string = nullptr;
        EXPECT_EQ(WdfStringCreate(nullptr, nullptr, &string), STATUS_SUCCESS);
        retrieved = WdfDeviceRetrieveDeviceInterfaceString(device, &kInterface, nullptr, string);
        // Uses the same string object as the successful lookup. The text is read only after this
        // miss, so the test also requires a failed lookup to leave the earlier text alone.
        missing = WdfDeviceRetrieveDeviceInterfaceString(device, &kOtherInterface, nullptr, string);
        WdfStringGetUnicodeString(string, &link);
        return STATUS_SUCCESS;
    };
    WDFDEVICE device = Add();
    EXPECT_EQ(retrieved, STATUS_SUCCESS);
    EXPECT_EQ(missing, STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(fx().Settings(device)->interfaceLinks.size(), 1u);
    EXPECT_EQ(FromCounted(link), fx().Settings(device)->interfaceLinks[0]);
    EXPECT_TRUE(machine().Namespace().Interfaces(kInterface, false).empty());  // enabled when the device starts
    EXPECT_EQ(fx().StartDevice(device).status, STATUS_SUCCESS);
    auto interfaces = machine().Namespace().Interfaces(kInterface, false);
    ASSERT_EQ(interfaces.size(), 1u);
    EXPECT_TRUE(interfaces[0].enabled);
    EXPECT_EQ(interfaces[0].physicalDevice, WdfDeviceWdmGetPhysicalDevice(device));
}

// A device can have one default queue and further queues beside it. The second default queue is
// refused, while a manual queue that is not the default is accepted.
TEST_F(FrameworkDevice, OneDefaultQueueThatTheFrameworkOwns)
{
    WDFQUEUE defaultQueue{};
    WDFQUEUE otherQueue{};
    TinyDriver::deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT init) {
        WDFDEVICE device = nullptr;
        EXPECT_EQ(TinyDriver::CreatePlainDevice(init, &device), STATUS_SUCCESS);
        EXPECT_EQ(CreateDefaultQueue(device, &defaultQueue), STATUS_SUCCESS);
        EXPECT_EQ(CreateDefaultQueue(device), STATUS_INVALID_DEVICE_STATE);
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
        EXPECT_EQ(WdfIoQueueCreate(device, &config, nullptr, &otherQueue), STATUS_SUCCESS);
        return STATUS_SUCCESS;
    };
    WDFDEVICE device = Add();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(WdfIoQueueGetDevice(defaultQueue), device);
    const auto& config = fx().Settings(device)->defaultQueueConfig;
    // Checked before use because the value is optional. The parallel dispatch type below shows
    // that the manual queue, created later, did not replace the recorded configuration.
    ASSERT_TRUE(config);
    EXPECT_EQ(config->DispatchType, WdfIoQueueDispatchParallel);
    EXPECT_EQ(config->EvtIoRead, IgnoreRead);

    WdfObjectDelete(WdfObjectFromHandle(otherQueue));  // the driver's own queue may go
    EXPECT_EQ(LiveCount("WDFQUEUE"), 1u);
}

// Tries to delete the driver, the device and the default queue in turn. Each attempt must be
// recorded as a breach and otherwise have no effect.
TEST_F(FrameworkDevice, TheDriverNeverDeletesWhatTheFrameworkOwns)
{
    WDFQUEUE defaultQueue{};
    TinyDriver::deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT init) {
        WDFDEVICE device = nullptr;
        EXPECT_EQ(TinyDriver::CreatePlainDevice(init, &device), STATUS_SUCCESS);
        return CreateDefaultQueue(device, &defaultQueue);
    };
    WDFDEVICE device = Add();
    ASSERT_NE(device, nullptr);
    ExpectBreach("ObjectDelete");
    for (WDFOBJECT owned : {WdfObjectFromHandle(fx().Driver()), WdfObjectFromHandle(device),
                            WdfObjectFromHandle(defaultQueue)}) {
        size_t before = BreachCount("ObjectDelete");
        WdfObjectDelete(owned);
        // An assertion that stops the test, because without a new breach LastBreach() on the next
        // line could be null or describe an earlier attempt.
        ASSERT_EQ(BreachCount("ObjectDelete"), before + 1);
        EXPECT_NE(LastBreach()->detail.find("framework owns"), std::string::npos);
    }
    EXPECT_EQ(WdfIoQueueGetDevice(defaultQueue), device);  // all still there
    EXPECT_EQ(fx().Devices().size(), 1u);
}

TEST_F(FrameworkDevice, QueueConfigurationOfTheWrongSizeIsRefused)
{
    ExpectBreach("RecordSize");
    NTSTATUS status{};
    TinyDriver::deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT init) {
        WDFDEVICE device = nullptr;
        EXPECT_EQ(TinyDriver::CreatePlainDevice(init, &device), STATUS_SUCCESS);
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
        // Overwrites the size that the init function filled in, so the record no longer has the
        // length the framework expects.
        config.Size = 52;
        status = WdfIoQueueCreate(device, &config, nullptr, nullptr);
        // The refused queue is not treated as fatal, so the device is still added and the test can
        // show that it has no queue at all.
        return STATUS_SUCCESS;
    };
    Add();
    EXPECT_EQ(status, STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(LiveCount("WDFQUEUE"), 0u);
}

TEST_F(FrameworkDevice, DeviceRecordsOfPowerAndCapabilities)
{
    NTSTATUS idleStatus{};
    NTSTATUS badIdleStatus{};
    TinyDriver::deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT init) {
        WDFDEVICE device = nullptr;
        EXPECT_EQ(TinyDriver::CreatePlainDevice(init, &device), STATUS_SUCCESS);
        WDF_DEVICE_STATE state;
        WDF_DEVICE_STATE_INIT(&state);
        // Only this field is changed. Disabled keeps the value from the init function, which is
        // why WdfUseDefault is expected for it later.
        state.NotDisableable = WdfFalse;
        WdfDeviceSetDeviceState(device, &state);
        PNP_BUS_INFORMATION bus{GUID_DEVCLASS_PORTS, PNPBus, 0};
        WdfDeviceSetBusInformationForChildren(device, &bus);
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
        WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
        idleStatus = WdfDeviceAssignS0IdleSettings(device, &idle);
        // Reuses the good record with a wrong size. The first call's settings must survive this
        // refused second call, as the checks on idleSettings show.
        idle.Size = 32;
        badIdleStatus = WdfDeviceAssignS0IdleSettings(device, &idle);
        EXPECT_EQ(WdfDeviceGetSystemPowerAction(device), PowerActionNone);
        return STATUS_SUCCESS;
    };
    ExpectBreach("RecordSize");
    WDFDEVICE device = Add();
    const DeviceSettings* settings = fx().Settings(device);
    ASSERT_TRUE(settings->deviceState);
    EXPECT_EQ(settings->deviceState->NotDisableable, WdfFalse);
    EXPECT_EQ(settings->deviceState->Disabled, WdfUseDefault);
    ASSERT_TRUE(settings->busInformation);
    EXPECT_EQ(settings->busInformation->LegacyBusType, PNPBus);
    EXPECT_EQ(idleStatus, STATUS_SUCCESS);
    EXPECT_EQ(badIdleStatus, STATUS_INFO_LENGTH_MISMATCH);
    ASSERT_TRUE(settings->idleSettings);
    // The test never sets DxState; D3 is what the init function chooses for IdleCannotWakeFromS0.
    EXPECT_EQ(settings->idleSettings->DxState, PowerDeviceD3);
}

// Reads two node properties in three rounds: both present, both missing, and one missing while the
// other fails by injection. No round needs a device, so the callback always reports failure.
TEST_F(FrameworkDevice, PropertiesOfTheNode)
{
    NTSTATUS enumeratorStatus{};
    NTSTATUS idsStatus{};
    std::vector<UCHAR> enumerator{};
    std::vector<UCHAR> ids{};
    TinyDriver::deviceAdd = [&](WDFDRIVER, PWDFDEVICE_INIT init) {
        auto query = [init](DEVICE_REGISTRY_PROPERTY property, std::vector<UCHAR>* bytes) {
            WDFMEMORY memory = nullptr;
            NTSTATUS status =
                WdfFdoInitAllocAndQueryProperty(init, property, NonPagedPool, nullptr, &memory);
            // Empties the result first, so bytes from an earlier round cannot pass for the result
            // of a query that failed.
            bytes->clear();
            if (NT_SUCCESS(status)) {
                SIZE_T size = 0;
                auto* data = static_cast<UCHAR*>(WdfMemoryGetBuffer(memory, &size));
                // The bytes are copied out before the memory object is deleted, since the buffer
                // goes away with it.
                bytes->assign(data, data + size);
                WdfObjectDelete(WdfObjectFromHandle(memory));
            }
            return status;
        };
        enumeratorStatus = query(DevicePropertyEnumeratorName, &enumerator);
        idsStatus = query(DevicePropertyHardwareID, &ids);
        return STATUS_UNSUCCESSFUL;
    };
    // Spells out the expected bytes with the low byte of each character first: 'A' becomes 0x41,
    // 0x00.
    auto wide = [](std::u16string text) {
        std::vector<UCHAR> bytes;
        for (char16_t ch : text) {
            bytes.push_back(static_cast<UCHAR>(ch));
            bytes.push_back(static_cast<UCHAR>(ch >> 8));
        }
        return bytes;
    };
    node_.hardwareIds = std::vector<std::u16string>{u"ACPI\\VEN_VXA&DEV_6180", u"ACPI\\VXA6180"};
    Add(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(enumeratorStatus, STATUS_SUCCESS);
    EXPECT_EQ(enumerator, wide(std::u16string(u"ACPI") + u'\0'));
    EXPECT_EQ(idsStatus, STATUS_SUCCESS);
    // A list of strings, each ended by a null, with one more null to close the list: 21 + 1 + 12 +
    // 1 + 1 = 36 characters, or 72 bytes.
    EXPECT_EQ(ids, wide(std::u16string(u"ACPI\\VEN_VXA&DEV_6180") + u'\0' + u"ACPI\\VXA6180" + u'\0' + u'\0'));

    node_.enumeratorName.reset();
    node_.hardwareIds.reset();
    Add(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(enumeratorStatus, STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(idsStatus, STATUS_OBJECT_NAME_NOT_FOUND);

    node_.hardwareIds = std::vector<std::u16string>{u"ACPI\\VXA6180"};
    FaultRule rule{"WdfFdoInitAllocAndQueryProperty", STATUS_INSUFFICIENT_RESOURCES};
    // Narrows the rule to calls asking for the hardware IDs. The enumerator query goes through the
    // same function and must not be hit.
    rule.argument = std::make_pair(std::string("property"), ULONGLONG{DevicePropertyHardwareID});
    machine().Faults().AddRule(rule);
    Add(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(enumeratorStatus, STATUS_OBJECT_NAME_NOT_FOUND);  // still unreadable, not injected
    EXPECT_EQ(idsStatus, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(LiveCount("WDFMEMORY"), 0u);
}

}  // namespace
}  // namespace vxa::test
