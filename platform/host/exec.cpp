// The machine's clock, its threads and their waits (see exec.h for the model).
//
// Real time: a thread that waits with a moving deadline sleeps on a host
// alarm (host_alarm.h). When its deadline comes closer than the alarm is
// set for, the alarm is set earlier, which wakes no one, unless another
// thread that keeps a timetable is running or sleeps until no later than
// that deadline: that thread looks again whenever it next waits or leaves,
// so the alarm is reset only when nobody else will be awake in time (see
// CoverLocked).
//
// Everything the scheduler keeps is guarded by one mutex. A blocked thread is
// a Waiter on the list; whoever makes a waiter ready (Notify, a clock jump,
// the quiet-machine handling) gives the runnable count back before the waiter
// runs, so in virtual mode the count reaches zero only when every registered
// thread really is blocked.
//
// Exploration adds a turn on top: holder_ is the one thread that may run,
// ready_ the runnable threads waiting for the turn. Whoever gives the turn
// up (at a schedule point, by blocking, by ending) hands it on through
// DispatchLocked, which waits until every thread being started has joined
// ready_, so a choice never depends on how fast the host starts a thread.
#include "platform/host/exec.h"

#include "platform/host/host_alarm.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>

namespace vxa {

namespace {

thread_local ThreadState currentThread;

// For the host's tools (top -H, perf, gdb): the machine's threads by name.
// Linux keeps 15 characters of it.
void NameHostThread(const std::string& name)
{
    constexpr size_t kHostNameLength = 15;
    pthread_setname_np(pthread_self(), name.substr(0, kHostNameLength).c_str());
}

// Days from 1601-01-01 to 1970-01-01.
constexpr LONGLONG kDaysFrom1601To1970 = 134774;
constexpr LONGLONG kTicksPerDay = 86400LL * kTicksPerSecond;

LONGLONG FloorDiv(LONGLONG a, LONGLONG b)
{
    LONGLONG q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) {
        --q;
    }
    return q;
}

// Civil date from days since 1970-01-01 and back (the well-known era-based
// conversion of the proleptic Gregorian calendar).
void CivilFromDays(LONGLONG days, int& year, int& month, int& day)
{
    days += 719468;
    const LONGLONG era = FloorDiv(days, 146097);
    const LONGLONG dayOfEra = days - era * 146097;
    const LONGLONG yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const LONGLONG dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const LONGLONG monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
}

LONGLONG DaysFromCivil(int year, int month, int day)
{
    const LONGLONG y = year - (month <= 2 ? 1 : 0);
    const LONGLONG era = FloorDiv(y, 400);
    const LONGLONG yearOfEra = y - era * 400;
    const LONGLONG dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const LONGLONG dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

}  // namespace

CalendarTime SplitTime(Ticks time)
{
    const LONGLONG days = FloorDiv(time, kTicksPerDay);
    const LONGLONG milliseconds = (time - days * kTicksPerDay) / kTicksPerMillisecond;
    CalendarTime fields;
    CivilFromDays(days - kDaysFrom1601To1970, fields.year, fields.month, fields.day);
    fields.hour = static_cast<int>(milliseconds / 3'600'000);
    fields.minute = static_cast<int>(milliseconds / 60'000 % 60);
    fields.second = static_cast<int>(milliseconds / 1000 % 60);
    fields.millisecond = static_cast<int>(milliseconds % 1000);
    fields.weekday = static_cast<int>((days % 7 + 7 + 1) % 7);
    return fields;
}

std::optional<Ticks> JoinTime(const CalendarTime& fields)
{
    if (fields.year < 1601 || fields.year > 30827 || fields.month < 1 || fields.month > 12 || fields.day < 1 ||
        fields.day > DaysInMonth(fields.year, fields.month) || fields.hour < 0 || fields.hour > 23 ||
        fields.minute < 0 || fields.minute > 59 || fields.second < 0 || fields.second > 59 ||
        fields.millisecond < 0 || fields.millisecond > 999) {
        return std::nullopt;
    }
    const LONGLONG days = DaysFromCivil(fields.year, fields.month, fields.day) + kDaysFrom1601To1970;
    const LONGLONG milliseconds =
        ((fields.hour * 60LL + fields.minute) * 60 + fields.second) * 1000 + fields.millisecond;
    return days * kTicksPerDay + milliseconds * kTicksPerMillisecond;
}

std::string TimeText(Ticks time)
{
    const CalendarTime fields = SplitTime(time);
    char text[40];
    std::snprintf(text, sizeof(text), "%02d/%02d/%04d-%02d:%02d:%02d.%03d", fields.month, fields.day, fields.year,
                  fields.hour, fields.minute, fields.second, fields.millisecond);
    return text;
}

void FatalError(const std::string& message)
{
    std::fprintf(stderr, "vxa: fatal: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

namespace detail {
constinit thread_local ThreadState* currentThreadRecord = nullptr;

ThreadState& FirstCurrentThread()
{
    currentThreadRecord = &currentThread;
    return currentThread;
}
}  // namespace detail

std::string ExplorationText(const Exploration& exploration)
{
    std::string text = "seed " + std::to_string(exploration.seed) + ", ";
    switch (exploration.strategy) {
    case ExploreStrategy::RandomWalk:
        return text + "random walk";
    case ExploreStrategy::Priority:
        return text + "priority depth " + std::to_string(exploration.priorityDepth);
    }
    return text;
}

namespace {

// A thread's initial priority under the priority strategy: from the seed and
// the thread's id alone, so the order in which threads start does not matter
// (splitmix64's finaliser).
ULONGLONG Mix(ULONGLONG seed, ULONGLONG id)
{
    ULONGLONG z = seed + 0x9E3779B97F4A7C15ull * (id + 1);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// A thread holding the turn that reaches no schedule point for this long is
// blocked outside the platform's waits (a host mutex, a host condition).
constexpr auto kStallLimit = std::chrono::seconds(60);

}  // namespace

// ---------------------------------------------------------------- scheduler

class Scheduler::Impl {
public:
    Impl(Scheduler& owner, ClockMode mode, Ticks start, const std::optional<Exploration>& exploration)
        : owner_(owner),
          mode_(mode),
          start_(start),
          realStart_(std::chrono::steady_clock::now()),
          now_(start),
          exploration_(exploration),
          exploring_(exploration.has_value()),
          random_(exploration ? exploration->seed : 0)
    {
        if (!exploration_) {
            return;
        }
        if (mode_ != ClockMode::Virtual) {
            FatalError("exploration needs virtual time");
        }
        if (exploration_->strategy == ExploreStrategy::Priority) {
            const ULONGLONG horizon = std::max<ULONGLONG>(exploration_->priorityHorizon, 1);
            for (ULONG i = 1; i < exploration_->priorityDepth; ++i) {
                changePoints_.push_back(1 + random_() % horizon);
            }
            std::sort(changePoints_.begin(), changePoints_.end());
        }
    }

    using Lock = std::unique_lock<std::mutex>;

    std::mutex& Mutex() const { return mutex_; }

    Ticks Now() const
    {
        switch (mode_) {
        case ClockMode::Virtual:
            return now_.load(std::memory_order_relaxed);
        case ClockMode::Real:
            return start_ + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                                                 realStart_)
                                    .count() /
                                100;
        }
        return now_.load(std::memory_order_relaxed);
    }
    Ticks Start() const { return start_; }

    // A thread about to start: counted as runnable from now on, so the clock
    // cannot move before it has begun. Its id comes from the order of
    // reservations, which the creating threads fix; the timer thread, which
    // is no thread of the simulation, has id 0.
    ULONG ReserveLocked(bool internal = false)
    {
        ++registered_;
        ++runnable_;
        return internal ? 0 : nextThreadId_++;
    }

    // A reserved thread that will adopt its reservation on a new host
    // thread: the next choice waits for it.
    void ExpectStartLocked()
    {
        if (exploring_) {
            ++pendingStarts_;
        }
    }

    // Exploration: the calling thread, just adopted, joins the threads that
    // may be chosen and waits for its turn. registration: a thread that
    // drives the machine (a test, the runner), which arms the choices.
    void EnterTurnLocked(Lock& lock, bool started, bool registration)
    {
        if (!exploring_) {
            return;
        }
        if (started) {
            --pendingStarts_;
        }
        if (registration) {
            // A thread that drives the machine takes over once what runs on
            // its own has settled (every other thread blocked), so the first
            // choice does not depend on how far the host got with them.
            AwaitSettledLocked(lock);
            ++registrations_;
            holder_ = &currentThread;
            ++handoffs_;
            return;
        }
        ready_.emplace(currentThread.id, &currentThread);
        DispatchLocked();
        AwaitTurnLocked(lock, [] { return true; });
    }

    // A schedule point: the holder gives way and may be chosen again.
    void YieldLocked(Lock& lock)
    {
        if (!exploring_ || holder_ != &currentThread) {
            return;
        }
        GiveUpTurnLocked();
        ready_.emplace(currentThread.id, &currentThread);
        DispatchLocked();
        AwaitTurnLocked(lock, [] { return true; });
    }

    ULONGLONG ChoicesLocked() const { return choices_; }

    // The calling thread joins, using a count reserved for it.
    void AdoptLocked(const std::string& name, ULONG id)
    {
        ThreadState& self = currentThread;
        if (self.scheduler != nullptr) {
            FatalError("thread \"" + self.name + "\" is registered with a scheduler already; cannot register it as \"" +
                       name + "\"");
        }
        self.name = name;
        self.irql = PASSIVE_LEVEL;
        self.scheduler = &owner_;
        self.id = id;
        self.keepsTimetable = false;
    }

    void LeaveLocked(bool registration = false)
    {
        ThreadState& self = currentThread;
        if (self.scheduler != &owner_) {
            FatalError("thread \"" + self.name + "\" leaves a scheduler it is not registered with");
        }
        releasing_.erase(&self);
        if (mode_ == ClockMode::Real && self.keepsTimetable) {
            --runningTimetables_;
            CoverLocked();
        }
        self.keepsTimetable = false;
        self.scheduler = nullptr;
        --registered_;
        --runnable_;
        if (exploring_) {
            GiveUpTurnLocked();
            registrations_ -= registration ? 1 : 0;
        }
        WakeLocked();
        CheckQuietLocked();
        DispatchLocked();
    }

    WaitResult Wait(Lock& lock, const std::function<bool()>& ready, std::optional<Ticks> deadline,
                    const std::string& what, bool watched, bool internal, bool untilQuiet = false,
                    const std::atomic<Ticks>* movingDeadline = nullptr)
    {
        ThreadState& self = currentThread;
        if (self.scheduler != &owner_) {
            FatalError("a thread that is not registered with the machine's scheduler (\"" + self.name +
                       "\") waits for " + what + "; register it (ThreadRegistration) or use vxa::Thread");
        }
        // A wait is a schedule point: another thread may act before the
        // condition is checked.
        YieldLocked(lock);
        if (ready()) {
            return WaitResult::Signaled;
        }
        if (movingDeadline != nullptr) {
            deadline = MovingDeadline(*movingDeadline);
        }
        if (deadline && *deadline <= Now()) {
            return WaitResult::TimedOut;
        }
        // A watched wait that outlasts the limit waits for something timers
        // alone keep from looking like a hang (a chip that ticks every second).
        std::optional<Ticks> limit;
        if (watched && mode_ == ClockMode::Virtual && watchedWaitLimit_ > 0) {
            limit = Now() + watchedWaitLimit_;
            if (deadline && *deadline <= *limit) {
                limit.reset();
            }
        }
        Waiter waiter{&ready, limit ? limit : deadline, movingDeadline, &what, &self, watched, internal, untilQuiet};
        if (mode_ == ClockMode::Real && movingDeadline != nullptr) {
            waiter.alarm = &OwnAlarm();
        }
        waiters_.push_back(&waiter);
        --runnable_;
        const bool timetable = mode_ == ClockMode::Real && (self.keepsTimetable || movingDeadline != nullptr);
        if (timetable) {
            // A timetable thread counts as running from its first wait's end on.
            runningTimetables_ -= self.keepsTimetable ? 1 : 0;
            self.keepsTimetable = true;
        }
        switch (mode_) {
        case ClockMode::Virtual:
            if (exploring_) {
                GiveUpTurnLocked();
                CheckQuietLocked();
                DispatchLocked();
                AwaitTurnLocked(lock, [&waiter] { return waiter.outcome.has_value(); });
                break;
            }
            CheckQuietLocked();
            while (!waiter.outcome) {
                waiter.wake.wait(lock);
            }
            break;
        case ClockMode::Real:
            WaitRealLocked(lock, waiter);
            break;
        }
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &waiter));
        runningTimetables_ += timetable ? 1 : 0;
        if (limit && *waiter.outcome == WaitResult::TimedOut) {
            lastHang_ = HangReportLocked("\"" + self.name + "\" still waited for " + what + " after " +
                                         std::to_string(watchedWaitLimit_ / kTicksPerSecond) +
                                         " s of virtual time, while only timers ran");
            return WaitResult::Hung;
        }
        return *waiter.outcome;
    }

    void SetWatchedWaitLimitLocked(Ticks limit) { watchedWaitLimit_ = limit; }

    // Wakes every waiter whose condition now holds or whose deadline passed.
    void WakeLocked()
    {
        const Ticks now = Now();
        for (Waiter* waiter : waiters_) {
            if (waiter->outcome) {
                continue;
            }
            const std::optional<Ticks> deadline = DeadlineLocked(*waiter);
            if ((*waiter->ready)()) {
                Release(*waiter, WaitResult::Signaled);
            } else if (deadline && *deadline <= now) {
                Release(*waiter, WaitResult::TimedOut);
            }
        }
        if (mode_ == ClockMode::Real) {
            CoverLocked();  // a moving deadline that came closer: its sleeper waits for it instead
        }
        DispatchLocked();
    }

    void MarkReleasingLocked(const ThreadState* thread)
    {
        releasing_.insert(thread);
        CheckQuietLocked();
    }

    std::string LastHangReport() const { return lastHang_; }

    // Timers.
    // The timer thread waits for the earliest timer through a moving
    // deadline: adding or cancelling a timer wakes it only when one is due
    // (or, in real time, to wait for an earlier one).
    TimerId AddTimerLocked(Ticks deadline, std::function<void()> callback)
    {
        const TimerId id = nextTimer_++;
        timers_.emplace(std::make_pair(deadline, id), std::move(callback));
        timerDeadlines_.emplace(id, deadline);
        if (deadline < nextTimerDeadline_.load()) {
            nextTimerDeadline_ = deadline;
            WakeLocked();
        }
        return id;
    }

    bool CancelTimerLocked(TimerId id)
    {
        const auto found = timerDeadlines_.find(id);
        if (found == timerDeadlines_.end()) {
            return false;
        }
        timers_.erase(std::make_pair(found->second, id));
        timerDeadlines_.erase(found);
        NextTimerChangedLocked();
        return true;
    }

    void NextTimerChangedLocked() { nextTimerDeadline_ = timers_.empty() ? kNever : timers_.begin()->first.first; }

    void StartTimerThread()
    {
        {
            Lock lock(mutex_);
            ReserveLocked(true);
            ExpectStartLocked();
        }
        timerThread_ = std::thread([this] { RunTimers(); });
    }

    void StopTimerThread()
    {
        {
            Lock lock(mutex_);
            stopping_ = true;
            WakeLocked();
        }
        timerThread_.join();
        Lock lock(mutex_);
        if (registered_ != 0) {
            FatalError("the scheduler is destroyed while " + std::to_string(registered_) +
                       " thread(s) are still registered with it");
        }
    }

private:
    struct Waiter {
        const std::function<bool()>* ready;
        std::optional<Ticks> deadline;
        const std::atomic<Ticks>* movingDeadline;  // read each time instead of deadline, when set
        const std::string* what;  // the waiting thread's: both outlive the wait
        const ThreadState* thread;
        bool watched;
        bool internal;  // the timer thread's own wait: never part of a hang
        bool untilQuiet;  // released as soon as no other thread can run, before the clock moves
        std::optional<WaitResult> outcome;
        std::condition_variable wake;
        Ticks armedUntil = kNever;  // real time: the deadline the host's timed wait is set for
        HostAlarm* alarm = nullptr;  // real time, a moving deadline: what the thread sleeps on instead of wake
    };

    static std::optional<Ticks> MovingDeadline(const std::atomic<Ticks>& deadline)
    {
        const Ticks value = deadline.load();
        return value == kNever ? std::nullopt : std::optional<Ticks>(value);
    }

    static std::optional<Ticks> DeadlineLocked(const Waiter& waiter)
    {
        return waiter.movingDeadline != nullptr ? MovingDeadline(*waiter.movingDeadline) : waiter.deadline;
    }

    // Real time: sets the alarm of each sleeper whose moving deadline nobody
    // else will be awake in time for. Called whenever a timetable thread
    // (re)arms its own host wait, enters another wait or leaves: the moments
    // it stops covering the others. Earliest deadline first, since a sleeper
    // armed for its own covers every later one (a model's next step covers
    // the timeout that the step is about to cancel).
    void CoverLocked()
    {
        for (;;) {
            Waiter* earliest = nullptr;
            Ticks earliestDeadline = kNever;
            for (Waiter* waiter : waiters_) {
                if (waiter->outcome || waiter->alarm == nullptr) {
                    continue;
                }
                const std::optional<Ticks> deadline = DeadlineLocked(*waiter);
                if (deadline && *deadline < waiter->armedUntil && *deadline < earliestDeadline &&
                    !CoveredLocked(*waiter, *deadline)) {
                    earliest = waiter;
                    earliestDeadline = *deadline;
                }
            }
            if (earliest == nullptr) {
                return;
            }
            ArmAgainLocked(*earliest, earliestDeadline);
        }
    }

    // A running timetable thread looks again when it next waits, and so does
    // one released from its wait but not yet running; a sleeping one wakes by
    // its own deadline and then (re)arms.
    bool CoveredLocked(const Waiter& sleeper, Ticks deadline) const
    {
        if (runningTimetables_ > 0) {
            return true;
        }
        return std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter* other) {
            return other != &sleeper && other->thread->keepsTimetable &&
                   (other->outcome || other->armedUntil <= deadline);
        });
    }

