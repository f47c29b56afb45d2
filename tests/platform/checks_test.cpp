// The verifier's rules that the kernel double and the lock tracking own,
// each broken on purpose, and fault injection.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "platform/host/checks.h"
#include "platform/host/entry.h"
#include "platform/ntkernel.h"
#include "tests/support/fixture.h"

namespace vxa::test {
namespace {

// Breaks the verifier's rules on purpose and checks what gets reported, then checks which calls
// the fault injector fails. IRQL and pool tests go through the kernel calls themselves, while lock
// tests feed acquire and release events straight to the Verifier, with the address of a local int
// as the lock. A test that causes a breach names the rule with ExpectBreach first and reads the
// recorded breaches afterwards. Fault tests add a rule, make calls by hand or through the pool
// allocator, and compare the failures with the injector's Reached and Injected records.
constexpr ULONG kTag = MakePoolTag('V', 'G', 'p', 's');

class ChecksTest : public MachineTest {
protected:
    // The one breach reported, which must be of this rule.
    Breach OnlyBreach(const std::string& rule)
    {
        // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no
        // breach recorded, an empty Breach is returned so that front() is not called on an empty
        // vector, and the test goes on to fail on its contents.
        const std::vector<Breach> breaches = machine().Checks().Breaches();
        EXPECT_EQ(breaches.size(), 1u);
        if (breaches.empty()) {
            return {};
        }
        EXPECT_EQ(breaches.front().rule, rule);
        return breaches.front();
    }
};

TEST_F(ChecksTest, KmdfIrqlReportsTheCallItsLevelAndTheCallSite)
{
    ExpectBreach("KmdfIrql");
    PVOID block = nullptr;
    {
        // Raises the level for the allocation alone; the checks below run at the restored level.
        IrqlScope dispatch(DISPATCH_LEVEL);
        block = ExAllocatePoolWithTag(PagedPool, 16, kTag);  // paged pool: APC_LEVEL at most
    }
    EXPECT_EQ(block, nullptr) << "the call is refused";
    const Breach breach = OnlyBreach("KmdfIrql");
    EXPECT_EQ(breach.object, "ExAllocatePoolWithTag");
    // The path ends at the colon so that the line number stays open and edits above the call do
    // not break the test.
    EXPECT_NE(breach.site.find("tests/platform/checks_test.cpp:"), std::string::npos) << breach.site;
    EXPECT_NE(breach.detail.find("DISPATCH_LEVEL"), std::string::npos) << breach.detail;
    EXPECT_NE(breach.detail.find("APC_LEVEL"), std::string::npos) << breach.detail;
    const std::string report = breach.Report();
    // A first line break without the two-space indent after it would make these positions differ.
    EXPECT_EQ(report.find('\n'), report.find("\n  ")) << "one line, then the detail: " << report;
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // report's prefix.
    EXPECT_EQ(report.rfind("verifier: KmdfIrql: ExAllocatePoolWithTag, at tests/platform/checks_test.cpp:", 0), 0u)
        << report;
}

TEST_F(ChecksTest, NoBlockAtDispatchRefusesADelay)
{
    ExpectBreach("NoBlockAtDispatch");
    const Ticks before = machine().Clock().Now();
    LARGE_INTEGER interval;
    // A negative interval is relative to now, so this asks for 10 ms.
    interval.QuadPart = -10 * kTicksPerMillisecond;
    // Starts as success so that the refusal has to come from the call.
    NTSTATUS status = STATUS_SUCCESS;
    {
        IrqlScope dispatch(DISPATCH_LEVEL);
        status = KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE);
    // Virtual time would have moved by 10 ms had the delay run, so an unchanged clock shows that
    // it was refused and not merely reported.
    EXPECT_EQ(machine().Clock().Now(), before);
    OnlyBreach("NoBlockAtDispatch");
}

TEST_F(ChecksTest, LockPairsCatchesRecursionForeignReleaseAndLocksHeldPastACallback)
{
    ExpectBreach("LockPairs");
    Verifier& checks = machine().Checks();
    int lock = 0;
    checks.OnAcquire(&lock, "WDFWAITLOCK StateLock", CallSite::current());
    // The first breach. The second acquire adds no second hold, which is why the one release by
    // this thread further down leaves it holding nothing.
    checks.OnAcquire(&lock, "WDFWAITLOCK StateLock", CallSite::current());
    // The second breach: holds belong to a thread, so another thread cannot give this one up.
    // Joining before the next step fixes the order in which the breaches are recorded.
    std::thread other([&] { checks.OnRelease(&lock, "WDFWAITLOCK StateLock", CallSite::current()); });
    other.join();
    // The third breach: a callback must not return with a lock held. Reporting it does not drop
    // the lock.
    checks.OnCallbackReturn("EvtIoRead", CallSite::current());
    EXPECT_TRUE(checks.HeldByCurrentThread(&lock)) << "a foreign release frees nothing";
    checks.OnRelease(&lock, "WDFWAITLOCK StateLock", CallSite::current());
    EXPECT_FALSE(checks.CurrentThreadHoldsAnyLock());
    // The fourth breach, since the valid release just above has already ended the hold.
    checks.OnRelease(&lock, "WDFWAITLOCK StateLock", CallSite::current());

    const std::vector<Breach> breaches = checks.Breaches();
    // Must be an ASSERT, because the indexing below needs all four entries.
    ASSERT_EQ(breaches.size(), 4u);
    EXPECT_NE(breaches[0].detail.find("recursively"), std::string::npos);
    EXPECT_NE(breaches[1].detail.find("does not own"), std::string::npos);
    EXPECT_NE(breaches[2].detail.find("EvtIoRead returned with locks held"), std::string::npos);
    EXPECT_NE(breaches[3].detail.find("does not hold"), std::string::npos);
    for (const Breach& breach : breaches) {
        EXPECT_EQ(breach.rule, "LockPairs");
        EXPECT_NE(breach.object.find("StateLock"), std::string::npos);
    }
}

TEST_F(ChecksTest, LockOrderCatchesTwoLocksTakenInBothOrders)
{
    ExpectBreach("LockOrder");
    Verifier& checks = machine().Checks();
    int childList = 0;
    int state = 0;
    // Taking the state lock while the child list lock is held records the order child list, then
    // state. That order outlives the releases, so the opposite nesting below is caught on a single
    // thread, without a real deadlock.
    checks.OnAcquire(&childList, "ChildListLock", CallSite::current());
    checks.OnAcquire(&state, "StateLock", CallSite::current());
    checks.OnRelease(&state, "StateLock", CallSite::current());
    checks.OnRelease(&childList, "ChildListLock", CallSite::current());
    EXPECT_TRUE(checks.Clean()) << "one order alone is fine";

    checks.OnAcquire(&state, "StateLock", CallSite::current());
    checks.OnAcquire(&childList, "ChildListLock", CallSite::current());
    const Breach breach = OnlyBreach("LockOrder");
    // The breach's object names the lock being acquired, and its detail names the earlier,
    // opposite order with the place where it was seen.
    EXPECT_NE(breach.object.find("ChildListLock"), std::string::npos);
    EXPECT_NE(breach.detail.find("StateLock after ChildListLock at tests/platform/checks_test.cpp"),
              std::string::npos)
        << breach.detail;
    // The out-of-order acquire was reported but still counts as a hold, so both locks are released
    // to leave none held at the end.
    checks.OnRelease(&childList, "ChildListLock", CallSite::current());
    checks.OnRelease(&state, "StateLock", CallSite::current());
}

TEST_F(ChecksTest, LockOrderFollowsTheGraphThroughAThirdLockAndForgetsDestroyedLocks)
{
    ExpectBreach("LockOrder");
    Verifier& checks = machine().Checks();
    int a = 0;
    int b = 0;
    int c = 0;
    // Every pair uses the same two labels, so a cycle can be found only if locks are told apart by
    // address and not by name.
    auto nested = [&](int* first, int* then) {
        checks.OnAcquire(first, "first", CallSite::current());
        checks.OnAcquire(then, "then", CallSite::current());
        checks.OnRelease(then, "then", CallSite::current());
        checks.OnRelease(first, "first", CallSite::current());
    };
    nested(&a, &b);
    nested(&b, &c);
    checks.OnLockDestroyed(&b);
    // With b still in the graph, a -> b -> c followed by c -> a would close a cycle here.
    nested(&c, &a);
    EXPECT_TRUE(checks.Clean()) << "b is gone, and with it the path from a to c";
    // The same address now counts as a new lock: the old a -> b order is forgotten, so taking b
    // before a is no breach.
    nested(&b, &a);
    nested(&a, &c);  // c was taken before a: c -> a -> c
    OnlyBreach("LockOrder");
}

TEST_F(ChecksTest, PoolTrackingRefusesAFreeWithAnotherTagAndAFreeOfAnUnknownBlock)
{
    ExpectBreach("PoolTracking");
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 24, kTag);
    ASSERT_NE(block, nullptr);
    // The tag differs from the allocation's in letter case alone, which is enough for a mismatch.
    ExFreePoolWithTag(block, MakePoolTag('V', 'g', 'P', 'S'));
    const Breach breach = OnlyBreach("PoolTracking");
    EXPECT_NE(breach.object.find("24 bytes, tag 'VGps'"), std::string::npos) << breach.object;
    EXPECT_NE(breach.detail.find("freed with tag 'VgPS'"), std::string::npos) << breach.detail;
    ASSERT_EQ(machine().Pool().Live().size(), 1u) << "a refused free keeps the block";

