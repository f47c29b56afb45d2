// Queues' dispatch: zero-length requests, missing callbacks, parallel and
// sequential presentation, holding out of D0, EvtIoStop at power-down and
// purge, and the queue rules broken on purpose.
#include <algorithm>
#include <atomic>

#include "tests/platform/io_fixture.h"

namespace vxa::test {
namespace {

// Checks how an I/O queue presents, holds, stops and purges requests, by sending reads and writes
// from a client and watching the driver's callbacks. Depending on the test, a callback completes
// its request, keeps the handle here for later, or forwards it to the held target. The test then
// changes the device's power state, answers from the target or removes the device, and waits on
// the client's results. The counters are atomic because callbacks can run in several client
// threads at once. Tests that break a framework rule announce it with ExpectBreach before they do
// so.
struct Seen {
    static inline std::atomic<int> presented{0};
    static inline std::atomic<int> inside{0};
    static inline std::vector<ULONG> stopFlags;
    static inline WDFREQUEST kept = nullptr;
    static void Reset()
    {
        presented = 0;
        inside = 0;
        stopFlags.clear();
        kept = nullptr;
    }
};

class QueueTest : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        Seen::Reset();
        // The base SetUp leaves this hook null and IoDriver::Read calls it without a check, so the
        // default has to be installed after the base has run.
        IoDriver::read = [](WDFQUEUE, WDFREQUEST request, size_t) {
            ++Seen::presented;
            WdfRequestComplete(request, STATUS_SUCCESS);
        };
    }

    void TearDown() override
    {
        // Members are destroyed after TearDown, so without this the client would still exist when
        // the base class unloads the driver.
        client_.reset();
        IoTest::TearDown();
    }

    // The device up, its reads forwarded to a target that holds them until
    // the test answers.
    WDFDEVICE BringWithReadsForwardedToTheHeldTarget()
    {
        // The order is fixed: held() puts the target's name in the namespace and Bring sets
        // IoDriver::device, and OpenTarget needs both.
        held();
        WDFDEVICE device = Bring();
        WDFIOTARGET target = OpenTarget();
        IoDriver::read = [target](WDFQUEUE, WDFREQUEST request, size_t) { ForwardRead(request, target); };
        return device;
    }

    std::unique_ptr<ClientFile> client_;
};