    // The timer thread's deadline is mostly a timeout that is cancelled
    // before it falls due. While another timetable thread will be awake
    // before it, the timer thread sleeps without one: that thread looks again
    // when it stops covering (CoverLocked), by when the timeout has mostly
    // gone, so nobody wakes for it. A model's deadline is its hardware's next
    // step, which does fall due: a model thread always arms for its own.
    bool LeftToOthersLocked(const Waiter& sleeper, Ticks deadline) const
    {
        return sleeper.movingDeadline == &nextTimerDeadline_ && CoveredLocked(sleeper, deadline);
    }

    // The sleeper goes on sleeping, now until deadline: setting its alarm
    // wakes no one.
    void ArmAgainLocked(Waiter& sleeper, Ticks deadline) const
    {
        sleeper.armedUntil = deadline;
        sleeper.alarm->Set(HostTime(deadline));
    }

    std::chrono::steady_clock::time_point HostTime(Ticks time) const
    {
        return realStart_ + std::chrono::nanoseconds((time - start_) * 100);
    }

    static HostAlarm& OwnAlarm()
    {
        thread_local HostAlarm alarm;
        return alarm;
    }

    void Release(Waiter& waiter, WaitResult outcome)
    {
        waiter.outcome = outcome;
        ++runnable_;
        if (exploring_) {
            ready_.emplace(waiter.thread->id, waiter.thread);
        }
        if (waiter.thread == &currentThread) {
            return;  // its own wait, ended as it looked again
        }
        if (waiter.alarm != nullptr) {
            waiter.alarm->Ring();
        } else {
            waiter.wake.notify_one();
        }
    }

