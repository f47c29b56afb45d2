// A pseudo-terminal whose slave side is reachable under a chosen path: the
// master stays with us, the path is a symbolic link to the slave device, so a
// serial client (gpsd, a terminal program) can open the path like a port.
// We never hold the slave open ourselves, so a client's open and its last
// close can be seen from the master. The link is removed when the object goes.
#pragma once

#include <termios.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/ntdef.h"
#include "tools/stop_signal.h"

namespace vxa::tools {

// Who may open the terminal: permission bits and a group (none: keep the
// system's).
struct PtyAccess {
    unsigned mode = 0660;
    std::optional<std::string> group;
};

class PtyLink {
public:
    // Opens a pty in raw mode at 921600 baud and links path to its slave. An
    // existing file at path is replaced only when it is a symbolic link (a
    // stale one of an earlier run); anything else is refused.
    static std::optional<PtyLink> Create(const std::string& path, const PtyAccess& access, std::string* error);
    ~PtyLink();
    PtyLink(PtyLink&& other) noexcept;
    PtyLink& operator=(PtyLink&&) = delete;
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    const std::string& Path() const { return path_; }
    const std::string& SlaveName() const { return slaveName_; }
    std::string AccessText() const;  // "crw-rw---- root dialout"

    // True while some client has the slave open.
    bool ClientPresent() const;
    // Waits up to timeoutMs for a client to open the slave, or for the
    // stop; true when one has it open. Woken by the open itself.
    bool WaitForClient(int timeoutMs, const StopSignal* stop = nullptr);
    // The line settings a client has put on the slave; nothing when none has
    // it open.
    std::optional<termios> ClientSettings() const;
    // The speed the terminal starts at for the next client (the receiver's
    // rate, so a client that keeps the speed it finds sees it right).
    bool SetSpeed(ULONG baud);
    // Drops what is buffered either way (between clients).
    void Flush();

    // Waits up to timeoutMs for bytes a client wrote, for the stop, or for
    // alsoEnds to be readable; empty on timeout, at the stop, when alsoEnds
    // ended the wait, or when no client has the slave open.
    std::vector<unsigned char> Read(int timeoutMs, const StopSignal* stop = nullptr, int alsoEnds = -1);
    // Writes everything, waiting while the client reads slowly; gives up on
    // a client that reads nothing for two seconds.
    void Write(const unsigned char* data, size_t length);
    // Writes what the terminal takes without waiting; returns how much.
    size_t TryWrite(const unsigned char* data, size_t length);

private:
    PtyLink(int master, std::string path, std::string slaveName);
    void DrainOpens() const;

    int master_ = -1;
    int opens_ = -1;  // inotify: the slave's opens
    std::string path_;
    std::string slaveName_;
};

// One serial control code that carries a change of the line settings.
struct SerialRequest {
    ULONG code = 0;
    std::vector<UCHAR> input;
    std::string what;  // "speed 4800"
};

// The codes that bring a port from the settings `before` (nothing: a port in
// an unknown state, every code is sent) to `after`: IOCTL_SERIAL_SET_BAUD_RATE
// for the speed, IOCTL_SERIAL_SET_LINE_CONTROL for size, parity and stop
// bits, IOCTL_SERIAL_SET_HANDFLOW for RTS/CTS and XON/XOFF flow control.
std::vector<SerialRequest> SerialRequestsFor(const std::optional<termios>& before, const termios& after);

// 921600 for B921600; 0 for a speed without a rate.
ULONG BaudOf(speed_t speed);
// B921600 for 921600; nothing for a rate without a speed.
std::optional<speed_t> SpeedOf(ULONG baud);

}  // namespace vxa::tools
