// I/O targets: opening by name through the namespace, start and stop with
// the sent I/O they cancel or leave, sends to stopped and closed targets,
// the device's removal notices, and the target rules broken on purpose.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/platform/io_fixture.h"

namespace vxa::test {
namespace {

// Takes I/O targets through open, stop, start, close and removal, and checks the state, the sent
// reads and the device's own counts after each step. SetUp opens neither target nor client: a test
// makes its target with OpenTarget, or with NewTarget and OpenByName, and ForwardedRead opens the
// client when first needed. held() plays the device at the far end. It records opens and closes,
// holds forwarded reads, and lists the observers through which a test sends removal notices. The
// removal callbacks keep their results in static members, so a test resets those before using
// them.
class TargetTest : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        held();
        Bring();
    }

    void TearDown() override
    {
        client_.reset();
        IoTest::TearDown();
    }

    // The target has no attributes and so belongs to the device, which deletes it if the test does
    // not. It starts out closed.
    WDFIOTARGET NewTarget()
    {
        WDFIOTARGET target = nullptr;
        EXPECT_EQ(WdfIoTargetCreate(IoDriver::device, WDF_NO_OBJECT_ATTRIBUTES, &target), STATUS_SUCCESS);
        return target;
    }

    // When params is given, access is ignored and the caller's callbacks and access mask are kept;
    // only the name and the disposition are overwritten.
    NTSTATUS OpenByName(WDFIOTARGET target, const char16_t* name, ACCESS_MASK access,
                        PWDF_IO_TARGET_OPEN_PARAMS params = nullptr)
    {
        UNICODE_STRING path = Counted(name);
        // Declared outside the branch because params may still point at it when the open is made.
        WDF_IO_TARGET_OPEN_PARAMS own;
        if (params == nullptr) {
            params = &own;
            WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(params, &path, access);
        }
        params->TargetDeviceName = path;
        // FILE_OPEN opens what exists and creates nothing, so a name without a device fails.
        params->CreateDisposition = FILE_OPEN;
        return WdfIoTargetOpen(target, params);
    }

    // The driver forwards every read to the target.
    std::shared_ptr<PendingIo> ForwardedRead(WDFIOTARGET target)
    {
        // Replaces any earlier read callback and stays in place afterwards, so a later
        // client_->Read goes to this target as well.
        IoDriver::read = [target](WDFQUEUE, WDFREQUEST request, size_t) { ForwardRead(request, target); };
        // One client serves all reads of a test; TearDown releases it.
        if (client_ == nullptr) {
            client_ = OpenClient();
        }
        return client_->ReadAsync(4);
    }

    std::unique_ptr<ClientFile> client_;
};

TEST_F(TargetTest, OpenReachesTheLongestKnownNameAndPassesTheRestOn)
{
    DEVICE_OBJECT pdo{};
    held().physical = &pdo;
    WDFIOTARGET target = NewTarget();
    EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetClosed);
    // The known name is \Device\Held. What follows it, with its leading backslash, is handed to
    // the device as the remaining path.
    ASSERT_EQ(OpenByName(target, u"\\Device\\Held\\0000000000000001", FILE_GENERIC_READ), STATUS_SUCCESS);
    EXPECT_EQ(held().lastOpen.remainingPath, u"\\0000000000000001");
    EXPECT_EQ(held().lastOpen.desiredAccess, FILE_GENERIC_READ);
    EXPECT_EQ(held().lastOpen.shareAccess, 0u);
    EXPECT_EQ(held().lastOpen.createDisposition, FILE_OPEN);
    // OpenByName does not set this option; it comes from the open-by-name initializer.
    EXPECT_EQ(held().lastOpen.createOptions, FILE_NON_DIRECTORY_FILE);
    EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetStarted);
    PDEVICE_OBJECT device = WdfIoTargetWdmGetTargetDeviceObject(target);
    ASSERT_EQ(device, &held().object_.object);
    EXPECT_EQ(device->StackSize, 2);
    EXPECT_EQ(WdfIoTargetWdmGetTargetPhysicalDevice(target), &pdo);
    EXPECT_NE(WdfIoTargetWdmGetTargetFileObject(target), nullptr);
    EXPECT_EQ(WdfIoTargetGetDevice(target), IoDriver::device);

    WdfIoTargetClose(target);
    EXPECT_EQ(WdfIoTargetWdmGetTargetFileObject(target), nullptr);
    EXPECT_EQ(held().closes, 1);
}

