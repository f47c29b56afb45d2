// Cancelable requests: where and when the cancel routine runs, marking and
// unmarking that never wait for it, each rule of the verifier's cancelable
// section broken on purpose, and a cancel racing a completion completing
// the request exactly once.
#include <atomic>
#include <thread>

#include "tests/platform/io_fixture.h"

namespace vxa::test {
namespace {

// The driver's one held request and what its cancel routine saw.
struct Held {
    // The driver callbacks are captureless and reach their state through statics. These three are
    // atomic because a cancel routine runs on whichever thread cancels, which need not be the
    // test's.
    static inline std::atomic<WDFREQUEST> request{nullptr};
    static inline std::atomic<int> cancels{0};
    static inline std::atomic<bool> completesInRoutine{true};
    // Not atomic, unlike the fields above: the test that reads this and the thread pointer cancels
    // on its own thread, so the writes come before the reads.
    static inline KIRQL irql = PASSIVE_LEVEL;
    static inline const ThreadState* thread = nullptr;

    // Statics outlive a test, so the fixture calls this before each one; a leftover count would
    // spoil the exact cancel counts.
    static void Reset()
    {
        request = nullptr;
        cancels = 0;
        completesInRoutine = true;
    }

    static VOID Cancel(WDFREQUEST cancelled)
    {
        // What the routine saw is recorded before the request is completed, since completion can
        // release a thread waiting for the result.
        ++cancels;
        irql = KeGetCurrentIrql();
        thread = &CurrentThread();
        if (completesInRoutine) {
            WdfRequestComplete(cancelled, STATUS_CANCELLED);
        }
    }
};

class CancelTest : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        Held::Reset();
        Bring();
        client_ = OpenClient();
    }

    void TearDown() override
    {
        // The client's file is closed while the device side set up by the base fixture is still in
        // place.
        client_.reset();
        IoTest::TearDown();
    }

    // A read the driver keeps, not yet cancelable.
    std::shared_ptr<PendingIo> KeptRead()
    {
        // Callers use Held::request as soon as this function returns, so it depends on the read
        // callback having run within ReadAsync.
        IoDriver::read = [](WDFQUEUE, WDFREQUEST request, size_t) { Held::request = request; };
        return client_->ReadAsync(4);
    }

    std::unique_ptr<ClientFile> client_;
};

