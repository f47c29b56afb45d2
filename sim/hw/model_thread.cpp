#include "sim/hw/model_thread.h"

namespace vxa::sim::hw {

namespace {

// Real time: the time of the action running on this host thread, if any.
thread_local const Ticks* runningActionTime = nullptr;
// The model thread this host thread runs, if any.
thread_local const ModelThread* runningThread = nullptr;

}  // namespace

ModelThread::ModelThread(Scheduler& scheduler, std::string name)
    : scheduler_(scheduler),
      name_(std::move(name)),
      idleText_(name_ + " idle"),
      stopRequested_([this] { return stopping_.load(); }),
      thread_(scheduler, name_, [this] { Run(); })
{
}

ModelThread::~ModelThread()
{
    Stop();
}

void ModelThread::Stop()
{
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        actions_.clear();
        NextChangedLocked();
    }
    scheduler_.Notify();
    thread_.Join();
}

Ticks ModelThread::Now() const { return runningActionTime != nullptr ? *runningActionTime : scheduler_.Now(); }

ModelThread::ActionId ModelThread::Post(std::function<void()> action)
{
    return At(Now(), std::move(action));
}

ModelThread::ActionId ModelThread::At(Ticks deadline, std::function<void()> action)
{
    ActionId id{deadline, 0};
    bool earlier = false;
    {
        std::lock_guard lock(mutex_);
        id.sequence = nextSequence_++;
        if (stopping_) {
            return id;
        }
        if (spareCount_ == 0) {
            actions_.emplace(id, std::move(action));
        } else {
            auto& spare = spares_[--spareCount_];
            spare.key() = id;
            spare.mapped() = std::move(action);
            actions_.insert(std::move(spare));
        }
        earlier = NextChangedLocked();
    }
    WakeFor(earlier, deadline);
    return id;
}

std::optional<ModelThread::ActionId> ModelThread::Move(ActionId id, Ticks deadline)
{
    ActionId moved{deadline, 0};
    bool earlier = false;
    {
        std::lock_guard lock(mutex_);
        const auto found = actions_.find(id);
        if (found == actions_.end()) {
            return std::nullopt;
        }
        auto node = actions_.extract(found);
        moved.sequence = nextSequence_++;
        node.key() = moved;
        actions_.insert(std::move(node));
        earlier = NextChangedLocked();
    }
    WakeFor(earlier, deadline);
    return moved;
}

void ModelThread::WakeFor(bool earlier, Ticks deadline)
{
    // In virtual time the clock stops at the deadline by itself; the thread
    // needs waking only for what is due now. In real time a host timed wait
    // must be told, unless the action is the thread's own (a UART's next
    // burst): it looks at its timetable before it sleeps again.
    const bool wake = scheduler_.Mode() == ClockMode::Real ? runningThread != this : deadline <= scheduler_.Now();
    if (earlier && wake) {
        scheduler_.Notify();
    }
}

bool ModelThread::Cancel(ActionId id)
{
    std::lock_guard lock(mutex_);
    const auto found = actions_.find(id);
    if (found == actions_.end()) {
        return false;
    }
    KeepSpareLocked(actions_.extract(found));
    NextChangedLocked();
    return true;
}

void ModelThread::KeepSpareLocked(Timetable::node_type node)
{
    node.mapped() = nullptr;  // what it holds goes now, as it would with the node
    if (spareCount_ < spares_.size()) {
        spares_[spareCount_++] = std::move(node);
    }
}

bool ModelThread::NextChangedLocked()
{
    Ticks next = actions_.empty() ? kNever : actions_.begin()->first.deadline;
    if (scheduler_.Mode() == ClockMode::Real && next != kNever && next > scheduler_.Now()) {
        next += kTolerableDelay;
    }
    const Ticks previous = next_.exchange(next);
    return next < previous;
}

void ModelThread::Run()
{
    runningThread = this;
    for (;;) {
        // Read first: the clock cannot move while this thread runs.
        const Ticks now = scheduler_.Now();
        std::function<void()> action;
        Ticks actionTime = now;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            if (!actions_.empty() && actions_.begin()->first.deadline <= now) {
                auto first = actions_.extract(actions_.begin());
                actionTime = first.key().deadline;
                action = std::move(first.mapped());
                KeepSpareLocked(std::move(first));
                NextChangedLocked();
            }
        }
        if (action) {
            IrqlScope dispatch(DISPATCH_LEVEL);
            runningActionTime = scheduler_.Mode() == ClockMode::Real ? &actionTime : nullptr;
            action();
            runningActionTime = nullptr;
            continue;
        }
        scheduler_.WaitUntil(stopRequested_, next_, idleText_);
    }
}

}  // namespace vxa::sim::hw
