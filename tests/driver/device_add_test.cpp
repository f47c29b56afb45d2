// Device add: what it asks of the framework, the record it leaves behind,
// its failure table and the stack-size rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/driver/driver_test.h"

namespace vxa::test {
namespace {

using DeviceAddTest = DriverTest;

TEST_F(DeviceAddTest, AsksFrameworkForBusFunctionDevice)
{
    // Add() leaves the new handle in device_, and the lookups that follow use it as their key.
    // ASSERT_EQ ends the test here on failure, so no later line works with a null handle.
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    const DeviceSettings* settings = machine().Fx().Settings(device_);
    ASSERT_NE(settings, nullptr);

    // An exclusive device lets the system hold one open handle at a time, and buffered I/O means
    // reads and writes go through system buffers.
    EXPECT_EQ(settings->deviceType, FILE_DEVICE_BUS_EXTENDER);
    EXPECT_TRUE(settings->exclusive);
    EXPECT_EQ(settings->ioType, WdfDeviceIoBuffered);

    // Each optional block of settings is asserted present before it is dereferenced. An EXPECT
    // would carry on after a failure and read an empty optional.
    ASSERT_TRUE(settings->fileObjectConfig.has_value());
    EXPECT_EQ(settings->fileObjectConfig->EvtDeviceFileCreate, FdoEvtDeviceFileCreate);
    EXPECT_EQ(settings->fileObjectConfig->EvtFileClose, FdoEvtFileClose);
    // With no cleanup callback, close work belongs to FdoEvtFileClose, which the framework calls
    // once the last handle is closed and the file's requests are finished.
    EXPECT_EQ(settings->fileObjectConfig->EvtFileCleanup, nullptr);
    // The default depends on the driver's role: the framework forwards create, cleanup and close
    // for a filter, but not for a function driver.
    EXPECT_EQ(settings->fileObjectConfig->AutoForwardCleanupClose, WdfUseDefault);
    EXPECT_EQ(settings->fileObjectConfig->FileObjectClass, WdfFileObjectWdfCannotUseFsContexts);

    ASSERT_TRUE(settings->pnpPowerCallbacks.has_value());
    const WDF_PNPPOWER_EVENT_CALLBACKS& pnp = *settings->pnpPowerCallbacks;
    // The callbacks form pairs: D0 entry and exit bracket each powered period, prepare and release
    // bracket ownership of the hardware resources, and self-managed I/O init is matched by its
    // cleanup. The null checks below pin callbacks that are deliberately not registered, so adding
    // one means changing this test too.
    EXPECT_EQ(pnp.EvtDeviceD0Entry, FdoEvtDeviceD0Entry);
    EXPECT_EQ(pnp.EvtDeviceD0Exit, FdoEvtDeviceD0Exit);
    EXPECT_EQ(pnp.EvtDevicePrepareHardware, FdoEvtDevicePrepareHardware);
    EXPECT_EQ(pnp.EvtDeviceReleaseHardware, FdoEvtDeviceReleaseHardware);
    EXPECT_EQ(pnp.EvtDeviceSelfManagedIoInit, FdoEvtDeviceSelfManagedIoInit);
    EXPECT_EQ(pnp.EvtDeviceSelfManagedIoCleanup, FdoEvtDeviceSelfManagedIoCleanup);
    EXPECT_EQ(pnp.EvtDeviceSurpriseRemoval, nullptr);
    EXPECT_EQ(pnp.EvtDeviceSelfManagedIoSuspend, nullptr);
    ASSERT_TRUE(settings->powerPolicyCallbacks.has_value());
    EXPECT_EQ(settings->powerPolicyCallbacks->EvtDeviceArmWakeFromS0, FdoEvtDeviceArmWakeFromS0);
    EXPECT_EQ(settings->powerPolicyCallbacks->EvtDeviceDisarmWakeFromS0, FdoEvtDeviceDisarmWakeFromS0);
    EXPECT_EQ(settings->powerPolicyCallbacks->EvtDeviceWakeFromS0Triggered, nullptr);

    ASSERT_TRUE(settings->deviceState.has_value());
    // An explicit WdfFalse keeps the device open to being disabled by the user. The other states
    // stay at WdfUseDefault, which leaves them to the framework.
    EXPECT_EQ(settings->deviceState->NotDisableable, WdfFalse);
    EXPECT_EQ(settings->deviceState->Disabled, WdfUseDefault);
    EXPECT_EQ(settings->deviceState->Removed, WdfUseDefault);

    ASSERT_TRUE(settings->defaultQueueConfig.has_value());
    const WDF_IO_QUEUE_CONFIG& queue = *settings->defaultQueueConfig;
    EXPECT_TRUE(queue.DefaultQueue);
    EXPECT_EQ(queue.DispatchType, WdfIoQueueDispatchParallel);
    // All bits set means no limit on the number of requests presented at once, so the read, write
    // and control handlers may run concurrently and have to lock shared state.
    EXPECT_EQ(queue.Settings.Parallel.NumberOfPresentedRequests, static_cast<ULONG>(-1));
    // A power-managed queue presents requests only while the device is in D0. FdoEvtIoStop is
    // called for requests the driver still holds when the device leaves that state.
    EXPECT_EQ(queue.PowerManaged, WdfTrue);
    // The framework completes zero-length reads and writes itself, so the handlers do not see
    // them.
    EXPECT_FALSE(queue.AllowZeroLengthRequests);
    EXPECT_EQ(queue.EvtIoRead, FdoEvtIoRead);
    EXPECT_EQ(queue.EvtIoWrite, FdoEvtIoWrite);
    EXPECT_EQ(queue.EvtIoDeviceControl, FdoEvtIoDeviceControl);
    EXPECT_EQ(queue.EvtIoStop, FdoEvtIoStop);
    // Without a default handler, the framework fails request types that have no callback of their
    // own, such as internal device control.
    EXPECT_EQ(queue.EvtIoDefault, nullptr);
    EXPECT_EQ(queue.EvtIoInternalDeviceControl, nullptr);
    EXPECT_EQ(queue.EvtIoResume, nullptr);

    // Comparing whole vectors also proves that no second link was made. The name is fixed, which
    // is why SecondNodeCollidesOnDosName expects a second device to fail.
    EXPECT_EQ(settings->symbolicLinks, std::vector<std::u16string>{u"\\DosDevices\\VXAGNSS1"});
    ASSERT_EQ(settings->interfaceLinks.size(), 1u);

    ASSERT_TRUE(settings->busInformation.has_value());
    EXPECT_EQ(settings->busInformation->BusTypeGuid, GUID_DEVCLASS_PORTS);
    EXPECT_EQ(settings->busInformation->LegacyBusType, 15u);
    EXPECT_EQ(settings->busInformation->BusNumber, 0u);

    const auto interfaces = machine().Namespace().Interfaces(GNSS_DEVICE_INTERFACE_GUID, true);
    ASSERT_EQ(interfaces.size(), 1u);
    // The interface link is held in three places: the namespace, the device record and the
    // framework settings. All three have to agree.
    EXPECT_EQ(Text(Fdo()->InterfaceSymbolicLink), interfaces[0].symbolicLink);
    EXPECT_EQ(settings->interfaceLinks[0], interfaces[0].symbolicLink);
}

TEST_F(DeviceAddTest, FreshRecordHoldsDefaults)
{
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    const PFDO_EXTENSION fdo = Fdo();
    ASSERT_NE(fdo, nullptr);

    // Device is still null after a successful add, so code that runs this early cannot reach the
    // framework device through this field.
    EXPECT_EQ(fdo->Device, nullptr);
    EXPECT_EQ(fdo->FunctionDeviceObject, WdfDeviceWdmGetDeviceObject(device_));
    EXPECT_EQ(fdo->PhysicalDeviceObject, WdfDeviceWdmGetPhysicalDevice(device_));
    EXPECT_NE(fdo->PhysicalDeviceObject, nullptr);
    EXPECT_FALSE(fdo->ChildCreated);
    EXPECT_FALSE(fdo->UseComPortTarget);
    // The configuration failure test below gets false here when opening the registry keys is
    // denied.
    EXPECT_TRUE(fdo->ConfigurationKeyOpened);  // the hardware key exists
    EXPECT_EQ(fdo->ResourceSequenceLength, 0u);
    EXPECT_EQ(fdo->ResourceSequenceEnforcement, 0u);
    // The count and the array have to agree: one default rate in slot 0, and zero in each slot
    // from 1 to MAX_ASIC_BAUD_RATES - 1.
    EXPECT_EQ(fdo->AsicBaudRateCount, 1u);
    EXPECT_EQ(fdo->AsicBaudRates[0], 921600u);
    for (ULONG i = 1; i < MAX_ASIC_BAUD_RATES; ++i) {
        EXPECT_EQ(fdo->AsicBaudRates[i], 0u);
    }
    EXPECT_FALSE(fdo->FlushUARTOnOpen);
    EXPECT_EQ(fdo->DelayComClose, 0u);
    EXPECT_EQ(fdo->DelayGpioWrite, 0u);
    EXPECT_EQ(fdo->ComPortName.Length, 0);
    // UNICODE_STRING counts bytes, so 512 is room for 256 UTF-16 characters. Buffer points into
    // the record itself, so it must not be freed separately, and a byte copy of the record would
    // still point at the original.
    EXPECT_EQ(fdo->ComPortName.MaximumLength, 512);
    EXPECT_EQ(fdo->ComPortName.Buffer, fdo->ComPortNameBuffer);
    EXPECT_EQ(fdo->ComPortNotificationEntry, nullptr);
    EXPECT_EQ(fdo->UartTarget, nullptr);
    EXPECT_EQ(fdo->UartTargetOpen, nullptr);
    EXPECT_EQ(fdo->ControlRequest, nullptr);
    EXPECT_EQ(fdo->PendingPowerStateRequest, nullptr);
    EXPECT_EQ(fdo->OpenCount, 0);
    EXPECT_EQ(fdo->UartConnectionId.QuadPart, 0);
    // The creation of each lock has a row in the failure table below, since a null lock would only
    // show when first acquired.
    EXPECT_NE(fdo->ChildListLock, nullptr);
    EXPECT_NE(fdo->StateLock, nullptr);
    EXPECT_NE(fdo->SpareLock, nullptr);
    EXPECT_NE(fdo->PendingPowerStateLock, nullptr);
    EXPECT_NE(fdo->ControlRequestLock, nullptr);
    EXPECT_NE(fdo->TargetStartLock, nullptr);
    EXPECT_TRUE(fdo->InstanceNameValid);
}

TEST_F(DeviceAddTest, LocksAndTheInterfaceStringArePartOfTheDevice)
{
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    const auto live = machine().Fx().LiveObjects();
    // Counts live framework objects by their exact type name in the snapshot taken just above, so
    // it does not follow later changes.
    const auto count = [&](const std::string& type) {
        return std::count_if(live.begin(), live.end(), [&](const LiveObject& o) { return o.type == type; });
    };
    // The wait locks are the six numbered WdfWaitLockCreate rows of the failure table. The single
    // spin lock is PendingPowerStateLock.
    EXPECT_EQ(count("WDFWAITLOCK"), 6);
    EXPECT_EQ(count("WDFSPINLOCK"), 1);
    EXPECT_EQ(count("WDFSTRING"), 1);
    // Removing the device takes its locks and its interface string along, so
    // a device disabled and enabled again while the driver stays loaded
    // leaves no object behind each time.
    for (int cycle = 0; cycle < 3; ++cycle) {
        machine().Fx().RemoveDevice(device_);
        // The handle is dead after the removal, so it is cleared before the next Add() fills it
        // again.
        device_ = nullptr;
        for (const LiveObject& object : machine().Fx().LiveObjects()) {
            // The driver object outlives its devices because the driver stays loaded. Anything
            // else still live is a leak, and the message names where it was created.
            EXPECT_EQ(object.type, "WDFDRIVER") << "after removal " << cycle << ": created at " << object.site;
        }
        ASSERT_EQ(Add(), STATUS_SUCCESS);
        // The link is looked up again in each cycle, so the record cannot pass with text from the
        // removed device. at(0) throws if no interface was published.
        EXPECT_EQ(Text(Fdo()->InterfaceSymbolicLink),
                  machine().Namespace().Interfaces(GNSS_DEVICE_INTERFACE_GUID, true).at(0).symbolicLink);
    }
}

// The expected size is the physical size plus one for the function device plus 18, with an upper
// limit of 127, the largest value a signed CCHAR holds.
struct StackCase {
    const char* name;
    CCHAR physicalStackSize;  // the function device object gets one more
    CCHAR expected;
    // The threshold is exceeded only above 50: 31 + 1 + 18 = 50 stays quiet, while 32 + 1 + 18 =
    // 51 is traced.
    bool overThreshold;
    // Set only when the sum had to be cut: 108 + 19 = 127 fits exactly, while 109 + 19 = 128 is
    // held at 127.
    bool capped;
};

class StackSizeTest : public DriverTest, public ::testing::WithParamInterface<StackCase> {};

TEST_P(StackSizeTest, GrowsByEighteenUpToTheCountLimit)
{
    const StackCase& c = GetParam();
    // The size has to be set before Add(), because the function device takes its own size from the
    // device below it during the add.
    node_.stackSize = c.physicalStackSize;
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    EXPECT_EQ(Fdo()->FunctionDeviceObject->StackSize, c.expected);
    // Comparing with the flag checks both ways: the trace must appear where the row says true and
    // must be absent where it says false.
    EXPECT_EQ(Traced(TRACE_LEVEL_INFORMATION, "above the warning threshold 50"), c.overThreshold);
    EXPECT_EQ(Traced(TRACE_LEVEL_WARNING, "capped at 127"), c.capped);
}

INSTANTIATE_TEST_SUITE_P(Sizes, StackSizeTest,
                         ::testing::Values(StackCase{"Small", 1, 20, false, false},
                                           StackCase{"AtThreshold", 31, 50, false, false},
                                           StackCase{"PastThreshold", 32, 51, true, false},
                                           StackCase{"AtLimit", 108, 127, true, false},
                                           StackCase{"PastLimit", 109, 127, true, true},
                                           StackCase{"FarPastLimit", 120, 127, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// In a rule, the number after the status picks which call to the function fails, so 4 with
// WdfWaitLockCreate means the fourth wait lock. The spin lock created between the third and the
// fourth does not count. All lock rows expect the same status, so reordering the locks in the
// driver keeps them passing but makes their names wrong.
struct FailureCase {
    const char* name;
    FaultRule rule;
    NTSTATUS expected;
};

class DeviceAddFailureTest : public DriverTest, public ::testing::WithParamInterface<FailureCase> {};

// Each failing step ends device add with its status; the framework then
// deletes the partly built device, and nothing is left at unload.
TEST_P(DeviceAddFailureTest, FailsWithStatusAndLeavesNothing)
{
    const FailureCase& c = GetParam();
    // The driver is loaded before the rule is added, so the fault can only hit a call made by
    // device add.
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    machine().Faults().AddRule(c.rule);
    EXPECT_EQ(Add(), c.expected);
    EXPECT_EQ(device_, nullptr);
    EXPECT_TRUE(machine().Fx().Devices().empty());
    // Exactly one injection proves that the named function was really called and that the driver
    // did not repeat the failing call.
    EXPECT_EQ(machine().Faults().Injected().size(), 1u);
    machine().Fx().UnloadDriver();
}

// Used both as the injected and as the expected status. The rows with other codes show that device
// add passes on the status it got rather than a fixed one.
constexpr NTSTATUS kNoMemory = STATUS_INSUFFICIENT_RESOURCES;

INSTANTIATE_TEST_SUITE_P(
    Steps, DeviceAddFailureTest,
    ::testing::Values(
        FailureCase{"DeviceCreate", {"WdfDeviceCreate", kNoMemory}, kNoMemory},
        FailureCase{"ChildListLock", {"WdfWaitLockCreate", kNoMemory, 1}, kNoMemory},
        FailureCase{"StateLock", {"WdfWaitLockCreate", kNoMemory, 2}, kNoMemory},
        FailureCase{"SpareLock", {"WdfWaitLockCreate", kNoMemory, 3}, kNoMemory},
        FailureCase{"PendingPowerStateLock", {"WdfSpinLockCreate", kNoMemory}, kNoMemory},
        FailureCase{"ControlRequestLock", {"WdfWaitLockCreate", kNoMemory, 4}, kNoMemory},
        FailureCase{"ComPortAttachLock", {"WdfWaitLockCreate", kNoMemory, 5}, kNoMemory},
        FailureCase{"TargetStartLock", {"WdfWaitLockCreate", kNoMemory, 6}, kNoMemory},
        FailureCase{"QueueCreate", {"WdfIoQueueCreate", kNoMemory}, kNoMemory},
        FailureCase{"SymbolicLink", {"WdfDeviceCreateSymbolicLink", STATUS_OBJECT_NAME_COLLISION},
                    STATUS_OBJECT_NAME_COLLISION},
        FailureCase{"DeviceInterface", {"WdfDeviceCreateDeviceInterface", kNoMemory}, kNoMemory},
        FailureCase{"StringCreate", {"WdfStringCreate", kNoMemory}, kNoMemory},
        FailureCase{"InterfaceString", {"WdfDeviceRetrieveDeviceInterfaceString", STATUS_INVALID_DEVICE_REQUEST},
                    STATUS_INVALID_DEVICE_REQUEST}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures that device add survives: configuration, the symbolic-name
// report and the identity are only traced.
TEST_F(DeviceAddTest, SurvivesConfigurationAndIdentityFailures)
{
    // Loading first keeps the faults below away from driver entry. They are then all active
    // together during one add.
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    machine().Faults().AddRule(FaultRule{"WdfDeviceOpenRegistryKey", STATUS_ACCESS_DENIED});
    machine().Faults().AddRule(FaultRule{"WdfDriverOpenParametersRegistryKey", STATUS_ACCESS_DENIED});
    machine().Faults().AddRule(FaultRule{"WdfFdoInitOpenRegistryKey", STATUS_ACCESS_DENIED});
    machine().Faults().AddRule(FaultRule{"WdfFdoInitAllocAndQueryProperty", kNoMemory, 1, 0});
    machine().Faults().AddRule(FaultRule{"WdfRegistryOpenKey", kNoMemory});
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    EXPECT_FALSE(Fdo()->ConfigurationKeyOpened);
    EXPECT_FALSE(Fdo()->InstanceNameValid);
    // With no registry values to read, the built-in default of a single baud rate stays in force.
    EXPECT_EQ(Fdo()->AsicBaudRateCount, 1u);
    // 0xC0000022 is STATUS_ACCESS_DENIED, so the trace carries the injected status.
    EXPECT_TRUE(Traced(TRACE_LEVEL_ERROR, "Parameters key configuration failed 0xC0000022"));
}

TEST_F(DeviceAddTest, SecondNodeCollidesOnDosName)
{
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    // The first handle is kept for the final check. The second add writes to a local variable
    // instead of device_.
    const WDFDEVICE first = device_;
    // The DOS name is taken; the second device cannot publish it.
    PhysicalDevice second = node_;
    // A separate instance path makes this a different device, so the collision can only come from
    // the shared DOS name.
    second.instancePath = u"ACPI\\VXA6180\\1";
    WDFDEVICE device = nullptr;
    EXPECT_EQ(machine().Fx().AddDevice(second, &device), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(device, nullptr);
    // The failed add leaves the first device in place and adds nothing to the device list.
    EXPECT_EQ(machine().Fx().Devices(), std::vector<WDFDEVICE>{first});
}

}  // namespace
}  // namespace vxa::test