TEST_F(TargetTest, OpenFailsWhereNothingIsAndWithTheDevicesOrAnInjectedStatus)
{
    WDFIOTARGET target = NewTarget();
    EXPECT_EQ(OpenByName(target, u"\\Device\\Nothing", STANDARD_RIGHTS_ALL), STATUS_OBJECT_NAME_NOT_FOUND);
    held().openStatus = STATUS_SHARING_VIOLATION;
    EXPECT_EQ(OpenByName(target, u"\\Device\\Held", STANDARD_RIGHTS_ALL), STATUS_SHARING_VIOLATION);
    // Cleared before the fault rule is added, so that the failures after this point can only come
    // from the rule and the last open can succeed.
    held().openStatus = STATUS_SUCCESS;
    FaultRule rule;
    rule.call = "WdfIoTargetOpen";
    rule.status = STATUS_ACCESS_DENIED;
    rule.times = 0;
    // The rule matches on the access argument: the open with STANDARD_RIGHTS_ALL is denied, while
    // the one with FILE_GENERIC_WRITE on the same target goes through.
    rule.argument = std::make_pair(std::string("access"), ULONGLONG{STANDARD_RIGHTS_ALL});
    machine().Faults().AddRule(rule);
    EXPECT_EQ(OpenByName(target, u"\\Device\\Held", STANDARD_RIGHTS_ALL), STATUS_ACCESS_DENIED);
    EXPECT_EQ(OpenByName(target, u"\\Device\\Held", FILE_GENERIC_WRITE), STATUS_SUCCESS);
}

TEST_F(TargetTest, InterfaceLinkOpensTheTopOfItsNodesStack)
{
    DEVICE_OBJECT pdo{};
    // Builds a stack of two, with the held device attached above pdo. The link is registered for
    // pdo, yet the open must reach the top; pdo is still reported as the physical device.
    pdo.AttachedDevice = &held().object_.object;
    constexpr GUID kClass = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 6, 6, 7, 7}};
    std::u16string link = machine().Namespace().RegisterInterface(kClass, &pdo, u"ROOT\\HELD\\0", u"");
    // The link is enabled before the open, as a registered interface is not open to use until
    // then.
    machine().Namespace().SetInterfaceState(link, true);
    WDFIOTARGET target = NewTarget();
    ASSERT_EQ(OpenByName(target, link.c_str(), STANDARD_RIGHTS_ALL), STATUS_SUCCESS);
    EXPECT_EQ(WdfIoTargetWdmGetTargetDeviceObject(target), &held().object_.object);
    EXPECT_EQ(WdfIoTargetWdmGetTargetPhysicalDevice(target), &pdo);
    // The target and the interface both refer to pdo, a local of this test, so they are removed
    // before it goes out of scope.
    WdfObjectDelete(WdfObjectFromHandle(target));
    machine().Namespace().RemoveInterfacesOf(&pdo);
}

