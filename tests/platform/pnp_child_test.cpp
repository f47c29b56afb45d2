// A bus device's child: its record and identity, the static list and its
// iteration lock, enumeration after the bus starts, the child's callbacks
// around every transition of its bus, its removal when missing or with the
// bus, and the rules a bus driver must keep (broken here on purpose).
#include "tests/platform/pnp_fixture.h"

namespace vxa::test {
namespace {

class PnpChildTest : public PnpTest {
protected:
    // The flag must be on before the bus starts, because the driver creates the child during that
    // start.
    void SetUp() override
    {
        PnpTest::SetUp();
        PnpDriver::createChild = true;
    }

    // Looks the child up in the bus's static list. A child that is not listed fails the test
    // without stopping it, so the returned Missing cannot pass for a real entry marked missing.
    ChildPresence PresenceOf(WDFDEVICE fdo, WDFDEVICE child)
    {
        for (const auto& entry : fx().StaticChildren(fdo)) {
            if (entry.device == child) {
                return entry.presence;
            }
        }
        ADD_FAILURE() << "the child is not in the list";
        return ChildPresence::Missing;
    }
};

TEST_F(PnpChildTest, TheChildIsEnumeratedAfterItsBusStartsAndKeepsItsIdentity)
{
    WDFDEVICE fdo = AddFdo();
    ASSERT_EQ(fx().StartDevice(fdo).status, STATUS_SUCCESS);
    WDFDEVICE child = PnpDriver::child;
    ASSERT_NE(child, nullptr);
    // Starting the bus creates and lists the child but does not report it. It stays Pending until
    // a relations query, made here by EnumerateChildren, turns it into Present.
    EXPECT_EQ(PresenceOf(fdo, child), ChildPresence::Pending);
    EXPECT_EQ(fx().PnpState(child), DevicePnpState::Added);

    auto children = fx().EnumerateChildren(fdo);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].presence, ChildPresence::Present);
    // A child can start only while its bus is powered. The same call that is refused here succeeds
    // after the wake below.
    ASSERT_EQ(fx().SetSystemPower(fdo, PowerActionSleep), STATUS_SUCCESS);
    EXPECT_EQ(fx().StartDevice(child).status, STATUS_INVALID_DEVICE_STATE);  // not under a sleeping bus
    ASSERT_EQ(fx().WakeDevice(fdo), STATUS_SUCCESS);
    // Drops the entries of the bus's own start, sleep and wake, so the next check sees the child's
    // callbacks alone.
    PnpDriver::calls.clear();
    EXPECT_EQ(fx().StartDevice(child).status, STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"child PrepareHardware", "child D0Entry D3Final"}));

    const DeviceSettings* settings = fx().Settings(child);
    ASSERT_TRUE(settings->childIdentity.has_value());
    const ChildIdentity& identity = *settings->childIdentity;
    EXPECT_EQ(identity.deviceId, u"Bus\\TinyChild");
    EXPECT_EQ(identity.hardwareIds, std::vector<std::u16string>{u"Bus\\TinyChild"});
    EXPECT_EQ(identity.compatibleIds, std::vector<std::u16string>{u"TinyChildDevice"});
    EXPECT_EQ(identity.instanceId, u"22");
    ASSERT_EQ(identity.texts.size(), 1u);
    EXPECT_EQ(identity.texts[0].description, u"Tiny child_22");
    EXPECT_EQ(identity.texts[0].location, u"Tiny bus - child");
    EXPECT_EQ(identity.texts[0].localeId, 0x409u);
    EXPECT_EQ(identity.defaultLocale, 0x409u);
    EXPECT_TRUE(identity.forwardingToParentAllowed);
    ASSERT_TRUE(identity.pdoCallbacks.has_value());
    EXPECT_EQ(settings->deviceType, static_cast<ULONG>(FILE_DEVICE_BUS_EXTENDER));
    EXPECT_EQ(settings->pnpCapabilities->Address, 22u);
    EXPECT_EQ(settings->powerCapabilities->DeviceState[PowerSystemSleeping3], PowerDeviceD3);
    EXPECT_FALSE(settings->powerPolicyOwner);
    EXPECT_EQ(WdfPdoGetParent(child), fdo);
    // The bus is a function device, not a child of another bus device here, so the answer is null.
    EXPECT_EQ(WdfPdoGetParent(fdo), nullptr);
}

