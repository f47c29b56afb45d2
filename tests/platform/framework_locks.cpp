// Wait locks and spin locks: real waits in virtual time, and the verifier's
// lock rules.
#include "platform/host/exec.h"
#include "tests/platform/framework_fixture.h"

namespace vxa::test {
namespace {

// Exercises wait locks and spin locks on the machine's virtual clock, together with the checks
// that watch how they are used. Most tests take locks on the test's own thread and then count
// breaches; where a second owner is needed, a Thread runs in an inner block and results are read
// after it. Misuse has to come back as a status or a breach and must not hang the test.
class FrameworkLocks : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        Load();
    }

    // Without attributes the lock belongs to the driver, so tests can leave it to be deleted when
    // the driver unloads.
    WDFWAITLOCK NewWaitLock()
    {
        WDFWAITLOCK lock = nullptr;
        EXPECT_EQ(WdfWaitLockCreate(nullptr, &lock), STATUS_SUCCESS);
        return lock;
    }
};

// The test's thread holds the lock from 0 to 100 ms. The other thread's first try fails at once,
// its second gives up at 50 ms, and its third gets the lock at 100 ms.
TEST_F(FrameworkLocks, AWaiterBlocksInVirtualTimeUntilReleaseOrItsLimit)
{
    WDFWAITLOCK lock = NewWaitLock();
    ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    auto& clock = machine().Clock();
    const Ticks start = clock.Now();
    NTSTATUS tried = STATUS_SUCCESS;
    NTSTATUS limited = STATUS_SUCCESS;
    NTSTATUS waited = STATUS_UNSUCCESSFUL;
    Ticks limitedAt = 0;
    Ticks acquiredAt = 0;
    {
        Thread other(clock, "other", [&] {
            // A limit of zero means try once without waiting, whereas a null pointer means wait
            // without limit.
            LONGLONG now = 0;
            tried = WdfWaitLockAcquire(lock, &now);
            LONGLONG limit = WDF_REL_TIMEOUT_IN_MS(50);
            limited = WdfWaitLockAcquire(lock, &limit);
            limitedAt = clock.Now();
            waited = WdfWaitLockAcquire(lock, nullptr);
            acquiredAt = clock.Now();
            WdfWaitLockRelease(lock);
        });
        // The lock stays held during this sleep, which gives the other thread its time to run into
        // both limits.
        clock.SleepFor(100 * kTicksPerMillisecond, "the test's hold of the lock");
        WdfWaitLockRelease(lock);
    }
    EXPECT_EQ(tried, STATUS_TIMEOUT);
    EXPECT_EQ(limited, STATUS_TIMEOUT);
    EXPECT_EQ(limitedAt - start, 50 * kTicksPerMillisecond);
    EXPECT_EQ(waited, STATUS_SUCCESS);
    EXPECT_EQ(acquiredAt - start, 100 * kTicksPerMillisecond);
}

TEST_F(FrameworkLocks, OnlyAnAcquireWithALimitCanBeMadeToFail)
{
    machine().Faults().AddRule(FaultRule{"WdfWaitLockAcquire", STATUS_TIMEOUT, 1, 0});
    WDFWAITLOCK lock = NewWaitLock();
    ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);  // cannot fail, so never injected
    WdfWaitLockRelease(lock);
    LONGLONG limit = WDF_REL_TIMEOUT_IN_MS(10);
    // The lock is free at this point, so the timeout can only come from the fault rule.
    EXPECT_EQ(WdfWaitLockAcquire(lock, &limit), STATUS_TIMEOUT);
    EXPECT_FALSE(machine().Checks().CurrentThreadHoldsAnyLock());
}

TEST_F(FrameworkLocks, WaitLockAbovePassiveLevelIsRefused)
{
    ExpectBreach("WaitLockIrql");
    WDFWAITLOCK lock = NewWaitLock();
    {
        IrqlScope dispatch(DISPATCH_LEVEL);
        // Even a zero limit, which could never block, is refused at DISPATCH_LEVEL.
        LONGLONG now = 0;
        EXPECT_EQ(WdfWaitLockAcquire(lock, &now), STATUS_INVALID_DEVICE_STATE);
    }
    EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);  // it was never taken
    WdfWaitLockRelease(lock);
}

TEST_F(FrameworkLocks, RecursionAndReleaseByANonOwnerBreakLockPairs)
{
    ExpectBreach("LockPairs");
    WDFWAITLOCK lock = NewWaitLock();
    ASSERT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_SUCCESS);
    // The owner's second acquire has no limit and would wait for itself forever, so it must be
    // refused at once.
    EXPECT_EQ(WdfWaitLockAcquire(lock, nullptr), STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(BreachCount("LockPairs"), 1u);

    {
        Thread other(machine().Clock(), "other", [&] { WdfWaitLockRelease(lock); });
    }
    EXPECT_EQ(BreachCount("LockPairs"), 2u);
    WdfWaitLockRelease(lock);  // the owner's release still works
    // A try without waiting shows that one release was enough: the refused second acquire did not
    // count as another hold.
    LONGLONG now = 0;
    EXPECT_EQ(WdfWaitLockAcquire(lock, &now), STATUS_SUCCESS);
    WdfWaitLockRelease(lock);
}

