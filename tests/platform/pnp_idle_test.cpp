// Idle in S0 by the policy the driver assigned: the settings recorded, the
// timeout passing in virtual time, arming for wake only for a device that
// can wake from S0, the return on `wake` or on I/O, and what a system wake
// does to an idle-enabled device.
#include "platform/framework/pnp.h"
#include "tests/platform/pnp_fixture.h"

namespace vxa::test {
namespace {

WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS IdlePolicy(WDF_POWER_POLICY_S0_IDLE_CAPABILITIES caps, WDF_TRI_STATE enabled,
                                                 WDF_TRI_STATE powerUpOnSystemWake, ULONG timeoutMs = 0)
{
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&settings, caps);
    settings.Enabled = enabled;
    settings.PowerUpIdleDeviceOnSystemWake = powerUpOnSystemWake;
    settings.IdleTimeout = timeoutMs;
    return settings;
}

class PnpIdleTest : public PnpTest {
protected:
    WDFDEVICE StartedWith(const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS& settings)
    {
        PnpDriver::idleSettings = settings;
        return StartedFdo();
    }
};

TEST_F(PnpIdleTest, TheAssignedPolicyIsRecorded)
{
    WDFDEVICE device = StartedWith(IdlePolicy(IdleCannotWakeFromS0, WdfTrue, WdfFalse, 1500));
    const auto& recorded = fx().Settings(device)->idleSettings;
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->IdleCaps, IdleCannotWakeFromS0);
    EXPECT_EQ(recorded->Enabled, WdfTrue);
    EXPECT_EQ(recorded->DxState, PowerDeviceD3);
    EXPECT_EQ(recorded->IdleTimeout, 1500u);
    EXPECT_EQ(recorded->PowerUpIdleDeviceOnSystemWake, WdfFalse);
}

TEST_F(PnpIdleTest, AfterTheTimeoutADeviceThatCanWakeArmsAndLeavesD0ForItsIdleState)
{
    auto settings = IdlePolicy(IdleCanWakeFromS0, WdfTrue, WdfTrue, 2000);
    settings.DxState = PowerDeviceD2;
    WDFDEVICE device = StartedWith(settings);
    const Ticks before = machine().Clock().Now();

    EXPECT_EQ(fx().IdleDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(machine().Clock().Now() - before, 2 * kTicksPerSecond);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo SelfManagedIoSuspend", "fdo ArmWakeFromS0", "fdo D0Exit D2"}));
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::IdleLowPower);
    EXPECT_EQ(fx().PowerState(device), WdfPowerDeviceD2);

    EXPECT_EQ(fx().IdleDevice(device), STATUS_SUCCESS);  // idle already
    EXPECT_EQ(fx().WakeDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo D0Entry D2", "fdo DisarmWakeFromS0", "fdo SelfManagedIoRestart"}));
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::Working);
}

TEST_F(PnpIdleTest, ADeviceThatCannotWakeIdlesWithoutArmingAfterTheDefaultTimeout)
{
    WDFDEVICE device = StartedWith(IdlePolicy(IdleCannotWakeFromS0, WdfTrue, WdfFalse));
    const Ticks before = machine().Clock().Now();
    EXPECT_EQ(fx().IdleDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(machine().Clock().Now() - before, 5 * kTicksPerSecond);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo SelfManagedIoSuspend", "fdo D0Exit D3"}));
}

TEST_F(PnpIdleTest, IdleNeedsAnEnabledPolicy)
{
    WDFDEVICE device = StartedWith(IdlePolicy(IdleCannotWakeFromS0, WdfFalse, WdfTrue));
    EXPECT_EQ(fx().IdleDevice(device), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(PnpDriver::calls.empty());
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::Working);
}

TEST_F(PnpIdleTest, IoAtAnIdleDeviceBringsItBackOnThePowerThread)
{
    WDFDEVICE device = StartedWith(IdlePolicy(IdleCannotWakeFromS0, WdfTrue, WdfFalse));
    ASSERT_EQ(fx().IdleDevice(device), STATUS_SUCCESS);
    PnpDriver::calls.clear();

    fx::PeekDevice(device)->RequestPowerUpForIo();
    const auto working = [&] { return fx().PnpState(device) == DevicePnpState::Working; };
    ASSERT_EQ(machine().Clock().WaitUntil(working, std::nullopt, "the device's return to D0", true),
              WaitResult::Signaled);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo D0Entry D3", "fdo SelfManagedIoRestart"}));

    fx::PeekDevice(device)->RequestPowerUpForIo();  // in D0: nothing to do
    machine().Clock().SleepFor(kTicksPerMillisecond, "a moment for the power thread");
    EXPECT_TRUE(PnpDriver::calls.empty());
}

TEST_F(PnpIdleTest, AReadAtAnIdleDeviceIsHeldUntilTheDeviceIsBackInD0)
{
    WDFDEVICE device = StartedWith(IdlePolicy(IdleCannotWakeFromS0, WdfTrue, WdfFalse));
    ASSERT_EQ(fx().IdleDevice(device), STATUS_SUCCESS);
    PnpDriver::calls.clear();

    auto read = SubmitRead(device);
    ASSERT_EQ(WaitFor(read), WaitResult::Signaled);
    EXPECT_EQ(read->Status(), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo D0Entry D3", "fdo SelfManagedIoRestart"}));
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::Working);
}

TEST_F(PnpIdleTest, ARequestTheDriverStillOwnsKeepsTheDeviceOutOfIdle)
{
    WDFDEVICE device = StartedWith(IdlePolicy(IdleCannotWakeFromS0, WdfTrue, WdfTrue));
    PnpDriver::keepReads = true;
    auto read = SubmitRead(device);
    ASSERT_NE(PnpDriver::keptRead, nullptr);
    EXPECT_EQ(fx().IdleDevice(device), STATUS_DEVICE_BUSY);
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::Working);

    // Once the driver let it go, the device may idle.
    WdfRequestComplete(PnpDriver::keptRead, STATUS_SUCCESS);
    EXPECT_EQ(read->Status(), STATUS_SUCCESS);
    EXPECT_EQ(fx().IdleDevice(device), STATUS_SUCCESS);
}

