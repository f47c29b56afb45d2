// The execution model: one clock for the whole machine, threads that block
// only through the waits declared here, and a per-thread IRQL.
//
// Virtual time: the scheduler counts the threads that can run. A thread that
// blocks gives up its count; whoever wakes it gives the count back before the
// sleeper runs, so the count never drops to zero by accident. When it reaches
// zero the clock jumps to the earliest deadline and wakes what waits for it.
// With no deadline left the machine is quiet for good: every wait marked as
// watched (the scenario runner's, a test's) returns WaitResult::Hung, and the
// report names what every blocked thread was waiting for.
//
// Real time: the same calls, with deadlines on the host's steady clock.
//
// Exploration (systematic concurrency testing, virtual time only): one
// registered thread runs at a time. At every schedule point (each platform
// call, each interlocked operation, each wait, a thread's start and end) the
// running thread gives way, and the scheduler chooses from the seed which
// runnable thread goes on: uniformly (random walk), or the one of highest
// priority, with priorities drawn from the seed and lowered at a few points
// chosen from the seed (PCT, probabilistic concurrency testing). The same
// seed gives the same interleaving. Choices are drawn only while a thread is
// registered (ThreadRegistration: a test or the runner drives the machine);
// before that, while the machine is being built, the lowest id goes on.
//
// Teardown: a thread being joined (Thread::Join, a WorkQueue going away)
// that is stuck in a wait when the machine goes quiet gets WaitResult::Hung,
// so it can unwind instead of blocking its joiner for ever.
//
// Thread-safety: every member of Scheduler, Event and Thread may be called
// from any registered thread. Waiting from a thread that is not registered
// with the scheduler is a programming error and ends the program with a
// message saying so.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ntdef.h"

namespace vxa {

// 100 ns units, the kernel's unit of time.
using Ticks = LONGLONG;
inline constexpr Ticks kTicksPerMillisecond = 10'000;
inline constexpr Ticks kTicksPerSecond = 10'000'000;
// No deadline, for a deadline kept in a variable.
inline constexpr Ticks kNever = std::numeric_limits<Ticks>::max();

// The calendar of system time (proleptic Gregorian, from 1601-01-01 UTC).
struct CalendarTime {
    int year = 1601;
    int month = 1;  // 1 to 12
    int day = 1;    // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int weekday = 1;  // 0 = Sunday; 1601-01-01 was a Monday
};
CalendarTime SplitTime(Ticks time);
// Nothing for a field out of range (weekday is ignored).
std::optional<Ticks> JoinTime(const CalendarTime& fields);
// "12/22/2026-09:00:00.000", the formatted-trace style.
std::string TimeText(Ticks time);

// Ends the program with a message: for programming errors of the machine's
// users that cannot be reported any other way.
[[noreturn]] void FatalError(const std::string& message);

enum class ClockMode { Virtual, Real };
enum class WaitResult { Signaled, TimedOut, Hung };

enum class ExploreStrategy { RandomWalk, Priority };
struct Exploration {
    ULONGLONG seed = 1;
    ExploreStrategy strategy = ExploreStrategy::RandomWalk;
    // Priority: the depth of the faults aimed at (d: d - 1 priority change
    // points) and the number of choices a run is expected to make, over
    // which the change points are spread.
    ULONG priorityDepth = 3;
    ULONGLONG priorityHorizon = 20000;
};
// "seed 17, random walk" / "seed 17, priority depth 3".
std::string ExplorationText(const Exploration& exploration);

class Scheduler;

// A per-thread record: IRQL, the scheduler it belongs to, a name for reports.
struct ThreadState {
    std::string name;
    KIRQL irql = PASSIVE_LEVEL;
    Scheduler* scheduler = nullptr;
    ULONG id = 0;            // 1, 2, ... in the order threads were registered or created; 0 for the timer
    bool keepsTimetable = false;  // waits with a moving deadline (a hardware model, the timer thread)
    std::condition_variable turn;  // exploration: signalled when the thread is given the turn
};

namespace detail {
// The calling thread's record once first asked for. A plain pointer with no
// dynamic initialisation, so every platform call reads it without a call
// into the thread-local machinery.
extern constinit thread_local ThreadState* currentThreadRecord;
ThreadState& FirstCurrentThread();
}  // namespace detail

inline ThreadState& CurrentThread()
{
    if (ThreadState* record = detail::currentThreadRecord) [[likely]] {
        return *record;
    }
    return detail::FirstCurrentThread();
}

class Scheduler {
public:
    // startTime: system time (100 ns since 1601 UTC) at machine power-on.
    // exploration: virtual time only.
    Scheduler(ClockMode mode, Ticks startTime, std::optional<Exploration> exploration = std::nullopt);
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    ClockMode Mode() const { return mode_; }
    Ticks Now() const;
    Ticks StartTime() const;