TEST_F(PnpChildTest, TheChildPowersDownBeforeItsBusAndUpAfterIt)
{
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS idle;
    WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_INIT(&idle, IdleCannotWakeFromS0);
    idle.PowerUpIdleDeviceOnSystemWake = WdfTrue;
    // Put in place before StartedFdo, so the settings are there when the driver's callbacks for
    // this device run.
    PnpDriver::idleSettings = idle;
    WDFDEVICE fdo = StartedFdo();

    // The child depends on the power of its bus. It leaves D0 before the bus suspends its own I/O,
    // and returns after the bus has restarted it.
    ASSERT_EQ(fx().SetSystemPower(fdo, PowerActionSleep), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(),
              (Calls{"child D0Exit D3 Sleep", "fdo SelfManagedIoSuspend", "fdo D0Exit D3 Sleep"}));
    ASSERT_EQ(fx().WakeDevice(fdo), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(),
              (Calls{"fdo D0Entry D3 Sleep", "fdo SelfManagedIoRestart", "child D0Entry D3 Sleep"}));

    // An idle power-down keeps the same order, but its entries end in plain "D3": no system power
    // action is in progress, so there is no "Sleep" after the state.
    ASSERT_EQ(fx().IdleDevice(fdo), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"child D0Exit D3", "fdo SelfManagedIoSuspend", "fdo D0Exit D3"}));
    ASSERT_EQ(fx().WakeDevice(fdo), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"fdo D0Entry D3", "fdo SelfManagedIoRestart", "child D0Entry D3"}));
}

TEST_F(PnpChildTest, AStopTakesTheChildDownFirstAndTheMissingChildGoesAtTheNextQuery)
{
    WDFDEVICE fdo = StartedFdo();
    // Kept because the next start overwrites PnpDriver::child with the new child.
    WDFDEVICE oldChild = PnpDriver::child;
    ASSERT_EQ(fx().StopDevice(fdo), STATUS_SUCCESS);
    // The bus is asked first, while everything still runs. After it agrees, the child is powered
    // down and released completely before the bus begins its own way down.
    EXPECT_EQ(PnpDriver::TakeCalls(),
              (Calls{"fdo QueryStop", "child D0Exit D3Final", "child ReleaseHardware", "fdo SelfManagedIoSuspend",
                     "fdo D0Exit D3Final", "fdo ReleaseHardware"}));
    // The stop marks the child missing but leaves it in the list; the object goes at the next
    // enumeration.
    EXPECT_EQ(PresenceOf(fdo, oldChild), ChildPresence::Missing);

    EXPECT_TRUE(fx().EnumerateChildren(fdo).empty());
    EXPECT_TRUE(PnpDriver::calls.empty());  // stopped already: nothing to call
    // The one device left is the bus itself.
    EXPECT_EQ(LiveCount("WDFDEVICE"), 1u);

    // The next start makes a new child.
    ASSERT_EQ(fx().StartDevice(fdo).status, STATUS_SUCCESS);
    ASSERT_NE(PnpDriver::child, oldChild);
    EXPECT_EQ(fx().EnumerateChildren(fdo).size(), 1u);
}

TEST_F(PnpChildTest, RemovalOfTheBusRemovesTheChildFirst)
{
    // RemoveDevice does not ask the driver, so no QueryRemove entry comes before the child's
    // power-down.
    WDFDEVICE fdo = StartedFdo();
    fx().RemoveDevice(fdo);
    EXPECT_EQ(PnpDriver::TakeCalls(),
              (Calls{"child D0Exit D3Final", "child ReleaseHardware", "fdo SelfManagedIoSuspend", "fdo D0Exit D3Final",
                     "fdo ReleaseHardware", "fdo SelfManagedIoFlush", "fdo SelfManagedIoCleanup"}));
    EXPECT_EQ(LiveCount("WDFDEVICE"), 0u);
}

TEST_F(PnpChildTest, SurpriseRemovalOfTheBusReachesTheChildFirst)
{
    WDFDEVICE fdo = StartedFdo();
    EXPECT_EQ(fx().SurpriseRemoveDevice(fdo), STATUS_SUCCESS);
    const Calls calls = PnpDriver::TakeCalls();
    // Guards the indexing below. Just the first three entries are compared, because the point is
    // that the child is finished before the bus hears of the surprise removal.
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ((Calls{calls[0], calls[1], calls[2]}),
              (Calls{"child D0Exit D3Final", "child ReleaseHardware", "fdo SurpriseRemoval"}));
    EXPECT_EQ(LiveCount("WDFDEVICE"), 2u) << "both wait for the manager's removal";
    fx().RemoveDevice(fdo);
    EXPECT_EQ(LiveCount("WDFDEVICE"), 0u);
}

