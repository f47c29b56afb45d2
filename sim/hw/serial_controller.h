// A serial controller as its driver presents it: one device that answers
// the platform's serial control codes with their records and rules, reads
// with the serial timeout semantics, writes that take line time at the
// configured rate, a receive queue of the configured size with optional
// CTS/RTS flow control, and a UART link to a peer (the receiver chip, a real
// tty, a test's own end). The same model serves the controller behind the
// Resource Hub and every COM port.
//
// Requests complete on the controller's own thread at DISPATCH_LEVEL, or a
// chosen share of those answered at once inside the sender's call.
// Settings survive closes; the receive queue, errors and pending requests do
// not. The device is exclusive: a second open is refused.
//
// Thread-safety: every member may be called from any registered thread.
// State is guarded by one lock, which is never held while a packet
// completes or the peer is called.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/host/io.h"
#include "platform/host/names.h"
#include "sim/hw/model_thread.h"
#include "sim/hw/inline_share.h"
#include "sim/hw/removal.h"
#include "sim/hw/uart_link.h"
#include "sim/hw/uart_transmitter.h"

namespace vxa::sim::hw {

// Statistics as IOCTL_SERIAL_GET_STATS reports them.
struct SERIALPERF_STATS {
    ULONG ReceivedCount;
    ULONG TransmittedCount;
    ULONG FrameErrorCount;
    ULONG SerialOverrunErrorCount;
    ULONG BufferOverrunErrorCount;
    ULONG ParityErrorCount;
};

// One control request as the controller received it.
struct SerialControlRecord {
    Ticks time;
    ULONG code;
    std::vector<UCHAR> input;
};

class SerialController final : public IoDevice, public UartPort {
public:
    static constexpr ULONG kDefaultBaudRate = 115200;
    static constexpr ULONG kMinimumBaudRate = 300;
    static constexpr ULONG kMaximumBaudRate = 3200000;
    static constexpr ULONG kDefaultQueueSize = 4096;

    // deviceName: "\Device\..."; inserted into the machine's namespace.
    SerialController(Scheduler& clock, ObjectNamespace& names, std::u16string deviceName);
    ~SerialController() override;
    SerialController(const SerialController&) = delete;
    SerialController& operator=(const SerialController&) = delete;

    const std::u16string& DeviceName() const { return deviceName_; }
    PDEVICE_OBJECT DeviceObject() { return &deviceObject_.object; }

    // ---- configuration (scenario `uart ...`, COM-port setup)
    // Rates SET_BAUD_RATE accepts; empty: any from 300 to 3200000.
    void SetAcceptedRates(std::vector<ULONG> rates);
    // The line's rate now and as its connection default (what
    // IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION restores).
    void SetBaudRate(ULONG rate);
    // The code fails with the status from now on.
    void FailCode(ULONG code, NTSTATUS status);
    // The code is never answered; such a request waits until cancelled.
    void HangCode(ULONG code);
    // From now on each read (kind Read) or write (kind Write) the controller
    // accepts and keeps pending fails once it has waited `after`: it ends
    // with the status and what it had moved so far, unless it ended first.
    // Nothing: such requests work again.
    void FailAfterAccepting(IoMajor kind, std::optional<NTSTATUS> status, Ticks after = 0);
    // Takes back FailCode, HangCode and FailAfterAccepting.
    void ClearCodeFaults();
    // What IOCTL_SERIAL_GET_COMMSTATUS reports as AmountInInQueue instead of
    // the real count; nothing: the real count.
    void ReportInQueue(std::optional<ULONG> amount);
    // The share (percent) of the requests it can answer at once whose
    // completion comes inside Submit, on the sender's thread at the
    // sender's IRQL, instead of from the controller's thread; the rest as
    // before. Requests that wait for the line are unaffected.
    void CompleteInline(unsigned percent) { inline_.Set(percent); }
    // The physical device object of the port's node (COM ports).
    void SetPhysicalDevice(PDEVICE_OBJECT physicalDevice);
    // Told of every control code after the controller has handled it, on
    // the submitting thread without the controller's lock: a real line
    // behind the model (a tty) follows the settings.
    using ControlListener = std::function<void(ULONG code, const std::vector<UCHAR>& input)>;
    void SetControlListener(ControlListener listener);
    // The device is gone: pending and new requests fail with
    // STATUS_DELETE_PENDING, opens are refused. The name leaves the namespace.
    void MarkRemoved();
    // The system's power reaches the controller: off while the system sleeps,
    // hibernates or is shut down. Off, its receiver takes nothing in and
    // what it held is lost, as a powered-down UART loses its FIFO and buffer;
    // settings and opens survive, as the port driver restores them.
    void SetSystemPowered(bool powered);