    // Exploration: the holder lets go of the turn (to block, to end, or
    // to be chosen again).
    void GiveUpTurnLocked()
    {
        if (holder_ == &currentThread) {
            holder_ = nullptr;
            lastHolder_ = currentThread.id;
            if (settling_ != nullptr) {
                settling_->turn.notify_one();  // it waits for the machine to settle
            }
        }
    }

    void AwaitSettledLocked(Lock& lock)
    {
        const auto settled = [this] { return holder_ == nullptr && pendingStarts_ == 0 && ready_.empty(); };
        while (!settled()) {
            const ULONGLONG handoffs = handoffs_;
            settling_ = &currentThread;
            const std::cv_status waited = currentThread.turn.wait_for(lock, kStallLimit);
            settling_ = nullptr;
            if (waited == std::cv_status::timeout && handoffs == handoffs_ && !settled()) {
                FatalError("exploration stalled: a thread registers while \"" +
                           (holder_ != nullptr ? holder_->name : std::string("a starting thread")) +
                           "\" never settles");
            }
        }
    }

    // Exploration: with nobody holding the turn, chooses who goes on, once
    // every thread being started has joined the choice (the last of them
    // to arrive calls this again).
    void DispatchLocked()
    {
        if (!exploring_ || holder_ != nullptr || pendingStarts_ > 0 || ready_.empty()) {
            return;
        }
        const auto chosen = ChooseLocked();
        holder_ = chosen->second;
        ready_.erase(chosen);
        ++handoffs_;
        const_cast<ThreadState*>(holder_)->turn.notify_one();
    }

