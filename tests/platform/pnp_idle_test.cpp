// Idle in S0 by the policy the driver assigned: the settings recorded, the
// timer running out in virtual time after the last completed request,
// arming for wake only for a device that can wake from S0, requests the
// driver owns stopped by the power-down (a request it sent on stays at its
// target), the return on `wake` or on I/O, and what a system wake does to
// an idle-enabled device.
#include "platform/framework/pnp.h"
#include "tests/platform/io_fixture.h"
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
    void TearDown() override
    {
        if (fx().DriverLoaded()) {
            fx().UnloadDriver();
        }
        held_.reset();
        PnpTest::TearDown();
    }

    WDFDEVICE StartedWith(const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS& settings)
    {
        PnpDriver::idleSettings = settings;
        return StartedFdo();
    }

    // A target of the function device on a device that holds what it is
    // sent until the test answers or it is cancelled.
    WDFIOTARGET HeldTarget()
    {
        held_ = std::make_unique<HeldDevice>(machine(), u"\\Device\\Held");
        WDFIOTARGET target = nullptr;
        EXPECT_EQ(WdfIoTargetCreate(PnpDriver::fdo, WDF_NO_OBJECT_ATTRIBUTES, &target), STATUS_SUCCESS);
        UNICODE_STRING path = Counted(u"\\Device\\Held");
        WDF_IO_TARGET_OPEN_PARAMS params;
        WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &path, STANDARD_RIGHTS_ALL);
        EXPECT_EQ(WdfIoTargetOpen(target, &params), STATUS_SUCCESS);
        return target;
    }

    HeldDevice& held() { return *held_; }

    Ticks Now() { return machine().Clock().Now(); }

    // The return to D0 runs to its end on the power thread: a request held
    // for it may complete to its client before the wake is over.
    WaitResult WaitUntilWorking(WDFDEVICE device)
    {
        const auto working = [this, device] { return fx().PnpState(device) == DevicePnpState::Working; };
        return machine().Clock().WaitUntil(working, std::nullopt, "the device's return to D0", true);
    }

    // As a forwarding driver stops: sent requests stay with the target on a
    // suspension and are cancelled there on a purge.
    static void StopAsAForwarder(WDFREQUEST request, ULONG flags)
    {
        stopFlags.push_back(flags);
        if ((flags & WdfRequestStopActionSuspend) != 0) {
            WdfRequestStopAcknowledge(request, FALSE);
        } else if ((flags & WdfRequestStopActionPurge) != 0) {
            WdfRequestCancelSentRequest(request);
        }
    }
    static inline std::vector<ULONG> stopFlags;

    void SetUp() override
    {
        PnpTest::SetUp();
        stopFlags.clear();
    }

private:
    std::unique_ptr<HeldDevice> held_;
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
    ASSERT_EQ(WaitUntilWorking(device), WaitResult::Signaled);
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
    EXPECT_EQ(WaitUntilWorking(device), WaitResult::Signaled);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo D0Entry D3", "fdo SelfManagedIoRestart"}));
}

// A read the driver sent on holds neither the timer nor the device: the
// power-down asks the driver, which acknowledges it, and it stays with the
// target, which ends it while the device is idle, or which the driver's D0
// exit cancels. Either way it completes once, through its completion
// routine, and reads work again after the device's return.
struct SentReadCase {
    const char* name;
    bool cancelledByD0Exit;
    NTSTATUS status;
    ULONG_PTR bytes;
};

class SentReadAcrossIdleTest : public PnpIdleTest, public ::testing::WithParamInterface<SentReadCase> {};

