// What a real-time timetable thread sleeps on: a host timer that another
// thread sets earlier or later without waking the sleeper, and a ring that
// wakes it at once. A hardware model whose next step comes closer while it
// sleeps (the serial controller's read interval, started by the receiver's
// bursts) then costs the thread that moved it a system call, not the model
// a wake to arm for it.
//
// Thread-safety: Set, Disarm and Ring may be called from any thread; Sleep
// only by the thread that owns the alarm. A ring or an expiry that comes
// before Sleep is kept, so none is lost.
#pragma once

#include <chrono>

namespace vxa {

class HostAlarm {
public:
    HostAlarm();
    ~HostAlarm();
    HostAlarm(const HostAlarm&) = delete;
    HostAlarm& operator=(const HostAlarm&) = delete;

    void Set(std::chrono::steady_clock::time_point when);
    void Disarm();
    void Ring();
    // Until rung or the time set has come; it may also return early.
    void Sleep();

private:
    int timer_ = -1;  // a timerfd on the monotonic clock, as steady_clock
    int ring_ = -1;   // an eventfd
};

}  // namespace vxa
