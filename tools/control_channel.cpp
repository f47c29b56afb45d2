/*
 * Runs both ends of a one-command exchange over a Unix stream socket. Listen claims the path; for
 * each connection ServeOne, in the header, calls AcceptPeer, ReadCommand and Answer in that order,
 * and Answer closes the peer. RunControlClient sends one line and prints what comes back until the
 * "= STATUS" line. Both ends share ReadLine and WriteAll, so the newline is what frames the
 * messages.
 */
#include "tools/control_channel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace vxa::tools {
namespace {

constexpr size_t kMaxCommand = 4096;
constexpr int kPeerTimeoutMs = 5000;

std::optional<sockaddr_un> Address(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that the terminating NUL copied below still fits: with Linux's 108 bytes
    // of sun_path, 107 characters pass and 108 do not.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int Connect(const sockaddr_un& address)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // send may take only part of the text, so done advances by what was taken. MSG_NOSIGNAL
        // turns a write to a departed peer into an error return instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t written = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        done += static_cast<size_t>(written);
    }
    return true;
}

// Reads up to the first newline (or the end), waiting at most timeoutMs
// for each piece.
std::optional<std::string> ReadLine(int fd, int timeoutMs, size_t limit)
{
    std::string line;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) <= 0) {
            return std::nullopt;
        }
        char c = 0;
        // One byte at a time, so nothing past the newline is consumed: the client calls ReadLine
        // again on the same fd and finds the next line whole.
        const ssize_t got = read(fd, &c, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // A peer that closes without sending, as the probe in Listen does, gives no line; text
            // cut off by the close still counts as one.
            return line.empty() ? std::nullopt : std::optional<std::string>(line);
        }
        if (c == '\n') {
            return line;
        }
        // The newline is tested first, so a limit of 4096 admits 4096 characters and fails on the
        // next one.
        if (line.size() >= limit) {
            return std::nullopt;
        }
        line += c;
    }
}

}  // namespace

std::optional<ControlSocket> ControlSocket::Listen(const std::string& path, std::string* error)
{
    const std::optional<sockaddr_un> address = Address(path);
    if (!address) {
        *error = "--control " + path + ": a socket path must have 1 to 107 characters";
        return std::nullopt;
    }
    struct stat existing {};
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            *error = "--control " + path + ": exists and is not a socket; remove it or choose another path";
            return std::nullopt;
        }
        const int live = Connect(*address);
        if (live >= 0) {
            close(live);
            *error = "--control " + path + ": another serve listens on it; stop it or choose another path";
            return std::nullopt;
        }
        unlink(path.c_str());  // a stale socket of a serve that is gone
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Owner only from the start: no moment in which others could connect.
    const mode_t previous = umask(0177);
    // bind creates the file with mode 0777 less the umask: 0777 & ~0177 = 0600. The umask belongs
    // to the whole process, so it is put back at once, with errno saved first for the message
    // below.
    const int bound = bind(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address));
    const int bindError = errno;
    umask(previous);
    if (bound != 0 || listen(fd, 4) != 0) {
        *error = "--control " + path + ": " + std::strerror(bound != 0 ? bindError : errno);
        close(fd);
        return std::nullopt;
    }
    return ControlSocket(fd, path);
}

ControlSocket::ControlSocket(ControlSocket&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_))
{
    // Listen moves a temporary into its result. Emptying the source keeps that temporary's
    // destructor from closing the descriptor and removing the socket file the new object now owns.
    other.fd_ = -1;
    other.path_.clear();
}

ControlSocket::~ControlSocket()
{
    if (fd_ >= 0) {
        close(fd_);
    }
    if (!path_.empty()) {
        unlink(path_.c_str());
    }
}

// The caller must hand a returned peer to Answer, which closes it. On -1 there is nothing left to
// close: a refused peer was answered and closed here.
int ControlSocket::AcceptPeer(int timeoutMs, const StopSignal* stop)
{
    if (!StopSignal::Await(fd_, POLLIN, timeoutMs, stop)) {
        return -1;
    }
    const int peer = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
        return -1;
    }
    ucred credentials{};
    socklen_t size = sizeof(credentials);
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        (credentials.uid != getuid() && credentials.uid != 0)) {
        Answer(peer, {{"refused: this serve takes commands from its own user only"}, 2});
        return -1;
    }
    return peer;
}

std::optional<std::string> ControlSocket::ReadCommand(int peer) { return ReadLine(peer, kPeerTimeoutMs, kMaxCommand); }

void ControlSocket::Answer(int peer, const ControlReply& reply)
{
    std::string text;
    for (const std::string& line : reply.lines) {
        text += line + "\n";
    }
    text += "= " + std::to_string(reply.status) + "\n";
    WriteAll(peer, text);
    close(peer);
}

int RunControlClient(const std::string& path, const std::string& command, std::ostream& out, std::ostream& err)
{
    const std::optional<sockaddr_un> address = Address(path);
    const int fd = address ? Connect(*address) : -1;
    if (fd < 0) {
        err << "vxagnss-sim: cannot reach a serve at " << path << ": " << std::strerror(errno)
            << " (is serve running with --control " << path << "?)\n";
        return 2;
    }
    // The serve reads up to the first newline, so the rest of a command holding one would be lost;
    // such a command is turned down before anything is sent.
    if (command.find('\n') != std::string::npos || !WriteAll(fd, command + "\n")) {
        err << "vxagnss-sim: the command could not be sent (one line only)\n";
        close(fd);
        return 2;
    }
    // Commands such as sleep take real time: wait as long as the answer takes.
    for (;;) {
        const std::optional<std::string> line = ReadLine(fd, -1, 1 << 20);
        if (!line) {
            err << "vxagnss-sim: the serve at " << path << " closed without an answer\n";
            close(fd);
            return 2;
        }
        if (line->starts_with("= ")) {
            close(fd);
            return std::atoi(line->c_str() + 2);
        }
        out << *line << "\n";
    }
}

}  // namespace vxa::tools
