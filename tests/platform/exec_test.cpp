// The execution model: virtual time, threads, events, timers, work queues
// and hang reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/exec.h"
#include "tests/support/fixture.h"

namespace vxa::test {
namespace {

using ExecTest = MachineTest;

TEST_F(ExecTest, TenSecondDelayTakesNoWallTime)
{
    Scheduler& clock = machine().Clock();
    const Ticks before = clock.Now();
    const auto wallBefore = std::chrono::steady_clock::now();
    clock.SleepFor(10 * kTicksPerSecond, "a ten-second delay");
    EXPECT_EQ(clock.Now() - before, 10 * kTicksPerSecond);
    EXPECT_LT(std::chrono::steady_clock::now() - wallBefore, std::chrono::seconds(1));
}

TEST_F(ExecTest, VirtualMachineStartsAtItsFixedTime)
{
    EXPECT_EQ(machine().Clock().Now(), kDefaultStartTime);
    EXPECT_EQ(TimeText(machine().Clock().Now()), "12/22/2026-09:00:00.000");
    EXPECT_EQ(CurrentThread().name, "test");
    EXPECT_EQ(CurrentThread().irql, PASSIVE_LEVEL);
}

TEST_F(ExecTest, ThreadsWithDeadlinesWakeInDeadlineOrder)
{
    Scheduler& clock = machine().Clock();
    const Ticks start = clock.Now();
    std::mutex mutex;
    std::vector<std::pair<std::string, Ticks>> woken;
    auto sleeper = [&](const std::string& name, Ticks delay) {
        return [&, name, delay] {
            clock.SleepFor(delay, name + "'s delay");
            std::lock_guard lock(mutex);
            woken.emplace_back(name, clock.Now() - start);
        };
    };
    {
        Thread late(clock, "late", sleeper("late", 3 * kTicksPerSecond));
        Thread early(clock, "early", sleeper("early", 1 * kTicksPerSecond));
        Thread middle(clock, "middle", sleeper("middle", 2 * kTicksPerSecond));
    }
    const std::vector<std::pair<std::string, Ticks>> expected = {
        {"early", 1 * kTicksPerSecond}, {"middle", 2 * kTicksPerSecond}, {"late", 3 * kTicksPerSecond}};
    EXPECT_EQ(woken, expected);
    EXPECT_EQ(clock.Now() - start, 3 * kTicksPerSecond);
}

// A chain of work handed from thread to thread is done when the quiet wait
// returns, and the clock has not moved on to the next timer meanwhile.
TEST_F(ExecTest, QuietWaitReturnsOnceEveryOtherThreadIsBlockedBeforeTimeMoves)
{
    Scheduler& clock = machine().Clock();
    const Ticks start = clock.Now();
    WorkQueue first(clock, "first worker");
    WorkQueue second(clock, "second worker");
    std::atomic<int> handed{0};
    std::atomic<bool> timerFired{false};
    const Scheduler::TimerId timer = clock.AddTimer(start + kTicksPerSecond, [&] { timerFired = true; });
    for (int round = 0; round < 20; ++round) {
        first.Post([&] {
            second.Post([&] {
                first.Post([&] { ++handed; });
            });
        });
    }
    clock.WaitUntilQuiet("the handed work");
    EXPECT_EQ(handed.load(), 20);
    EXPECT_EQ(clock.Now(), start);
    EXPECT_FALSE(timerFired.load());
    EXPECT_TRUE(clock.CancelTimer(timer));
}

TEST_F(ExecTest, WaitThatCanNeverFinishReturnsHungNamingEveryBlockedThread)
{
    Scheduler& clock = machine().Clock();
    Event never(clock, Event::Kind::Notification);
    Event release(clock, Event::Kind::Notification);
    WaitResult stuckResult = WaitResult::TimedOut;
    Thread stuck(clock, "stuck worker", [&] { stuckResult = release.Wait(std::nullopt, "the release event"); });

    EXPECT_EQ(never.Wait(std::nullopt, "an event nobody sets", true), WaitResult::Hung);
    const std::string report = clock.LastHangReport();
    EXPECT_NE(report.find("\"stuck worker\" waits for the release event"), std::string::npos) << report;
    EXPECT_NE(report.find("\"test\" waits for an event nobody sets"), std::string::npos) << report;
    EXPECT_EQ(report.find("\"timer\""), std::string::npos) << "the timer thread is no part of a hang: " << report;

    release.Set();
    stuck.Join();
    EXPECT_EQ(stuckResult, WaitResult::Signaled);
}

TEST_F(ExecTest, PendingDeadlineIsNoHang)
{
    Scheduler& clock = machine().Clock();
    Event event(clock, Event::Kind::Notification);
    const Ticks deadline = clock.Now() + 5 * kTicksPerSecond;
    EXPECT_EQ(event.Wait(deadline, "an event with a time limit", true), WaitResult::TimedOut);
    EXPECT_EQ(clock.Now(), deadline);
    EXPECT_EQ(clock.LastHangReport(), "");
}

TEST_F(ExecTest, TimerRunsAtDispatchLevelOnTheTimerThreadAtItsDeadline)
{
    Scheduler& clock = machine().Clock();
    const Ticks deadline = clock.Now() + kTicksPerSecond;
    KIRQL irql = PASSIVE_LEVEL;
    std::string thread;
    Ticks firedAt = 0;
    clock.AddTimer(deadline, [&] {
        irql = CurrentThread().irql;
        thread = CurrentThread().name;
        firedAt = clock.Now();
    });
    clock.SleepFor(2 * kTicksPerSecond, "the timer to fire");
    EXPECT_EQ(irql, DISPATCH_LEVEL);
    EXPECT_EQ(thread, "timer");
    EXPECT_EQ(firedAt, deadline);
}

TEST_F(ExecTest, CancelledTimerNeverFiresAndAFiredOneCannotBeCancelled)
{
    Scheduler& clock = machine().Clock();
    std::atomic<int> fired{0};
    const Scheduler::TimerId cancelled = clock.AddTimer(clock.Now() + kTicksPerSecond, [&] { fired += 10; });
    const Scheduler::TimerId kept = clock.AddTimer(clock.Now() + 2 * kTicksPerSecond, [&] { fired += 1; });
    EXPECT_TRUE(clock.CancelTimer(cancelled));
    clock.SleepFor(3 * kTicksPerSecond, "both deadlines");
    EXPECT_EQ(fired.load(), 1);
    EXPECT_FALSE(clock.CancelTimer(kept));
    EXPECT_FALSE(clock.CancelTimer(cancelled));
}

TEST_F(ExecTest, MovingDeadlineIsFollowedWhereverItsOwnerMovesIt)
{
    Scheduler& clock = machine().Clock();
    const Ticks start = clock.Now();
    std::atomic<Ticks> deadline{start + 3 * kTicksPerSecond};
    std::atomic<bool> stop{false};
    const std::function<bool()> stopped = [&] { return stop.load(); };
    WaitResult timed = WaitResult::Hung;
    WaitResult released = WaitResult::Hung;
    Ticks timedAt = 0;
    Ticks releasedAt = 0;
    Thread waiter(clock, "waiter", [&] {
        timed = clock.WaitUntil(stopped, deadline, "a moving deadline");
        timedAt = clock.Now();
        deadline = kNever;
        released = clock.WaitUntil(stopped, deadline, "no deadline");
        releasedAt = clock.Now();
    });
    // Moved earlier while the waiter waits, without a word to the
    // scheduler: the clock still stops there.
    clock.SleepFor(2 * kTicksPerSecond, "two seconds");
    deadline = start + 2 * kTicksPerSecond + kTicksPerSecond / 2;
    clock.SleepFor(kTicksPerSecond, "one more second");
    stop = true;
    clock.Notify();
    waiter.Join();
    EXPECT_EQ(timed, WaitResult::TimedOut);
    EXPECT_EQ(timedAt - start, 2 * kTicksPerSecond + kTicksPerSecond / 2);
    EXPECT_EQ(released, WaitResult::Signaled);
    EXPECT_EQ(releasedAt - start, 3 * kTicksPerSecond);
}

TEST_F(ExecTest, SynchronizationEventReleasesOneWaiterPerSet)
{
    Scheduler& clock = machine().Clock();
    for (const Event::Kind kind : {Event::Kind::Synchronization, Event::Kind::Notification}) {
        Event event(clock, kind);
        Event started(clock, Event::Kind::Notification);
        std::atomic<int> waiting{0};
        std::vector<WaitResult> results(2, WaitResult::Hung);
        const Ticks deadline = clock.Now() + kTicksPerSecond;
        {
            auto waiter = [&](size_t index) {
                return [&, index] {
                    if (++waiting == 2) {
                        started.Set();
                    }
                    results[index] = event.Wait(deadline, "the event");
                };
            };
            Thread first(clock, "first", waiter(0));
            Thread second(clock, "second", waiter(1));
            started.Wait(std::nullopt, "both waiters");
            event.Set();
        }
        const auto signaled = std::count(results.begin(), results.end(), WaitResult::Signaled);
        const auto timedOut = std::count(results.begin(), results.end(), WaitResult::TimedOut);
        if (kind == Event::Kind::Synchronization) {
            EXPECT_EQ(signaled, 1);
            EXPECT_EQ(timedOut, 1);
            EXPECT_FALSE(event.IsSet()) << "the signal went to the waiter";
        } else {
            EXPECT_EQ(signaled, 2);
            EXPECT_TRUE(event.IsSet());
        }
    }
}

TEST_F(ExecTest, WorkQueueRunsItemsInOrderAtItsIrql)
{
    Scheduler& clock = machine().Clock();
    WorkQueue queue(clock, "system worker", DISPATCH_LEVEL);
    std::vector<int> order;
    std::vector<KIRQL> levels;
    for (int i = 0; i < 3; ++i) {
        queue.Post([&, i] {
            order.push_back(i);
            levels.push_back(CurrentThread().irql);
        });
    }
    EXPECT_EQ(queue.RunAndWait([&] { order.push_back(3); }, "the last item"), WaitResult::Signaled);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(levels, (std::vector<KIRQL>{DISPATCH_LEVEL, DISPATCH_LEVEL, DISPATCH_LEVEL}));
}

TEST_F(ExecTest, WorkItemThatBlocksForEverReportsAHangAndTheQueueStillGoesAway)
{
    Scheduler& clock = machine().Clock();
    Event never(clock, Event::Kind::Notification);
    WaitResult itemResult = WaitResult::Signaled;
    {
        WorkQueue queue(clock, "pnp worker");
        EXPECT_EQ(queue.RunAndWait([&] { itemResult = never.Wait(std::nullopt, "a device that never answers"); },
                                   "device start"),
                  WaitResult::Hung);
        const std::string report = clock.LastHangReport();
        EXPECT_NE(report.find("\"pnp worker\" waits for a device that never answers"), std::string::npos) << report;
        EXPECT_NE(report.find("device start"), std::string::npos) << report;
    }
    // Joining the queue's thread made its stuck wait give up.
    EXPECT_EQ(itemResult, WaitResult::Hung);
}

TEST_F(ExecTest, RunAndWaitFromTheQueueItselfRunsInline)
{
    WorkQueue queue(machine().Clock(), "pnp worker");
    bool inner = false;
    EXPECT_EQ(queue.RunAndWait([&] { queue.RunAndWait([&] { inner = true; }, "nested"); }, "outer"),
              WaitResult::Signaled);
    EXPECT_TRUE(inner);
}

TEST_F(ExecTest, IrqlScopeRestoresThePreviousLevel)
{
    {
        IrqlScope dispatch(DISPATCH_LEVEL);
        EXPECT_EQ(CurrentThread().irql, DISPATCH_LEVEL);
        {
            IrqlScope high(HIGH_LEVEL);
            EXPECT_EQ(CurrentThread().irql, HIGH_LEVEL);
        }
        EXPECT_EQ(CurrentThread().irql, DISPATCH_LEVEL);
    }
    EXPECT_EQ(CurrentThread().irql, PASSIVE_LEVEL);
}

TEST_F(ExecTest, WaitOnAThreadNotRegisteredIsAProgrammingError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Event event(machine().Clock(), Event::Kind::Notification);
    EXPECT_DEATH(
        {
            std::thread stranger([&] { event.Wait(std::nullopt, "anything"); });
            stranger.join();
        },
        "not registered");
}

TEST(ExecCalendarTest, SplitsAndJoinsTheGregorianCalendar)
{
    struct Case {
        CalendarTime fields;
        Ticks time;
    };
    const Case cases[] = {
        {{1601, 1, 1, 0, 0, 0, 0, 1}, 0},
        {{1970, 1, 1, 0, 0, 0, 0, 4}, 116444736000000000},
        {{2000, 2, 29, 23, 59, 59, 999, 2}, 125963423999990000},
        {{2026, 12, 22, 9, 0, 0, 0, 2}, kDefaultStartTime},
    };
    for (const Case& c : cases) {
        const CalendarTime fields = SplitTime(c.time);
        EXPECT_EQ(fields.year, c.fields.year);
        EXPECT_EQ(fields.month, c.fields.month);
        EXPECT_EQ(fields.day, c.fields.day);
        EXPECT_EQ(fields.hour, c.fields.hour);
        EXPECT_EQ(fields.minute, c.fields.minute);
        EXPECT_EQ(fields.second, c.fields.second);
        EXPECT_EQ(fields.millisecond, c.fields.millisecond);
        EXPECT_EQ(fields.weekday, c.fields.weekday) << c.fields.year;
        EXPECT_EQ(JoinTime(c.fields), c.time);
    }
    EXPECT_FALSE(JoinTime({1900, 2, 29}).has_value()) << "1900 was no leap year";
    EXPECT_FALSE(JoinTime({1600, 1, 1}).has_value());
    EXPECT_FALSE(JoinTime({2026, 13, 1}).has_value());
    EXPECT_FALSE(JoinTime({2026, 4, 31}).has_value());
    EXPECT_FALSE(JoinTime({2026, 1, 1, 24}).has_value());
}

// Real time needs a scheduler of its own on a thread of its own (the
// fixture's thread belongs to the virtual machine).
TEST(ExecRealTimeTest, RealModeTimersAndDelaysFollowTheSteadyClock)
{
    const Ticks start = 133000000000000000;
    Scheduler clock(ClockMode::Real, start);
    std::thread host([&] {
        ThreadRegistration registration(clock, "host");
        std::atomic<bool> fired{false};
        clock.AddTimer(clock.Now() + 5 * kTicksPerMillisecond, [&] { fired = true; });
        const auto wallBefore = std::chrono::steady_clock::now();
        clock.SleepFor(20 * kTicksPerMillisecond, "a short real delay");
        EXPECT_GE(std::chrono::steady_clock::now() - wallBefore, std::chrono::milliseconds(20));
        EXPECT_GE(clock.Now() - start, 20 * kTicksPerMillisecond);
        EXPECT_TRUE(fired.load());
    });
    host.join();
}

// A sleeper whose moving deadline comes closer while another timetable
// thread will be awake in time is left asleep; once that thread sleeps for
// longer, the sleeper must still be woken to wait for its deadline.
TEST(ExecRealTimeTest, AMovingDeadlineIsKeptWhenTheThreadThatCoveredItSleepsLonger)
{
    Scheduler clock(ClockMode::Real, 133000000000000000);
    constexpr Ticks kTick = kTicksPerMillisecond;
    std::atomic<bool> stop{false};
    const std::function<bool()> stopped = [&] { return stop.load(); };
    std::atomic<Ticks> sleeperDeadline{kNever};
    std::atomic<Ticks> tickerDeadline{kNever};
    std::atomic<Ticks> setAt{0};
    std::atomic<Ticks> firedAt{0};
    Thread sleeper(clock, "sleeper", [&] {
        while (!stop.load()) {
            clock.WaitUntil(stopped, sleeperDeadline, "its deadline");
            if (sleeperDeadline.load() <= clock.Now()) {
                firedAt = clock.Now();
                sleeperDeadline = kNever;
                clock.Notify();
            }
        }
    });
    Thread ticker(clock, "ticker", [&] {
        // Twenty ticks a millisecond apart, then asleep for good; the third
        // gives the sleeper a deadline 30 ms on.
        int ticks = 0;
        tickerDeadline = clock.Now() + kTick;
        while (!stop.load()) {
            clock.WaitUntil(stopped, tickerDeadline, "the next tick");
            if (tickerDeadline.load() > clock.Now()) {
                continue;
            }
            if (++ticks == 3) {
                setAt = clock.Now();
                sleeperDeadline = setAt + 30 * kTick;
                clock.Notify();
            }
            tickerDeadline = ticks < 20 ? clock.Now() + kTick : kNever;
        }
    });
    std::thread host([&] {
        ThreadRegistration registration(clock, "host");
        const WaitResult waited = clock.WaitUntil([&] { return firedAt.load() != 0; },
                                                  clock.Now() + 5 * kTicksPerSecond, "the sleeper's deadline", false);
        EXPECT_EQ(waited, WaitResult::Signaled) << "the sleeper was never woken for its deadline";
        EXPECT_GE(firedAt.load() - setAt.load(), 30 * kTick);
        stop = true;
        clock.Notify();
    });
    host.join();
}

// Wakes a heavily loaded host may add to a count below: a tick or a step
// that runs late makes another thread arm for what it would have covered.
// The faults these tests catch cost a wake every period.
constexpr long kLoadedHostWakes = 3;

// How often the host woke this process's one thread named name.
long HostWakesOf(const std::string& name)
{
    std::vector<long> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string taskName;
        std::getline(comm, taskName);
        if (taskName != name) {
            continue;
        }
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("voluntary_ctxt_switches:")) {
                found.push_back(std::stol(line.substr(line.find(':') + 1)));
            }
        }
    }
    EXPECT_EQ(found.size(), 1u) << "threads named " << name;
    return found.empty() ? 0 : found.front();
}