    ExFreePoolWithTag(block, 0);  // tag 0 asks for no check
    EXPECT_TRUE(machine().Pool().Live().empty());
    // The block is already gone, so this adds a second breach. The pointer serves only as an
    // address to look up.
    ExFreePool(block);
    const std::vector<Breach> breaches = machine().Checks().Breaches();
    ASSERT_EQ(breaches.size(), 2u);
    EXPECT_NE(breaches[1].detail.find("freed twice"), std::string::npos) << breaches[1].detail;
}

TEST_F(ChecksTest, PoolBlocksKeepSizeTagAndAllocationSite)
{
    // An odd size shows that the tracker keeps the 5 bytes asked for, not a rounded size.
    PVOID block = ExAllocatePoolWithTag(NonPagedPool, 5, kTag);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<UCHAR*>(block)[0], 0xA5) << "pool memory is not zeroed";
    const auto live = machine().Pool().Live();
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].size, 5u);
    EXPECT_EQ(PoolTracker::TagText(live[0].tag), "VGps");
    // Zero bytes are written out as escapes, so a zero tag still gives visible text.
    EXPECT_EQ(PoolTracker::TagText(0), "\\x00\\x00\\x00\\x00");
    EXPECT_NE(live[0].site.find("tests/platform/checks_test.cpp:"), std::string::npos) << live[0].site;
    ExFreePoolWithTag(block, kTag);
    EXPECT_TRUE(machine().Pool().Live().empty());
}

