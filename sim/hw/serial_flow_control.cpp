// Flow control and the modem lines: handshake settings, DTR and RTS, the
// XOFF counter, and what the peer sees of them.
#include "sim/hw/serial_controller.h"

#include "sim/hw/serial_registers.h"

namespace vxa::sim::hw {

using namespace serial_port;

// Validates the whole record before storing any of it, so a rejected request leaves the old
// settings in force. The order after that matters: the lines follow the mode change first, then
// UpdateFlowControlLocked works out RTS and the hold from the new settings.
NTSTATUS SerialController::SetHandflowLocked(const IoPacket& packet, Outbox& out)
{
    SERIAL_HANDFLOW handflow{};
    if (!ReadInput(packet, &handflow)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Equal XON and XOFF characters are refused only while a software mode is asked for; with both
    // modes off the pair is unused and may match.
    const bool softwareFlow = (handflow.FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE)) != 0;
    // Each limit is tested for being negative before its cast, since a negative LONG would turn
    // into a huge ULONG. Both must lie in 0 to InSize. The two-bit DTR field has no mode 3, so the
    // full mask is refused as well.
    if ((handflow.ControlHandShake & SERIAL_CONTROL_INVALID) != 0 ||
        (handflow.FlowReplace & SERIAL_FLOW_INVALID) != 0 ||
        (handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK || handflow.XonLimit < 0 ||
        static_cast<ULONG>(handflow.XonLimit) > queueSize_.InSize || handflow.XoffLimit < 0 ||
        static_cast<ULONG>(handflow.XoffLimit) > queueSize_.InSize ||
        (softwareFlow && chars_.XonChar == chars_.XoffChar)) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG oldDtr = handflow_.ControlHandShake & SERIAL_DTR_MASK;
    const ULONG oldRts = handflow_.FlowReplace & SERIAL_RTS_MASK;
    handflow_ = handflow;
    // Switching a line to manual control turns it on, switching it off turns it off.
    const ULONG newDtr = handflow.ControlHandShake & SERIAL_DTR_MASK;
    // Only a change of mode moves the line, so repeating the same settings keeps what SetDtrLocked
    // last chose. In handshake mode UpdateFlowControlLocked sets dtr_ instead.
    if (newDtr != oldDtr && newDtr != SERIAL_DTR_HANDSHAKE) {
        dtr_ = newDtr == SERIAL_DTR_CONTROL;
    }
    const ULONG newRts = handflow.FlowReplace & SERIAL_RTS_MASK;
    if (newRts != oldRts && newRts == SERIAL_RTS_CONTROL) {
        rts_ = true;
    } else if (newRts != oldRts && newRts == 0) {
        rts_ = false;
    }
    // Without automatic transmit the XOFF hold has no further use and is lifted. A break may still
    // be on, so the transmitter gets breakOn_ and not plain false.
    if ((handflow.FlowReplace & SERIAL_AUTO_TRANSMIT) == 0 && xoffHeld_) {
        xoffHeld_ = false;
        transmitter_.SetHeld(breakOn_);
    }
    ctsHandshake_ = (handflow.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0;
    // The hold is decided afresh against the new limits. xoffSent_ is kept, so if an XOFF went out
    // earlier and the queue now has room, the update below sends the matching XON.
    flowHeld_ = false;
    UpdateFlowControlLocked(out);
    transmitter_.Resume();
    return STATUS_SUCCESS;
}

// Recomputes the hold, DTR, the XON/XOFF state and the RTS output from the current fields. It has
// to run after a change to received_, handflow_, rts_ or files_, or the lines go on showing the
// old state.
void SerialController::UpdateFlowControlLocked(Outbox& out)
{
    const ULONG used = static_cast<ULONG>(received_.size());
    const ULONG size = queueSize_.InSize;
    // The queue can hold more than InSize, and an unsigned subtraction would then wrap to a huge
    // free space and never stop the sender.
    const ULONG freeSpace = size > used ? size - used : 0;
    const bool rtsFlow = (handflow_.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE;
    const bool dtrFlow = (handflow_.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE;
    const bool autoReceive = (handflow_.FlowReplace & SERIAL_AUTO_RECEIVE) != 0;
    if (rtsFlow || dtrFlow || autoReceive) {
        // Stop the sender when fewer than XoffLimit bytes are free; let it
        // go on once no more than XonLimit are queued.
        if (!flowHeld_ && freeSpace < static_cast<ULONG>(handflow_.XoffLimit)) {
            flowHeld_ = true;
        } else if (flowHeld_ && used <= static_cast<ULONG>(handflow_.XonLimit)) {
            flowHeld_ = false;
        }
    } else {
        flowHeld_ = false;
    }
    if (dtrFlow) {
        dtr_ = !flowHeld_;
    }
    // A character goes out only when the hold differs from what the peer was last told. With no
    // file open nothing is sent and xoffSent_ stays as it is, so the difference is picked up by a
    // later call once a file is open.
    if (autoReceive && flowHeld_ != xoffSent_ && !files_.empty()) {
        xoffSent_ = flowHeld_;
        transmitter_.Send({flowHeld_ ? chars_.XoffChar : chars_.XonChar}, {}, true);
    }
    bool line = false;
    switch (handflow_.FlowReplace & SERIAL_RTS_MASK) {
    case 0:
        line = false;
        break;
    case SERIAL_RTS_CONTROL:
        line = rts_;
        break;
    case SERIAL_RTS_HANDSHAKE:
        line = !flowHeld_;
        break;
    case SERIAL_TRANSMIT_TOGGLE:
        line = transmitter_.Busy();
        break;
    }
    // Whatever the mode says, RTS stays low while no file is open or after removal.
    const bool asserted = line && !files_.empty() && !removed_;
    // Only an edge is reported. notifyPeer is set and never cleared here, so an earlier change in
    // the same outbox is kept.
    if (asserted != rtsOut_.load()) {
        rtsOut_ = asserted;
        out.notifyPeer = true;
    }
}

// Sets the RTS output directly, without UpdateFlowControlLocked. In a handshake or toggle mode the
// value holds only until the next update, which derives the line from the mode again.
NTSTATUS SerialController::ModemControlLocked(const IoPacket& packet, Outbox& out)
{
    ULONG mcr = 0;
    if (!ReadInput(packet, &mcr)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The register is written as it is, flow control or not.
    dtr_ = (mcr & SERIAL_MCR_DTR) != 0;
    rts_ = (mcr & SERIAL_MCR_RTS) != 0;
    loopback_ = (mcr & SERIAL_MCR_LOOP) != 0;
    const bool was = rtsOut_.load();
    rtsOut_ = rts_ && !files_.empty();
    out.notifyPeer = out.notifyPeer || was != rtsOut_.load();
    return STATUS_SUCCESS;
}

// Refused under DTR handshake, where UpdateFlowControlLocked would overwrite dtr_. No outbox is
// needed: the peer interface carries RTS but not DTR.
NTSTATUS SerialController::SetDtrLocked(bool on)
{
    if ((handflow_.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) {
        return STATUS_INVALID_PARAMETER;
    }
    dtr_ = on;
    return STATUS_SUCCESS;
}

// With RTS control disabled (mode 0) the request succeeds and rts_ is stored, but the output stays
// low, because the update takes rts_ only in SERIAL_RTS_CONTROL mode.
NTSTATUS SerialController::SetRtsLocked(bool on, Outbox& out)
{
    const ULONG mode = handflow_.FlowReplace & SERIAL_RTS_MASK;
    if (mode == SERIAL_RTS_HANDSHAKE || mode == SERIAL_TRANSMIT_TOGGLE) {
        return STATUS_INVALID_PARAMETER;
    }
    rts_ = on;
    UpdateFlowControlLocked(out);
    return STATUS_SUCCESS;
}

void SerialController::ApplyDefaultConfigurationLocked(Outbox& out)
{
    // The connection's own settings: rate, 8 data bits, no parity, one stop
    // bit, lines on and no flow control.
    frame_ = UartFrame{defaultRate_, 8, NO_PARITY, STOP_BIT_1};
    // The limits follow the present InSize, which may have grown since the start: 4096 gives an
    // XonLimit of 2048 and an XoffLimit of 512.
    handflow_ = DefaultHandflow(queueSize_.InSize);
    dtr_ = true;
    rts_ = true;
    ctsHandshake_ = false;
    flowHeld_ = false;
    xoffHeld_ = false;
    transmitter_.SetHeld(breakOn_);
    FrameChangedLocked();
    UpdateFlowControlLocked(out);
    transmitter_.Resume();
}

// Sends the XOFF character and leaves the packet pending in xoffCounter_. At most one counter is
// pending. The timer, a cancel or a newer counter ends it through EndXoffCounterLocked.
SerialController::ControlOutcome SerialController::XoffCounterLocked(const std::shared_ptr<IoPacket>& packet,
                                                                     Outbox& out)
{
    SERIAL_XOFF_COUNTER counter{};
    if (!ReadInput(*packet, &counter)) {
        return Done(STATUS_BUFFER_TOO_SMALL);
    }
    if (counter.Counter <= 0) {
        return Done(STATUS_INVALID_PARAMETER);
    }
    if (xoffCounter_) {
        // A newer counter supersedes the one under way.
        EndXoffCounterLocked(STATUS_SERIAL_MORE_WRITES, out);
    }
    transmitter_.Send({counter.XoffChar});
    xoffCounter_ = PendingXoffCounter{packet, counter.Counter, std::nullopt};
    // A zero timeout arms no timer, so the request then has no time limit.
    if (counter.Timeout != 0) {
        std::weak_ptr<IoPacket> weak = packet;
        xoffCounter_->timer = thread_.At(thread_.Now() + Milliseconds(counter.Timeout), [this, weak] {
            Outbox out;
            {
                std::lock_guard lock(mutex_);
                auto pending = weak.lock();
                // The timer may fire after its packet has ended and another counter has taken the
                // slot. Comparing packets keeps it from ending the wrong one.
                if (!xoffCounter_ || xoffCounter_->packet != pending) {
                    return;
                }
                // This timer is the one now running, so it is forgotten first; otherwise
                // EndXoffCounterLocked would try to cancel it.
                xoffCounter_->timer.reset();
                EndXoffCounterLocked(STATUS_SERIAL_COUNTER_TIMEOUT, out);
            }
            Deliver(out);
        });
    }
    // A packet cancelled before its handler was set is taken back here and completed by the return
    // value. It must not go to the outbox too, or it would complete twice.
    if (!MakeCancelableLocked(packet)) {
        if (xoffCounter_->timer) {
            thread_.Cancel(*xoffCounter_->timer);
        }
        xoffCounter_.reset();
        return Done(STATUS_CANCELLED);
    }
    return ControlOutcome{true};
}

// Needs a pending counter: xoffCounter_ is dereferenced unchecked. The packet is moved into the
// outbox before the slot is emptied.
void SerialController::EndXoffCounterLocked(NTSTATUS status, Outbox& out)
{
    if (xoffCounter_->timer) {
        thread_.Cancel(*xoffCounter_->timer);
    }
    xoffCounter_->packet->ClearCancelHandler();
    out.completions.push_back({std::move(xoffCounter_->packet), status, 0});
    xoffCounter_.reset();
}

// Takes no lock; peer_ is atomic. An attached peer shows as DSR and DCD, its RTS as CTS: 0xB0 with
// RTS up, 0xA0 with it down, 0 with no peer.
ULONG SerialController::ModemStatus() const
{
    UartPort* peer = peer_.load();
    ULONG modem = 0;
    if (peer != nullptr) {
        modem |= SERIAL_MSR_DSR | SERIAL_MSR_DCD;
        if (peer->RequestToSend()) {
            modem |= SERIAL_MSR_CTS;
        }
    }
    return modem;
}

// RTS is reported from rtsOut_, the line as driven, and not from rts_, the requested state.
ULONG SerialController::DtrRtsLocked() const
{
    return (dtr_ ? SERIAL_DTR_STATE : 0) | (rtsOut_.load() ? SERIAL_RTS_STATE : 0);
}

ULONG SerialController::ModemControlRegisterLocked() const
{
    return (dtr_ ? SERIAL_MCR_DTR : 0) | (rtsOut_.load() ? SERIAL_MCR_RTS : 0) | (loopback_ ? SERIAL_MCR_LOOP : 0);
}

// Readable without the mutex, as both fields are atomic. Under CTS handshake a missing peer counts
// as not ready, so AttachPeer has to resume the transmitter.
bool SerialController::ClearToSend() const
{
    if (!ctsHandshake_.load()) {
        return true;
    }
    UartPort* peer = peer_.load();
    return peer != nullptr && peer->RequestToSend();
}

bool SerialController::RequestToSend() const
{
    return rtsOut_.load();
}

void SerialController::ClearToSendChanged()
{
    transmitter_.Resume();
}

void SerialController::AttachPeer(UartPort* peer)
{
    peer_ = peer;
    transmitter_.Resume();
}

UartPort* SerialController::Peer() const
{
    return peer_.load();
}

}  // namespace vxa::sim::hw
