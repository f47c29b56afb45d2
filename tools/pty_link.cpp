#include "tools/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vxa::tools {
namespace {

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::optional<PtyLink> PtyLink::Create(const std::string& path, std::string* error)
{
    struct stat existing {};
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
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        *error = SystemError("openpty");
        return std::nullopt;
    }
    termios mode {};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    cfsetispeed(&mode, B921600);
    cfsetospeed(&mode, B921600);
    tcsetattr(slave, TCSANOW, &mode);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (symlink(name, path.c_str()) != 0) {
        *error = SystemError("cannot link " + path + " to " + name);
        close(master);
        close(slave);
        return std::nullopt;
    }
    return PtyLink(master, slave, path, name);
}

PtyLink::PtyLink(int master, int slave, std::string path, std::string slaveName)
    : master_(master), slave_(slave), path_(std::move(path)), slaveName_(std::move(slaveName))
{
}

PtyLink::PtyLink(PtyLink&& other) noexcept
    : master_(other.master_), slave_(other.slave_), path_(std::move(other.path_)),
      slaveName_(std::move(other.slaveName_))
{
    other.master_ = -1;
    other.slave_ = -1;
    other.path_.clear();
}

PtyLink::~PtyLink()
{
    if (!path_.empty()) {
        unlink(path_.c_str());
    }
    if (master_ >= 0) {
        close(master_);
    }
    if (slave_ >= 0) {
        close(slave_);
    }
}

std::vector<unsigned char> PtyLink::Read(int timeoutMs)
{
    pollfd ready{master_, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) <= 0 || (ready.revents & POLLIN) == 0) {
        return {};
    }
    unsigned char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof(buffer));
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
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return;
        }
        // The client's input queue is full: give it a moment, and drop the
        // rest if it does not read at all.
        pollfd ready{master_, POLLOUT, 0};
        if (poll(&ready, 1, 100) <= 0 && ++stalls >= 20) {
            return;
        }
    }
}

}  // namespace vxa::tools