TEST_F(TargetTest, LocalTargetIsTheBusDriverBelowTheFunctionDevice)
{
    WDFIOTARGET local = WdfDeviceGetIoTarget(IoDriver::device);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(WdfDeviceGetIoTarget(IoDriver::device), local);
    // The local target is started without any open, unlike one made by NewTarget.
    EXPECT_EQ(WdfIoTargetGetState(local), WdfIoTargetStarted);
    EXPECT_EQ(WdfIoTargetWdmGetTargetDeviceObject(local), WdfDeviceWdmGetPhysicalDevice(IoDriver::device));
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    // The limit keeps the send within the verifier's rule for synchronous requests. The status
    // checked below also shows that the bus driver refused the code and the limit did not run out.
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, WDF_REL_TIMEOUT_IN_SEC(1));
    EXPECT_EQ(WdfIoTargetSendIoctlSynchronously(local, nullptr, 0x1B0050, nullptr, nullptr, &options, nullptr),
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(TargetTest, StoppedTargetKeepsSendsUntilItStartsAndAClosedOneRefusesThem)
{
    WDFIOTARGET target = OpenTarget();
    // Nothing has been sent yet, so the choice of stop action does not matter here; the stopped
    // state does.
    WdfIoTargetStop(target, WdfIoTargetLeaveSentIoPending);
    EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetStopped);
    // The send to a stopped target is accepted and kept by the target: the device holds 0 requests
    // now and 1 after the start.
    auto waiting = ForwardedRead(target);
    EXPECT_EQ(held().Held(), 0u);
    ASSERT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
    ASSERT_EQ(held().Held(), 1u);
    held().CompleteNext(STATUS_SUCCESS, {9});
    EXPECT_EQ(waiting->Wait().status, STATUS_SUCCESS);

    WdfIoTargetClose(target);
    // The callback set by ForwardedRead still forwards to this target, so the client's read meets
    // the closed one and is refused.
    EXPECT_EQ(client_->Read(4).status, STATUS_INVALID_DEVICE_STATE);
    // Start resumes a stopped target only; a closed one has to be opened again.
    EXPECT_EQ(WdfIoTargetStart(target), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(TargetTest, StopCancelsSentIoAndWaitsForItOrLeavesItPending)
{
    WDFIOTARGET target = OpenTarget();
    auto left = ForwardedRead(target);
    WdfIoTargetStop(target, WdfIoTargetLeaveSentIoPending);
    EXPECT_EQ(held().Held(), 1u);
    EXPECT_FALSE(left->Done());
    // The target is already stopped, but a stop that cancels still acts on the read the first stop
    // left at the device.
    WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
    // Back through its completion routine before the stop returned.
    EXPECT_TRUE(left->Done());
    EXPECT_EQ(left->Wait().status, STATUS_CANCELLED);
}

TEST_F(TargetTest, CallsAboveTheirIrqlLimit)
{
    ExpectBreach("TargetIrql");
    WDFIOTARGET target = OpenTarget();
    // Raised only after OpenTarget, which opens the target and so belongs at PASSIVE_LEVEL.
    IrqlScope dispatch(DISPATCH_LEVEL);
    WDFIOTARGET another = nullptr;
    EXPECT_EQ(WdfIoTargetCreate(IoDriver::device, WDF_NO_OBJECT_ATTRIBUTES, &another), STATUS_INVALID_DEVICE_STATE);
    WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
    WdfIoTargetClose(target);
    // Success also shows that the refused close had no effect, since starting a closed target
    // fails.
    EXPECT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);  // start is allowed up to DISPATCH_LEVEL
    WdfIoTargetStop(target, WdfIoTargetLeaveSentIoPending);
    // One breach each for the create, the stop that cancels and the close. The start and the stop
    // that leaves I/O pending do not wait, so they add none.
    EXPECT_EQ(BreachRules(), (std::vector<std::string>{"TargetIrql", "TargetIrql", "TargetIrql"}));
}

TEST_F(TargetTest, StartWhileAStopIsUnderWay)
{
    ExpectBreach("TargetStateOverlap");
    WDFIOTARGET target = OpenTarget();
    // With its cancel ignored the read stays at the device, which keeps the stop waiting for as
    // long as the test needs.
    held().ignoreCancel = true;
    auto read = ForwardedRead(target);
    // The stop blocks until the read is back, so it needs a thread of its own.
    Thread stopper(machine().Clock(), "stopper", [target] { WdfIoTargetStop(target, WdfIoTargetCancelSentIo); });
    // An ignored cancel proves that the stop has reached its wait. Starting the target earlier
    // could get in before the stop and break no rule.
    machine().Clock().WaitUntil([this] { return held().cancelsIgnored.load() > 0; }, std::nullopt,
                                "the stop to cancel the read", true);
    EXPECT_EQ(WdfIoTargetStart(target), STATUS_INVALID_DEVICE_STATE);
    // Ends the read by hand; that releases the stop, and after the join the same start is allowed.
    held().CompleteNext(STATUS_CANCELLED);
    stopper.Join();
    EXPECT_EQ(read->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
}

TEST_F(TargetTest, WithoutRemovalCallbacksTheFrameworkFollowsTheRemoval)
{
    WDFIOTARGET target = OpenTarget();
    ASSERT_EQ(held().observers.size(), 1u);
    // The same observer serves the whole sequence, across the close and the reopen, until
    // remove-complete takes it off the list. It must not be used after that.
    IoRemovalObserver* observer = held().observers[0];
    EXPECT_EQ(observer->QueryRemove(), STATUS_SUCCESS);
    EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetClosedForQueryRemove);
    EXPECT_EQ(held().closes, 1);
    observer->RemoveCancelled();
    EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetStarted);
    // The first open and the framework's reopen after the cancelled removal make 2.
    EXPECT_EQ(held().opens, 2);
    EXPECT_EQ(observer->QueryRemove(), STATUS_SUCCESS);
    observer->RemoveComplete();
    EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetClosed);
    EXPECT_TRUE(held().observers.empty());
}

