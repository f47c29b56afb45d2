// A real Linux tty (a USB serial adapter, a pseudo-terminal) as the far end
// of a serial controller: what the host transmits is written to the tty,
// what the tty delivers is received by the controller. The tty runs raw at
// the controller's rate, which follows every change of it. Real time only:
// the reader waits on the tty itself, outside the machine's clock.
//
// Thread-safety: every member may be called from any registered thread.
#pragma once

#include <atomic>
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
    ~TtyLink() override;
    TtyLink(const TtyLink&) = delete;
    TtyLink& operator=(const TtyLink&) = delete;

    const std::string& Path() const { return path_; }
    // Bytes written to the tty that it did not take.
    ULONGLONG Dropped() const { return dropped_.load(); }

    // ---- UartPort
    void Receive(const std::vector<UCHAR>& characters, const UartFrame& sentWith) override;
    bool RequestToSend() const override { return true; }
    void ClearToSendChanged() override {}
    void AttachPeer(UartPort* peer) override { peer_ = peer; }
    UartPort* Peer() const override { return peer_.load(); }

private:
    TtyLink(Scheduler& clock, SerialController& controller, std::string path, int fd);
    void ReadLoop();
    void ApplyRate(ULONG rate);

    SerialController& controller_;
    const std::string path_;
    const int fd_;
    int stopPipe_[2] = {-1, -1};
    std::mutex writeMutex_;
    ULONG appliedRate_ = 0;
    std::atomic<UartPort*> peer_{nullptr};
    std::atomic<ULONGLONG> dropped_{0};
    std::unique_ptr<Thread> reader_;  // last: joined first
};

}  // namespace vxa::sim::hw
