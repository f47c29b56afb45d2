// The real driver on the default board through the Plug and Play and power
// manager: start with the child's enumeration, the location sensor
// following sleep, idle and wake, stop and start again with a new child,
// and removals that leave nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "platform/host/client.h"
#include "platform/host/framework.h"
#include "platform/host/trace.h"
#include "sim/board.h"
#include "sim/registry_setup.h"
#include "sim/sim_machine.h"
#include "tests/support/fixture.h"
#include "util/trace.h"

namespace vxa::sim {
namespace {

// Every test begins with the driver loaded and its device added but not started, so that a test
// can act before the first start, as one does by turning the sensor on while there is no child.
// News() and seen_ carry state from one step of a test to the next.
class PnpPowerTest : public test::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        sim_ = std::make_unique<SimMachine>(machine());
        ASSERT_EQ(Pnp().Load(kServiceRegistryPath).status, STATUS_SUCCESS);
        ASSERT_EQ(Pnp().Add().status, STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // The driver is not loaded if Load failed in SetUp, and an Unload would then be refused
        // and add a second failure. The two leak checks come after the unload, when the driver
        // should have given everything back, and before sim_ goes.
        if (Pnp().DriverLoaded()) {
            EXPECT_EQ(Pnp().Unload().status, STATUS_SUCCESS);
        }
        EXPECT_TRUE(machine().Fx().LiveObjects().empty());
        EXPECT_TRUE(machine().Pool().Live().empty());
        sim_.reset();
        MachineTest::TearDown();
    }

    PnpManager& Pnp() { return sim_->Pnp(); }
    Framework& Fx() { return machine().Fx(); }

    // Gives the first static child not marked missing, so one already reported missing but still
    // listed does not count. Null means no present child, which the tests use to tell a stopped
    // bus from a started one.
    WDFDEVICE Child()
    {
        for (const StaticChild& child : Fx().StaticChildren(Pnp().FunctionDevice())) {
            if (child.presence != ChildPresence::Missing) {
                return child.device;
            }
        }
        return nullptr;
    }

    // Starts the device and insists that a working child came with it. A failed ASSERT returns
    // from this helper only: the failure is recorded, but the calling test runs on.
    void Start()
    {
        const PnpStep step = Pnp().Start();
        ASSERT_EQ(step.status, STATUS_SUCCESS);
        ASSERT_NE(Child(), nullptr);
        ASSERT_EQ(Fx().PnpState(Child()), DevicePnpState::Working);
    }

    // The sensor's notifications since the last call, as it describes them.
    std::vector<std::string> News()
    {
        // The sensor hands over its whole history, and seen_ is how much of it earlier calls
        // returned. With one line read and two in the history, the loop starts at index 1 and
        // returns just the second. Each expected list in a test therefore covers only what
        // happened since the previous News().
        const auto all = Pnp().Sensor().Notifications();
        std::vector<std::string> news;
        for (size_t at = seen_; at < all.size(); ++at) {
            news.push_back(LocationSensor::Describe(all[at]));
        }
        seen_ = all.size();
        return news;
    }

    // Where a callback of a device appears in the framework's log.
    size_t LogIndex(WDFDEVICE device, const std::string& callback)
    {
        char handle[32];
        std::snprintf(handle, sizeof(handle), "%p", static_cast<void*>(device));
        const auto log = Fx().PnpLog();
        for (size_t at = 0; at < log.size(); ++at) {
            // The opening parenthesis ends the callback's name, so "EvtDeviceD0Entry" cannot match
            // a longer name that begins the same way. The handle is searched for without the first
            // two characters of its printed form, the "0x" that glibc's %p writes. The first match
            // wins, so the index is that of the device's earliest such callback.
            if (log[at].find(callback + "(") != std::string::npos &&
                log[at].find(std::string(handle).substr(2)) != std::string::npos) {
                return at;
            }
        }
        ADD_FAILURE() << callback << " not in the log";
        // One past the last entry, so it equals no real position. The test has already failed by
        // then, whatever the comparison using it says.
        return log.size();
    }