    std::map<ULONG, const ThreadState*>::iterator ChooseLocked()
    {
        // Before a thread drives the machine (while it is being built) the
        // order of host threads is not the machine's: no choice is drawn.
        if (ready_.size() == 1 || registrations_ == 0) {
            return ready_.begin();
        }
        ++choices_;
        switch (exploration_->strategy) {
        case ExploreStrategy::RandomWalk:
            return std::next(ready_.begin(), static_cast<long>(random_() % ready_.size()));
        case ExploreStrategy::Priority:
            break;
        }
        // At a change point the thread that ran up to it drops below every
        // initial priority, the later change points lower still.
        while (nextChange_ < changePoints_.size() && changePoints_[nextChange_] <= choices_) {
            lowered_[lastHolder_] = exploration_->priorityDepth - 1 - nextChange_;
            ++nextChange_;
        }
        auto best = ready_.begin();
        for (auto candidate = ready_.begin(); candidate != ready_.end(); ++candidate) {
            if (PriorityLocked(candidate->first) > PriorityLocked(best->first)) {
                best = candidate;
            }
        }
        return best;
    }

    ULONGLONG PriorityLocked(ULONG id) const
    {
        const auto found = lowered_.find(id);
        if (found != lowered_.end()) {
            return found->second;
        }
        return exploration_->priorityDepth + (Mix(exploration_->seed, id) >> 1);
    }

