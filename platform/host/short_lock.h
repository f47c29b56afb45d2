// A lock for sections of a few instructions that never block inside (a
// table lookup, a list push): it spins, yielding the processor, instead of
// sleeping in the kernel, which costs several times the work it guards.
// Never hold one across driver code, a wait, or anything that can block.
#pragma once

#include <atomic>
#include <thread>

namespace vxa {

class ShortLock {
public:
    void lock()
    {
        while (held_.test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    void unlock() { held_.clear(std::memory_order_release); }

private:
    std::atomic_flag held_ = ATOMIC_FLAG_INIT;
};

}  // namespace vxa
