#include "sim/hw/tty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vxa::sim::hw {
namespace {

struct RateCode {
    ULONG rate;
    speed_t code;
};
constexpr RateCode kRates[] = {
    {300, B300},         {600, B600},         {1200, B1200},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},   {921600, B921600},
    {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000},
    {3000000, B3000000},
};

// The nearest rate termios can name.
speed_t RateCodeFor(ULONG rate)
{
    const RateCode* best = &kRates[0];
    for (const RateCode& candidate : kRates) {
        const ULONG distance = candidate.rate > rate ? candidate.rate - rate : rate - candidate.rate;
        const ULONG bestDistance = best->rate > rate ? best->rate - rate : rate - best->rate;
        if (distance < bestDistance) {
            best = &candidate;
        }
    }
    return best->code;
}

}  // namespace

std::unique_ptr<TtyLink> TtyLink::Open(Scheduler& clock, SerialController& controller, const std::string& path,
                                       std::string* error)
{
    if (clock.Mode() != ClockMode::Real) {
        *error = "a tty port needs the machine to run in real time";
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        *error = path + " is not a tty: " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    ::cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &settings);
    std::unique_ptr<TtyLink> link(new TtyLink(clock, controller, path, fd));
    if (::pipe2(link->stopPipe_, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return nullptr;
    }
    link->ApplyRate(controller.BaudRate());
    Connect(controller, *link);
    link->reader_ = std::make_unique<Thread>(clock, "tty " + path, [raw = link.get()] { raw->ReadLoop(); });
    return link;
}

TtyLink::TtyLink(Scheduler& clock, SerialController& controller, std::string path, int fd)
    : controller_(controller), path_(std::move(path)), fd_(fd)
{
    (void)clock;
}

TtyLink::~TtyLink()
{
    Disconnect(*this);
    if (stopPipe_[1] >= 0) {
        const char stop = 0;
        (void)!::write(stopPipe_[1], &stop, 1);
    }
    reader_.reset();
    for (int end : stopPipe_) {
        if (end >= 0) {
            ::close(end);
        }
    }
    ::close(fd_);
}

void TtyLink::ApplyRate(ULONG rate)
{
    // Called with writeMutex_ held, or before the reader starts.
    if (rate == appliedRate_) {
        return;
    }
    termios settings{};
    if (::tcgetattr(fd_, &settings) == 0) {
        ::cfsetspeed(&settings, RateCodeFor(rate));
        ::tcsetattr(fd_, TCSANOW, &settings);
    }
    appliedRate_ = rate;
}

void TtyLink::Receive(const std::vector<UCHAR>& characters, const UartFrame& sentWith)
{
    std::lock_guard lock(writeMutex_);
    ApplyRate(sentWith.baudRate);
    size_t written = 0;
    while (written < characters.size()) {
        const ssize_t n = ::write(fd_, characters.data() + written, characters.size() - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno == EAGAIN) {
            // The tty is full: give it a moment, then drop the rest.
            pollfd out{fd_, POLLOUT, 0};
            if (::poll(&out, 1, 100) > 0) {
                continue;
            }
        }
        break;
    }
    dropped_ += characters.size() - written;
}

void TtyLink::ReadLoop()
{
    std::vector<UCHAR> buffer(4096);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
            // A pseudo-terminal whose other side is closed: wait for a new one.
            pollfd stop{stopPipe_[0], POLLIN, 0};
            if (::poll(&stop, 1, 200) != 0) {
                return;
            }
            continue;
        }
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n <= 0) {
            continue;
        }
        UartPort* peer = peer_.load();
        if (peer == nullptr) {
            continue;
        }
        IrqlScope dispatch(DISPATCH_LEVEL);
        // A real line decodes at the controller's own rate: nothing to garble.
        peer->Receive(std::vector<UCHAR>(buffer.begin(), buffer.begin() + n), controller_.Frame());
    }
}

}  // namespace vxa::sim::hw
