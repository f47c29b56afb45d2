/*
 * Lets one thread sleep in poll on two descriptors, a timer and an eventfd counter, that other
 * threads set or write to. An expiry or a ring leaves its descriptor readable, so a poll that
 * starts later still returns at once. Sleep then drains what was readable, which readies the alarm
 * for the next round.
 */
#include "platform/host/host_alarm.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/host/exec.h"

namespace vxa {

namespace {

// The read resets the descriptor's count to zero; left unread, it would make every later poll
// return at once. Only an interrupted read is repeated, and a count already gone ends the loop
// because the descriptors do not block.
void Drain(int fd)
{
    std::uint64_t count = 0;
    while (read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
}

void SetTimer(int fd, const timespec& when)
{
    // The zero interval makes the timer fire once per setting.
    const itimerspec setting{{0, 0}, when};
    if (timerfd_settime(fd, TFD_TIMER_ABSTIME, &setting, nullptr) != 0) {
        FatalError(std::string("cannot set a host timer: ") + std::strerror(errno));
    }
}

}  // namespace

HostAlarm::HostAlarm()
    : timer_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      ring_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (timer_ < 0 || ring_ < 0) {
        FatalError(std::string("cannot create a host alarm: ") + std::strerror(errno));
    }
}

HostAlarm::~HostAlarm()
{
    close(timer_);
    close(ring_);
}

void HostAlarm::Set(std::chrono::steady_clock::time_point when)
{
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    // Zero would disarm: a time at or before the clock's start is due now.
    const long long at = std::max<long long>(since, 1);
    // 2,500,000,000 ns becomes 2 s and 500,000,000 ns.
    SetTimer(timer_, timespec{static_cast<time_t>(at / 1000000000), static_cast<long>(at % 1000000000)});
}

void HostAlarm::Disarm()
{
    SetTimer(timer_, timespec{0, 0});
}

void HostAlarm::Ring()
{
    const std::uint64_t one = 1;
    // Rings add up in the counter, so several before one Sleep cost a single wake.
    while (write(ring_, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void HostAlarm::Sleep()
{
    pollfd fds[] = {{timer_, POLLIN, 0}, {ring_, POLLIN, 0}};
    if (poll(fds, 2, -1) <= 0) {
        return;  // interrupted: the caller looks again
    }
    for (const pollfd& fd : fds) {
        if ((fd.revents & POLLIN) != 0) {
            Drain(fd.fd);
        }
    }
}

}  // namespace vxa
