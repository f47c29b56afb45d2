/*
 * Wakes threads blocked in poll through an eventfd that Raise adds to and Await polls but never
 * reads, so one raise serves all waiters.
 */
#include "tools/stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace vxa::tools {

StopSignal::StopSignal() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

StopSignal::~StopSignal()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

void StopSignal::Raise()
{
    const eventfd_t one = 1;
    [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof(one));
}

bool StopSignal::Await(int fd, short events, int timeoutMs, const StopSignal* stop, int alsoEnds)
{
    // poll skips an entry whose descriptor is negative.
    pollfd ready[] = {{fd, events, 0}, {stop != nullptr ? stop->fd_ : -1, POLLIN, 0}, {alsoEnds, POLLIN, 0}};
    // A raised stop wins even when fd is ready in the same poll.
    if (poll(ready, 3, timeoutMs) <= 0 || ready[1].revents != 0) {
        return false;
    }
    // poll also reports hang-up and error unasked, so these return true as well.
    return ready[0].revents != 0;
}

}  // namespace vxa::tools