    // Blocks the calling thread for the duration (virtual or real).
    void SleepFor(Ticks duration, const std::string& what);

    // Runs callback at DISPATCH_LEVEL on the timer thread once the deadline
    // passes. Returns an id for CancelTimer; cancelling a fired timer is a no-op
    // and returns false.
    using TimerId = ULONGLONG;
    TimerId AddTimer(Ticks deadline, std::function<void()> callback);
    bool CancelTimer(TimerId id);

    // The hang report of the last time the machine went quiet, empty if never.
    std::string LastHangReport() const;

    // Virtual time only: a watched wait still unsatisfied after this much
    // virtual time returns Hung, as if the machine had gone quiet (0: no
    // limit). Periodic timers otherwise keep such a wait going for ever.
    void SetWatchedWaitLimit(Ticks limit);

    // Low-level wait used by Event and the lock double: blocks until ready()
    // holds (checked under the scheduler lock), the deadline passes or the
    // machine hangs. watched: this wait returns Hung when the machine is quiet.
    // ready() may be called on any thread while the scheduler lock is held:
    // it must not call into the scheduler, and should read atomics or state
    // whose writers call Notify() after writing.
    WaitResult WaitUntil(const std::function<bool()>& ready, std::optional<Ticks> deadline,
                         const std::string& what, bool watched);
    // The same for a thread that keeps a timetable (a hardware model): the
    // deadline (kNever: none) is read whenever the scheduler looks at it, so
    // its owner may move it while the thread waits, and the clock jumps to
    // it without waking the thread first. Whoever moves it to now or before
    // (or, in real time, earlier at all) calls Notify(). Never watched.
    WaitResult WaitUntil(const std::function<bool()>& ready, const std::atomic<Ticks>& deadline,
                         const std::string& what);
    // Virtual time only (returns at once in real time): blocks until every
    // other thread is blocked, and returns before the clock moves on, so
    // whatever the caller set going has run as far as it can at this
    // instant. The scenario runner waits for it after every command.
    void WaitUntilQuiet(const std::string& what);

    // Call after changing state a ready() predicate reads; wakes waiters.
    void Notify();

    // Exploration: the running thread may give way here. No effect in the
    // other modes or on a thread that does not hold the turn.
    void SchedulePoint()
    {
        if (exploration_) {
            GiveWay();
        }
    }
    const std::optional<Exploration>& Exploring() const { return exploration_; }
    // The choices drawn from the seed so far (points with more than one
    // runnable thread).
    ULONGLONG Choices() const;

    class Impl;
    Impl& Internals() { return *impl_; }

private:
    void GiveWay();

    ClockMode mode_;
    const std::optional<Exploration> exploration_;
    std::unique_ptr<Impl> impl_;
};

// The calling thread's scheduler's SchedulePoint, for platform code that has
// no machine at hand (interlocked operations).
inline void SchedulePoint()
{
    if (Scheduler* scheduler = CurrentThread().scheduler) {
        scheduler->SchedulePoint();
    }
}

// Registers the calling (already running) thread with a scheduler for the
// life of the object: the test body, the runner's main thread.
class ThreadRegistration {
public:
    ThreadRegistration(Scheduler& scheduler, std::string name);
    ~ThreadRegistration();
    ThreadRegistration(const ThreadRegistration&) = delete;
    ThreadRegistration& operator=(const ThreadRegistration&) = delete;

private:
    Scheduler& scheduler_;
};

// A thread of the simulated machine; joins on destruction.
class Thread {
public:
    Thread(Scheduler& scheduler, std::string name, std::function<void()> body);
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    void Join();

    struct Control;

private:
    Scheduler& scheduler_;
    std::shared_ptr<Control> control_;
    std::thread thread_;
};

// A kernel event on the machine's scheduler.
class Event {
public:
    enum class Kind { Notification, Synchronization };
    Event(Scheduler& scheduler, Kind kind, bool signaled = false);
    void Set();
    void Reset();
    bool IsSet() const;
    WaitResult Wait(std::optional<Ticks> deadline, const std::string& what, bool watched = false);

private:
    Scheduler& scheduler_;
    Kind kind_;
    bool signaled_;
};

// A thread that runs posted work items one at a time, in order: the Plug and
// Play worker, the system worker.
class WorkQueue {
public:
    WorkQueue(Scheduler& scheduler, std::string name, KIRQL irql = PASSIVE_LEVEL);
    ~WorkQueue();
    void Post(std::function<void()> item);
    // Runs item on the queue's thread and waits for it; Hung if the machine
    // went quiet before it finished.
    WaitResult RunAndWait(std::function<void()> item, const std::string& what);

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

// Raises the calling thread to irql for the scope, as a DPC or a
// completion from hardware would run.
class IrqlScope {
public:
    explicit IrqlScope(KIRQL irql);
    ~IrqlScope();
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

private:
    KIRQL previous_;
};

}  // namespace vxa
