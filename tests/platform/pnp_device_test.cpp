// A function device through start, stop, removal and the system's power
// actions: the callbacks the framework makes, in its order, the states the
// device goes through, and what a failing callback does to the rest.
#include "tests/platform/pnp_fixture.h"

namespace vxa::test {
namespace {

TEST_F(PnpTest, StartStopAndStartAgainInTheFrameworksOrder)
{
    WDFDEVICE device = AddFdo();
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::Added);

    // The outcome carries the status of the whole start and, apart from it, those of
    // PrepareHardware and D0Entry, so a failure can be traced to its step.
    StartOutcome started = fx().StartDevice(device);
    EXPECT_EQ(started.status, STATUS_SUCCESS);
    EXPECT_EQ(started.prepareHardware, STATUS_SUCCESS);
    EXPECT_EQ(started.d0Entry, STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo PrepareHardware", "fdo D0Entry D3Final", "fdo SelfManagedIoInit"}));
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::Working);
    EXPECT_EQ(fx().PowerState(device), WdfPowerDeviceD0);

    EXPECT_EQ(fx().StopDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo QueryStop", "fdo SelfManagedIoSuspend", "fdo D0Exit D3Final",
                                             "fdo ReleaseHardware"}));
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::Stopped);

    // SelfManagedIoInit belongs to the first start. After a stop the same device gets
    // SelfManagedIoRestart in its place, while the hardware is prepared anew.
    EXPECT_EQ(fx().StartDevice(device).status, STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(),
              (Calls{"fdo PrepareHardware", "fdo D0Entry D3Final", "fdo SelfManagedIoRestart"}));
}

TEST_F(PnpTest, RemovalPowersDownReleasesThenCleansUpAndDeletesTheDevice)
{
    WDFDEVICE device = StartedFdo();
    // When the driver agrees, this call carries the removal through to the end, so no separate
    // RemoveDevice is needed and the handle is dead afterwards.
    EXPECT_EQ(fx().QueryRemoveDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(),
              (Calls{"fdo QueryRemove", "fdo SelfManagedIoSuspend", "fdo D0Exit D3Final", "fdo ReleaseHardware",
                     "fdo SelfManagedIoFlush", "fdo SelfManagedIoCleanup"}));
    EXPECT_TRUE(fx().Devices().empty());
    EXPECT_EQ(LiveCount("WDFDEVICE"), 0u);
}

TEST_F(PnpTest, SurpriseRemovalTellsTheDriverFirstAndAsksNothing)
{
    WDFDEVICE device = StartedFdo();
    // There is no QueryRemove entry: the hardware is already gone, so the driver is told and
    // cannot object.
    EXPECT_EQ(fx().SurpriseRemoveDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(),
              (Calls{"fdo SurpriseRemoval", "fdo SelfManagedIoSuspend", "fdo D0Exit D3Final", "fdo ReleaseHardware",
                     "fdo SelfManagedIoFlush", "fdo SelfManagedIoCleanup"}));
    // The device stays until the manager sends the removal; that only deletes it.
    EXPECT_EQ(fx().Devices().size(), 1u);
    fx().RemoveDevice(device);
    // All the teardown callbacks ran during the surprise removal, so this step has none left to
    // make.
    EXPECT_TRUE(PnpDriver::TakeCalls().empty());
    EXPECT_TRUE(fx().Devices().empty());
}

TEST_F(PnpTest, VetoedQueriesLeaveTheDeviceWorking)
{
    WDFDEVICE device = StartedFdo();
    // Failures are keyed by callback name, and the status set here is what the caller gets back.
    PnpDriver::failures["fdo QueryStop"] = STATUS_DEVICE_BUSY;
    PnpDriver::failures["fdo QueryRemove"] = STATUS_ACCESS_DENIED;
    EXPECT_EQ(fx().StopDevice(device), STATUS_DEVICE_BUSY);
    EXPECT_EQ(fx().QueryRemoveDevice(device), STATUS_ACCESS_DENIED);
    // Just the two questions were logged: a veto ends the operation before I/O is suspended or D0
    // is left.
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo QueryStop", "fdo QueryRemove"}));
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::Working);
}