struct FaultCase {
    const char* name;
    FaultRule rule;
    std::vector<bool> failures;  // of six calls in a row
};

class FaultRuleTest : public MachineTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultRuleTest, FailsTheCallsTheRuleNames)
{
    const FaultCase& c = GetParam();
    FaultInjector& faults = machine().Faults();
    faults.AddRule(c.rule);
    std::vector<bool> failures;
    for (ULONGLONG call = 1; call <= 6; ++call) {
        // Odd calls ask for access 0x1F0000, even ones for KEY_READ.
        const ULONGLONG access = call % 2 == 1 ? 0x1F0000 : KEY_READ;
        // The second argument is the status to use when the rule has none of its own; the list
        // gives the named arguments that a rule can match on.
        const auto failure = faults.Check("WdfIoTargetOpen", STATUS_INSUFFICIENT_RESOURCES, {{"access", access}});
        failures.push_back(failure.has_value());
        // Tests whether a failure was returned at all, not the value of its status.
        if (failure) {
            EXPECT_EQ(*failure, c.rule.status != 0 ? c.rule.status : STATUS_INSUFFICIENT_RESOURCES);
        }
    }
    EXPECT_EQ(failures, c.failures);
    // Calls are grouped by name whatever their arguments, and they count whether or not a rule
    // matches. Six calls therefore give one entry at occurrence 6, even in the row whose rule
    // names another call.
    ASSERT_EQ(faults.Reached().size(), 1u);
    EXPECT_EQ(faults.Reached()[0].occurrence, 6u);
}

