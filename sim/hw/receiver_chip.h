// The GNSS receiver chip: two inputs, RESET and REGPU/nSTANDBY (both start
// low; the chip runs only while both are high), and a UART at its own rate
// (921600 by default) linked to a serial controller. Running, it sends one
// epoch of NMEA 0183 sentences a second, the first half a second after it
// came up (its start-up): the built-in trajectory, the epochs of a recorded
// file, or nothing at all. It honours the controller's RTS, holding its
// output while RTS is low; an epoch that finds its output backlog full is
// dropped whole, as a receiver drops what it cannot send. It records every character that reaches its
// receive line, powered or not, as it decodes them at its own rate.
//
// Thread-safety: every member may be called from any registered thread.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/hw/gpio_controller.h"
#include "sim/hw/model_thread.h"
#include "sim/hw/uart_link.h"
#include "sim/hw/uart_transmitter.h"

namespace vxa::sim::hw {

// The epoch after the one due at `due`, fired at `now`: one epoch later, so
// a timer that fires late (as in real time) adds no drift. After a stall of
// more than an epoch the missed ones are skipped, never sent in a burst.
Ticks NextEpochDeadline(Ticks due, Ticks now);

class ReceiverChip final : public UartPort {
public:
    static constexpr ULONG kDefaultBaudRate = 921600;
    static constexpr ULONG kOutputBacklog = 4096;
    static constexpr size_t kRecordLimit = 1 << 20;

    enum class Output { Trajectory, Replay, Off };

    explicit ReceiverChip(Scheduler& clock);
    ~ReceiverChip() override;
    ReceiverChip(const ReceiverChip&) = delete;
    ReceiverChip& operator=(const ReceiverChip&) = delete;

    // ---- power
    // The inputs follow these pins of the controller from now on.
    void BindPowerLines(GpioController& gpio, ULONG resetPin, ULONG standbyPin);
    // Powered whatever the inputs say (a chip behind a COM port, with no
    // GPIO line reaching it); false: the inputs decide again.
    void SetAlwaysPowered(bool powered);
    bool ResetHigh() const;
    bool StandbyHigh() const;
    bool Running() const;

    // ---- output (scenario `chip ...`)
    void SetBaudRate(ULONG rate);
    ULONG BaudRate() const;
    void EmitTrajectory();
    // Replays the file's epochs from the next power-up (or now, when
    // running); an error text when it cannot be read.
    std::optional<std::string> ReplayFile(const std::string& path);
    void ReplayText(std::string_view text);
    void EmitNothing();
    Output CurrentOutput() const;

    // ---- records
    std::vector<UCHAR> Received() const;  // what the host sent, as the chip read it
    std::vector<UCHAR> Sent() const;      // what went out on the line (the first kRecordLimit bytes)
    ULONGLONG SentCount() const;
    ULONG Epochs() const;         // epochs put on the line
    ULONG DroppedEpochs() const;  // epochs the backlog had no room for

    // ---- UartPort
    void Receive(const std::vector<UCHAR>& characters, const UartFrame& sentWith) override;
    bool RequestToSend() const override;
    void ClearToSendChanged() override;
    void AttachPeer(UartPort* peer) override;
    UartPort* Peer() const override;

private:
    void OnLine(ULONG pin, bool high);
    void PowerChangedLocked(bool wasRunning);
    bool RunningLocked() const;
    void ScheduleEpochLocked(Ticks deadline);
    void EmitEpoch();
    void TransmitLine(const std::vector<UCHAR>& characters);
    UartFrame FrameLocked() const;

    ModelThread thread_;
    mutable std::mutex mutex_;
    GpioController* gpio_ = nullptr;
    std::vector<GpioController::WatcherId> watchers_;
    ULONG resetPin_ = 0;
    ULONG standbyPin_ = 0;
    bool reset_ = false;
    bool standby_ = false;
    bool alwaysPowered_ = false;
    ULONG baudRate_ = kDefaultBaudRate;
    Output output_ = Output::Trajectory;
    std::vector<std::vector<std::string>> replay_;
    size_t replayNext_ = 0;
    std::optional<ModelThread::ActionId> epochTimer_;
    Ticks epochDue_ = 0;  // when the scheduled epoch is due
    std::vector<UCHAR> received_;
    std::vector<UCHAR> sent_;
    ULONGLONG sentCount_ = 0;
    ULONG epochs_ = 0;
    ULONG dropped_ = 0;
    std::atomic<UartPort*> peer_{nullptr};
    UartTransmitter transmitter_;
};

}  // namespace vxa::sim::hw