// A request's timeout is mostly cancelled before it falls due. As serve's
// reads do, a worker that a ticker wakes replaces the timeout each time; the
// timer thread is left asleep while the ticker will be awake before the
// timeout, and also when its next tick comes after it, since the worker it
// woke is about to run.
TEST(ExecRealTimeTest, ATimeoutCancelledBeforeItFallsDueCostsTheTimerThreadNoWake)
{
    Scheduler clock(ClockMode::Real, 133000000000000000);
    constexpr Ticks kTick = 20 * kTicksPerMillisecond;
    constexpr Ticks kTimeout = 35 * kTicksPerMillisecond;
    constexpr int kTicks = 25;
    std::atomic<bool> stop{false};
    std::atomic<int> ticks{0};
    std::atomic<int> fired{0};
    std::atomic<Ticks> tickerDeadline{kNever};
    const std::atomic<Ticks> workerDeadline{kNever};
    // The first timeout is set while no one else keeps time: the timer thread
    // arms for it, and would go on waking at each replaced one.
    Scheduler::TimerId timeout = clock.AddTimer(clock.Now() + kTimeout, [&] { ++fired; });
    std::atomic<long> wakesBefore{-1};
    Thread worker(clock, "worker", [&] {
        int handled = 0;
        while (!stop.load()) {
            clock.WaitUntil([&] { return stop.load() || ticks.load() > handled; }, workerDeadline, "a tick");
            for (; handled < ticks.load(); ++handled) {
                clock.CancelTimer(timeout);
                timeout = clock.AddTimer(clock.Now() + kTimeout, [&] { ++fired; });
            }
        }
        clock.CancelTimer(timeout);
    });
    Thread ticker(clock, "ticker", [&] {
        tickerDeadline = clock.Now() + kTick;
        while (!stop.load() && ticks.load() < kTicks) {
            clock.WaitUntil([&] { return stop.load(); }, tickerDeadline, "the next tick");
            if (tickerDeadline.load() > clock.Now()) {
                continue;
            }
            if (++ticks == 2) {
                wakesBefore = HostWakesOf("timer");
            }
            clock.Notify();
            tickerDeadline = ticks.load() < kTicks ? clock.Now() + kTick : kNever;
        }
    });
    std::thread host([&] {
        ThreadRegistration registration(clock, "host");
        clock.WaitUntil([&] { return ticks.load() == kTicks; }, clock.Now() + 10 * kTicksPerSecond, "the last tick",
                        false);
        // A timeout that did fall due (a tick late on a loaded host) is a wake.
        EXPECT_LE(HostWakesOf("timer") - wakesBefore.load(), fired.load() + kLoadedHostWakes);
        stop = true;
        clock.Notify();
    });
    host.join();
}

