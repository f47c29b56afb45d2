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
#include <vector>

#include "platform/host/io.h"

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
    void Remove(IoRemovalObserver* observer)
    {
        std::lock_guard lock(mutex_);
        std::erase(observers_, observer);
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
            if (!StillListed(observer)) {
                continue;
            }
            const NTSTATUS vote = observer->QueryRemove();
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
            if (StillListed(observer)) {
                observer->RemoveComplete();
            }
        }
    }

private:
    std::vector<IoRemovalObserver*> Snapshot() const
    {
        std::lock_guard lock(mutex_);
        return observers_;
    }
    bool StillListed(IoRemovalObserver* observer) const
    {
        std::lock_guard lock(mutex_);
        return std::find(observers_.begin(), observers_.end(), observer) != observers_.end();
    }
    void Cancelled(const std::vector<IoRemovalObserver*>& observers)
    {
        for (IoRemovalObserver* observer : observers) {
            if (StillListed(observer)) {
                observer->RemoveCancelled();
            }
        }
    }

    mutable std::mutex mutex_;
    std::vector<IoRemovalObserver*> observers_;
};

}  // namespace vxa::sim::hw
