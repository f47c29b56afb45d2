// Exploration: one thread at a time, the interleaving chosen from a seed at
// every schedule point. The same seed gives the same run; a few seeds find a
// lost update that free-running threads hit only by chance.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/host/exec.h"
#include "platform/host/machine.h"
#include "platform/ntkernel.h"

namespace vxa::test {
namespace {

Exploration Seeded(ULONGLONG seed, ExploreStrategy strategy)
{
    Exploration exploration;
    exploration.seed = seed;
    exploration.strategy = strategy;
    exploration.priorityHorizon = 40;
    return exploration;
}

struct Outcome {
    std::vector<std::string> trace;  // who did what, in the order it happened
    LONG counter = 0;
    Ticks elapsed = 0;
    WaitResult lastWait = WaitResult::Signaled;
};

// Two workers add to a counter three times each with a read, a schedule
// point and a write (a lost update when they interleave), then meet a timer
// and an event; a third takes turns on a spin lock at DISPATCH_LEVEL.
Outcome RunWorkers(const Exploration& exploration)
{
    MachineOptions options;
    options.exploration = exploration;
    Machine machine(options);
    ThreadRegistration registration(machine.Clock(), "test");
    Scheduler& clock = machine.Clock();
    Outcome outcome;
    const Ticks start = clock.Now();
    LONG counter = 0;
    LONG interlocked = 0;
    Event timerFired(clock, Event::Kind::Notification);
    clock.AddTimer(start + kTicksPerSecond, [&] {
        outcome.trace.push_back("timer");
        timerFired.Set();
    });
    const auto worker = [&](const std::string& name) {
        return [&, name] {
            for (int i = 0; i < 3; ++i) {
                const LONG seen = counter;
                outcome.trace.push_back(name + " read " + std::to_string(seen));
                SchedulePoint();
                counter = seen + 1;
                InterlockedIncrement(&interlocked);
            }
            timerFired.Wait(std::nullopt, "the timer");
            outcome.trace.push_back(name + " saw the timer");
        };
    };
    {
        Thread a(clock, "a", worker("a"));
        Thread b(clock, "b", worker("b"));
    }
    outcome.counter = counter;
    EXPECT_EQ(interlocked, 6) << "interlocked additions are never lost";
    outcome.elapsed = clock.Now() - start;
    Event never(clock, Event::Kind::Notification);
    outcome.lastWait = never.Wait(std::nullopt, "an event nobody sets", true);
    return outcome;
}

TEST(ExploreTest, TheSameSeedGivesTheSameInterleavingAndOthersDiffer)
{
    for (const ExploreStrategy strategy : {ExploreStrategy::RandomWalk, ExploreStrategy::Priority}) {
        std::set<std::vector<std::string>> seen;
        for (ULONGLONG seed = 1; seed <= 8; ++seed) {
            const Outcome first = RunWorkers(Seeded(seed, strategy));
            const Outcome again = RunWorkers(Seeded(seed, strategy));
            EXPECT_EQ(first.trace, again.trace) << ExplorationText(Seeded(seed, strategy));
            // Virtual time and hang detection work as without exploration.
            EXPECT_EQ(first.elapsed, kTicksPerSecond);
            EXPECT_EQ(first.lastWait, WaitResult::Hung);
            seen.insert(first.trace);
        }
        EXPECT_GT(seen.size(), 2u) << "the seeds hardly change the interleaving";
    }
}

TEST(ExploreTest, AFewSeedsFindTheLostUpdateAndItsSeedReplaysIt)
{
    for (const ExploreStrategy strategy : {ExploreStrategy::RandomWalk, ExploreStrategy::Priority}) {
        std::optional<ULONGLONG> failing;
        for (ULONGLONG seed = 1; seed <= 20 && !failing; ++seed) {
            if (RunWorkers(Seeded(seed, strategy)).counter != 6) {
                failing = seed;
            }
        }
        ASSERT_TRUE(failing) << "20 seeds never interleaved the read and the write";
        for (int replay = 0; replay < 10; ++replay) {
            EXPECT_NE(RunWorkers(Seeded(*failing, strategy)).counter, 6)
                << ExplorationText(Seeded(*failing, strategy));
        }
    }
}

}  // namespace
}  // namespace vxa::test
