// Which requests a hardware model completes inside the sender's call, as
// real serial and GPIO drivers often do: a share in percent, spread evenly
// and the same on every run (every second request at 50, every fourth at
// 25, none at 0, all at 100).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <mutex>

namespace vxa::sim::hw {

class InlineShare {
public:
    // percent above 100 counts as 100.
    void Set(unsigned percent)
    {
        std::lock_guard lock(mutex_);
        percent_ = percent > 100 ? 100 : percent;
        credit_ = 0;
    }

    // Whether the next request completes inline.
    bool Take()
    {
        std::lock_guard lock(mutex_);
        credit_ += percent_;
        if (credit_ < 100) {
            return false;
        }
        credit_ -= 100;
        return true;
    }

private:
    std::mutex mutex_;
    unsigned percent_ = 0;
    unsigned credit_ = 0;
};

}  // namespace vxa::sim::hw
