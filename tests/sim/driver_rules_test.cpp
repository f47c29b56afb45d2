// Rules of the driver that a plausible slip breaks without any crash or
// verifier breach: which start decides D0 entry, that D0 exit stops every
// target and tells the child's client first, how long a close waits, what
// a request that never reached the UART counts as, and the pool tag of the
// COM port's registry queries. Each test is built so that the slip turns
// it red.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/ioctl.h"
#include "platform/host/names.h"
#include "platform/host/registry.h"
#include "tests/sim/driver_fixture.h"

namespace vxa::sim {
namespace {

using test::StressIoPtr;

constexpr Ticks Ms(LONGLONG milliseconds) { return milliseconds * kTicksPerMillisecond; }

// How often the platform call was reached since the machine started.
ULONG TimesReached(Machine& machine, const std::string& call)
{
    for (const FaultPoint& point : machine.Faults().Reached()) {
        if (point.call == call) {
            return point.occurrence;
        }
    }
    return 0;
}

class DriverRuleTest : public test::DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        SetUpBoard();
    }

    void LoadAndAdd()
    {
        ASSERT_EQ(Pnp().Load(kServiceRegistryPath).status, STATUS_SUCCESS);
        ASSERT_EQ(Pnp().Add().status, STATUS_SUCCESS);
    }

    FDO_EXTENSION& Fdo() { return *sim_->FdoExtension(); }

    WDF_IO_TARGET_STATE StateOf(WDFIOTARGET target) { return WdfIoTargetGetState(target); }

    StressIoPtr SendToPassThrough(IoMajor major, std::vector<UCHAR> input, ULONG outputLength)
    {
        return book_->Send(*device_, file_, major, 0, std::move(input), outputLength);
    }

    StressIoPtr Wait(StressIoPtr io)
    {
        EXPECT_EQ(io->done.Wait(std::nullopt, "a request of the test's", true), WaitResult::Signaled)
            << machine().Clock().LastHangReport();
        return io;
    }
};

// ---------------------------------------------------------------- D0 entry

struct D0EntryCase {
    const char* name;
    ULONG failingStart;  // 1 UART, 2 RESET, 3 REGPU/nSTANDBY: the order D0 entry starts them in
    NTSTATUS d0Entry;
    ULONG startsAttempted;
};

class D0EntryTest : public DriverRuleTest, public ::testing::WithParamInterface<D0EntryCase> {};

// A UART that does not start ends D0 entry with its status before any GPIO
// line is started (a later start must not turn it into success); of the
// lines, the last start attempted decides.
TEST_P(D0EntryTest, TheUartEndsItAndTheLastLineDecides)
{
    const D0EntryCase& c = GetParam();
    LoadAndAdd();
    machine().Faults().AddRule(FaultRule{"WdfIoTargetStart", STATUS_DEVICE_POWER_FAILURE, c.failingStart});
    const PnpStep start = Pnp().Start();
    ASSERT_TRUE(start.d0Entry.has_value());
    EXPECT_EQ(*start.d0Entry, c.d0Entry);
    EXPECT_EQ(TimesReached(machine(), "WdfIoTargetStart"), c.startsAttempted);
}