// serve's epoch: the chip, waking each period, hands the serial controller
// a step a little later without waking it (the chip itself is awake), and
// that step completes the pending read, replacing its timeout.
struct EpochWakes {
    long timer = 0;
    long controller = 0;
    int periods = 0;
    int timeoutsFired = 0;
};

EpochWakes RunEpochs()
{
    Scheduler clock(ClockMode::Real, 133000000000000000);
    constexpr Ticks kPeriod = 40 * kTicksPerMillisecond;
    constexpr Ticks kStepAfter = 10 * kTicksPerMillisecond;
    constexpr Ticks kTimeout = 60 * kTicksPerMillisecond;  // half a period after the next step
    constexpr int kPeriods = 20;
    std::atomic<bool> stop{false};
    std::atomic<int> periods{0};
    std::atomic<int> fired{0};
    std::atomic<Ticks> chipDeadline{kNever};
    std::atomic<Ticks> stepDeadline{kNever};
    Scheduler::TimerId timeout = clock.AddTimer(clock.Now() + kTimeout, [&] { ++fired; });
    EpochWakes before;
    EpochWakes wakes;
    Thread controller(clock, "controller", [&] {
        while (!stop.load()) {
            clock.WaitUntil([&] { return stop.load(); }, stepDeadline, "its step");
            if (stepDeadline.load() > clock.Now()) {
                continue;
            }
            stepDeadline = kNever;
            clock.CancelTimer(timeout);
            timeout = clock.AddTimer(clock.Now() + kTimeout, [&] { ++fired; });
        }
        clock.CancelTimer(timeout);
    });
    Thread chip(clock, "chip", [&] {
        chipDeadline = clock.Now() + kPeriod;
        while (!stop.load() && periods.load() < kPeriods) {
            clock.WaitUntil([&] { return stop.load(); }, chipDeadline, "the next epoch");
            if (chipDeadline.load() > clock.Now()) {
                continue;
            }
            if (++periods == 2) {
                before = {HostWakesOf("timer"), HostWakesOf("controller"), 2, fired.load()};
            }
            stepDeadline = clock.Now() + kStepAfter;
            clock.Notify();
            chipDeadline = periods.load() < kPeriods ? clock.Now() + kPeriod : kNever;
        }
    });
    std::thread host([&] {
        ThreadRegistration registration(clock, "host");
        clock.WaitUntil([&] { return periods.load() == kPeriods; }, clock.Now() + 10 * kTicksPerSecond,
                        "the last epoch", false);
        // The last step is due a little after the last epoch.
        clock.WaitUntil([] { return false; }, clock.Now() + 2 * kStepAfter, "the last step", false);
        wakes = {HostWakesOf("timer") - before.timer, HostWakesOf("controller") - before.controller,
                 periods.load() - before.periods, fired.load() - before.timeoutsFired};
        stop = true;
        clock.Notify();
    });
    host.join();
    return wakes;
}

// The controller, armed for its step as the chip goes back to sleep, covers
// the timeout: the timer thread sleeps on.
TEST(ExecRealTimeTest, AModelArmedForItsStepCoversTheTimeoutThatStepCancels)
{
    const EpochWakes wakes = RunEpochs();
    // A timeout that did fall due (a step late on a loaded host) is a wake.
    EXPECT_LE(wakes.timer, wakes.timeoutsFired + kLoadedHostWakes);
}

// The controller's step came closer while it slept: it is armed for it
// where it sleeps, so it wakes once for each step, not also to arm.
TEST(ExecRealTimeTest, AModelsStepThatCameCloserWhileItSleptCostsItOneWake)
{
    const EpochWakes wakes = RunEpochs();
    EXPECT_LE(wakes.controller, wakes.periods + kLoadedHostWakes);
}

}  // namespace
}  // namespace vxa::test