    // ---- observers (scenario `expect uart ...`, tests)
    ULONG BaudRate() const;
    UartFrame Frame() const;
    SERIAL_HANDFLOW Handflow() const;
    SERIAL_TIMEOUTS Timeouts() const;
    SERIAL_QUEUE_SIZE QueueSize() const;
    SERIAL_CHARS Chars() const;
    SERIALPERF_STATS Stats() const;
    ULONG CodeCount(ULONG code) const;
    std::vector<SerialControlRecord> ControlLog() const;
    ULONG ReadCount() const;
    ULONG WriteCount() const;
    ULONG InQueue() const;
    ULONG OpenCount() const;
    bool DataTerminalReady() const;
    // Accumulated SERIAL_ERROR_* bits not yet read by GET_COMMSTATUS.
    ULONG PendingErrors() const;

    // ---- IoDevice
    std::string Describe() const override;
    NTSTATUS Open(const IoOpenParameters& parameters, std::shared_ptr<IoFile>* file) override;
    void Close(const std::shared_ptr<IoFile>& file) override;
    void Submit(const std::shared_ptr<IoPacket>& packet) override;
    PDEVICE_OBJECT PhysicalDeviceObject() const override;
    void AddRemovalObserver(IoRemovalObserver* observer) override { removal_.Add(observer); }
    void RemoveRemovalObserver(IoRemovalObserver* observer) override { removal_.Remove(observer); }
    // The openers that follow the device's removal (a COM port runs the protocol).
    RemovalObservers& Removal() { return removal_; }

    // ---- UartPort
    void Receive(const std::vector<UCHAR>& characters, const UartFrame& sentWith) override;
    bool RequestToSend() const override;
    void ClearToSendChanged() override;
    void AttachPeer(UartPort* peer) override;
    UartPort* Peer() const override;

private:
    struct Completion {
        std::shared_ptr<IoPacket> packet;
        NTSTATUS status;
        ULONG_PTR information;
    };
    // What a locked operation leaves to do once the lock is dropped.
    struct Outbox {
        std::vector<Completion> completions;
        bool notifyPeer = false;
    };
    // A request's timers name it by its sequence number: a timer that fires
    // as its request leaves finds another one at the head and does nothing.
    struct PendingRead {
        std::shared_ptr<IoPacket> packet;
        ULONGLONG sequence = 0;
        ULONG transferred = 0;
        bool active = false;
        bool returnOnFirstCharacter = false;
        std::optional<ModelThread::ActionId> totalTimer;
        std::optional<ModelThread::ActionId> intervalTimer;
    };
    struct PendingWrite {
        std::shared_ptr<IoPacket> packet;
        ULONGLONG sequence = 0;
        std::optional<UartTransmitter::JobId> job;
        std::optional<ModelThread::ActionId> totalTimer;
    };
    struct PendingXoffCounter {
        std::shared_ptr<IoPacket> packet;
        LONG remaining;
        std::optional<ModelThread::ActionId> timer;
    };

    class File;

