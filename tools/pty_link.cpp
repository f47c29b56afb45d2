/*
 * Offers clients a pseudo-terminal as a serial port. Create opens the pair, points a symbolic link
 * at the slave and keeps the master, through which Read and Write move the bytes. The object owns
 * the master, an inotify descriptor that sees the slave being opened, and the link; its destructor
 * releases them. Whether a client is there is read from the master's hang-up state, so the slave
 * is opened here just briefly. SerialRequestsFor compares a client's termios settings with earlier
 * ones and turns the differences into serial driver requests.
 */
#include "tools/pty_link.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/serial.h"

namespace vxa::tools {
namespace {

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

template <typename Record>
std::vector<UCHAR> Bytes(const Record& record)
{
    // Copies the record as it lies in memory, so Record must be a plain structure that holds its
    // values itself.
    const auto* first = reinterpret_cast<const UCHAR*>(&record);
    return std::vector<UCHAR>(first, first + sizeof(record));
}

struct LineControl {
    UCHAR stopBits;
    UCHAR parity;
    UCHAR wordLength;
    bool operator==(const LineControl&) const = default;
};

LineControl LineControlOf(const termios& mode)
{
    UCHAR wordLength = 8;
    // CSIZE covers several bits, so the field is masked and compared as a whole. CS8 takes the
    // default.
    switch (mode.c_cflag & CSIZE) {
    case CS5:
        wordLength = 5;
        break;
    case CS6:
        wordLength = 6;
        break;
    case CS7:
        wordLength = 7;
        break;
    default:
        break;
    }
    UCHAR parity = NO_PARITY;
    // PARODD counts only together with PARENB; alone it leaves no parity.
    if ((mode.c_cflag & PARENB) != 0) {
        parity = (mode.c_cflag & PARODD) != 0 ? ODD_PARITY : EVEN_PARITY;
    }
    return {static_cast<UCHAR>((mode.c_cflag & CSTOPB) != 0 ? STOP_BITS_2 : STOP_BIT_1), parity, wordLength};
}

SERIAL_HANDFLOW HandflowOf(const termios& mode)
{
    SERIAL_HANDFLOW flow{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 0, 0};
    if ((mode.c_cflag & CRTSCTS) != 0) {
        flow.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
        // Assigned, not or-ed: RTS control and RTS handshake are values of one two-bit field, and
        // their combination would mean a third mode. It has to come before the xon/xoff flags
        // below, which it would erase.
        flow.FlowReplace = SERIAL_RTS_HANDSHAKE;
    }
    if ((mode.c_iflag & IXON) != 0) {
        flow.FlowReplace |= SERIAL_AUTO_TRANSMIT;
    }
    if ((mode.c_iflag & IXOFF) != 0) {
        flow.FlowReplace |= SERIAL_AUTO_RECEIVE;
    }
    return flow;
}

std::string FlowText(const termios& mode)
{
    std::string text = (mode.c_cflag & CRTSCTS) != 0 ? "rts/cts" : "no rts/cts";
    if ((mode.c_iflag & (IXON | IXOFF)) != 0) {
        text += ", xon/xoff";
    }
    return "flow control " + text;
}

}  // namespace

struct Rate {
    speed_t speed;
    ULONG baud;
};
// The B constants are codes that need not equal the rates they name, so the table translates both
// ways.
constexpr Rate kRates[] = {
    {B300, 300},         {B600, 600},         {B1200, 1200},       {B2400, 2400},       {B4800, 4800},
    {B9600, 9600},       {B19200, 19200},     {B38400, 38400},     {B57600, 57600},     {B115200, 115200},
    {B230400, 230400},   {B460800, 460800},   {B500000, 500000},   {B576000, 576000},   {B921600, 921600},
    {B1000000, 1000000}, {B1500000, 1500000}, {B2000000, 2000000}, {B3000000, 3000000},
};

ULONG BaudOf(speed_t speed)
{
    for (const Rate& rate : kRates) {
        if (rate.speed == speed) {
            return rate.baud;
        }
    }
    // 0 stands for a speed the table lacks, B0 among them.
    return 0;
}

std::optional<speed_t> SpeedOf(ULONG baud)
{
    for (const Rate& rate : kRates) {
        if (rate.baud == baud) {
            return rate.speed;
        }
    }
    return std::nullopt;
}

std::vector<SerialRequest> SerialRequestsFor(const std::optional<termios>& before, const termios& after)
{
    std::vector<SerialRequest> requests;
    const ULONG baud = BaudOf(cfgetospeed(&after));
    // Without earlier settings the line and flow requests are always made, and the speed one if
    // the rate is known; otherwise just what changed is sent. An unknown speed is left out, so the
    // driver is not asked for a rate of 0.
    if (baud != 0 && (!before || BaudOf(cfgetospeed(&*before)) != baud)) {
        requests.push_back({IOCTL_SERIAL_SET_BAUD_RATE, Bytes(SERIAL_BAUD_RATE{baud}), "speed " + std::to_string(baud)});
    }
    const LineControl line = LineControlOf(after);
    if (!before || !(LineControlOf(*before) == line)) {
        const SERIAL_LINE_CONTROL record{line.stopBits, line.parity, line.wordLength};
        static constexpr const char* kParity[] = {"n", "o", "e"};
        requests.push_back({IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(record),
                            "line " + std::to_string(line.wordLength) + kParity[line.parity] +
                                (line.stopBits == STOP_BITS_2 ? "2" : "1")});
    }
    const SERIAL_HANDFLOW flow = HandflowOf(after);
    const SERIAL_HANDFLOW previous = before ? HandflowOf(*before) : SERIAL_HANDFLOW{};
    // Comparing raw memory works because the record is four ULONGs with no padding between them.
    if (!before || std::memcmp(&flow, &previous, sizeof(flow)) != 0) {
        requests.push_back({IOCTL_SERIAL_SET_HANDFLOW, Bytes(flow), FlowText(after)});
    }
    return requests;
}

std::optional<PtyLink> PtyLink::Create(const std::string& path, const PtyAccess& access, std::string* error)
{
    struct stat existing {};
    // lstat looks at the link itself, so a leftover link whose terminal is gone is still found.
    // stat would follow it and fail, and symlink further down would then stop at the existing
    // name.
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISLNK(existing.st_mode)) {
            *error = path + " exists and is not a symbolic link; not replacing it";
            return std::nullopt;
        }
        if (unlink(path.c_str()) != 0) {
            *error = SystemError("cannot remove the old link " + path);
            return std::nullopt;
        }
    }
    std::optional<gid_t> owningGroup;
    if (access.group) {
        const struct group* entry = getgrnam(access.group->c_str());
        if (entry == nullptr) {
            *error = "--group " + *access.group + ": no such group";
            return std::nullopt;
        }
        // The id is copied because a later group lookup may overwrite the entry. Looking it up
        // before openpty means an unknown group leaves no descriptors to close.
        owningGroup = entry->gr_gid;
    }
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        *error = SystemError("openpty");
        return std::nullopt;
    }
    termios mode {};
    tcgetattr(slave, &mode);
    // Raw mode turns off echo, line editing and character translation, which would alter binary
    // data or send it back to where it came from.
    cfmakeraw(&mode);
    cfsetispeed(&mode, B921600);
    cfsetospeed(&mode, B921600);
    tcsetattr(slave, TCSANOW, &mode);
    // Who may open it: a client that drops to its own user (gpsd) keeps its
    // access through the group.
    const bool permitted = (!owningGroup || fchown(slave, static_cast<uid_t>(-1), *owningGroup) == 0) &&
                           fchmod(slave, static_cast<mode_t>(access.mode)) == 0;
    // A slave kept open here would count as a client in ClientPresent.
    close(slave);
    if (!permitted) {
        *error = SystemError("cannot set the permissions of " + std::string(name));
        close(master);
        return std::nullopt;
    }
    // Write relies on EAGAIN to notice a full terminal, and Read must return at once when nothing
    // is there.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    // The link is made last, so a client that finds it meets a terminal whose mode and permissions
    // are already set.
    if (symlink(name, path.c_str()) != 0) {
        *error = SystemError("cannot link " + path + " to " + name);
        close(master);
        return std::nullopt;
    }
    return PtyLink(master, path, name);
}

