// A stop that ends waits for a descriptor at once, on whatever thread they
// wait, now and from then on. serve's threads sleep until there is work or
// the stop, instead of waking on a timer to look: each wake costs a thread
// switch.
#pragma once

namespace vxa::tools {

class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    void Raise();

    // Waits up to timeoutMs (-1: no limit) for events on fd (-1: none, only
    // the time or the stop); true when they came. False on timeout, once
    // stop (when given) is raised, when alsoEnds (when given) is readable,
    // and on an error.
    static bool Await(int fd, short events, int timeoutMs, const StopSignal* stop, int alsoEnds = -1);

private:
    int fd_ = -1;  // an eventfd that stays readable once raised
};

}  // namespace vxa::tools