// A callback to fail, the D0Entry status to expect (empty if D0Entry was never reached) and the
// full list of callbacks.
struct StartFailureCase {
    const char* failing;
    std::optional<NTSTATUS> d0Entry;
    Calls calls;
};

class StartFailureTest : public PnpTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, FailsTheStartReleasesWhatWasPreparedAndWaitsForRemoval)
{
    const StartFailureCase& test = GetParam();
    WDFDEVICE device = AddFdo();
    // The key leaves out the previous power state: "fdo D0Entry" fails the call that is logged as
    // "fdo D0Entry D3Final".
    PnpDriver::failures[test.failing] = STATUS_DEVICE_POWER_FAILURE;
    StartOutcome started = fx().StartDevice(device);
    EXPECT_EQ(started.status, STATUS_DEVICE_POWER_FAILURE);
    EXPECT_EQ(started.d0Entry, test.d0Entry);
    EXPECT_EQ(PnpDriver::TakeCalls(), test.calls);
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::StartFailed);

    // A request does not wait for a D0 that will not come.
    auto read = SubmitRead(device);
    EXPECT_TRUE(read->IsCompleted());
    EXPECT_EQ(read->Status(), STATUS_DELETE_PENDING);
    // With the injected failure gone, the refusal of the second start can come only from the
    // StartFailed state. Removal is the way out.
    PnpDriver::failures.clear();
    EXPECT_EQ(fx().StartDevice(device).status, STATUS_INVALID_DEVICE_STATE);
    fx().RemoveDevice(device);
    EXPECT_EQ(LiveCount("WDFDEVICE"), 0u);
}

// The undo depends on how far the start got. ReleaseHardware runs even if PrepareHardware itself
// failed. D0Exit runs only if D0Entry succeeded, which is so just in the SelfManagedIoInit case.
INSTANTIATE_TEST_SUITE_P(
    EachStep, StartFailureTest,
    ::testing::Values(
        StartFailureCase{"fdo PrepareHardware", std::nullopt, {"fdo PrepareHardware", "fdo ReleaseHardware"}},
        StartFailureCase{"fdo D0Entry", STATUS_DEVICE_POWER_FAILURE,
                         {"fdo PrepareHardware", "fdo D0Entry D3Final", "fdo ReleaseHardware"}},
        StartFailureCase{"fdo SelfManagedIoInit", STATUS_SUCCESS,
                         {"fdo PrepareHardware", "fdo D0Entry D3Final", "fdo SelfManagedIoInit",
                          "fdo D0Exit D3Final", "fdo ReleaseHardware"}}));

// A system power action with the log entries expected for leaving D0 and for coming back. Each
// entry names the device state and then the action.
struct SystemPowerCase {
    POWER_ACTION action;
    const char* down;
    const char* up;
};

class SystemPowerTest : public PnpTest, public ::testing::WithParamInterface<SystemPowerCase> {};

TEST_P(SystemPowerTest, LeavesD0ForTheActionsStateAndComesBackFromIt)
{
    const SystemPowerCase& test = GetParam();
    WDFDEVICE device = StartedFdo();
    EXPECT_EQ(fx().SetSystemPower(device, test.action), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo SelfManagedIoSuspend", test.down}));
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::SystemLowPower);
    EXPECT_EQ(WdfDeviceGetSystemPowerAction(device), PowerActionNone);  // outside the transition

    // The way back names the state and action that the device left for, so a shutdown returns from
    // D3Final and not from D3.
    EXPECT_EQ(fx().WakeDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{test.up, "fdo SelfManagedIoRestart"}));
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::Working);
    EXPECT_EQ(WdfDeviceGetSystemPowerAction(device), PowerActionNone);
}