PtyLink::PtyLink(int master, std::string path, std::string slaveName)
    : master_(master),
      opens_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      path_(std::move(path)),
      slaveName_(std::move(slaveName))
{
    // Without the watch a wait for a client just runs to its timeout.
    if (opens_ >= 0 && inotify_add_watch(opens_, slaveName_.c_str(), IN_OPEN) < 0) {
        close(opens_);
        opens_ = -1;
    }
}

PtyLink::PtyLink(PtyLink&& other) noexcept
    : master_(other.master_),
      opens_(other.opens_),
      path_(std::move(other.path_)),
      slaveName_(std::move(other.slaveName_))
{
    // Create returns its object by moving a temporary. The -1 and the empty path keep the
    // temporary's destructor from closing the descriptors and removing the link, which now belong
    // to the new object.
    other.master_ = other.opens_ = -1;
    other.path_.clear();
}

PtyLink::~PtyLink()
{
    if (!path_.empty()) {
        unlink(path_.c_str());
    }
    for (const int fd : {master_, opens_}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

std::string PtyLink::AccessText() const
{
    struct stat info {};
    if (stat(slaveName_.c_str(), &info) != 0) {
        return "?";
    }
    std::string bits = "c";
    const char* kLetters = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) {
        // 0400 is the owner's read bit, and each shift goes on to the next letter's bit: mode 0620
        // gives "crw--w----".
        bits += (info.st_mode & (0400 >> i)) != 0 ? kLetters[i] : '-';
    }
    const passwd* owner = getpwuid(info.st_uid);
    const struct group* members = getgrgid(info.st_gid);
    return bits + " " + (owner ? owner->pw_name : std::to_string(info.st_uid)) + " " +
           (members ? members->gr_name : std::to_string(info.st_gid));
}

bool PtyLink::ClientPresent() const
{
    // The master hangs up while no one has the slave open.
    pollfd ready{master_, 0, 0};
    // poll reports POLLHUP even when no events are asked for, and the timeout of 0 makes this a
    // look without waiting.
    return poll(&ready, 1, 0) >= 0 && (ready.revents & POLLHUP) == 0;
}

bool PtyLink::WaitForClient(int timeoutMs, const StopSignal* stop)
{
    // Opens seen before the check are dropped first, so one that comes
    // after it is never missed.
    DrainOpens();
    if (ClientPresent()) {
        return true;
    }
    StopSignal::Await(opens_, POLLIN, timeoutMs, stop);
    DrainOpens();
    // Asked afresh, as the wait may have timed out or been stopped, or the client may have closed
    // the terminal again.
    return ClientPresent();
}

void PtyLink::DrainOpens() const
{
    alignas(inotify_event) char events[4096];
    // opens_ is non-blocking, so the loop ends once the queue is empty. The events' contents do
    // not matter, just that they came.
    while (opens_ >= 0 && read(opens_, events, sizeof(events)) > 0) {
    }
}

std::optional<termios> PtyLink::ClientSettings() const
{
    if (!ClientPresent()) {
        return std::nullopt;
    }
    // Asked of the master, a pseudo-terminal answers with its slave's
    // settings: one call, no open and close of the terminal each time.
    termios mode {};
    return tcgetattr(master_, &mode) == 0 ? std::optional<termios>(mode) : std::nullopt;
}

bool PtyLink::SetSpeed(ULONG baud)
{
    const std::optional<speed_t> speed = SpeedOf(baud);
    // O_NOCTTY keeps the terminal from becoming the process's controlling terminal. The open comes
    // before the speed is judged, so an unknown speed still has a descriptor to close.
    const int slave = open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (!speed || slave < 0) {
        if (slave >= 0) {
            close(slave);
        }
        return false;
    }
    termios mode {};
    // The present mode is read first, so that setting the speed leaves the client's other settings
    // as they were.
    const bool set = tcgetattr(slave, &mode) == 0 && cfsetispeed(&mode, *speed) == 0 &&
                     cfsetospeed(&mode, *speed) == 0 && tcsetattr(slave, TCSANOW, &mode) == 0;
    close(slave);
    return set;
}

void PtyLink::Flush()
{
    tcflush(master_, TCIOFLUSH);
    // What a client left unread waits in the slave's input, which a flush
    // of the master leaves alone. WaitForClient drops the open this makes.
    const int slave = open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave >= 0) {
        tcflush(slave, TCIFLUSH);
        close(slave);
    }
}