// After the call name, a rule holds a status (0 for the caller's default), the first match to
// fail, how many to fail (0 for no end) and an argument to match. Matches are counted, not calls:
// KEY_READ is asked for by calls 2, 4 and 6, so a rule for the second match, once, fails call 4.
INSTANTIATE_TEST_SUITE_P(
    Rules, FaultRuleTest,
    ::testing::Values(FaultCase{"first", {"WdfIoTargetOpen"}, {true, false, false, false, false, false}},
                      FaultCase{"third twice", {"WdfIoTargetOpen", 0, 3, 2}, {false, false, true, true, false, false}},
                      FaultCase{"every from the fourth", {"WdfIoTargetOpen", 0, 4, 0},
                                {false, false, false, true, true, true}},
                      FaultCase{"by argument",
                                {"WdfIoTargetOpen", STATUS_ACCESS_DENIED, 1, 0, std::make_pair("access", 0x1F0000)},
                                {true, false, true, false, true, false}},
                      FaultCase{"second with that argument",
                                {"WdfIoTargetOpen", STATUS_ACCESS_DENIED, 2, 1, std::make_pair("access", KEY_READ)},
                                {false, false, false, true, false, false}},
                      FaultCase{"another call", {"WdfIoTargetStart"}, {false, false, false, false, false, false}}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
        std::string name = info.param.name;
        // Test names may not contain spaces, so the readable row names are converted.
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(MachineTest, FaultPointsAreCountedPerCallForSweeps)
{
    FaultInjector& faults = machine().Faults();
    // Fails the second match, once, so the allocations below succeed, fail and succeed.
    faults.AddRule({"ExAllocatePoolWithTag", 0, 2, 1});
    PVOID first = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    PVOID second = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    PVOID third = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    ExFreePoolWithTag(first, kTag);
    ExFreePoolWithTag(third, kTag);

    const std::vector<FaultPoint> reached = faults.Reached();
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0].call, "ExAllocatePoolWithTag");
    // Failed calls count as well, so the third allocation is occurrence 3, while the injected
    // record keeps the 2 at which the failure happened.
    EXPECT_EQ(reached[0].occurrence, 3u);
    const std::vector<FaultPoint> injected = faults.Injected();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].occurrence, 2u);

    faults.ClearRules();
    PVOID fourth = ExAllocatePoolWithTag(NonPagedPool, 8, kTag);
    EXPECT_NE(fourth, nullptr);
    ExFreePoolWithTag(fourth, kTag);
}

// A call already counted (found again without the injector's lock) is failed
// by a rule added later, from the rule's first match on, and counts on as one
// call whatever the address of its name; cleared, it passes again.
TEST_F(MachineTest, ARuleAddedAfterACallWasReachedFailsItFromThen)
{
    FaultInjector& faults = machine().Faults();
    // Same text at another address, so a lookup by pointer alone would count these calls
    // separately.
    const std::string copy = "WdfIoTargetOpen";
    EXPECT_FALSE(faults.Check("WdfIoTargetOpen", STATUS_UNSUCCESSFUL));
    EXPECT_FALSE(faults.Check(copy.c_str(), STATUS_UNSUCCESSFUL));
    // The rule's matches count from here, not from the two calls already made. Call 3 is its first
    // match and passes; call 4 is its second and fails, hence the injected occurrence 4 below.
    faults.AddRule({"WdfIoTargetOpen", 0, 2, 1});
    EXPECT_FALSE(faults.Check("WdfIoTargetOpen", STATUS_UNSUCCESSFUL));
    EXPECT_EQ(faults.Check(copy.c_str(), STATUS_UNSUCCESSFUL), std::optional<NTSTATUS>(STATUS_UNSUCCESSFUL));
    faults.ClearRules();
    // A rule for a different call is now in force, so the fifth call must pass with the rule list
    // not empty.
    faults.AddRule({"WdfIoTargetStart"});
    EXPECT_FALSE(faults.Check("WdfIoTargetOpen", STATUS_UNSUCCESSFUL));

    const std::vector<FaultPoint> reached = faults.Reached();
    ASSERT_EQ(reached.size(), 1u);
    EXPECT_EQ(reached[0].occurrence, 5u);
    const std::vector<FaultPoint> injected = faults.Injected();
    ASSERT_EQ(injected.size(), 1u);
    EXPECT_EQ(injected[0].occurrence, 4u);
}

}  // namespace
}  // namespace vxa::test