TEST_F(PnpChildTest, AStartedChildReportedMissingIsRemovedAtTheNextRelationsQuery)
{
    WDFDEVICE fdo = StartedFdo();
    WDFDEVICE child = PnpDriver::child;
    // Marking is allowed while the list is locked, but the removal that follows from it is held
    // back until the unlock.
    WdfFdoLockStaticChildListForIteration(fdo);
    EXPECT_EQ(WdfPdoMarkMissingEx(child), STATUS_SUCCESS);
    // The child is already marked, so a second report finds no device to mark. The bus, not being
    // a child, gets a different status on the next line.
    EXPECT_EQ(WdfPdoMarkMissingEx(child), STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(WdfPdoMarkMissingEx(fdo), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(fx().EnumerateChildren(fdo).size(), 1u);  // not while the list is locked
    WdfFdoUnlockStaticChildListFromIteration(fdo);

    // The unlock alone does not remove the child; this query does. As the child was started, it
    // first leaves D0 and releases its hardware.
    EXPECT_TRUE(fx().EnumerateChildren(fdo).empty());
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"child D0Exit D3Final", "child ReleaseHardware"}));
    EXPECT_EQ(LiveCount("WDFDEVICE"), 1u);
}

TEST_F(PnpChildTest, AChildAddedWhileTheListIsLockedStaysPendingUntilUnlocked)
{
    // Undoes the fixture's choice, so the bus starts with an empty list and the child can be added
    // while the list is locked.
    PnpDriver::createChild = false;
    WDFDEVICE fdo = StartedFdo();

    WdfFdoLockStaticChildListForIteration(fdo);
    ASSERT_EQ(PnpDriver::CreateChild(fdo), STATUS_SUCCESS);
    WDFDEVICE child = PnpDriver::child;
    // The filter decides what the iteration sees: a pending child is skipped when present children
    // are asked for, and found when pending ones are.
    EXPECT_EQ(WdfFdoRetrieveNextStaticChild(fdo, nullptr, WdfRetrievePresentChildren), nullptr);
    EXPECT_EQ(WdfFdoRetrieveNextStaticChild(fdo, nullptr, WdfRetrievePendingChildren), child);
    // Passing the child as the previous entry continues after it. It is the only one in the list,
    // so the iteration ends with null.
    EXPECT_EQ(WdfFdoRetrieveNextStaticChild(fdo, child, WdfRetrieveAddedChildren), nullptr);
    // An enumeration during the lock leaves the new child Pending; the same call after the unlock
    // makes it Present.
    fx().EnumerateChildren(fdo);
    EXPECT_EQ(PresenceOf(fdo, child), ChildPresence::Pending);
    WdfFdoUnlockStaticChildListFromIteration(fdo);

    fx().EnumerateChildren(fdo);
    EXPECT_EQ(PresenceOf(fdo, child), ChildPresence::Present);
    // Locked again because retrieving children requires the lock.
    WdfFdoLockStaticChildListForIteration(fdo);
    EXPECT_EQ(WdfFdoRetrieveNextStaticChild(fdo, nullptr, WdfRetrievePresentChildren), child);
    EXPECT_EQ(WdfPdoMarkMissingEx(child), STATUS_SUCCESS);
    // Once marked missing, the child no longer counts as added and is found only by a filter that
    // includes missing children.
    EXPECT_EQ(WdfFdoRetrieveNextStaticChild(fdo, nullptr, WdfRetrieveAddedChildren), nullptr);
    EXPECT_EQ(WdfFdoRetrieveNextStaticChild(fdo, nullptr, WdfRetrieveMissingChildren), child);
    // A missing child still occupies its place in the list, so adding it again is refused as a
    // duplicate.
    EXPECT_EQ(WdfFdoAddStaticChild(fdo, child), STATUS_OBJECT_NAME_EXISTS);
    WdfFdoUnlockStaticChildListFromIteration(fdo);
}