    // Waits until the calling thread holds the turn and also(); a holder
    // that reaches no schedule point for kStallLimit is reported.
    template <typename Also>
    void AwaitTurnLocked(Lock& lock, Also also)
    {
        for (;;) {
            if (holder_ == &currentThread && also()) {
                return;
            }
            const ULONGLONG handoffs = handoffs_;
            if (currentThread.turn.wait_for(lock, kStallLimit) == std::cv_status::timeout && handoffs == handoffs_) {
                FatalError("exploration stalled: \"" +
                           (holder_ != nullptr ? holder_->name : std::string("no thread")) +
                           "\" holds the turn and reached no schedule point for " +
                           std::to_string(kStallLimit.count()) +
                           " s (it blocks outside the platform's waits)");
            }
        }
    }

    void WaitRealLocked(Lock& lock, Waiter& waiter)
    {
        while (!waiter.outcome) {
            const std::optional<Ticks> deadline = DeadlineLocked(waiter);
            waiter.armedUntil = deadline && !LeftToOthersLocked(waiter, *deadline) ? *deadline : kNever;
            if (waiter.thread->keepsTimetable) {
                CoverLocked();
            }
            if (waiter.alarm != nullptr) {
                SleepOnAlarmLocked(lock, waiter);
                continue;
            }
            if (waiter.armedUntil == kNever) {
                waiter.wake.wait(lock);
                continue;
            }
            if (waiter.wake.wait_until(lock, HostTime(waiter.armedUntil)) == std::cv_status::timeout) {
                EndIfDueLocked(waiter);
            }
        }
    }

    // The alarm keeps a ring or an expiry that comes while the lock is let
    // go, so none is lost; whatever ended the sleep, the loop looks again.
    void SleepOnAlarmLocked(Lock& lock, Waiter& waiter)
    {
        if (waiter.armedUntil == kNever) {
            waiter.alarm->Disarm();
        } else {
            waiter.alarm->Set(HostTime(waiter.armedUntil));
        }
        lock.unlock();
        waiter.alarm->Sleep();
        lock.lock();
        EndIfDueLocked(waiter);
    }

    // Once a host wait ended by its time or an alarm: a moving deadline may
    // have gone later meanwhile.
    void EndIfDueLocked(Waiter& waiter)
    {
        if (waiter.outcome) {
            return;
        }
        const std::optional<Ticks> current = DeadlineLocked(waiter);
        if ((*waiter.ready)()) {
            Release(waiter, WaitResult::Signaled);
        } else if (current && Now() >= *current) {
            Release(waiter, WaitResult::TimedOut);
        }
    }