TEST_P(SentReadAcrossIdleTest, IsAcknowledgedAndEndsAtItsTarget)
{
    const SentReadCase& test = GetParam();
    PnpDriver::stop = StopAsAForwarder;
    WDFDEVICE device = StartedWith(IdlePolicy(IdleCannotWakeFromS0, WdfTrue, WdfFalse, 2000));
    WDFIOTARGET target = HeldTarget();
    PnpDriver::read = [target](WDFREQUEST request) { ForwardRead(request, target); };
    if (test.cancelledByD0Exit) {
        held().transferredBeforeCancel = 5;
        PnpDriver::d0Exit = [target](WDFDEVICE) { WdfIoTargetStop(target, WdfIoTargetCancelSentIo); };
    }
    const Ticks started = Now();
    auto read = SubmitRead(device);
    ASSERT_EQ(held().Held(), 1u);

    EXPECT_EQ(fx().IdleDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(Now() - started, 2 * kTicksPerSecond);  // from D0 entry: the read did not hold the timer
    EXPECT_EQ(stopFlags, std::vector<ULONG>{WdfRequestStopActionSuspend});
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::IdleLowPower);
    if (!test.cancelledByD0Exit) {
        EXPECT_FALSE(read->IsCompleted());
        ASSERT_TRUE(held().CompleteNext(STATUS_SUCCESS, {1, 2, 3}));
    }
    ASSERT_EQ(WaitFor(read), WaitResult::Signaled);
    EXPECT_EQ(read->Status(), test.status);
    EXPECT_EQ(read->Information(), test.bytes);
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::IdleLowPower);

    ASSERT_EQ(fx().WakeDevice(device), STATUS_SUCCESS);
    if (test.cancelledByD0Exit) {
        ASSERT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
    }
    auto next = SubmitRead(device);
    ASSERT_TRUE(held().CompleteNext(STATUS_SUCCESS, {4}));
    ASSERT_EQ(WaitFor(next), WaitResult::Signaled);
    EXPECT_EQ(next->Status(), STATUS_SUCCESS);
    EXPECT_EQ(next->Information(), 1u);
    EXPECT_EQ(stopFlags.size(), 1u);  // presented once, stopped once
}

