// The thread a hardware model runs on: work items and timed actions run one
// at a time, in deadline order, at DISPATCH_LEVEL, the way a controller's
// interrupt and DPC would. The thread blocks only in the scheduler, so
// virtual time moves only when the whole machine is quiet. It waits with its
// earliest action as a moving deadline: an action added for later (a timer
// moved on with every burst of characters) does not wake it, the clock does
// when the action is due.
//
// Real time: a thread that must sleep for its next action sleeps until a
// tolerable delay after it, as a coalescable timer may, so one wake runs the
// actions that fall due close together (a UART's bursts). Each still runs at
// its own time: Now() on the thread running it reads the action's deadline,
// so what the action schedules from it does not drift.
//
// Thread-safety: Post, At and Cancel may be called from any registered thread,
// also from the model thread itself. Actions run without the thread's lock.
#pragma once

#include <array>
#include <atomic>
#include <compare>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host/exec.h"
#include "platform/host/short_lock.h"

namespace vxa::sim::hw {

class ModelThread {
public:
    // An action's place in the timetable: its deadline, then the order of adding.
    struct ActionId {
        Ticks deadline = 0;
        ULONGLONG sequence = 0;
        auto operator<=>(const ActionId&) const = default;
    };

    ModelThread(Scheduler& scheduler, std::string name);
    ~ModelThread();  // Stop
    // Ends the thread after the action under way; what has not run is
    // dropped and later actions are refused. A model stops its thread first
    // in its destructor, so no action runs on a half-destroyed model.
    void Stop();
    ModelThread(const ModelThread&) = delete;
    ModelThread& operator=(const ModelThread&) = delete;

    Scheduler& Clock() { return scheduler_; }
    // The running action's time on the thread running it (real time), the
    // scheduler's clock everywhere else.
    Ticks Now() const;

    // How late an action may run in real time.
    static constexpr Ticks kTolerableDelay = 5 * kTicksPerMillisecond;

    // Runs the action as soon as the thread is free.
    ActionId Post(std::function<void()> action);
    // Runs the action once the clock reaches the deadline.
    ActionId At(Ticks deadline, std::function<void()> action);
    // True when the action was still waiting and will not run.
    bool Cancel(ActionId id);
    // The waiting action to the deadline, as Cancel and At would, but a
    // deadline moved later wakes nobody (a timeout restarted with every burst
    // of characters). Nothing when the action no longer waits.
    std::optional<ActionId> Move(ActionId id, Ticks deadline);

private:
    using Timetable = std::map<ActionId, std::function<void()>>;

    void Run();
    // Publishes the earliest action's deadline; true when it moved earlier.
    bool NextChangedLocked();
    // Tells the scheduler of an action added for the deadline, if it must know.
    void WakeFor(bool earlier, Ticks deadline);
    // An action's node once it ran or was cancelled, for the next one added.
    void KeepSpareLocked(Timetable::node_type node);

    Scheduler& scheduler_;
    const std::string name_;
    const std::string idleText_;  // what the thread waits for when idle, for hang reports
    const std::function<bool()> stopRequested_;
    ShortLock mutex_;
    Timetable actions_;
    // The nodes of the last actions run or cancelled, for the next ones added:
    // a timer cancelled and armed again (timeouts per transfer) or a UART's
    // next burst allocates nothing.
    std::array<Timetable::node_type, 4> spares_;
    size_t spareCount_ = 0;
    ULONGLONG nextSequence_ = 1;
    std::atomic<bool> stopping_{false};  // written under mutex_, read by the scheduler
    std::atomic<Ticks> next_{kNever};     // when to run the earliest action (see kTolerableDelay); written under mutex_
    Thread thread_;  // last: starts once the rest is built
};

}  // namespace vxa::sim::hw