TEST_F(QueueTest, ZeroLengthReadsAndWritesCompleteWithoutBeingPresented)
{
    IoDriver::write = [](WDFQUEUE, WDFREQUEST request, size_t) {
        ++Seen::presented;
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    Bring();
    client_ = OpenClient();
    // The queue configuration leaves zero-length requests disallowed, so the framework completes
    // them itself. The one-byte read further down shows that the counter does move for a request
    // that is presented.
    EXPECT_EQ(client_->Read(0).status, STATUS_SUCCESS);
    EXPECT_EQ(client_->Write({}).status, STATUS_SUCCESS);
    EXPECT_EQ(Seen::presented, 0);
    EXPECT_EQ(client_->Read(1).status, STATUS_SUCCESS);
    EXPECT_EQ(Seen::presented, 1);
}

TEST_F(QueueTest, ATypeWithoutItsCallbackIsAnInvalidRequest)
{
    // Reset filled in this callback; it has to be cleared before Bring, when DeviceAdd hands the
    // configuration to WdfIoQueueCreate.
    IoDriver::queue.EvtIoWrite = nullptr;
    Bring();
    client_ = OpenClient();
    EXPECT_EQ(client_->Write({1}).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(client_->Read(1).status, STATUS_SUCCESS);
}

TEST_F(QueueTest, PowerManagedQueueHoldsRequestsOutOfD0)
{
    WDFDEVICE device = Bring(false);
    // An upper driver's request before the start waits for D0.
    auto above = ClientFile::Attach(WdfDeviceWdmGetDeviceObject(device));
    auto beforeStart = above->ReadAsync(1);
    EXPECT_EQ(Seen::presented, 0);
    ASSERT_EQ(fx().StartDevice(device).status, STATUS_SUCCESS);
    EXPECT_EQ(beforeStart->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(Seen::presented, 1);

    client_ = OpenClient();
    ASSERT_EQ(fx().SetSystemPower(device, PowerActionSleep), STATUS_SUCCESS);
    // Sent while the device is out of D0, so the count stays at 1 from the earlier read and
    // reaches 2 after the wake.
    auto asleep = client_->ReadAsync(1);
    EXPECT_FALSE(asleep->Done());
    EXPECT_EQ(Seen::presented, 1);
    ASSERT_EQ(fx().WakeDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(asleep->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(Seen::presented, 2);
}

TEST_F(QueueTest, QueueThatIsNotPowerManagedPresentsInAnyState)
{
    IoDriver::queue.PowerManaged = WdfFalse;
    WDFDEVICE device = Bring();
    client_ = OpenClient();
    ASSERT_EQ(fx().SetSystemPower(device, PowerActionSleep), STATUS_SUCCESS);
    // This read waits for its result while the device sleeps, so it returns because the queue
    // presents without D0; a power-managed queue would hold it until the wake.
    EXPECT_EQ(client_->Read(1).status, STATUS_SUCCESS);
    EXPECT_EQ(Seen::presented, 1);
    EXPECT_EQ(fx().WakeDevice(device), STATUS_SUCCESS);
}

TEST_F(QueueTest, ParallelQueuePresentsInTheSendersThreadsAtOnce)
{
    // Each callback waits for the other: only parallel presentation ends.
    IoDriver::read = [](WDFQUEUE, WDFREQUEST request, size_t) {
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        ++Seen::inside;
        Machine::Current().Clock().Notify();
        // The first callback raises inside to 1 and waits; the second raises it to 2, and its
        // Notify makes the first look again. With no timeout given, a queue that presented one
        // request at a time would leave the count at 1 and the wait unsatisfied.
        auto both = Machine::Current().Clock().WaitUntil([] { return Seen::inside.load() == 2; }, std::nullopt,
                                                         "the other read", true);
        EXPECT_EQ(both, WaitResult::Signaled);
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    Bring();
    client_ = OpenClient();
    ClientFile* client = client_.get();
    NTSTATUS first = STATUS_PENDING;
    NTSTATUS second = STATUS_PENDING;
    {
        Thread a(machine().Clock(), "client a", [&] { first = client->Read(1).status; });
        Thread b(machine().Clock(), "client b", [&] { second = client->Read(1).status; });
    }
    EXPECT_EQ(first, STATUS_SUCCESS);
    EXPECT_EQ(second, STATUS_SUCCESS);
}

TEST_F(QueueTest, SequentialQueuePresentsTheNextOnceTheFirstIsDone)
{
    // Initialising the configuration again also clears the callbacks that Reset had set, so the
    // read callback has to be put back before the queue is created.
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&IoDriver::queue, WdfIoQueueDispatchSequential);
    IoDriver::queue.EvtIoRead = IoDriver::Read;
    IoDriver::read = [](WDFQUEUE, WDFREQUEST request, size_t) {
        // Kept before the count says so: the test reads it once it sees the count.
        Seen::kept = request;
        ++Seen::presented;
        Machine::Current().Clock().Notify();
    };
    Bring();
    client_ = OpenClient();
    auto first = client_->ReadAsync(1);
    auto second = client_->ReadAsync(1);
    EXPECT_EQ(Seen::presented, 1);
    // Seen::kept is still the first read here, since the second waits in the queue. Its completion
    // lets the queue present the second, which overwrites kept, so the test waits for the count of
    // 2 before it completes kept again.
    WdfRequestComplete(Seen::kept, STATUS_SUCCESS);
    machine().Clock().WaitUntil([] { return Seen::presented.load() == 2; }, std::nullopt, "the second read", true);
    EXPECT_EQ(Seen::presented, 2);
    WdfRequestComplete(Seen::kept, STATUS_SUCCESS);
    EXPECT_EQ(first->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(second->Wait().status, STATUS_SUCCESS);
}

TEST_F(QueueTest, PowerDownStopsOwnedRequestsAndWaitsForTheirAcknowledgement)
{
    WDFDEVICE device = BringWithReadsForwardedToTheHeldTarget();
    IoDriver::write = [](WDFQUEUE, WDFREQUEST request, size_t) {
        Seen::kept = request;
        WdfRequestMarkCancelable(request, [](WDFREQUEST cancelled) { WdfRequestComplete(cancelled, STATUS_CANCELLED); });
    };
    IoDriver::stop = [](WDFQUEUE, WDFREQUEST request, ULONG flags) {
        Seen::stopFlags.push_back(flags);
        WdfRequestStopAcknowledge(request, FALSE);
    };
    client_ = OpenClient();
    auto read = client_->ReadAsync(4);
    auto write = client_->WriteAsync({7});
    ASSERT_EQ(fx().SetSystemPower(device, PowerActionSleep), STATUS_SUCCESS);
    // Sorted so that the check does not depend on which request is stopped first. The forwarded
    // read gives the plain suspend flag; the write, marked cancelable, gives the same flag with
    // the cancelable bit added.
    std::sort(Seen::stopFlags.begin(), Seen::stopFlags.end());
    EXPECT_EQ(Seen::stopFlags, (std::vector<ULONG>{WdfRequestStopActionSuspend,
                                                   WdfRequestStopActionSuspend | WdfRequestStopRequestCancelable}));
    // Acknowledged, the read stays with the target and finishes there.
    EXPECT_FALSE(read->Done());
    ASSERT_EQ(fx().WakeDevice(device), STATUS_SUCCESS);
    held().CompleteNext(STATUS_SUCCESS, {1, 2, 3, 4});
    EXPECT_EQ(read->Wait().data.size(), 4u);
    // Acknowledged without requeueing, the write still belongs to the driver after the wake, so
    // the cancel reaches the routine set with WdfRequestMarkCancelable, which completes it.
    write->Cancel();
    EXPECT_EQ(write->Wait().status, STATUS_CANCELLED);
}

struct RequestMark {
    LONG value;
};
constexpr WDF_OBJECT_CONTEXT_TYPE_INFO kRequestMarkType = WdfContextTypeInfo<RequestMark>("RequestMark");

RequestMark* MarkOf(WDFREQUEST request)
{
    // The context is looked up by its type info, so this must be the same object that the test
    // puts in IoDriver::requestContext before Bring.
    return static_cast<RequestMark*>(WdfObjectGetTypedContextWorker(WdfObjectFromHandle(request), &kRequestMarkType));
}

// EvtIoStop and the completion of a forwarded request may run at the same
// time: the framework holds the request for the callback, so its handle and
// context stay readable there, while a stop call on the completed request
// is still the driver's fault.
class StopMeetsCompletionTest : public QueueTest, public ::testing::WithParamInterface<bool> {};

// Runs once for each value of the parameter. In both runs the stop callback reads the context
// after the completion and must find the 7 stored at presentation; with true it also acknowledges
// the completed request, which must be recorded as a breach.
TEST_P(StopMeetsCompletionTest, TheRequestAndItsContextOutliveTheCompletionUntilEvtIoStopReturns)
{
    const bool acknowledgeAfterCompletion = GetParam();
    if (acknowledgeAfterCompletion) {
        ExpectBreach("InvalidReqAccess");
    }
    IoDriver::requestContext = &kRequestMarkType;
    held();
    WDFDEVICE device = Bring();
    WDFIOTARGET target = OpenTarget();
    IoDriver::read = [target](WDFQUEUE, WDFREQUEST request, size_t) {
        EXPECT_EQ(MarkOf(request)->value, 0);  // the framework zeroes it
        MarkOf(request)->value = 7;
        ForwardRead(request, target);
    };
    IoDriver::stop = [this, acknowledgeAfterCompletion](WDFQUEUE, WDFREQUEST request, ULONG) {
        held().CompleteNext(STATUS_SUCCESS, {1, 2, 3, 4});  // the completion routine completes it here
        EXPECT_EQ(MarkOf(request)->value, 7);
        if (acknowledgeAfterCompletion) {
            WdfRequestStopAcknowledge(request, FALSE);
        }
    };
    client_ = OpenClient();
    auto read = client_->ReadAsync(4);
    ASSERT_EQ(fx().SetSystemPower(device, PowerActionSleep), STATUS_SUCCESS);
    EXPECT_EQ(read->Wait().data.size(), 4u);
    EXPECT_EQ(BreachRules(), acknowledgeAfterCompletion ? std::vector<std::string>{"InvalidReqAccess"}
                                                        : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Stop, StopMeetsCompletionTest, ::testing::Bool());

TEST_F(QueueTest, StopAcknowledgedOutsideEvtIoStop)
{
    ExpectBreach("StopAckWithinEvtIoStop");
    IoDriver::read = [](WDFQUEUE, WDFREQUEST request, size_t) {
        // Called from the read callback, where no stop is under way. The request is still the
        // driver's and has to be completed, so the client gets its success.
        WdfRequestStopAcknowledge(request, FALSE);
        WdfRequestComplete(request, STATUS_SUCCESS);
    };
    Bring();
    client_ = OpenClient();
    EXPECT_EQ(client_->Read(1).status, STATUS_SUCCESS);
}

TEST_F(QueueTest, EvtIoStopThatNeitherCompletesNorAcknowledgesIsAHangNamingTheRequest)
{
    ExpectBreach("EvtIoStopCompleteOrStopAck");
    WDFDEVICE device = BringWithReadsForwardedToTheHeldTarget();
    IoDriver::stop = [](WDFQUEUE, WDFREQUEST request, ULONG flags) {
        // The suspend flag is left unanswered on purpose, which is the breach. A purge still
        // cancels the read at the target, so that it can come back when the device goes away.
        if ((flags & WdfRequestStopActionPurge) != 0) {
            WdfRequestCancelSentRequest(request);
        }
    };
    client_ = OpenClient();
    auto read = client_->ReadAsync(4);
    fx().SetSystemPower(device, PowerActionSleep);
    auto rules = BreachRules();
    ASSERT_EQ(rules, std::vector<std::string>{"EvtIoStopCompleteOrStopAck"});
    // The assertion before it established that there is exactly one breach, so back() is valid and
    // returns that one.
    const Breach breach = machine().Checks().Breaches().back();
    EXPECT_NE(breach.object.find("WDFREQUEST"), std::string::npos);
    EXPECT_NE(breach.object.find("(read)"), std::string::npos);
}

TEST_F(QueueTest, EvtIoStopThatLeavesARequestToEndOnItsOwnBreaksTheRuleWhenItReturns)
{
    ExpectBreach("EvtIoStopCompleteOrStopAck");
    WDFDEVICE device = BringWithReadsForwardedToTheHeldTarget();
    IoDriver::stop = [](WDFQUEUE, WDFREQUEST, ULONG) {};  // the read will come back from the target anyway
    client_ = OpenClient();
    auto read = client_->ReadAsync(4);
    ASSERT_EQ(held().Held(), 1u);
    // The target answers while the power-down waits.
    Thread targetAnswers(machine().Clock(), "the target", [this] {
        // The delay lets the power-down call the stop callback while the target still holds the
        // read. The answer then ends the read and the power-down succeeds, but the breach stays on
        // record.
        machine().Clock().SleepFor(kTicksPerMillisecond, "a moment");
        held().CompleteNext(STATUS_SUCCESS, {1});
    });
    EXPECT_EQ(fx().SetSystemPower(device, PowerActionSleep), STATUS_SUCCESS);
    targetAnswers.Join();
    EXPECT_EQ(read->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(BreachRules(), std::vector<std::string>{"EvtIoStopCompleteOrStopAck"});
}

TEST_F(QueueTest, PurgeAnswersWhatWaitedCancelsWhatWasSentAndRefusesWhatComes)
{
    WDFDEVICE device = BringWithReadsForwardedToTheHeldTarget();
    // On a suspension, the write goes back to the queue.
    IoDriver::write = [](WDFQUEUE, WDFREQUEST request, size_t) { Seen::kept = request; };
    IoDriver::stop = [](WDFQUEUE, WDFREQUEST request, ULONG flags) {
        if ((flags & WdfRequestStopActionSuspend) != 0) {
            // TRUE puts the kept write back in the queue; FALSE leaves the forwarded read with the
            // target. By the time of the purge the read is the one request still sent, so
            // cancelling it there is enough.
            WdfRequestStopAcknowledge(request, request == Seen::kept ? TRUE : FALSE);
        } else {
            WdfRequestCancelSentRequest(request);
        }
    };
    client_ = OpenClient();
    auto sent = client_->ReadAsync(4);
    auto requeued = client_->WriteAsync({1});
    ASSERT_EQ(fx().SetSystemPower(device, PowerActionSleep), STATUS_SUCCESS);
    auto neverPresented = client_->ReadAsync(4);
    // Three requests are outstanding: the read at the target, the requeued write, and a read that
    // arrived during sleep. The first two end as cancelled; the last, which the driver was not
    // shown, ends with STATUS_DELETE_PENDING, as does a read sent after the removal.
    ASSERT_EQ(fx().SurpriseRemoveDevice(device), STATUS_SUCCESS);
    EXPECT_EQ(sent->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(requeued->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(neverPresented->Wait().status, STATUS_DELETE_PENDING);
    EXPECT_EQ(client_->Read(4).status, STATUS_DELETE_PENDING);
}

}  // namespace
}  // namespace vxa::test