std::vector<unsigned char> PtyLink::Read(int timeoutMs, const StopSignal* stop, int alsoEnds)
{
    if (!StopSignal::Await(master_, POLLIN, timeoutMs, stop, alsoEnds)) {
        return {};
    }
    unsigned char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof(buffer));
    // A timeout, a stop and a failed read all give an empty result, so the caller cannot tell them
    // apart here.
    if (got <= 0) {
        return {};
    }
    return std::vector<unsigned char>(buffer, buffer + got);
}

void PtyLink::Write(const unsigned char* data, size_t length)
{
    size_t done = 0;
    int stalls = 0;
    while (done < length) {
        const ssize_t written = write(master_, data + done, length - done);
        if (written > 0) {
            done += static_cast<size_t>(written);
            stalls = 0;
            continue;
        }
        // EAGAIN means the terminal is full and EINTR that a signal came; both lead to another
        // try. Other errors drop the rest without telling the caller.
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        }
        pollfd ready{master_, POLLOUT, 0};
        // Twenty waits of 100 ms that run out with nothing written between them, about two
        // seconds, end the call with the rest unwritten. A write that gets through sets the count
        // back to 0.
        if (poll(&ready, 1, 100) <= 0 && ++stalls >= 20) {
            return;
        }
    }
}

size_t PtyLink::TryWrite(const unsigned char* data, size_t length)
{
    ssize_t written = -1;
    // Just an interrupted call is repeated. A full terminal and an error both give 0, and a
    // partial write gives the part that was taken.
    do {
        written = write(master_, data, length);
    } while (written < 0 && errno == EINTR);
    return written > 0 ? static_cast<size_t>(written) : 0;
}

}  // namespace vxa::tools