TEST_F(PnpChildTest, WakeAtBusReachesTheChildsCallbacks)
{
    // The returned bus handle is not needed; the driver's static members hold both devices.
    StartedFdo();
    EXPECT_EQ(fx().ArmWakeAtBus(PnpDriver::child, PowerSystemSleeping3), STATUS_SUCCESS);
    EXPECT_EQ(fx().DisarmWakeAtBus(PnpDriver::child), STATUS_SUCCESS);
    EXPECT_EQ(PnpDriver::TakeCalls(), (Calls{"child EnableWakeAtBus S3", "child DisableWakeAtBus"}));
    EXPECT_EQ(fx().ArmWakeAtBus(PnpDriver::fdo, PowerSystemWorking), STATUS_INVALID_DEVICE_REQUEST);
}

// One fault to inject: the name of the framework call and which use of it fails, counted from 1.
struct FailingCall {
    const char* call;
    ULONG nth;  // the function device's own creation comes first
};

class ChildCreationFailureTest : public PnpChildTest, public ::testing::WithParamInterface<FailingCall> {};

TEST_P(ChildCreationFailureTest, AFailedStepFailsTheStartAndLeavesNoChildBehind)
{
    // Added before AddFdo, so the count includes the bus's own calls. For WdfDeviceCreate the
    // first call makes the bus in AddFdo, and the second, which fails, makes the child during the
    // start.
    machine().Faults().AddRule(FaultRule{GetParam().call, 0, GetParam().nth});
    WDFDEVICE fdo = AddFdo();
    EXPECT_EQ(fx().StartDevice(fdo).status, STATUS_INSUFFICIENT_RESOURCES);
    // Just the bus is left. In the WdfFdoAddStaticChild case the child object already exists when
    // the call fails, so this count also shows that the child was deleted.
    EXPECT_EQ(LiveCount("WDFDEVICE"), 1u);
    EXPECT_TRUE(fx().StaticChildren(fdo).empty());
}

INSTANTIATE_TEST_SUITE_P(EachCall, ChildCreationFailureTest,
                         ::testing::Values(FailingCall{"WdfPdoInitAllocate", 1}, FailingCall{"WdfPdoInitAssignDeviceID", 1},
                                           FailingCall{"WdfPdoInitAddHardwareID", 1},
                                           FailingCall{"WdfPdoInitAddCompatibleID", 1},
                                           FailingCall{"WdfPdoInitAssignInstanceID", 1},
                                           FailingCall{"WdfPdoInitAddDeviceText", 1}, FailingCall{"WdfDeviceCreate", 2},
                                           FailingCall{"WdfFdoAddStaticChild", 1}));

// ---------------------------------------------------------------- rules broken on purpose
class ChildRulesTest : public PnpTest {
protected:
    // Built on PnpTest and not on PnpChildTest, so the bus starts without a child and each test
    // makes its own.
    void SetUp() override
    {
        PnpTest::SetUp();
        fdo_ = StartedFdo();
    }

    // Creates a child but does not add it to the static list; what happens to it next is up to the
    // test. WdfDeviceCreate takes over the record and clears the caller's pointer, so kept has to
    // receive its copy before that call.
    WDFDEVICE CreateUnlisted(PWDFDEVICE_INIT* kept = nullptr)
    {
        PWDFDEVICE_INIT init = WdfPdoInitAllocate(fdo_);
        EXPECT_EQ(PnpDriver::DescribeChild(init), STATUS_SUCCESS);
        if (kept != nullptr) {
            *kept = init;
        }
        WDFDEVICE child = nullptr;
        EXPECT_EQ(WdfDeviceCreate(&init, nullptr, &child), STATUS_SUCCESS);
        return child;
    }

    // A callback of the bus device, after which left-behind children are checked.
    void RunABusCallback() { EXPECT_EQ(fx().SetSystemPower(fdo_, PowerActionSleep), STATUS_SUCCESS); }

    WDFDEVICE fdo_ = nullptr;
};

