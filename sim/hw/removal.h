// The openers of a device that asked to hear of its removal, and the
// removal protocol as the Plug and Play manager runs it on them: ask each
// in turn, tell those that agreed when the removal is cancelled, tell all
// when it completes. Calls are made on the caller's thread (a system worker
// at PASSIVE_LEVEL) without the list's lock, so an observer may unregister
// itself or another from inside a call.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/host/exec.h"
#include "platform/host/io.h"
#include "platform/host/machine.h"

namespace vxa::sim::hw {

class RemovalObservers {
public:
    void Add(IoRemovalObserver* observer)
    {
        std::lock_guard lock(mutex_);
        if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
            observers_.push_back(observer);
        }
    }
    // Once it returns the observer is never called again, and no call of it
    // is still running on another thread (as the platform's Ex routine for
    // a target device's notification promises): the observer may go away.
    // From inside its own call it does not wait for itself.
    void Remove(IoRemovalObserver* observer)
    {
        {
            std::lock_guard lock(mutex_);
            std::erase(observers_, observer);
            if (!CalledElsewhereLocked(observer)) {
                return;
            }
        }
        Machine::Current().Clock().WaitUntil(
            [this, observer] {
                std::lock_guard lock(mutex_);
                return !CalledElsewhereLocked(observer);
            },
            std::nullopt, "a removal notice under way to return", false);
    }
    size_t Count() const
    {
        std::lock_guard lock(mutex_);
        return observers_.size();
    }

    // STATUS_SUCCESS when every observer agreed; otherwise the first veto,
    // after RemoveCancelled went to those that had agreed.
    NTSTATUS QueryRemove()
    {
        std::vector<IoRemovalObserver*> agreed;
        for (IoRemovalObserver* observer : Snapshot()) {
            NTSTATUS vote = STATUS_SUCCESS;
            if (!Call(observer, [&vote](IoRemovalObserver& listed) { vote = listed.QueryRemove(); })) {
                continue;
            }
            if (!NT_SUCCESS(vote)) {
                Cancelled(agreed);
                return vote;
            }
            agreed.push_back(observer);
        }
        return STATUS_SUCCESS;
    }
    void RemoveCancelled() { Cancelled(Snapshot()); }
    void RemoveComplete()
    {
        for (IoRemovalObserver* observer : Snapshot()) {
            Call(observer, [](IoRemovalObserver& listed) { listed.RemoveComplete(); });
        }
    }

private:
    std::vector<IoRemovalObserver*> Snapshot() const
    {
        std::lock_guard lock(mutex_);
        return observers_;
    }
    bool CalledElsewhereLocked(IoRemovalObserver* observer) const
    {
        return std::any_of(calls_.begin(), calls_.end(), [observer](const auto& call) {
            return call.first == observer && call.second != &CurrentThread();
        });
    }
    // Calls the observer if it is still listed, marked as under way so a
    // Remove on another thread waits for it; false when it was not listed.
    template <typename Notice>
    bool Call(IoRemovalObserver* observer, Notice notice)
    {
        const std::pair<IoRemovalObserver*, const ThreadState*> call{observer, &CurrentThread()};
        {
            std::lock_guard lock(mutex_);
            if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
                return false;
            }
            calls_.push_back(call);
        }
        notice(*observer);
        {
            std::lock_guard lock(mutex_);
            calls_.erase(std::find(calls_.begin(), calls_.end(), call));
        }
        Machine::Current().Clock().Notify();
        return true;
    }
    void Cancelled(const std::vector<IoRemovalObserver*>& observers)
    {
        for (IoRemovalObserver* observer : observers) {
            Call(observer, [](IoRemovalObserver& listed) { listed.RemoveCancelled(); });
        }
    }

    mutable std::mutex mutex_;
    std::vector<IoRemovalObserver*> observers_;
    std::vector<std::pair<IoRemovalObserver*, const ThreadState*>> calls_;  // under way, and on which thread
};

}  // namespace vxa::sim::hw
