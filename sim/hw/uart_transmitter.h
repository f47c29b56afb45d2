// The transmit side of a UART: jobs of characters go out in order, a FIFO's
// worth at a time, each burst taking the line time of its characters at the
// current frame. Before each burst the transmitter asks its gate (CTS, when
// the owner honours it) and stays held while the gate is shut or the owner
// holds it (break, XOFF); Resume re-asks the gate.
//
// Thread-safety: every member may be called from any thread. The line and
// the job callbacks run on the model thread without the transmitter's lock,
// so they may call back into it.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/hw/model_thread.h"
#include "sim/hw/uart_link.h"

namespace vxa::sim::hw {

class UartTransmitter {
public:
    using JobId = ULONGLONG;
    // Delivers a burst of characters to the line.
    using Line = std::function<void(const std::vector<UCHAR>& characters)>;
    // True while the other end lets this one send.
    using Gate = std::function<bool()>;
    // A job's last character is on the line.
    using Done = std::function<void(JobId)>;

    static constexpr ULONG kFifoDepth = 16;

    UartTransmitter(ModelThread& thread, Line line, Gate gate);
    ~UartTransmitter();
    UartTransmitter(const UartTransmitter&) = delete;
    UartTransmitter& operator=(const UartTransmitter&) = delete;

    void SetCharacterTime(Ticks time);
    // urgent: ahead of every job not yet started (an immediate character).
    JobId Send(std::vector<UCHAR> characters, Done done = {}, bool urgent = false);
    // Takes the job off; the characters already on the line, or nothing when
    // the job is unknown or already done. A burst under way is lost.
    std::optional<ULONG> Abort(JobId id);
    // Takes every job off, without their callbacks.
    void AbortAll();
    // Characters not yet on the line.
    ULONG Queued() const;
    bool Busy() const;
    // Characters in the FIFO are lost: the burst under way never reaches the
    // line, although its job counts them as sent.
    void DropFifo();
    // Held by the owner (break, XOFF) until released.
    void SetHeld(bool held);
    // True while characters wait and the gate is shut.
    bool WaitingForGate() const;
    // The gate may have opened.
    void Resume();

private:
    struct Job {
        JobId id;
        std::vector<UCHAR> characters;
        ULONG sent = 0;
        Done done;
    };
    struct Burst {
        JobId job;
        ULONG count;
        bool deliver;
        ModelThread::ActionId action;
    };

    void Pump();
    void FinishBurst(JobId job);

    ModelThread& thread_;
    const Line line_;
    const Gate gate_;
    mutable std::mutex mutex_;
    std::deque<Job> jobs_;
    std::optional<Burst> burst_;
    Ticks characterTime_ = 1;
    JobId nextJob_ = 1;
    bool held_ = false;
    bool gateShut_ = false;
    // The burst going to the line, outside the lock. Only FinishBurst uses
    // it, on the model thread, one burst at a time: its room serves them all.
    std::vector<UCHAR> lineCharacters_;
};

}  // namespace vxa::sim::hw