TEST_F(ChildRulesTest, PdoInitOrderACallOnTheRecordAfterTheChildWasCreated)
{
    ExpectBreach("PdoInitOrder");
    PWDFDEVICE_INIT kept = nullptr;
    WDFDEVICE child = CreateUnlisted(&kept);
    UNICODE_STRING late = PnpDriver::Text(u"late");
    // The record was used up when the child was created. The late call has to be refused, and the
    // child's instance ID remains "22".
    EXPECT_EQ(WdfPdoInitAssignInstanceID(kept, &late), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(fx().Settings(child)->childIdentity->instanceId, u"22");
    // Lists the child, so that it is not also reported as one left behind.
    EXPECT_EQ(WdfFdoAddStaticChild(fdo_, child), STATUS_SUCCESS);
}

TEST_F(ChildRulesTest, PdoInitFreeTwice)
{
    ExpectBreach("PdoInitFree");
    PWDFDEVICE_INIT init = WdfPdoInitAllocate(fdo_);
    WdfDeviceInitFree(init);
    // The first free is correct; this one is the single breach counted below.
    WdfDeviceInitFree(init);
    EXPECT_EQ(BreachCount("PdoInitFree"), 1u);
}

TEST_F(ChildRulesTest, PdoInitFreeAfterTheChildWasCreated)
{
    ExpectBreach("PdoInitFree");
    PWDFDEVICE_INIT kept = nullptr;
    WDFDEVICE child = CreateUnlisted(&kept);
    // Creation handed the record to the framework, so the driver no longer has the right to free
    // it.
    WdfDeviceInitFree(kept);
    EXPECT_EQ(WdfFdoAddStaticChild(fdo_, child), STATUS_SUCCESS);
}

TEST_F(ChildRulesTest, PdoInitFreeARecordLeftOpenWhenTheCallbackReturns)
{
    ExpectBreach("PdoInitFree");
    PWDFDEVICE_INIT init = WdfPdoInitAllocate(fdo_);
    // Open records are checked when a callback returns, so a bus callback has to run before the
    // breach can be counted.
    RunABusCallback();
    EXPECT_EQ(BreachCount("PdoInitFree"), 1u);
    WdfDeviceInitFree(init);
}

TEST_F(ChildRulesTest, PdoInitFreeARecordStillOpenAtUnload)
{
    ExpectBreach("PdoInitFree");
    // The result is dropped on purpose: nobody frees the record, and the unload finds it still
    // open.
    WdfPdoInitAllocate(fdo_);
    fx().UnloadDriver();
    EXPECT_EQ(BreachCount("PdoInitFree"), 1u);
}

TEST_F(ChildRulesTest, AddStaticChildOfAChildNeverCreated)
{
    ExpectBreach("AddStaticChild");
    EXPECT_EQ(WdfFdoAddStaticChild(fdo_, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(ChildRulesTest, AddStaticChildFailedAndTheChildWasKept)
{
    ExpectBreach("AddStaticChild");
    WDFDEVICE child = CreateUnlisted();
    // Makes the add fail although the child itself is valid. The child is then neither listed nor
    // deleted, which is reported when the next bus callback returns.
    machine().Faults().AddRule(FaultRule{"WdfFdoAddStaticChild"});
    EXPECT_EQ(WdfFdoAddStaticChild(fdo_, child), STATUS_INSUFFICIENT_RESOURCES);
    RunABusCallback();
    EXPECT_EQ(BreachCount("AddStaticChild"), 1u);
}

TEST_F(ChildRulesTest, AddStaticChildThenDeletedByTheDriver)
{
    ExpectBreach("AddStaticChild");
    WDFDEVICE child = CreateUnlisted();
    EXPECT_EQ(WdfFdoAddStaticChild(fdo_, child), STATUS_SUCCESS);
    // After a successful add the list owns the child, so the driver's delete is refused and its
    // settings can still be read.
    WdfObjectDelete(WdfObjectFromHandle(child));
    EXPECT_NE(fx().Settings(child), nullptr);  // refused: the list still has it
}

TEST_F(ChildRulesTest, RetrievingWithoutTheListLock)
{
    ExpectBreach("ChildListIteration");
    // An empty list would give null as well; the expected breach is what shows that the missing
    // lock was noticed.
    EXPECT_EQ(WdfFdoRetrieveNextStaticChild(fdo_, nullptr, WdfRetrieveAllChildren), nullptr);
}

TEST_F(ChildRulesTest, ACallbackReturnsWithTheListLocked)
{
    ExpectBreach("LockPairs");
    WdfFdoLockStaticChildListForIteration(fdo_);
    // The lock is still held when this callback returns, which is the breach. The unlock
    // afterwards completes the pair.
    RunABusCallback();
    WdfFdoUnlockStaticChildListFromIteration(fdo_);
}

}  // namespace
}  // namespace vxa::test