// Sleep and hibernation lead to D3, shutdown to D3Final.
INSTANTIATE_TEST_SUITE_P(
    Actions, SystemPowerTest,
    ::testing::Values(SystemPowerCase{PowerActionSleep, "fdo D0Exit D3 Sleep", "fdo D0Entry D3 Sleep"},
                      SystemPowerCase{PowerActionHibernate, "fdo D0Exit D3 Hibernate", "fdo D0Entry D3 Hibernate"},
                      SystemPowerCase{PowerActionShutdown, "fdo D0Exit D3Final Shutdown",
                                      "fdo D0Entry D3Final Shutdown"}));

TEST_F(PnpTest, RemovalWhileAsleepDoesNotLeaveD0Twice)
{
    WDFDEVICE device = StartedFdo();
    ASSERT_EQ(fx().SetSystemPower(device, PowerActionSleep), STATUS_SUCCESS);
    // Clears the power-down entries, so the list below holds the removal alone. It starts with
    // ReleaseHardware, because I/O was suspended and D0 left when the system went to sleep.
    PnpDriver::calls.clear();
    fx().RemoveDevice(device);
    EXPECT_EQ(PnpDriver::TakeCalls(),
              (Calls{"fdo ReleaseHardware", "fdo SelfManagedIoFlush", "fdo SelfManagedIoCleanup"}));
}

TEST_F(PnpTest, EventsTheStateDoesNotAllowAreRefusedAndEventsWithNothingToDoAreDropped)
{
    WDFDEVICE device = AddFdo();
    EXPECT_EQ(fx().StopDevice(device), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(fx().IdleDevice(device), STATUS_INVALID_DEVICE_STATE);
    // The device has not started, so this succeeds without a callback and is logged as dropped,
    // not refused.
    EXPECT_EQ(fx().SetSystemPower(device, PowerActionSleep), STATUS_SUCCESS);  // nothing to power down
    EXPECT_EQ(fx().SetSystemPower(device, PowerActionNone), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(fx().StartDevice(device).status, STATUS_SUCCESS);
    PnpDriver::calls.clear();
    EXPECT_EQ(fx().StartDevice(device).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(fx().WakeDevice(device), STATUS_SUCCESS);  // already working
    ASSERT_EQ(fx().SetSystemPower(device, PowerActionSleep), STATUS_SUCCESS);
    PnpDriver::calls.clear();
    // One power action cannot follow another directly; the device has to wake first.
    EXPECT_EQ(fx().SetSystemPower(device, PowerActionHibernate), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(fx().StartDevice(device).status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_TRUE(PnpDriver::calls.empty());
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::SystemLowPower);

    // Five refusals are the stop and idle before the start, the start while working, and the
    // hibernate and start while asleep. The two drops are the sleep before the start and the wake
    // while working. PowerActionNone fails as a bad parameter and adds to neither count.
    size_t refused = 0;
    size_t dropped = 0;
    for (const auto& line : fx().PnpLog()) {
        refused += line.find("refused") != std::string::npos ? 1 : 0;
        dropped += line.find("dropped") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(refused, 5u);
    EXPECT_EQ(dropped, 2u);
}

TEST_F(PnpTest, AFailedResumeLeavesTheDeviceFailedWithItsHardwareReleased)
{
    WDFDEVICE device = StartedFdo();
    ASSERT_EQ(fx().SetSystemPower(device, PowerActionSleep), STATUS_SUCCESS);
    PnpDriver::calls.clear();
    // Set after the device is asleep, because the first start needs a D0Entry that succeeds.
    PnpDriver::failures["fdo D0Entry"] = STATUS_DEVICE_NOT_CONNECTED;
    EXPECT_EQ(fx().WakeDevice(device), STATUS_DEVICE_NOT_CONNECTED);
    // D0 was not reached, so the hardware is released without a D0Exit, just as after a failed
    // D0Entry in a start.
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo D0Entry D3 Sleep", "fdo ReleaseHardware"}));
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::StartFailed);
}

}  // namespace
}  // namespace vxa::test
