#include "tools/quiet_timer.h"

#include <sys/timerfd.h>
#include <unistd.h>

namespace vxa::tools {

QuietTimer::QuietTimer(std::chrono::milliseconds period)
    : period_(period), fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
{
}

QuietTimer::~QuietTimer()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

void QuietTimer::Touch()
{
    // Setting the time also clears an expiry not yet read.
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(period_.count() / 1000);
    due.it_value.tv_nsec = static_cast<long>(period_.count() % 1000) * 1000000L;
    timerfd_settime(fd_, 0, &due, nullptr);
}

}  // namespace vxa::tools