TEST_F(CancelTest, CancelRoutineRunsAtDispatchLevelOnTheCancellersThread)
{
    IoDriver::read = [](WDFQUEUE, WDFREQUEST request, size_t) {
        WdfRequestMarkCancelable(request, Held::Cancel);
    };
    auto read = client_->ReadAsync(4);
    EXPECT_FALSE(read->Done());
    read->Cancel();
    EXPECT_EQ(read->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(Held::cancels, 1);
    EXPECT_EQ(Held::irql, DISPATCH_LEVEL);
    EXPECT_EQ(Held::thread, &CurrentThread());
}

TEST_F(CancelTest, MarkingACancelledRequestRunsTheRoutineOrReportsIt)
{
    auto first = KeptRead();
    first->Cancel();
    // With no routine marked, the cancel can only be remembered on the request. The driver still
    // owns it and has to complete it.
    EXPECT_EQ(WdfRequestIsCanceled(Held::request), TRUE);
    WdfRequestMarkCancelable(Held::request, Held::Cancel);  // the routine runs before the mark returns
    EXPECT_EQ(Held::cancels, 1);
    EXPECT_EQ(first->Wait().status, STATUS_CANCELLED);

    auto second = KeptRead();
    second->Cancel();
    // Unlike the plain mark, this form reports the earlier cancel through its status and leaves
    // the routine uncalled, so the count stays at 1 from the first half.
    EXPECT_EQ(WdfRequestMarkCancelableEx(Held::request, Held::Cancel), STATUS_CANCELLED);
    EXPECT_EQ(Held::cancels, 1);  // not called: the driver completes it
    WdfRequestComplete(Held::request, STATUS_CANCELLED);
    EXPECT_EQ(second->Wait().status, STATUS_CANCELLED);
}

TEST_F(CancelTest, UnmarkNeverWaitsForARunningCancelRoutine)
{
    // Static because neither callback can capture, and set again below because statics keep their
    // values between runs.
    static std::atomic<bool> inRoutine;
    static std::atomic<bool> release;
    inRoutine = false;
    release = false;
    IoDriver::read = [](WDFQUEUE, WDFREQUEST request, size_t) {
        Held::request = request;
        WdfRequestMarkCancelable(request, [](WDFREQUEST cancelled) {
            inRoutine = true;
            // Wakes the test's wait so that it checks the flag again.
            Machine::Current().Clock().Notify();
            // Holds the routine open until the unmark has returned. If unmarking waited for the
            // routine, release would never be set and the test would hang here.
            while (!release) {
                std::this_thread::yield();
            }
            WdfRequestComplete(cancelled, STATUS_CANCELLED);
        });
    };
    auto read = client_->ReadAsync(4);
    // The routine runs on the cancelling thread and blocks there, so the cancel needs a thread of
    // its own.
    Thread canceller(machine().Clock(), "canceller", [&read] { read->Cancel(); });
    machine().Clock().WaitUntil([] { return inRoutine.load(); }, std::nullopt, "the cancel routine", true);
    // This status means the routine owns the request now, so the test must not complete it.
    EXPECT_EQ(WdfRequestUnmarkCancelable(Held::request), STATUS_CANCELLED);
    // Must come before the join, because the canceller cannot finish while its routine is
    // spinning.
    release = true;
    canceller.Join();
    EXPECT_EQ(read->Wait().status, STATUS_CANCELLED);
}

TEST_F(CancelTest, MarkedTwice)
{
    ExpectBreach("MarkCancOnCancReq");
    auto read = KeptRead();
    WdfRequestMarkCancelable(Held::request, Held::Cancel);
    WdfRequestMarkCancelable(Held::request, Held::Cancel);
    // The second mark is reported but leaves the first in force, so a single unmark makes the
    // request completable again.
    EXPECT_EQ(WdfRequestUnmarkCancelable(Held::request), STATUS_SUCCESS);
    WdfRequestComplete(Held::request, STATUS_SUCCESS);
    EXPECT_EQ(read->Wait().status, STATUS_SUCCESS);
}

TEST_F(CancelTest, CompletedWhileStillCancelable)
{
    ExpectBreach("ReqNotCanceled");
    auto read = KeptRead();
    WdfRequestMarkCancelable(Held::request, Held::Cancel);
    // The breach is reported, yet the completion still goes through and the client sees its
    // status.
    WdfRequestComplete(Held::request, STATUS_SUCCESS);
    EXPECT_EQ(read->Wait().status, STATUS_SUCCESS);
    read->Cancel();  // too late: the routine never runs
    EXPECT_EQ(Held::cancels, 0);
}

TEST_F(CancelTest, CompletedOutsideItsCancelRoutine)
{
    ExpectBreach("CompleteCanceledReq");
    // The routine then just counts its call and leaves the request open, so the completion below
    // happens outside it.
    Held::completesInRoutine = false;
    auto read = KeptRead();
    WdfRequestMarkCancelable(Held::request, Held::Cancel);
    read->Cancel();
    ASSERT_EQ(Held::cancels, 1);
    WdfRequestComplete(Held::request, STATUS_CANCELLED);
    EXPECT_EQ(read->Wait().status, STATUS_CANCELLED);
}

TEST_F(CancelTest, CompletedAsIfNotCancelledAfterMarkingReportedIt)
{
    ExpectBreach("MarkCancelableCancelled");
    auto read = KeptRead();
    read->Cancel();
    ASSERT_EQ(WdfRequestMarkCancelableEx(Held::request, Held::Cancel), STATUS_CANCELLED);
    // The mark has already told the driver about the cancel, so completing with success is the
    // breach. The client still receives the status given here.
    WdfRequestComplete(Held::request, STATUS_SUCCESS);
    EXPECT_EQ(read->Wait().status, STATUS_SUCCESS);
}

TEST_F(CancelTest, SentWhileCancelable)
{
    ExpectBreach("ReqMarkCancelableSend");
    held();
    WDFIOTARGET target = OpenTarget();
    auto read = KeptRead();
    WdfRequestMarkCancelable(Held::request, Held::Cancel);
    WDFMEMORY memory = nullptr;
    WdfRequestRetrieveOutputMemory(Held::request, &memory);
    WdfIoTargetFormatRequestForRead(target, Held::request, memory, nullptr, nullptr);
    WdfRequestSetCompletionRoutine(Held::request, [](WDFREQUEST, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS, WDFCONTEXT) {}, nullptr);
    // A refused send leaves the request with the driver and the target sees nothing. The driver
    // therefore still has to unmark and complete it.
    EXPECT_EQ(WdfRequestSend(Held::request, target, nullptr), FALSE);
    EXPECT_EQ(held().Held(), 0u);
    EXPECT_EQ(WdfRequestUnmarkCancelable(Held::request), STATUS_SUCCESS);
    // The refused send left its failure in the request's status, and passing that on is what gives
    // the client STATUS_INVALID_DEVICE_REQUEST.
    WdfRequestComplete(Held::request, WdfRequestGetStatus(Held::request));
    EXPECT_EQ(read->Wait().status, STATUS_INVALID_DEVICE_REQUEST);
}

// The slot protocol a driver uses for one held request (marking and
// storing in one step under a spin lock; a taker empties the slot and
// unmarks in one step; the cancel routine completes only what it was
// called for), raced by a client's cancel against a completing thread.
struct Slot {
    // Guards held, which is set only for a request whose mark succeeded and is emptied by whoever
    // takes that request.
    static inline WDFSPINLOCK lock = nullptr;
    static inline WDFREQUEST held = nullptr;

    static VOID Cancel(WDFREQUEST request)
    {
        WdfSpinLockAcquire(lock);
        // A taker may have emptied the slot already, or it may hold a different request, so it is
        // cleared only on a match.
        if (held == request) {
            held = nullptr;
        }
        WdfSpinLockRelease(lock);
        // Completed after the lock is released, because completing can bring the driver its next
        // request, and Store takes the same lock.
        WdfRequestComplete(request, STATUS_CANCELLED);
    }

    static void Store(WDFREQUEST request)
    {
        WdfSpinLockAcquire(lock);
        // The mark has to be this form: the plain one could run Cancel right here, which would try
        // to take the lock this thread already holds. Storing under the same lock keeps a cancel
        // from finishing between the two steps and leaving a completed request in the slot.
        NTSTATUS status = WdfRequestMarkCancelableEx(request, Cancel);
        if (NT_SUCCESS(status)) {
            held = request;
        }
        WdfSpinLockRelease(lock);
        if (!NT_SUCCESS(status)) {
            // After a failed mark the cancel routine will not run, so the request has to be
            // completed here or the client would wait forever.
            WdfRequestComplete(request, STATUS_CANCELLED);
        }
    }

    static void TakeAndComplete()
    {
        WdfSpinLockAcquire(lock);
        WDFREQUEST taken = held;
        held = nullptr;
        // Unmarked before the lock is released, so Cancel cannot get past the lock and complete
        // the request while it is still being unmarked. An empty slot counts as cancelled, which
        // leaves nothing to complete.
        NTSTATUS unmarked = taken != nullptr ? WdfRequestUnmarkCancelable(taken) : STATUS_CANCELLED;
        WdfSpinLockRelease(lock);
        if (NT_SUCCESS(unmarked)) {
            WdfRequestComplete(taken, STATUS_SUCCESS);
        }
    }
};

TEST_F(CancelTest, CancelRacingACompletionCompletesExactlyOnce)
{
    ASSERT_EQ(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &Slot::lock), STATUS_SUCCESS);
    IoDriver::read = [](WDFQUEUE, WDFREQUEST request, size_t) { Slot::Store(request); };
    int cancelled = 0;
    int succeeded = 0;
    // Either side may win a round, so many rounds are run and both outcomes are accepted.
    for (int round = 0; round < 200; ++round) {
        auto read = client_->ReadAsync(4);
        Thread completer(machine().Clock(), "completer", [] { Slot::TakeAndComplete(); });
        read->Cancel();
        // Joined before the next round, so a late taker cannot pick up the next round's request.
        completer.Join();
        IoResult result = read->Wait();
        // A request that both sides left to the other would never complete and would show up here.
        ASSERT_FALSE(result.hung);
        ASSERT_TRUE(result.status == STATUS_SUCCESS || result.status == STATUS_CANCELLED);
        (result.status == STATUS_SUCCESS ? succeeded : cancelled)++;
    }
    EXPECT_EQ(cancelled + succeeded, 200);
    EXPECT_EQ(Slot::held, nullptr);
    WdfObjectDelete(WdfObjectFromHandle(Slot::lock));
}

}  // namespace
}  // namespace vxa::test
