/*
 * Joins a serial controller to a Linux tty through a non-blocking descriptor. Characters from the
 * controller arrive in Receive and are written to the tty; a reader thread polls the tty and
 * passes what it reads to the attached peer. Control codes reach OnControl through a listener,
 * which maps them to termios or ioctl calls. writeMutex_ keeps settings and writes apart, while
 * the reader works without it. Startup links the controller before the reader runs, and teardown
 * detaches everything and joins the reader before the descriptors close.
 */
#include "sim/hw/tty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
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
    // The strict comparison keeps the earlier, lower rate on a tie: 14400 is 4800 away from both
    // 9600 and 19200 and becomes 9600. Rates outside the table end at 300 or 3000000.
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

// Parities the serial interface has beyond none, odd and even.
constexpr UCHAR kMarkParity = 3;
constexpr UCHAR kSpaceParity = 4;

tcflag_t CharacterSize(UCHAR wordLength)
{
    switch (wordLength) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

// The character format, flow control and flow characters in termios terms.
void MapSettings(const UartFrame& frame, const SERIAL_HANDFLOW& handflow, const SERIAL_CHARS& chars,
                 termios& settings)
{
    ::cfsetspeed(&settings, RateCodeFor(frame.baudRate));
    // The record starts from the tty's present settings, so old format bits must be cleared or
    // they would mix with the new ones.
    settings.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    settings.c_cflag |= CharacterSize(frame.wordLength);
    switch (frame.parity) {
    case ODD_PARITY:
        settings.c_cflag |= PARENB | PARODD;
        break;
    case EVEN_PARITY:
        settings.c_cflag |= PARENB;
        break;
    case kMarkParity:
        // CMSPAR makes the parity bit constant; PARODD then selects mark, and its absence space.
        settings.c_cflag |= PARENB | CMSPAR | PARODD;
        break;
    case kSpaceParity:
        settings.c_cflag |= PARENB | CMSPAR;
        break;
    default:
        break;
    }
    // termios knows one and two stop bits; 1.5 goes out as two.
    if (frame.stopBits != STOP_BIT_1) {
        settings.c_cflag |= CSTOPB;
    }
    const bool ctsHandshake = (handflow.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0;
    const bool rtsHandshake = (handflow.FlowReplace & SERIAL_RTS_HANDSHAKE) == SERIAL_RTS_HANDSHAKE;
    // termios has one flag for both directions, so asking for either handshake turns on both.
    if (ctsHandshake || rtsHandshake) {
        settings.c_cflag |= CRTSCTS;
    }
    settings.c_iflag &= ~(IXON | IXOFF | IXANY);
    if ((handflow.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0) {
        settings.c_iflag |= IXON;
    }
    if ((handflow.FlowReplace & SERIAL_AUTO_RECEIVE) != 0) {
        settings.c_iflag |= IXOFF;
    }
    settings.c_cc[VSTART] = chars.XonChar;
    settings.c_cc[VSTOP] = chars.XoffChar;
}

}  // namespace

std::unique_ptr<TtyLink> TtyLink::Open(Scheduler& clock, SerialController& controller, const std::string& path,
                                       std::string* error)
{
    if (clock.Mode() != ClockMode::Real) {
        *error = "a tty port needs the machine to run in real time";
        return nullptr;
    }
    // O_NONBLOCK keeps open from waiting for a carrier and makes a full tty answer EAGAIN, which
    // Receive relies on. O_NOCTTY keeps the tty from becoming the process's controlling terminal.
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
    // CLOCAL ignores the carrier line and CREAD enables the receiver. With VMIN and VTIME at 0 a
    // read returns at once, even with nothing there.
    settings.c_cflag |= CLOCAL | CREAD;
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    ::tcsetattr(fd, TCSANOW, &settings);
    // The link owns the descriptor from here on, so later failures just return and the destructor
    // closes it.
    std::unique_ptr<TtyLink> link(new TtyLink(clock, controller, path, fd));
    if (::pipe2(link->stopPipe_, O_CLOEXEC) != 0) {
        *error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return nullptr;
    }
    {
        std::lock_guard lock(link->writeMutex_);
        link->ApplySettingsLocked();
    }
    // The listener and the reader hold a bare pointer to the link. The destructor has to remove
    // the one and join the other before the members go.
    controller.SetControlListener(
        [raw = link.get()](ULONG code, const std::vector<UCHAR>& input) { raw->OnControl(code, input); });
    Connect(controller, *link);
    // Started last, when the settings, the stop pipe and the peer are in place for the loop to
    // use.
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
    // The order matters: no new control calls, then no peer, then the reader is woken and joined.
    // Closing the descriptors earlier would leave it polling a closed or reused number.
    controller_.SetControlListener(nullptr);
    Disconnect(*this);
    if (stopPipe_[1] >= 0) {
        // The reader polls without a timeout, so this byte is what ends its wait on a silent tty.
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

// ReadLoop runs the handler with goneMutex_ held, so this waits for a call under way. The handler
// itself must not call it, or it would deadlock.
void TtyLink::SetGoneHandler(std::function<void()> onGone)
{
    std::lock_guard lock(goneMutex_);
    onGone_ = std::move(onGone);
}

void TtyLink::ApplySettingsLocked()
{
    // Starting from the current settings keeps the raw mode and whatever MapSettings does not
    // touch. If they cannot be read, appliedFrame_ and settingsApplied_ stay unchanged and Receive
    // may try again.
    termios settings{};
    if (::tcgetattr(fd_, &settings) != 0) {
        return;
    }
    const UartFrame frame = controller_.Frame();
    MapSettings(frame, controller_.Handflow(), controller_.Chars(), settings);
    ::tcsetattr(fd_, TCSANOW, &settings);
    appliedFrame_ = frame;
    settingsApplied_ = true;
}

void TtyLink::OnControl(ULONG code, const std::vector<UCHAR>& input)
{
    std::lock_guard lock(writeMutex_);
    switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
    case IOCTL_SERIAL_SET_LINE_CONTROL:
    case IOCTL_SERIAL_SET_HANDFLOW:
    case IOCTL_SERIAL_SET_CHARS:
    case IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION:
        // The values are read back from the controller and not from the input, so the tty gets the
        // settings it really holds.
        ApplySettingsLocked();
        break;
    case IOCTL_SERIAL_PURGE:
        // The mask is read only if the input is long enough. The abort bits have no effect here;
        // only the clear bits flush the tty.
        if (input.size() >= sizeof(ULONG)) {
            ULONG mask = 0;
            std::memcpy(&mask, input.data(), sizeof(mask));
            const bool receive = (mask & SERIAL_PURGE_RXCLEAR) != 0;
            const bool transmit = (mask & SERIAL_PURGE_TXCLEAR) != 0;
            if (receive || transmit) {
                ::tcflush(fd_, receive && transmit ? TCIOFLUSH : receive ? TCIFLUSH : TCOFLUSH);
            }
        }
        break;
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS: {
        const int line = (code == IOCTL_SERIAL_SET_DTR || code == IOCTL_SERIAL_CLR_DTR) ? TIOCM_DTR : TIOCM_RTS;
        const bool raise = code == IOCTL_SERIAL_SET_DTR || code == IOCTL_SERIAL_SET_RTS;
        (void)::ioctl(fd_, raise ? TIOCMBIS : TIOCMBIC, &line);  // a pty has no lines
        break;
    }
    case IOCTL_SERIAL_SET_BREAK_ON:
        (void)::ioctl(fd_, TIOCSBRK);
        break;
    case IOCTL_SERIAL_SET_BREAK_OFF:
        (void)::ioctl(fd_, TIOCCBRK);
        break;
    default:
        break;  // the controller's own (timeouts, wait mask, queues, statistics)
    }
}

// The tty's CTS input is what the controller sees as its peer's RTS.
bool TtyLink::RequestToSend() const
{
    int lines = 0;
    if (::ioctl(fd_, TIOCMGET, &lines) != 0) {
        return true;  // no modem lines: nothing holds the controller back
    }
    return (lines & TIOCM_CTS) != 0;
}

void TtyLink::Receive(const std::vector<UCHAR>& characters, const UartFrame& sentWith)
{
    std::lock_guard lock(writeMutex_);
    // Brings the tty to the sender's frame before writing if none was applied yet or the last one
    // differs.
    if (!settingsApplied_ || !(sentWith == appliedFrame_)) {
        ApplySettingsLocked();
    }
    size_t written = 0;
    while (written < characters.size()) {
        const ssize_t n = ::write(fd_, characters.data() + written, characters.size() - written);
        // A write may take only part of the data; the loop goes on from the first byte not taken.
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
            // Waits up to 100 ms for room each time the tty is full. writeMutex_ is held
            // meanwhile, so control codes wait too.
            if (::poll(&out, 1, 100) > 0) {
                continue;
            }
        }
        break;
    }
    // Counts the bytes not taken: 1000 written out of 4096 adds 3096.
    dropped_ += characters.size() - written;
}

// Runs on the reader's thread until the stop pipe has data, poll fails or the tty is gone.
void TtyLink::ReadLoop()
{
    std::vector<UCHAR> buffer(4096);
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // A stop request wins over waiting input, which is then left unread.
        if (ready < 0 || (fds[1].revents & POLLIN) != 0) {
            return;
        }
        // What arrived before a hang-up is read first; a tty that then
        // has nothing more and hangs up is gone: an adapter unplugged, or
        // the far side of a pseudo-terminal closed (a pty never comes back).
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        // With VMIN at 0 an empty read is normal, so 0 alone does not mean a hang-up; the poll
        // flags or the error code must confirm it.
        if (n <= 0) {
            const bool hungUp = (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 ||
                                (n < 0 && (errno == EIO || errno == ENXIO || errno == ENODEV));
            if (hungUp) {
                // Under the lock: once SetGoneHandler(nullptr) returned, the
                // handler is not running and never will.
                std::lock_guard lock(goneMutex_);
                if (onGone_) {
                    onGone_();
                    onGone_ = nullptr;
                }
                return;
            }
            continue;
        }
        UartPort* peer = peer_.load();
        // With no peer attached the bytes just read are discarded, not kept for later.
        if (peer == nullptr) {
            continue;
        }
        // The peer's Receive runs inside this scope, at dispatch level.
        IrqlScope dispatch(DISPATCH_LEVEL);
        // A real line decodes at the controller's own rate: nothing to garble.
        peer->Receive(std::vector<UCHAR>(buffer.begin(), buffer.begin() + n), controller_.Frame());
    }
}

}  // namespace vxa::sim::hw