    // Virtual time only: with no thread able to run, move the clock to the
    // earliest deadline; with none left, the machine is quiet for good.
    void CheckQuietLocked()
    {
        if (mode_ != ClockMode::Virtual || runnable_ != 0) {
            return;
        }
        // Whoever waits for the machine to be quiet sees it before time moves.
        bool quietSeen = false;
        for (Waiter* waiter : waiters_) {
            if (!waiter->outcome && waiter->untilQuiet) {
                Release(*waiter, WaitResult::Signaled);
                quietSeen = true;
            }
        }
        if (quietSeen) {
            return;
        }
        std::optional<Ticks> earliest;
        for (const Waiter* waiter : waiters_) {
            const std::optional<Ticks> deadline = waiter->outcome ? std::nullopt : DeadlineLocked(*waiter);
            if (deadline && (!earliest || *deadline < *earliest)) {
                earliest = deadline;
            }
        }
        if (earliest) {
            now_.store(std::max(now_.load(std::memory_order_relaxed), *earliest), std::memory_order_relaxed);
            WakeLocked();
            return;
        }
        OnQuietLocked();
        DispatchLocked();
    }

    void OnQuietLocked()
    {
        // Threads being joined give up first: unwinding them may let the
        // rest of the machine go on.
        bool released = false;
        for (Waiter* waiter : waiters_) {
            if (!waiter->outcome && releasing_.count(waiter->thread) != 0) {
                Release(*waiter, WaitResult::Hung);
                released = true;
            }
        }
        if (released) {
            return;
        }
        const bool anyWatched = std::any_of(waiters_.begin(), waiters_.end(),
                                            [](const Waiter* waiter) { return !waiter->outcome && waiter->watched; });
        if (!anyWatched) {
            return;  // idle: nothing waits for the machine to do something
        }
        lastHang_ = HangReportLocked();
        for (Waiter* waiter : waiters_) {
            if (!waiter->outcome && waiter->watched) {
                Release(*waiter, WaitResult::Hung);
            }
        }
    }

    std::string HangReportLocked(const std::string& cause = "no thread can run and no timer is pending") const
    {
        std::string report = "the machine hung at " + TimeText(Now()) + ": " + cause + "; blocked threads:";
        for (const Waiter* waiter : waiters_) {
            if (waiter->outcome || waiter->internal) {
                continue;
            }
            report += "\n  \"" + waiter->thread->name + "\" waits for " + *waiter->what;
        }
        return report;
    }

    void RunTimers()
    {
        NameHostThread("timer");
        Lock lock(mutex_);
        AdoptLocked("timer", 0);
        EnterTurnLocked(lock, true, false);
        while (!stopping_) {
            if (!timers_.empty() && timers_.begin()->first.first <= Now()) {
                const auto due = timers_.begin();
                std::function<void()> callback = std::move(due->second);
                timerDeadlines_.erase(due->first.second);
                timers_.erase(due);
                NextTimerChangedLocked();
                lock.unlock();
                {
                    IrqlScope dispatch(DISPATCH_LEVEL);
                    callback();
                }
                lock.lock();
                continue;
            }
            const std::function<bool()> ready = [this] { return stopping_; };
            Wait(lock, ready, std::nullopt, "the next timer", false, true, false, &nextTimerDeadline_);
        }
        LeaveLocked();
    }

    Scheduler& owner_;
    const ClockMode mode_;
    const Ticks start_;
    const std::chrono::steady_clock::time_point realStart_;

    mutable std::mutex mutex_;
    // Virtual mode. Written under the lock, and only while no thread can
    // run: a running thread reads it without the lock.
    std::atomic<Ticks> now_;
    int registered_ = 0;
    int runnable_ = 0;
    ULONG nextThreadId_ = 1;
    std::vector<Waiter*> waiters_;  // in the order they began to wait
    int runningTimetables_ = 0;      // real time: timetable threads not in a wait
    std::set<const ThreadState*> releasing_;
    std::string lastHang_;
    Ticks watchedWaitLimit_ = 0;  // 0: none

    std::map<std::pair<Ticks, TimerId>, std::function<void()>> timers_;
    std::map<TimerId, Ticks> timerDeadlines_;
    TimerId nextTimer_ = 1;
    std::atomic<Ticks> nextTimerDeadline_{kNever};  // the earliest timer's; guarded by the lock, atomic for Wait
    bool stopping_ = false;
    std::thread timerThread_;

    // Exploration.
    const std::optional<Exploration> exploration_;
    const bool exploring_;
    std::mt19937_64 random_;
    const ThreadState* holder_ = nullptr;
    std::map<ULONG, const ThreadState*> ready_;  // by id: a choice depends on the set only
    int pendingStarts_ = 0;
    int registrations_ = 0;
    ULONG lastHolder_ = 0;
    ULONGLONG choices_ = 0;
    ULONGLONG handoffs_ = 0;
    ThreadState* settling_ = nullptr;  // a registering thread waiting for the machine to settle
    std::vector<ULONGLONG> changePoints_;  // priority strategy, in order
    size_t nextChange_ = 0;
    std::map<ULONG, ULONGLONG> lowered_;  // priorities lowered at change points, by id
};