    // What a control code's handler leaves: a completion now, or a request
    // the controller keeps (pending).
    struct ControlOutcome {
        bool pending = false;
        NTSTATUS status = STATUS_SUCCESS;
        ULONG_PTR information = 0;
    };
    struct ControlCode {
        ULONG code;
        ControlOutcome (*handle)(SerialController&, const std::shared_ptr<IoPacket>&, Outbox&);
    };
    static const ControlCode* FindControlCode(ULONG code);
    static ControlOutcome Done(NTSTATUS status, ULONG_PTR information = 0);
    // The record into the request's output, or STATUS_BUFFER_TOO_SMALL.
    template <typename Record>
    static ControlOutcome Reply(IoPacket& packet, const Record& record);

    // Control codes, one table entry each; all run under the lock.
    void Control(const std::shared_ptr<IoPacket>& packet, Outbox& out);
    NTSTATUS SetBaudRateLocked(const IoPacket& packet);
    NTSTATUS SetLineControlLocked(const IoPacket& packet);
    NTSTATUS SetHandflowLocked(const IoPacket& packet, Outbox& out);
    NTSTATUS SetCharsLocked(const IoPacket& packet);
    NTSTATUS SetTimeoutsLocked(const IoPacket& packet);
    NTSTATUS SetQueueSizeLocked(const IoPacket& packet);
    NTSTATUS SetWaitMaskLocked(const IoPacket& packet, Outbox& out);
    NTSTATUS PurgeLocked(const IoPacket& packet, Outbox& out);
    NTSTATUS FifoControlLocked(const IoPacket& packet, Outbox& out);
    NTSTATUS ModemControlLocked(const IoPacket& packet, Outbox& out);
    NTSTATUS SetDtrLocked(bool on);
    ControlOutcome SetBreakLocked(bool on);
    ControlOutcome SetXoffLocked(bool on);
    NTSTATUS SetEscapeCharLocked(const IoPacket& packet);
    ULONG ModemStatus() const;
    ULONG DtrRtsLocked() const;
    ULONG ModemControlRegisterLocked() const;
    NTSTATUS SetRtsLocked(bool on, Outbox& out);
    void ApplyDefaultConfigurationLocked(Outbox& out);
    ULONG_PTR FillCommStatusLocked(IoPacket& packet);
    ULONG_PTR FillPropertiesLocked(IoPacket& packet) const;
    ControlOutcome WaitOnMaskLocked(const std::shared_ptr<IoPacket>& packet);
    ControlOutcome ImmediateCharLocked(const std::shared_ptr<IoPacket>& packet);
    ControlOutcome XoffCounterLocked(const std::shared_ptr<IoPacket>& packet, Outbox& out);
    void EndXoffCounterLocked(NTSTATUS status, Outbox& out);

    // Reads.
    void StartReadLocked(const std::shared_ptr<IoPacket>& packet, Outbox& out);
    void ActivateHeadReadLocked(Outbox& out);
    void ServiceHeadReadLocked(bool charactersArrived, Outbox& out);
    void FinishHeadReadLocked(NTSTATUS status, Outbox& out);
    void OnReadTimer(ULONGLONG sequence, bool total);
    void CancelReadTimersLocked(PendingRead& read);

    // Writes.
    void StartWriteLocked(const std::shared_ptr<IoPacket>& packet, Outbox& out);
    void ActivateHeadWriteLocked();
    void OnWriteDone(UartTransmitter::JobId job);
    void OnWriteTimer(ULONGLONG sequence);
    void FinishHeadWriteLocked(NTSTATUS status, ULONG sent, Outbox& out);

    // Receive side.
    void ReceiveLocked(const std::vector<UCHAR>& characters, const UartFrame& sentWith, Outbox& out);
    // One character at a time: garbled ones, flow control characters, the
    // escape and event characters. The events they raise.
    ULONG ReceiveEachLocked(const std::vector<UCHAR>& characters, const UartFrame& sentWith, Outbox& out);
    // Into the read under way, the rest into the queue while it has room.
    void StoreLocked(std::span<const UCHAR> characters);
    void UpdateFlowControlLocked(Outbox& out);
    void RaiseEventsLocked(ULONG events, Outbox& out);
    void TransmitLine(const std::vector<UCHAR>& characters);
    bool ClearToSend() const;
    void OnImmediateDone();