    std::unique_ptr<SimMachine> sim_;
    // How many of the sensor's notifications News() has returned; only News() moves it.
    size_t seen_ = 0;
};

using Lines = std::vector<std::string>;

TEST_F(PnpPowerTest, StartReportsBothCallbacksAndEnumeratesTheChildAfterwards)
{
    const PnpStep step = Pnp().Start();
    EXPECT_EQ(step.status, STATUS_SUCCESS);
    EXPECT_EQ(step.prepareHardware, STATUS_SUCCESS);
    EXPECT_EQ(step.d0Entry, STATUS_SUCCESS);
    WDFDEVICE fdo = Pnp().FunctionDevice();
    WDFDEVICE child = Child();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(Fx().PnpState(child), DevicePnpState::Working);
    // The log's order is the proof here: the bus finishes its own start, up to self-managed I/O,
    // before the child's hardware is prepared, and the child is prepared before it enters D0.
    EXPECT_LT(LogIndex(fdo, "EvtDeviceSelfManagedIoInit"), LogIndex(child, "EvtDevicePrepareHardware"));
    EXPECT_LT(LogIndex(child, "EvtDevicePrepareHardware"), LogIndex(child, "EvtDeviceD0Entry"));

    const ChildIdentity& identity = *Fx().Settings(child)->childIdentity;
    EXPECT_EQ(identity.compatibleIds, std::vector<std::u16string>{u"VxaGNSSLocationSensorDevice"});
    EXPECT_EQ(identity.instanceId, u"22");
    ASSERT_EQ(identity.texts.size(), 1u);
    EXPECT_EQ(identity.texts[0].description, u"Vexaltro GNSS Location Provider_22");
    EXPECT_EQ(identity.texts[0].location, u"VxaGnssBus - GPS Function");
    // 0x409 is the locale identifier of US English.
    EXPECT_EQ(identity.texts[0].localeId, 0x409u);
}

TEST_F(PnpPowerTest, TheSensorHearsOfSleepAndOfTheReturnTheIdlePolicyAllows)
{
    Start();
    ASSERT_EQ(Pnp().Sensor().SetEnabled(true), WaitResult::Signaled);
    EXPECT_TRUE(Pnp().Sensor().RequestPending());

    EXPECT_EQ(Pnp().Sleep().status, STATUS_SUCCESS);
    EXPECT_EQ(News(), (Lines{"D0Exit for PowerActionSleep"}));
    // The exit used up one request, yet one is pending again, so the coming D0 entry has a request
    // to complete.
    EXPECT_TRUE(Pnp().Sensor().RequestPending());

    // Idle is enabled on a Resource Hub UART and the device does not power
    // up on system wake: it stays out of D0 through the system's return and
    // comes back after it, with no system action.
    EXPECT_EQ(Pnp().Wake().status, STATUS_SUCCESS);
    EXPECT_EQ(Fx().PnpState(Pnp().FunctionDevice()), DevicePnpState::Working);
    EXPECT_EQ(News(), (Lines{"D0Entry for PowerActionNone"}));
}

TEST_F(PnpPowerTest, TheSensorBindsWhenTheChildStartsAndLetsGoWhenTurnedOff)
{
    // Turned on before the start, the sensor has nothing to bind to; Start() then brings the
    // child, and the sensor binds without being told again.
    ASSERT_EQ(Pnp().Sensor().SetEnabled(true), WaitResult::Signaled);
    EXPECT_FALSE(Pnp().Sensor().RequestPending());  // no child yet
    Start();
    EXPECT_EQ(Pnp().Sensor().BoundChild(), Child());
    EXPECT_TRUE(Pnp().Sensor().RequestPending());
    // The same request seen from the driver's side: it sits in the function device's extension
    // until a transition or a cancel takes it out.
    EXPECT_NE(sim_->FdoExtension()->PendingPowerStateRequest, nullptr);
    EXPECT_TRUE(News().empty());  // the bus entered D0 before the child was there

    ASSERT_EQ(Pnp().Sensor().SetEnabled(false), WaitResult::Signaled);
    EXPECT_EQ(News(), (Lines{"request ended with STATUS_CANCELLED"}));
    EXPECT_EQ(sim_->FdoExtension()->PendingPowerStateRequest, nullptr);
    // With the sensor off no request is waiting, so this transition succeeds and is reported to
    // nobody.
    EXPECT_EQ(Pnp().Sleep().status, STATUS_SUCCESS);
    EXPECT_TRUE(News().empty());
}

// Without a UART connection the first COM port is the UART, idle stays
// disabled and the device powers up on system wake: its D0 entry is then
// part of the system's return.
class ComPortFallbackTest : public PnpPowerTest {
protected:
    void SetUp() override
    {
        // Calls the machine's SetUp and not PnpPowerTest's, which would load the driver and add
        // the device before the board below is changed.
        test::MachineTest::SetUp();
        sim_ = std::make_unique<SimMachine>(machine());
        // Leaves the receiver two GPIO connections and no UART connection, the condition for the
        // fallback to a COM port.
        SetResources(sim_->Hardware().receiver, {{ResourceKind::Gpio, 0x2}, {ResourceKind::Gpio, 0x3}});
        std::string error;
        hw::ComPort* port = sim_->Devices().AddComPort(hw::ComPortOptions{"COM1"}, false, &error);
        ASSERT_NE(port, nullptr) << error;
        // The arrival runs on the system worker and is waited for, so the port is there before the
        // driver loads.
        ASSERT_EQ(sim_->SystemWorker().RunAndWait([port] { port->Arrive(); }, "COM1 arriving"),
                  WaitResult::Signaled);
        ASSERT_EQ(Pnp().Load(kServiceRegistryPath).status, STATUS_SUCCESS);
        ASSERT_EQ(Pnp().Add().status, STATUS_SUCCESS);
    }
};

TEST_F(ComPortFallbackTest, TheDeviceComesBackWithTheSystemAndSaysWhichAction)
{
    Start();
    const auto& idle = Fx().Settings(Pnp().FunctionDevice())->idleSettings;
    ASSERT_TRUE(idle.has_value());
    // The settings exist but are switched off, which is why Idle() at the end of this test is
    // refused.
    EXPECT_EQ(idle->Enabled, WdfFalse);
    ASSERT_EQ(Pnp().Sensor().SetEnabled(true), WaitResult::Signaled);
    EXPECT_EQ(Pnp().Hibernate().status, STATUS_SUCCESS);
    EXPECT_EQ(Pnp().Wake().status, STATUS_SUCCESS);
    // Both lines name the hibernation. With idle enabled, as on the default board, the entry after
    // a system sleep names no action, because the device returns only after the system has.
    EXPECT_EQ(News(), (Lines{"D0Exit for PowerActionHibernate", "D0Entry for PowerActionHibernate"}));
    EXPECT_EQ(Pnp().Idle().status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(PnpPowerTest, IdleWaitsTheDefaultTimeoutAndTellsTheSensorWithNoSystemAction)
{
    Start();
    ASSERT_EQ(Pnp().Sensor().SetEnabled(true), WaitResult::Signaled);
    const Ticks before = machine().Clock().Now();
    EXPECT_EQ(Pnp().Idle().status, STATUS_SUCCESS);
    // An exact comparison works because the clock is virtual: it advances by the idle timeout of
    // five seconds and by nothing else.
    EXPECT_EQ(machine().Clock().Now() - before, 5 * kTicksPerSecond);
    EXPECT_EQ(Fx().PnpState(Child()), DevicePnpState::IdleLowPower);
    EXPECT_EQ(News(), (Lines{"D0Exit for PowerActionNone"}));
    EXPECT_EQ(Pnp().Wake().status, STATUS_SUCCESS);
    EXPECT_EQ(News(), (Lines{"D0Entry for PowerActionNone"}));
    EXPECT_EQ(Fx().PnpState(Child()), DevicePnpState::Working);
}

TEST_F(PnpPowerTest, AStopReplacesTheChildAndTheSensorFollowsTheNewOne)
{
    Start();
    const WDFDEVICE first = Child();
    ASSERT_EQ(Pnp().Sensor().SetEnabled(true), WaitResult::Signaled);

    EXPECT_EQ(Pnp().Stop().status, STATUS_SUCCESS);
    EXPECT_EQ(Child(), nullptr);  // reported missing at release and removed
    // Two lines for one stop: the D0 exit completes the waiting request, then the request sent
    // after it is cancelled as the child goes away.
    EXPECT_EQ(News(), (Lines{"D0Exit for PowerActionNone", "request ended with STATUS_CANCELLED"}));
    EXPECT_EQ(Pnp().Sensor().BoundChild(), nullptr);

    // The sensor was never turned off, so it binds to the new child by itself. The list below
    // holds no D0 entry for this start, since the bus enters D0 before its new child exists.
    Start();
    EXPECT_NE(Child(), first);
    EXPECT_EQ(Pnp().Sensor().BoundChild(), Child());
    EXPECT_EQ(Pnp().Sleep().status, STATUS_SUCCESS);
    EXPECT_EQ(News(), (Lines{"D0Exit for PowerActionSleep"}));
}

TEST_F(PnpPowerTest, ShutdownLeavesForD3FinalAndRemovalFromThereReleasesOnce)
{
    Start();
    ASSERT_EQ(Pnp().Sensor().SetEnabled(true), WaitResult::Signaled);
    EXPECT_EQ(Pnp().Shutdown().status, STATUS_SUCCESS);
    EXPECT_EQ(News(), (Lines{"D0Exit for PowerActionShutdown"}));
    EXPECT_EQ(Fx().PowerState(Pnp().FunctionDevice()), WdfPowerDeviceD3Final);
    EXPECT_EQ(Pnp().Remove().status, STATUS_SUCCESS);
    EXPECT_EQ(Pnp().FunctionDevice(), nullptr);
    // Only the cancelled request is news: the device left D0 at shutdown, so the removal brings no
    // second exit.
    EXPECT_EQ(News(), (Lines{"request ended with STATUS_CANCELLED"}));
}

TEST_F(PnpPowerTest, RemovalsTakeTheDeviceAndItsChildAway)
{
    // Both kinds of removal must end the same way. Each round finishes with an Add, which gives
    // the next one a device to start and leaves TearDown an added device to unload.
    for (bool surprise : {false, true}) {
        Start();
        const PnpStep removed = surprise ? Pnp().SurpriseRemove() : Pnp().Remove();
        EXPECT_EQ(removed.status, STATUS_SUCCESS) << surprise;
        EXPECT_EQ(Pnp().FunctionDevice(), nullptr);
        const auto live = Fx().LiveObjects();
        EXPECT_EQ(std::count_if(live.begin(), live.end(),
                                [](const LiveObject& object) { return object.type == "WDFDEVICE"; }),
                  0);
        // The driver is still loaded but the node has no device, so a start is refused until the
        // next Add.
        EXPECT_EQ(Pnp().Start().status, STATUS_INVALID_DEVICE_STATE);
        ASSERT_EQ(Pnp().Add().status, STATUS_SUCCESS);
    }
}

// Surprise-removed with the pass-through open: the driver releases its
// hardware at once and the handle's I/O fails, but the device stays for the
// handle, whose close still reaches the driver; the manager removes the
// device at that last close. Until then the node takes no new device.
TEST_F(PnpPowerTest, ASurpriseRemovalWaitsForTheLastHandleBeforeTheDeviceGoes)
{
    // Tracing goes on before the start, with the flags and level under which the release and close
    // messages searched for below are written.
    machine().Tracing().Enable(TRACE_FLAG_OPEN_CLOSE | TRACE_FLAG_GENERAL, TRACE_LEVEL_INFORMATION);
    Start();
    const WDFDEVICE device = Pnp().FunctionDevice();
    std::unique_ptr<ClientFile> file;
    ASSERT_EQ(ClientFile::Open(u"\\??\\VXAGNSS1", GENERIC_READ | GENERIC_WRITE, &file), STATUS_SUCCESS);
    // Taken after the open, so traced() counts only what the removal and the close write, not
    // events of the start.
    const ULONGLONG mark = machine().Tracing().EventCount();
    const auto traced = [&](const std::string& text) {
        const auto events = machine().Tracing().EventsSince(mark);
        return std::count_if(events.begin(), events.end(),
                             [&](const TraceEvent& event) { return event.text.find(text) != std::string::npos; });
    };

    EXPECT_EQ(Pnp().SurpriseRemove().status, STATUS_SUCCESS);
    EXPECT_EQ(traced("release hardware done"), 1);
    EXPECT_EQ(Pnp().FunctionDevice(), nullptr);
    // The device has moved from one accessor to the other: it no longer counts as the function
    // device, but the manager holds the same handle until the last close.
    EXPECT_EQ(Pnp().RemovalPending(), device);
    const auto kept = Fx().LiveObjects();
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(),
                            [](const LiveObject& object) { return object.type == "WDFFILEOBJECT"; }),
              1);
    EXPECT_EQ(file->Write({'$'}).status, STATUS_DELETE_PENDING);
    EXPECT_EQ(Pnp().Add().status, STATUS_INVALID_DEVICE_STATE);
    // Zero here and one after Close() shows that the driver's close comes from the handle and not
    // from the removal.
    EXPECT_EQ(traced("close:"), 0);

    file->Close();
    // Close() only sets the removal going; the checks below need it finished, so virtual time runs
    // until nothing is left to do.
    machine().Clock().WaitUntilQuiet("the removal the last close sends");
    EXPECT_EQ(traced("close: open count 1, UART started 0"), 1) << "the driver's close, after release-hardware";
    EXPECT_EQ(Pnp().RemovalPending(), nullptr);
    const auto live = Fx().LiveObjects();
    EXPECT_TRUE(std::none_of(live.begin(), live.end(), [](const LiveObject& object) {
        return object.type == "WDFDEVICE" || object.type == "WDFFILEOBJECT";
    }));
    // With the old device gone the node takes a new one, and Start() shows that it works fully.
    EXPECT_EQ(Pnp().Add().status, STATUS_SUCCESS);
    Start();
}

}  // namespace
}  // namespace vxa::sim