INSTANTIATE_TEST_SUITE_P(Ends, SentReadAcrossIdleTest,
                         ::testing::Values(SentReadCase{"TheTargetCompletesIt", false, STATUS_SUCCESS, 3},
                                           SentReadCase{"D0ExitCancelsIt", true, STATUS_CANCELLED, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpIdleTest, TheTimerRunsOutAfterTheLastCompletionNotAfterTheLastSend)
{
    WDFDEVICE device = StartedWith(IdlePolicy(IdleCannotWakeFromS0, WdfTrue, WdfFalse, 2000));
    WDFIOTARGET target = HeldTarget();
    // The first read is answered at once, the others go to the target.
    PnpDriver::read = [target](WDFREQUEST request) {
        if (PnpDriver::readsPresented == 1) {
            WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
        } else {
            ForwardRead(request, target);
        }
    };
    PnpDriver::stop = StopAsAForwarder;
    const Ticks started = Now();
    machine().Clock().SleepFor(kTicksPerSecond, "a second of work");
    ASSERT_EQ(WaitFor(SubmitRead(device)), WaitResult::Signaled);  // the timer starts over: out at 3 s
    machine().Clock().SleepFor(kTicksPerSecond / 2, "half a second more");
    auto sent = SubmitRead(device);  // out at the target: the timer runs on
    // The target answers at 2.5 s, while the manager waits: out at 4.5 s.
    machine().Clock().AddTimer(started + 5 * kTicksPerSecond / 2, [this] { held().CompleteNext(STATUS_SUCCESS); });

    EXPECT_EQ(fx().IdleDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(Now() - started, 9 * kTicksPerSecond / 2);
    EXPECT_EQ(sent->Status(), STATUS_SUCCESS);
    EXPECT_TRUE(stopFlags.empty());  // nothing was owned any more at the power-down
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo SelfManagedIoSuspend", "fdo D0Exit D3"}));
}

// A request the driver keeps without sending it: the power-down waits until
// the driver completes or acknowledges it; one it does neither with is a
// hang, reported with the request named.
// CompletedLater: the queue has no EvtIoStop, and the driver completes the
// request when it is done with it.
enum class KeptReadAnswer { CompletedLater, CompletedInEvtIoStop, Acknowledged, Nothing };

struct KeptReadCase {
    const char* name;
    KeptReadAnswer answer;
    Ticks idleTakes;         // from the start of the timer to the device's D3
    NTSTATUS statusAtIdle;   // STATUS_PENDING: still the driver's
};

class KeptReadAtIdleTest : public PnpIdleTest, public ::testing::WithParamInterface<KeptReadCase> {};

TEST_P(KeptReadAtIdleTest, ThePowerDownWaitsForTheDriversAnswer)
{
    const KeptReadCase& test = GetParam();
    PnpDriver::keepReads = true;
    switch (test.answer) {
    case KeptReadAnswer::CompletedLater:
        break;
    case KeptReadAnswer::CompletedInEvtIoStop:
        PnpDriver::stop = [](WDFREQUEST request, ULONG) { WdfRequestComplete(request, STATUS_CANCELLED); };
        break;
    case KeptReadAnswer::Acknowledged:
        PnpDriver::stop = [](WDFREQUEST request, ULONG flags) {
            if ((flags & WdfRequestStopActionPurge) != 0) {
                WdfRequestComplete(request, STATUS_CANCELLED);
            } else {
                WdfRequestStopAcknowledge(request, FALSE);
            }
        };
        break;
    case KeptReadAnswer::Nothing:
        ExpectBreach("EvtIoStopCompleteOrStopAck");
        PnpDriver::stop = [](WDFREQUEST request, ULONG flags) {
            if ((flags & WdfRequestStopActionPurge) != 0) {
                WdfRequestComplete(request, STATUS_CANCELLED);
            }
        };
        break;
    }
    WDFDEVICE device = StartedWith(IdlePolicy(IdleCannotWakeFromS0, WdfTrue, WdfFalse, 2000));
    const Ticks started = Now();
    auto read = SubmitRead(device);
    ASSERT_NE(PnpDriver::keptRead, nullptr);
    if (test.answer == KeptReadAnswer::CompletedLater) {
        // The driver finishes it a second after the timer ran out, at DISPATCH_LEVEL.
        machine().Clock().AddTimer(started + 3 * kTicksPerSecond,
                                   [] { WdfRequestComplete(PnpDriver::keptRead, STATUS_SUCCESS); });
    }

    EXPECT_EQ(fx().IdleDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(Now() - started, test.idleTakes);
    EXPECT_EQ(fx().PnpState(device), DevicePnpState::IdleLowPower);
    EXPECT_EQ(read->IsCompleted() ? read->Status() : STATUS_PENDING, test.statusAtIdle);
    if (test.answer == KeptReadAnswer::Nothing) {
        EXPECT_EQ(BreachRules(), std::vector<std::string>{"EvtIoStopCompleteOrStopAck"});
    }
    if (test.answer == KeptReadAnswer::Acknowledged) {
        // Still the driver's, and its to finish once the device is back.
        ASSERT_EQ(fx().WakeDevice(device), STATUS_SUCCESS);
        WdfRequestComplete(PnpDriver::keptRead, STATUS_SUCCESS);
        EXPECT_EQ(read->Status(), STATUS_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, KeptReadAtIdleTest,
    ::testing::Values(
        KeptReadCase{"NoEvtIoStopTheDriverCompletesItLater", KeptReadAnswer::CompletedLater, 3 * kTicksPerSecond,
                     STATUS_SUCCESS},
        KeptReadCase{"CompletedInEvtIoStop", KeptReadAnswer::CompletedInEvtIoStop, 2 * kTicksPerSecond,
                     STATUS_CANCELLED},
        KeptReadCase{"Acknowledged", KeptReadAnswer::Acknowledged, 2 * kTicksPerSecond, STATUS_PENDING},
        KeptReadCase{"NeitherIsAHang", KeptReadAnswer::Nothing, 2 * kTicksPerSecond, STATUS_PENDING}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PnpIdleTest, ARequestArrivingAsTheDeviceGoesDownBringsItBack)
{
    WDFDEVICE device = StartedWith(IdlePolicy(IdleCannotWakeFromS0, WdfTrue, WdfFalse));
    std::shared_ptr<IoPacket> late;
    PnpDriver::d0Exit = [this, &late](WDFDEVICE fdo) {
        if (late == nullptr) {
            late = SubmitRead(fdo);  // held: the queue is down, the device not yet idle
        }
    };
    EXPECT_EQ(fx().IdleDevice(device), STATUS_SUCCESS);
    ASSERT_NE(late, nullptr);
    ASSERT_EQ(WaitFor(late), WaitResult::Signaled);
    EXPECT_EQ(late->Status(), STATUS_SUCCESS);
    EXPECT_EQ(WaitUntilWorking(device), WaitResult::Signaled);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo SelfManagedIoSuspend", "fdo D0Exit D3", "fdo D0Entry D3",
                                             "fdo SelfManagedIoRestart"}));
    PnpDriver::d0Exit = nullptr;  // it holds this body's locals; the removal at teardown exits D0 again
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