Scheduler::Scheduler(ClockMode mode, Ticks startTime, std::optional<Exploration> exploration)
    : mode_(mode), exploration_(exploration), impl_(std::make_unique<Impl>(*this, mode, startTime, exploration))
{
    impl_->StartTimerThread();
}

Scheduler::~Scheduler() { impl_->StopTimerThread(); }

// No lock: the virtual clock moves only while every thread is blocked, and
// the real one is the host's.
Ticks Scheduler::Now() const { return impl_->Now(); }

Ticks Scheduler::StartTime() const { return impl_->Start(); }

void Scheduler::SleepFor(Ticks duration, const std::string& what)
{
    Impl::Lock lock(impl_->Mutex());
    const std::function<bool()> never = [] { return false; };
    impl_->Wait(lock, never, impl_->Now() + std::max<Ticks>(duration, 0), what, false, false);
}

Scheduler::TimerId Scheduler::AddTimer(Ticks deadline, std::function<void()> callback)
{
    Impl::Lock lock(impl_->Mutex());
    return impl_->AddTimerLocked(deadline, std::move(callback));
}

bool Scheduler::CancelTimer(TimerId id)
{
    Impl::Lock lock(impl_->Mutex());
    return impl_->CancelTimerLocked(id);
}

std::string Scheduler::LastHangReport() const
{
    std::lock_guard lock(impl_->Mutex());
    return impl_->LastHangReport();
}

WaitResult Scheduler::WaitUntil(const std::function<bool()>& ready, std::optional<Ticks> deadline,
                                const std::string& what, bool watched)
{
    Impl::Lock lock(impl_->Mutex());
    return impl_->Wait(lock, ready, deadline, what, watched, false);
}

WaitResult Scheduler::WaitUntil(const std::function<bool()>& ready, const std::atomic<Ticks>& deadline,
                                const std::string& what)
{
    Impl::Lock lock(impl_->Mutex());
    return impl_->Wait(lock, ready, std::nullopt, what, false, false, false, &deadline);
}

void Scheduler::WaitUntilQuiet(const std::string& what)
{
    if (mode_ != ClockMode::Virtual) {
        return;
    }
    Impl::Lock lock(impl_->Mutex());
    const std::function<bool()> never = [] { return false; };
    impl_->Wait(lock, never, std::nullopt, what, false, false, true);
}

void Scheduler::SetWatchedWaitLimit(Ticks limit)
{
    Impl::Lock lock(impl_->Mutex());
    impl_->SetWatchedWaitLimitLocked(limit);
}

void Scheduler::Notify()
{
    Impl::Lock lock(impl_->Mutex());
    impl_->WakeLocked();
}

void Scheduler::GiveWay()
{
    Impl::Lock lock(impl_->Mutex());
    impl_->YieldLocked(lock);
}

ULONGLONG Scheduler::Choices() const
{
    std::lock_guard lock(impl_->Mutex());
    return impl_->ChoicesLocked();
}

// ---------------------------------------------------------------- threads

ThreadRegistration::ThreadRegistration(Scheduler& scheduler, std::string name) : scheduler_(scheduler)
{
    Scheduler::Impl::Lock lock(scheduler.Internals().Mutex());
    scheduler.Internals().AdoptLocked(name, scheduler.Internals().ReserveLocked());
    scheduler.Internals().EnterTurnLocked(lock, false, true);
}

ThreadRegistration::~ThreadRegistration()
{
    Scheduler::Impl::Lock lock(scheduler_.Internals().Mutex());
    scheduler_.Internals().LeaveLocked(true);
}

struct Thread::Control {
    std::string name;
    const ThreadState* state = nullptr;  // while the thread runs
    bool finished = false;
    bool joining = false;
};

Thread::Thread(Scheduler& scheduler, std::string name, std::function<void()> body)
    : scheduler_(scheduler), control_(std::make_shared<Control>())
{
    control_->name = std::move(name);
    Scheduler::Impl& impl = scheduler.Internals();
    ULONG id = 0;
    {
        Scheduler::Impl::Lock lock(impl.Mutex());
        id = impl.ReserveLocked();
        impl.ExpectStartLocked();
    }
    thread_ = std::thread([&impl, id, control = control_, body = std::move(body)] {
        NameHostThread(control->name);
        {
            Scheduler::Impl::Lock lock(impl.Mutex());
            impl.AdoptLocked(control->name, id);
            control->state = &currentThread;
            if (control->joining) {
                impl.MarkReleasingLocked(control->state);
            }
            impl.EnterTurnLocked(lock, true, false);
        }
        body();
        Scheduler::Impl::Lock lock(impl.Mutex());
        control->finished = true;
        control->state = nullptr;
        impl.LeaveLocked();
    });
}

Thread::~Thread() { Join(); }

void Thread::Join()
{
    if (!thread_.joinable()) {
        return;
    }
    Scheduler::Impl& impl = scheduler_.Internals();
    {
        Scheduler::Impl::Lock lock(impl.Mutex());
        if (control_->state == &currentThread) {
            FatalError("thread \"" + control_->name + "\" joins itself");
        }
        control_->joining = true;
        if (control_->state != nullptr) {
            impl.MarkReleasingLocked(control_->state);
        }
        // A registered joiner waits through the scheduler, so the clock can
        // move while the thread finishes; anyone else just joins.
        if (currentThread.scheduler == &scheduler_) {
            const std::function<bool()> finished = [this] { return control_->finished; };
            impl.Wait(lock, finished, std::nullopt, "thread \"" + control_->name + "\" to end", false, false);
        }
    }
    thread_.join();
}