struct Removal {
    static inline int queries = 0;
    static inline int cancels = 0;
    static inline int completes = 0;
    static NTSTATUS QueryRemove(WDFIOTARGET target)
    {
        ++queries;
        // Not a plain close: this one keeps what the target was opened with, which the reopen in
        // RemoveCanceled depends on.
        WdfIoTargetCloseForQueryRemove(target);
        return STATUS_SUCCESS;
    }
    static VOID RemoveCanceled(WDFIOTARGET target)
    {
        ++cancels;
        WDF_IO_TARGET_OPEN_PARAMS reopen;
        // Carries no name or access; the target is opened again with those of its first open.
        WDF_IO_TARGET_OPEN_PARAMS_INIT_REOPEN(&reopen);
        EXPECT_EQ(WdfIoTargetOpen(target, &reopen), STATUS_SUCCESS);
    }
    static VOID RemoveComplete(WDFIOTARGET target)
    {
        ++completes;
        // Deletes the target from inside its own callback, so the delete must not wait for that
        // callback to return.
        WdfObjectDelete(WdfObjectFromHandle(target));
    }
};

TEST_F(TargetTest, DriversRemovalCallbacksCloseReopenAndDelete)
{
    // Statics outlive a test, so a repeated run would otherwise start from the old counts.
    Removal::queries = Removal::cancels = Removal::completes = 0;
    WDFIOTARGET target = NewTarget();
    WDF_IO_TARGET_OPEN_PARAMS params;
    UNICODE_STRING path = Counted(u"\\Device\\Held");
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &path, STANDARD_RIGHTS_ALL);
    params.EvtIoTargetQueryRemove = Removal::QueryRemove;
    params.EvtIoTargetRemoveCanceled = Removal::RemoveCanceled;
    params.EvtIoTargetRemoveComplete = Removal::RemoveComplete;
    ASSERT_EQ(OpenByName(target, u"\\Device\\Held", STANDARD_RIGHTS_ALL, &params), STATUS_SUCCESS);
    IoRemovalObserver* observer = held().observers.at(0);
    EXPECT_EQ(observer->QueryRemove(), STATUS_SUCCESS);
    observer->RemoveCancelled();
    EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetStarted);
    EXPECT_EQ(observer->QueryRemove(), STATUS_SUCCESS);
    // The callback deletes the target, so the handle is not used below this line.
    observer->RemoveComplete();
    EXPECT_EQ(Removal::queries, 2);
    EXPECT_EQ(Removal::cancels, 1);
    EXPECT_EQ(Removal::completes, 1);
    EXPECT_EQ(LiveCount("WDFIOTARGET"), 0u);
}