INSTANTIATE_TEST_SUITE_P(Cases, D0EntryTest,
                         ::testing::Values(D0EntryCase{"UartFails", 1, STATUS_DEVICE_POWER_FAILURE, 1},
                                           D0EntryCase{"ResetFails", 2, STATUS_SUCCESS, 3},
                                           D0EntryCase{"StandbyFails", 3, STATUS_DEVICE_POWER_FAILURE, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- D0 exit

// Every target stops at D0 exit, the GPIO lines as well as the UART, and
// every one starts again at D0 entry.
TEST_F(DriverRuleTest, D0ExitStopsEveryTargetAndD0EntryStartsThemAgain)
{
    LoadAndAdd();
    ASSERT_EQ(Pnp().Start().status, STATUS_SUCCESS);
    const WDFIOTARGET targets[] = {Fdo().UartTarget, Fdo().ResetGpioTarget, Fdo().StandbyGpioTarget};
    const ULONG* started[] = {&Fdo().UartTargetStarted, &Fdo().ResetGpioTargetStarted,
                              &Fdo().StandbyGpioTargetStarted};
    ASSERT_EQ(Pnp().Sleep().status, STATUS_SUCCESS);
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_NE(targets[i], nullptr) << i;
        EXPECT_EQ(StateOf(targets[i]), WdfIoTargetStopped) << "target " << i << " after D0 exit";
        EXPECT_EQ(*started[i], 0u) << i;
    }
    ASSERT_EQ(Pnp().Wake().status, STATUS_SUCCESS);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(StateOf(targets[i]), WdfIoTargetStarted) << "target " << i << " after D0 entry";
        EXPECT_EQ(*started[i], 1u) << i;
    }
}

// The child's client hears of the D0 exit before the UART stops: a read
// the stop cancels comes back after the notification.
TEST_F(DriverRuleTest, D0ExitTellsTheChildsClientBeforeItStopsTheUart)
{
    LoadAndAdd();
    ASSERT_EQ(Pnp().Start().status, STATUS_SUCCESS);
    IoDevice* child = ChildIo();
    ASSERT_NE(child, nullptr);
    const StressIoPtr notification =
        book_->Send(*child, nullptr, IoMajor::DeviceControl, IOCTL_SYSPWR_STATE, {}, sizeof(GPS_SYSPWR_STATE));
    ASSERT_EQ(OpenPassThrough(), STATUS_SUCCESS);
    // A write first, so the read is not dropped; the chip is not powered,
    // so the read waits at the UART until it is cancelled.
    EXPECT_EQ(Wait(SendToPassThrough(IoMajor::Write, {'$'}, 0))->status, STATUS_SUCCESS);
    const StressIoPtr read = SendToPassThrough(IoMajor::Read, {}, 64);
    EXPECT_FALSE(notification->done.IsSet());
    EXPECT_FALSE(read->done.IsSet());

    ASSERT_EQ(Pnp().Sleep().status, STATUS_SUCCESS);
    Wait(notification);
    Wait(read);
    EXPECT_EQ(notification->status, STATUS_SUCCESS);
    EXPECT_EQ(read->status, STATUS_CANCELLED);
    EXPECT_LT(notification->order, read->order) << "the UART stopped before the client was told";
    ASSERT_EQ(Pnp().Wake().status, STATUS_SUCCESS);
    device_->Close(file_);
}

// ---------------------------------------------------------------- close delay

struct CloseDelayCase {
    const char* name;
    ULONG configured;  // DelayComClose
    Ticks waited;
};

class CloseDelayTest : public DriverRuleTest, public ::testing::WithParamInterface<CloseDelayCase> {};

// The close waits exactly the configured milliseconds of virtual time; a
// value out of range means no wait.
TEST_P(CloseDelayTest, WaitsTheConfiguredTime)
{
    const CloseDelayCase& c = GetParam();
    CreateKeyWithParents(machine().Registry(), kRadioKeyPath);
    machine().Registry().SetValue(kRadioKeyPath, "DelayComClose", RegistryStore::Dword(c.configured));
    LoadAndAdd();
    ASSERT_EQ(Pnp().Start().status, STATUS_SUCCESS);
    ASSERT_EQ(OpenPassThrough(), STATUS_SUCCESS);
    const Ticks before = machine().Clock().Now();
    device_->Close(file_);
    EXPECT_EQ(machine().Clock().Now() - before, c.waited);
}

INSTANTIATE_TEST_SUITE_P(Cases, CloseDelayTest,
                         ::testing::Values(CloseDelayCase{"None", 0, 0}, CloseDelayCase{"Shortest", 1, Ms(1)},
                                           CloseDelayCase{"Some", 250, Ms(250)},
                                           CloseDelayCase{"Longest", 10000, Ms(10000)},
                                           CloseDelayCase{"OutOfRange", 10001, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- requests that never reach the UART

struct UnsentCase {
    const char* name;
    IoMajor major;
    const char* failingCall;
};

class UnsentRequestTest : public DriverRuleTest, public ::testing::WithParamInterface<UnsentCase> {};

// A read or write the driver could not format or the target refused fails
// with that status; it counts as forwarded, never as completed, so a write
// that never left does not end the dropping of received data.
TEST_P(UnsentRequestTest, FailsWithTheStatusAndCountsAsForwardedOnly)
{
    const UnsentCase& c = GetParam();
    LoadAndAdd();
    ASSERT_EQ(Pnp().Start().status, STATUS_SUCCESS);
    ASSERT_EQ(OpenPassThrough(), STATUS_SUCCESS);
    machine().Faults().AddRule(FaultRule{c.failingCall, STATUS_INVALID_DEVICE_STATE});
    const StressIoPtr io =
        Wait(SendToPassThrough(c.major, c.major == IoMajor::Write ? std::vector<UCHAR>{'$'} : std::vector<UCHAR>{},
                               c.major == IoMajor::Read ? 64 : 0));
    EXPECT_EQ(io->status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(io->information, 0u);
    const bool read = c.major == IoMajor::Read;
    EXPECT_EQ(Fdo().ReadRequestCount, read ? 1 : 0);
    EXPECT_EQ(Fdo().WriteRequestCount, read ? 0 : 1);
    EXPECT_EQ(Fdo().ReadCompletionCount, 0);
    EXPECT_EQ(Fdo().WriteCompletionCount, 0);
    device_->Close(file_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnsentRequestTest,
    ::testing::Values(UnsentCase{"ReadNotFormatted", IoMajor::Read, "WdfIoTargetFormatRequestForRead"},
                      UnsentCase{"ReadRefused", IoMajor::Read, "WdfRequestSend"},
                      UnsentCase{"WriteNotFormatted", IoMajor::Write, "WdfIoTargetFormatRequestForWrite"},
                      UnsentCase{"WriteRefused", IoMajor::Write, "WdfRequestSend"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- pool tag

// The COM port's registry values are read through a block tagged "VgPS":
// a rule that fails exactly that tag meets every allocation the driver makes.
TEST_F(DriverRuleTest, TheComPortsRegistryQueryAllocatesUnderItsOwnTag)
{
    machine().Registry().SetValue(sim_->Hardware().receiver.hardwareKeyPath, "ResourceConfig",
                                  RegistryStore::Binary({4}));
    hw::ComPortOptions options;
    options.label = "COM1";
    std::string error;
    hw::ComPort* port = sim_->Devices().AddComPort(options, false, &error);
    ASSERT_NE(port, nullptr) << error;
    ASSERT_EQ(sim_->SystemWorker().RunAndWait([port] { port->Arrive(); }, "the port's arrival"),
              WaitResult::Signaled);
    machine().Faults().AddRule(FaultRule{"ExAllocatePoolWithTag", STATUS_INSUFFICIENT_RESOURCES, 1, 0,
                                         std::pair<std::string, ULONGLONG>{"tag", MakePoolTag('V', 'g', 'P', 'S')}});
    LoadAndAdd();
    ASSERT_EQ(Pnp().Start().status, STATUS_SUCCESS);
    const std::vector<FaultPoint> injected = machine().Faults().Injected();
    EXPECT_FALSE(injected.empty()) << "no paged allocation tagged VgPS was made";
    EXPECT_EQ(TimesReached(machine(), "ExAllocatePoolWithTag"), injected.size())
        << "an allocation of another tag was made";
}

}  // namespace
}  // namespace vxa::sim
