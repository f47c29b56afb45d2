#include "sim/hw/model_thread.h"

#include <optional>

namespace vxa::sim::hw {

ModelThread::ModelThread(Scheduler& scheduler, std::string name)
    : scheduler_(scheduler),
      name_(std::move(name)),
      idleText_(name_ + " idle"),
      wake_(scheduler, Event::Kind::Synchronization),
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
        deadlines_.clear();
    }
    wake_.Set();
    thread_.Join();
}

ModelThread::ActionId ModelThread::Post(std::function<void()> action)
{
    return At(scheduler_.Now(), std::move(action));
}

ModelThread::ActionId ModelThread::At(Ticks deadline, std::function<void()> action)
{
    ActionId id;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        if (stopping_) {
            return id;
        }
        actions_.emplace(std::pair{deadline, id}, std::move(action));
        deadlines_.emplace(id, deadline);
    }
    wake_.Set();
    return id;
}

bool ModelThread::Cancel(ActionId id)
{
    std::lock_guard lock(mutex_);
    auto found = deadlines_.find(id);
    if (found == deadlines_.end()) {
        return false;
    }
    actions_.erase(std::pair{found->second, id});
    deadlines_.erase(found);
    return true;
}

void ModelThread::Run()
{
    for (;;) {
        std::function<void()> action;
        std::optional<Ticks> deadline;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                return;
            }
            if (!actions_.empty()) {
                auto first = actions_.begin();
                if (first->first.first <= scheduler_.Now()) {
                    action = std::move(first->second);
                    deadlines_.erase(first->first.second);
                    actions_.erase(first);
                } else {
                    deadline = first->first.first;
                }
            }
        }
        if (action) {
            IrqlScope dispatch(DISPATCH_LEVEL);
            action();
            continue;
        }
        wake_.Wait(deadline, idleText_);
    }
}

}  // namespace vxa::sim::hw