// ---------------------------------------------------------------- events

Event::Event(Scheduler& scheduler, Kind kind, bool signaled) : scheduler_(scheduler), kind_(kind), signaled_(signaled)
{
}

void Event::Set()
{
    Scheduler::Impl::Lock lock(scheduler_.Internals().Mutex());
    signaled_ = true;
    scheduler_.Internals().WakeLocked();
}

void Event::Reset()
{
    Scheduler::Impl::Lock lock(scheduler_.Internals().Mutex());
    signaled_ = false;
}

bool Event::IsSet() const
{
    Scheduler::Impl::Lock lock(scheduler_.Internals().Mutex());
    return signaled_;
}

WaitResult Event::Wait(std::optional<Ticks> deadline, const std::string& what, bool watched)
{
    Scheduler::Impl::Lock lock(scheduler_.Internals().Mutex());
    // A synchronization event lets exactly one waiter through per Set: the
    // first whose condition is checked consumes the signal.
    const std::function<bool()> ready = [this] {
        if (!signaled_) {
            return false;
        }
        switch (kind_) {
        case Kind::Notification:
            break;
        case Kind::Synchronization:
            signaled_ = false;
            break;
        }
        return true;
    };
    return scheduler_.Internals().Wait(lock, ready, deadline, what, watched, false);
}

// ---------------------------------------------------------------- work queues

class WorkQueue::Impl {
public:
    Impl(Scheduler& scheduler, std::string name, KIRQL irql) : scheduler_(scheduler), name_(std::move(name)), irql_(irql)
    {
        thread_ = std::make_unique<Thread>(scheduler_, name_, [this] { Run(); });
    }

    ~Impl()
    {
        {
            Scheduler::Impl::Lock lock(scheduler_.Internals().Mutex());
            stopping_ = true;
            scheduler_.Internals().WakeLocked();
        }
        thread_.reset();
    }

    void Post(std::function<void()> item)
    {
        Scheduler::Impl::Lock lock(scheduler_.Internals().Mutex());
        items_.push_back(std::move(item));
        scheduler_.Internals().WakeLocked();
    }

    WaitResult RunAndWait(std::function<void()> item, const std::string& what)
    {
        Scheduler::Impl& impl = scheduler_.Internals();
        {
            Scheduler::Impl::Lock lock(impl.Mutex());
            if (worker_ == &CurrentThread()) {
                lock.unlock();
                item();  // already on the queue: waiting for itself would never end
                return WaitResult::Signaled;
            }
        }
        // Shared with the item, which may outlive a wait that hung.
        auto done = std::make_shared<bool>(false);
        Post([&impl, item = std::move(item), done] {
            item();
            Scheduler::Impl::Lock lock(impl.Mutex());
            *done = true;
            impl.WakeLocked();
        });
        Scheduler::Impl::Lock lock(impl.Mutex());
        const std::function<bool()> finished = [done] { return *done; };
        return impl.Wait(lock, finished, std::nullopt, what + " (on \"" + name_ + "\")", true, false);
    }

private:
    void Run()
    {
        CurrentThread().irql = irql_;
        Scheduler::Impl& impl = scheduler_.Internals();
        Scheduler::Impl::Lock lock(impl.Mutex());
        worker_ = &CurrentThread();
        const std::function<bool()> ready = [this] { return stopping_ || !items_.empty(); };
        for (;;) {
            impl.Wait(lock, ready, std::nullopt, "the next work item", false, false);
            if (items_.empty()) {
                if (stopping_) {
                    break;
                }
                continue;  // released while being joined, with nothing to do
            }
            std::function<void()> item = std::move(items_.front());
            items_.pop_front();
            lock.unlock();
            item();
            CurrentThread().irql = irql_;
            lock.lock();
        }
        worker_ = nullptr;
    }

    Scheduler& scheduler_;
    const std::string name_;
    const KIRQL irql_;
    // Guarded by the scheduler's lock, since the worker's wait reads them.
    std::deque<std::function<void()>> items_;
    bool stopping_ = false;
    const ThreadState* worker_ = nullptr;
    std::unique_ptr<Thread> thread_;
};

WorkQueue::WorkQueue(Scheduler& scheduler, std::string name, KIRQL irql)
    : impl_(std::make_unique<Impl>(scheduler, std::move(name), irql))
{
}

WorkQueue::~WorkQueue() = default;

void WorkQueue::Post(std::function<void()> item) { impl_->Post(std::move(item)); }

WaitResult WorkQueue::RunAndWait(std::function<void()> item, const std::string& what)
{
    return impl_->RunAndWait(std::move(item), what);
}

// ---------------------------------------------------------------- IRQL

IrqlScope::IrqlScope(KIRQL irql) : previous_(currentThread.irql) { currentThread.irql = irql; }

IrqlScope::~IrqlScope() { currentThread.irql = previous_; }

}  // namespace vxa