// Remove-complete that blocks until the test lets it go, logging its steps.
struct SlowRemoval {
    // Points at an event local to the test and has to be set before the removal starts, as the
    // callback waits on it unconditionally.
    static inline Event* release = nullptr;
    // The callback and the deleting thread log from different threads.
    static inline std::mutex mutex;
    static inline std::vector<std::string> log;
    static void Log(const std::string& what)
    {
        std::lock_guard lock(mutex);
        log.push_back(what);
    }
    static VOID RemoveComplete(WDFIOTARGET target)
    {
        Log("callback begins");
        release->Wait(std::nullopt, "the test to let remove-complete go");
        WdfIoTargetClose(target);
        Log("callback ends");
    }
};

TEST_F(TargetTest, DeletingATargetWaitsForItsRemovalCallbackOnAnotherThread)
{
    // A notification event stays signalled once set, so the callback gets through even if it
    // reaches its wait late.
    Event release(machine().Clock(), Event::Kind::Notification);
    SlowRemoval::release = &release;
    SlowRemoval::log.clear();
    WDFIOTARGET target = NewTarget();
    WDF_IO_TARGET_OPEN_PARAMS params;
    UNICODE_STRING path = Counted(u"\\Device\\Held");
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &path, STANDARD_RIGHTS_ALL);
    params.EvtIoTargetRemoveComplete = SlowRemoval::RemoveComplete;
    ASSERT_EQ(OpenByName(target, u"\\Device\\Held", STANDARD_RIGHTS_ALL, &params), STATUS_SUCCESS);
    IoRemovalObserver* observer = held().observers.at(0);

    Thread removal(machine().Clock(), "removal", [observer] { observer->RemoveComplete(); });
    // Lets the callback get to its wait before the delete starts; otherwise the delete could win
    // and there would be nothing to wait for.
    machine().Clock().WaitUntilQuiet("remove-complete to block");
    Thread deleting(machine().Clock(), "deleting", [target] {
        WdfObjectDelete(WdfObjectFromHandle(target));
        SlowRemoval::Log("deleted");
    });
    machine().Clock().WaitUntilQuiet("the delete to wait");
    // If the delete had not waited, "deleted" would already be here. Both other threads are
    // blocked, so the log is read without its lock.
    EXPECT_EQ(SlowRemoval::log, (std::vector<std::string>{"callback begins"}));
    release.Set();
    // Both threads are joined before the log is read again and before the event they depend on
    // goes out of scope.
    deleting.Join();
    removal.Join();
    EXPECT_EQ(SlowRemoval::log, (std::vector<std::string>{"callback begins", "callback ends", "deleted"}));
    EXPECT_EQ(LiveCount("WDFIOTARGET"), 0u);
}

TEST_F(TargetTest, QueryRemoveAgreedWithoutClosing)
{
    ExpectBreach("QueryRemoveProtocol");
    WDFIOTARGET target = NewTarget();
    WDF_IO_TARGET_OPEN_PARAMS params;
    UNICODE_STRING path = Counted(u"\\Device\\Held");
    WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&params, &path, STANDARD_RIGHTS_ALL);
    // Agrees to the removal but leaves the target open, where the protocol wants
    // WdfIoTargetCloseForQueryRemove before success is returned.
    params.EvtIoTargetQueryRemove = [](WDFIOTARGET) -> NTSTATUS { return STATUS_SUCCESS; };
    ASSERT_EQ(OpenByName(target, u"\\Device\\Held", STANDARD_RIGHTS_ALL, &params), STATUS_SUCCESS);
    EXPECT_EQ(held().observers.at(0)->QueryRemove(), STATUS_SUCCESS);
    // The framework closes it itself so the removal can go on.
    EXPECT_EQ(WdfIoTargetGetState(target), WdfIoTargetClosedForQueryRemove);
}

}  // namespace
}  // namespace vxa::test