TEST_F(PnpIdleTest, ARequestHeldWhileTheSystemSleepsBringsTheDeviceUpOnTheSystemsReturn)
{
    WDFDEVICE device = StartedWith(IdlePolicy(IdleCannotWakeFromS0, WdfTrue, WdfFalse));
    ASSERT_EQ(fx().SetSystemPower(device, PowerActionSleep), STATUS_SUCCESS);
    auto read = SubmitRead(device);
    machine().Clock().SleepFor(kTicksPerMillisecond, "a moment for the power thread");
    EXPECT_FALSE(read->IsCompleted());  // held: the system is asleep
    PnpDriver::calls.clear();

    EXPECT_EQ(fx().WakeDevice(device), STATUS_SUCCESS);
    ASSERT_EQ(WaitFor(read), WaitResult::Signaled);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo D0Entry D3 Sleep", "fdo SelfManagedIoRestart"}));
}

struct SystemWakeCase {
    WDF_TRI_STATE powerUpOnSystemWake;
    DevicePnpState afterWake;
    Calls wakeCalls;
};

class IdleSystemWakeTest : public PnpIdleTest, public ::testing::WithParamInterface<SystemWakeCase> {};

TEST_P(IdleSystemWakeTest, TheIdlePolicyDecidesWhetherTheSystemsReturnPowersTheDeviceUp)
{
    const SystemWakeCase& test = GetParam();
    WDFDEVICE device = StartedWith(IdlePolicy(IdleCannotWakeFromS0, WdfTrue, test.powerUpOnSystemWake));
    ASSERT_EQ(fx().SetSystemPower(device, PowerActionSleep), STATUS_SUCCESS);
    PnpDriver::calls.clear();

    EXPECT_EQ(fx().WakeDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(), test.wakeCalls);
    EXPECT_EQ(fx().PnpState(device), test.afterWake);

    // A device left idle comes up on the next wake, as idle does: no system action.
    EXPECT_EQ(fx().WakeDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::Working);
    if (test.afterWake == DevicePnpState::IdleLowPower) {
        EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo D0Entry D3", "fdo SelfManagedIoRestart"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Policies, IdleSystemWakeTest,
    ::testing::Values(SystemWakeCase{WdfTrue,
                                     DevicePnpState::Working,
                                     {"fdo D0Entry D3 Sleep", "fdo SelfManagedIoRestart"}},
                      SystemWakeCase{WdfFalse, DevicePnpState::IdleLowPower, {}}));

TEST_F(PnpIdleTest, ASystemSleepOfAnIdleDeviceMakesNoCallbacksButDisarms)
{
    WDFDEVICE device = StartedWith(IdlePolicy(IdleCanWakeFromS0, WdfTrue, WdfTrue));
    ASSERT_EQ(fx().IdleDevice(device), STATUS_SUCCESS);
    PnpDriver::calls.clear();
    EXPECT_EQ(fx().SetSystemPower(device, PowerActionHibernate), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo DisarmWakeFromS0"}));
    EXPECT_EQ(fx().WakeDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo D0Entry D3 Hibernate", "fdo SelfManagedIoRestart"}));
}

}  // namespace
}  // namespace vxa::test