TEST_F(FrameworkLocks, LocksTakenInBothOrdersBreakLockOrder)
{
    ExpectBreach("LockOrder");
    WDFWAITLOCK first = NewWaitLock();
    WDFWAITLOCK second = NewWaitLock();
    // This first pass sets the order, first before second, and is no breach in itself. Taking the
    // locks the other way round later is what breaks it.
    WdfWaitLockAcquire(first, nullptr);
    WdfWaitLockAcquire(second, nullptr);
    WdfWaitLockRelease(second);
    WdfWaitLockRelease(first);
    EXPECT_EQ(BreachCount("LockOrder"), 0u);
    WdfWaitLockAcquire(second, nullptr);
    // Both locks are free and only one thread is involved, so the breach comes from the order
    // alone and not from an actual wait.
    WdfWaitLockAcquire(first, nullptr);
    EXPECT_EQ(BreachCount("LockOrder"), 1u);
    WdfWaitLockRelease(first);
    WdfWaitLockRelease(second);
}

TEST_F(FrameworkLocks, AWaitThatClosesACycleIsADeadlockNamingBothOwnersAndFailsInsteadOfHanging)
{
    ExpectBreach("LockOrder");  // recorded at the attempt, before the wait
    ExpectBreach("Deadlock");
    WDFWAITLOCK first = NewWaitLock();
    WDFWAITLOCK second = NewWaitLock();
    auto& clock = machine().Clock();
    ASSERT_EQ(WdfWaitLockAcquire(first, nullptr), STATUS_SUCCESS);
    NTSTATUS otherGot = STATUS_UNSUCCESSFUL;
    NTSTATUS mine = STATUS_SUCCESS;
    {
        Thread other(clock, "other", [&] {
            WdfWaitLockAcquire(second, nullptr);
            otherGot = WdfWaitLockAcquire(first, nullptr);  // waits for the test's thread
            WdfWaitLockRelease(first);
            WdfWaitLockRelease(second);
        });
        // Time moves only once the other thread waits for the first lock.
        clock.SleepFor(kTicksPerMillisecond, "the other thread's wait");
        // Closes the cycle: this thread holds first and wants second, while the other holds second
        // and waits for first. The call must fail, because neither thread could go on.
        mine = WdfWaitLockAcquire(second, nullptr);
        // Lets the other thread's wait for first succeed, so it can release both locks and finish.
        WdfWaitLockRelease(first);
    }
    EXPECT_EQ(mine, STATUS_POSSIBLE_DEADLOCK);
    EXPECT_EQ(otherGot, STATUS_SUCCESS);
    EXPECT_EQ(BreachRules(), (std::vector<std::string>{"LockOrder", "Deadlock"}));
    const Breach deadlock = machine().Checks().Breaches().back();
    EXPECT_NE(deadlock.detail.find("held by \"other\""), std::string::npos) << deadlock.detail;
    EXPECT_NE(deadlock.detail.find("which waits for"), std::string::npos) << deadlock.detail;
    EXPECT_NE(deadlock.site.find("framework_locks.cpp"), std::string::npos) << deadlock.site;
}

TEST_F(FrameworkLocks, ACallbackReturningWithALockHeldBreaksLockPairs)
{
    ExpectBreach("LockPairs");
    WDFWAITLOCK lock = NewWaitLock();
    TinyDriver::deviceAdd = [lock](WDFDRIVER, PWDFDEVICE_INIT) {
        WdfWaitLockAcquire(lock, nullptr);
        return STATUS_UNSUCCESSFUL;
    };
    // The breach is recorded when the callback returns, since the lock it took is still held then.
    Add(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(BreachCount("LockPairs"), 1u);
    WdfWaitLockRelease(lock);
}

TEST_F(FrameworkLocks, SpinLocksRaiseToDispatchLevelAndRestore)
{
    WDFSPINLOCK lock = nullptr;
    ASSERT_EQ(WdfSpinLockCreate(nullptr, &lock), STATUS_SUCCESS);
    WdfSpinLockAcquire(lock);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_TRUE(machine().Checks().CurrentThreadHoldsAnyLock());
    WdfSpinLockRelease(lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    ExpectBreach("LockPairs");
    // A release with no matching acquire. It must be recorded and must leave the interrupt level
    // where it was.
    WdfSpinLockRelease(lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(BreachCount("LockPairs"), 1u);
}

TEST_F(FrameworkLocks, DeletingAHeldLockIsReported)
{
    ExpectBreach("LockPairs");
    WDFWAITLOCK lock = NewWaitLock();
    WdfWaitLockAcquire(lock, nullptr);
    // The handle is gone after this, so the test ends without releasing the lock.
    WdfObjectDelete(WdfObjectFromHandle(lock));
    EXPECT_EQ(BreachCount("LockPairs"), 1u);
}

}  // namespace
}  // namespace vxa::test
