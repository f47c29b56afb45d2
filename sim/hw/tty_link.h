// A real Linux tty (a USB serial adapter, a pseudo-terminal) as the far end
// of a serial controller: what the host transmits is written to the tty,
// what the tty delivers is received by the controller. The tty runs raw and
// follows the serial control codes the controller handles, mapped to
// termios where termios has them:
//   SET_BAUD_RATE, SET_LINE_CONTROL, APPLY_DEFAULT_CONFIGURATION: speed,
//     CSIZE, PARENB/PARODD/CMSPAR, CSTOPB;
//   SET_HANDFLOW: CRTSCTS for CTS handshake or RTS handshake, IXON/IXOFF
//     for automatic transmit/receive XON/XOFF; SET_CHARS: VSTART/VSTOP;
//   PURGE: tcflush of the receive and/or transmit side;
//   SET_DTR/CLR_DTR, SET_RTS/CLR_RTS: TIOCMBIS/TIOCMBIC;
//   SET_BREAK_ON/OFF: TIOCSBRK/TIOCCBRK;
//   the CTS line the controller reports (modem status, flow control):
//     TIOCMGET, asserted on a tty that has no modem lines (a pty).
// Timeouts, wait masks and queue sizes stay the controller's own: they say
// how the port's driver answers its client, and the model reads the tty
// continuously into its queue. Real time only: the reader waits on the tty
// itself, outside the machine's clock.
//
// Removal: when the tty hangs up (an adapter unplugged, the
// pseudo-terminal's other side closed: a pty never comes back), onGone is
// called once, on the reader's thread, after what arrived before.
//
// Thread-safety: every member may be called from any registered thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/hw/serial_controller.h"

namespace vxa::sim::hw {

class TtyLink final : public UartPort {
public:
    // Opens and configures the tty and links it to the controller; an error
    // text when it cannot (or when the machine runs in virtual time).
    static std::unique_ptr<TtyLink> Open(Scheduler& clock, SerialController& controller, const std::string& path,
                                         std::string* error);
    // Called once when the tty went away (it must not block); nullptr
    // disarms it, after a call under way has returned.
    void SetGoneHandler(std::function<void()> onGone);
    ~TtyLink() override;
    TtyLink(const TtyLink&) = delete;
    TtyLink& operator=(const TtyLink&) = delete;

    const std::string& Path() const { return path_; }
    // Bytes written to the tty that it did not take.
    ULONGLONG Dropped() const { return dropped_.load(); }

    // ---- UartPort
    void Receive(const std::vector<UCHAR>& characters, const UartFrame& sentWith) override;
    bool RequestToSend() const override;
    void ClearToSendChanged() override {}
    void AttachPeer(UartPort* peer) override { peer_ = peer; }
    UartPort* Peer() const override { return peer_.load(); }

private:
    TtyLink(Scheduler& clock, SerialController& controller, std::string path, int fd);
    void ReadLoop();
    // Settings the controller now has, as termios; with writeMutex_ held.
    void ApplySettingsLocked();
    void OnControl(ULONG code, const std::vector<UCHAR>& input);

    SerialController& controller_;
    const std::string path_;
    const int fd_;
    int stopPipe_[2] = {-1, -1};
    std::mutex writeMutex_;  // the tty's settings and writes
    UartFrame appliedFrame_{};
    bool settingsApplied_ = false;
    std::mutex goneMutex_;
    std::function<void()> onGone_;
    std::atomic<UartPort*> peer_{nullptr};
    std::atomic<ULONGLONG> dropped_{0};
    std::unique_ptr<Thread> reader_;  // last: joined first
};

}  // namespace vxa::sim::hw