    // Pending requests.
    // False when the packet was cancelled before it could pend.
    bool MakeCancelableLocked(const std::shared_ptr<IoPacket>& packet);
    void OnCancel(const std::shared_ptr<IoPacket>& packet);
    // Ends a pending packet with the status (and what it moved so far).
    void EndListedLocked(const std::shared_ptr<IoPacket>& packet, NTSTATUS status, Outbox& out);
    // A read or write just accepted: armed to fail when FailAfterAccepting says so.
    void ArmAcceptedFailureLocked(const std::shared_ptr<IoPacket>& packet);
    void OnAcceptedFailure(const std::shared_ptr<IoPacket>& packet, NTSTATUS status);
    void CancelAllLocked(const File* file, NTSTATUS status, Outbox& out);
    void FailEverythingLocked(NTSTATUS status, Outbox& out);
    void ResetReceiverLocked(Outbox& out);
    void Deliver(Outbox& out);

    bool RateAcceptedLocked(ULONG rate) const;
    void FrameChangedLocked();
    ULONG BufferedOutLocked() const;

    const std::u16string deviceName_;
    ObjectNamespace& names_;
    IoDeviceObject deviceObject_{};
    ModelThread thread_;
    RemovalObservers removal_;
    InlineShare inline_;

    mutable std::mutex mutex_;
    // Settings.
    std::vector<ULONG> acceptedRates_;
    ULONG defaultRate_ = kDefaultBaudRate;
    UartFrame frame_;
    SERIAL_HANDFLOW handflow_{};
    SERIAL_TIMEOUTS timeouts_{};
    SERIAL_CHARS chars_{};
    SERIAL_QUEUE_SIZE queueSize_{kDefaultQueueSize, kDefaultQueueSize};
    ULONG waitMask_ = 0;
    ULONG fifoControl_ = 0;
    UCHAR escapeChar_ = 0;
    bool dtr_ = false;
    bool rts_ = false;
    bool loopback_ = false;
    bool breakOn_ = false;
    bool xoffHeld_ = false;       // SET_XOFF, or XOFF received with automatic transmit flow control
    bool xoffSent_ = false;       // automatic receive flow control asked the peer to stop
    bool flowHeld_ = false;       // flow control is holding the peer back
    PDEVICE_OBJECT physicalDevice_ = nullptr;
    bool removed_ = false;
    bool systemPowered_ = true;
    // Faults.
    struct AcceptedFailure {
        NTSTATUS status;
        Ticks after;
    };
    std::map<ULONG, NTSTATUS> failures_;
    std::optional<AcceptedFailure> readFailure_;
    std::optional<AcceptedFailure> writeFailure_;
    std::set<ULONG> hangs_;
    std::optional<ULONG> reportedInQueue_;
    // Per open.
    std::vector<File*> files_;
    std::deque<UCHAR> received_;
    ULONG errors_ = 0;
    ULONG history_ = 0;  // events seen while no wait was pending
    SERIALPERF_STATS stats_{};
    ULONGLONG requestSequence_ = 0;
    std::deque<PendingRead> reads_;
    std::deque<PendingWrite> writes_;
    std::optional<PendingXoffCounter> xoffCounter_;
    std::shared_ptr<IoPacket> waitOnMask_;
    std::shared_ptr<IoPacket> immediate_;
    std::vector<std::shared_ptr<IoPacket>> hung_;
    // Records.
    std::map<ULONG, ULONG> codeCounts_;
    std::vector<SerialControlRecord> log_;
    ControlListener controlListener_;
    ULONG readCount_ = 0;
    ULONG writeCount_ = 0;

    std::atomic<UartPort*> peer_{nullptr};
    std::atomic<bool> rtsOut_{false};
    std::atomic<bool> ctsHandshake_{false};
    UartTransmitter transmitter_;  // after the thread and the state its callbacks use
};

}  // namespace vxa::sim::hw
