// A deadline that activity puts off without waking the thread that waits
// for it: serve's bridge sleeps while the device's bytes flow, the reader
// looking at the client's settings then, and wakes to look itself only once
// the line has been quiet for a period.
//
// Thread-safety: Touch may be called from any thread.
#pragma once

#include <chrono>

namespace vxa::tools {

class QuietTimer {
public:
    explicit QuietTimer(std::chrono::milliseconds period);
    ~QuietTimer();
    QuietTimer(const QuietTimer&) = delete;
    QuietTimer& operator=(const QuietTimer&) = delete;

    // Due one period from now, and not before; never due until touched.
    void Touch();
    // Readable while due: for a wait on it beside other descriptors.
    int Descriptor() const { return fd_; }

private:
    std::chrono::milliseconds period_;
    int fd_ = -1;  // a timerfd: re-arming it wakes no one
};

}  // namespace vxa::tools
