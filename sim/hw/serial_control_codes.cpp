// The control codes: one table entry per code, each answering from or into
// the controller's settings and status.
#include "sim/hw/serial_controller.h"

#include "sim/hw/serial_registers.h"

namespace vxa::sim::hw {

using namespace serial_port;

// Builds an outcome that is finished: Control sees pending as false and queues the packet's
// completion with this status and byte count.
SerialController::ControlOutcome SerialController::Done(NTSTATUS status, ULONG_PTR information)
{
    return ControlOutcome{false, status, information};
}

// Answers a query with one fixed-size record. The size test comes first, so a short output buffer
// gets an error and no partial record.
template <typename Record>
SerialController::ControlOutcome SerialController::Reply(IoPacket& packet, const Record& record)
{
    if (!OutputFits(packet, sizeof(Record))) {
        return Done(STATUS_BUFFER_TOO_SMALL);
    }
    return Done(STATUS_SUCCESS, WriteOutput(packet, record));
}

// Searches the table from the start and returns null for an unlisted code. The handlers capture
// nothing and receive the controller as an argument, so one static table serves all controllers
// and the returned pointer stays valid. Handlers run under the controller's mutex, taken in
// Submit.
const SerialController::ControlCode* SerialController::FindControlCode(ULONG code)
{
    using C = SerialController&;
    using P = const std::shared_ptr<IoPacket>&;
    using O = Outbox&;
    static const ControlCode kCodes[] = {
        {IOCTL_SERIAL_SET_BAUD_RATE, [](C c, P p, O) { return Done(c.SetBaudRateLocked(*p)); }},
        {IOCTL_SERIAL_GET_BAUD_RATE, [](C c, P p, O) { return Reply(*p, SERIAL_BAUD_RATE{c.frame_.baudRate}); }},
        {IOCTL_SERIAL_SET_QUEUE_SIZE, [](C c, P p, O) { return Done(c.SetQueueSizeLocked(*p)); }},
        {IOCTL_SERIAL_SET_LINE_CONTROL, [](C c, P p, O) { return Done(c.SetLineControlLocked(*p)); }},
        {IOCTL_SERIAL_GET_LINE_CONTROL,
         [](C c, P p, O) {
             // The initializers follow the record's field order: stop bits, parity, word length.
             return Reply(*p, SERIAL_LINE_CONTROL{c.frame_.stopBits, c.frame_.parity, c.frame_.wordLength});
         }},
        {IOCTL_SERIAL_SET_BREAK_ON, [](C c, P, O) { return c.SetBreakLocked(true); }},
        {IOCTL_SERIAL_SET_BREAK_OFF, [](C c, P, O) { return c.SetBreakLocked(false); }},
        {IOCTL_SERIAL_IMMEDIATE_CHAR, [](C c, P p, O) { return c.ImmediateCharLocked(p); }},
        {IOCTL_SERIAL_SET_TIMEOUTS, [](C c, P p, O) { return Done(c.SetTimeoutsLocked(*p)); }},
        {IOCTL_SERIAL_GET_TIMEOUTS, [](C c, P p, O) { return Reply(*p, c.timeouts_); }},
        {IOCTL_SERIAL_SET_DTR, [](C c, P, O) { return Done(c.SetDtrLocked(true)); }},
        {IOCTL_SERIAL_CLR_DTR, [](C c, P, O) { return Done(c.SetDtrLocked(false)); }},
        {IOCTL_SERIAL_RESET_DEVICE, [](C, P, O) { return Done(STATUS_SUCCESS); }},
        {IOCTL_SERIAL_SET_RTS, [](C c, P, O o) { return Done(c.SetRtsLocked(true, o)); }},
        {IOCTL_SERIAL_CLR_RTS, [](C c, P, O o) { return Done(c.SetRtsLocked(false, o)); }},
        {IOCTL_SERIAL_SET_XOFF, [](C c, P, O) { return c.SetXoffLocked(true); }},
        {IOCTL_SERIAL_SET_XON, [](C c, P, O) { return c.SetXoffLocked(false); }},
        {IOCTL_SERIAL_GET_WAIT_MASK, [](C c, P p, O) { return Reply(*p, c.waitMask_); }},
        {IOCTL_SERIAL_SET_WAIT_MASK, [](C c, P p, O o) { return Done(c.SetWaitMaskLocked(*p, o)); }},
        {IOCTL_SERIAL_WAIT_ON_MASK, [](C c, P p, O) { return c.WaitOnMaskLocked(p); }},
        {IOCTL_SERIAL_PURGE, [](C c, P p, O o) { return Done(c.PurgeLocked(*p, o)); }},
        {IOCTL_SERIAL_GET_CHARS, [](C c, P p, O) { return Reply(*p, c.chars_); }},
        {IOCTL_SERIAL_SET_CHARS, [](C c, P p, O) { return Done(c.SetCharsLocked(*p)); }},
        {IOCTL_SERIAL_GET_HANDFLOW, [](C c, P p, O) { return Reply(*p, c.handflow_); }},
        {IOCTL_SERIAL_SET_HANDFLOW, [](C c, P p, O o) { return Done(c.SetHandflowLocked(*p, o)); }},
        {IOCTL_SERIAL_GET_MODEMSTATUS, [](C c, P p, O) { return Reply(*p, c.ModemStatus()); }},
        {IOCTL_SERIAL_GET_COMMSTATUS,
         [](C c, P p, O) {
             // Tested before the fill because FillCommStatusLocked clears errors_; a request with
             // too small a buffer must not lose them.
             if (!OutputFits(*p, sizeof(SERIAL_STATUS))) {
                 return Done(STATUS_BUFFER_TOO_SMALL);
             }
             return Done(STATUS_SUCCESS, c.FillCommStatusLocked(*p));
         }},
        {IOCTL_SERIAL_XOFF_COUNTER, [](C c, P p, O o) { return c.XoffCounterLocked(p, o); }},
        {IOCTL_SERIAL_GET_PROPERTIES,
         [](C c, P p, O) {
             // FillPropertiesLocked does no size check of its own and relies on this one.
             if (!OutputFits(*p, sizeof(SERIAL_COMMPROP))) {
                 return Done(STATUS_BUFFER_TOO_SMALL);
             }
             return Done(STATUS_SUCCESS, c.FillPropertiesLocked(*p));
         }},
        {IOCTL_SERIAL_GET_DTRRTS, [](C c, P p, O) { return Reply(*p, c.DtrRtsLocked()); }},
        {IOCTL_SERIAL_LSRMST_INSERT, [](C c, P p, O) { return Done(c.SetEscapeCharLocked(*p)); }},
        // No provider-specific configuration: size 0.
        {IOCTL_SERIAL_CONFIG_SIZE, [](C, P p, O) { return Reply(*p, ULONG{0}); }},
        // CONFIG_SIZE reports no configuration block, so there is none to get or set.
        {IOCTL_SERIAL_GET_COMMCONFIG, [](C, P, O) { return Done(STATUS_INVALID_PARAMETER); }},
        {IOCTL_SERIAL_SET_COMMCONFIG, [](C, P, O) { return Done(STATUS_INVALID_PARAMETER); }},
        {IOCTL_SERIAL_GET_STATS, [](C c, P p, O) { return Reply(*p, c.stats_); }},
        {IOCTL_SERIAL_CLEAR_STATS,
         [](C c, P, O) {
             c.stats_ = SERIALPERF_STATS{};
             return Done(STATUS_SUCCESS);
         }},
        {IOCTL_SERIAL_GET_MODEM_CONTROL, [](C c, P p, O) { return Reply(*p, c.ModemControlRegisterLocked()); }},
        {IOCTL_SERIAL_SET_MODEM_CONTROL, [](C c, P p, O o) { return Done(c.ModemControlLocked(*p, o)); }},
        {IOCTL_SERIAL_SET_FIFO_CONTROL, [](C c, P p, O o) { return Done(c.FifoControlLocked(*p, o)); }},
        {IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION,
         [](C c, P, O o) {
             c.ApplyDefaultConfigurationLocked(o);
             return Done(STATUS_SUCCESS);
         }},
    };
    for (const ControlCode& entry : kCodes) {
        if (entry.code == code) {
            return &entry;
        }
    }
    return nullptr;
}

// Handles one device control request with the mutex held. The code is counted and logged first, so
// requests that are made to hang or fail show up in the counts and the log too. A configured hang
// wins over a configured failure, and either one keeps the table's handler from running, so
// settings stay unchanged.
void SerialController::Control(const std::shared_ptr<IoPacket>& packet, Outbox& out)
{
    const ULONG code = packet->ioControlCode;
    ++codeCounts_[code];
    SerialControlRecord record{thread_.Now(), code, {}};
    if (packet->inputBuffer != nullptr) {
        const auto* bytes = static_cast<const UCHAR*>(packet->inputBuffer);
        // At most 64 input bytes are kept: a 200-byte input is logged as its first 64, a 4-byte
        // one whole.
        record.input.assign(bytes, bytes + std::min<ULONG>(packet->inputLength, 64));
    }
    // Must happen before the early returns below, since Submit takes the listener's input from
    // log_.back() right after this method.
    log_.push_back(std::move(record));

    if (hangs_.count(code) != 0) {
        hung_.push_back(packet);
        // If the packet cannot be made cancelable, it is taken off hung_ again and completed as
        // cancelled rather than left with nothing to end it.
        if (!MakeCancelableLocked(packet)) {
            hung_.pop_back();
            out.completions.push_back({packet, STATUS_CANCELLED, 0});
        }
        return;
    }
    if (auto failure = failures_.find(code); failure != failures_.end()) {
        out.completions.push_back({packet, failure->second, 0});
        return;
    }
    // A code not in the table gets what a serial port's driver answers to a
    // code it does not know (the serial enumerator's codes included: no
    // enumerator sits above).
    const ControlCode* entry = FindControlCode(code);
    const ControlOutcome outcome = entry != nullptr ? entry->handle(*this, packet, out) : Done(STATUS_INVALID_PARAMETER);
    // A pending packet is held by the controller and completed later; queueing it here as well
    // would complete it twice.
    if (!outcome.pending) {
        out.completions.push_back({packet, outcome.status, outcome.information});
    }
}

// Break and XOFF hold the transmitter independently, so the hold is recomputed from both flags.
// With XOFF still set, turning break off calls SetHeld(true) and output stays stopped until XON.
SerialController::ControlOutcome SerialController::SetBreakLocked(bool on)
{
    breakOn_ = on;
    transmitter_.SetHeld(breakOn_ || xoffHeld_);
    return Done(STATUS_SUCCESS);
}

// Mirrors SetBreakLocked: XON releases the transmitter only if no break is on.
SerialController::ControlOutcome SerialController::SetXoffLocked(bool on)
{
    xoffHeld_ = on;
    transmitter_.SetHeld(breakOn_ || xoffHeld_);
    return Done(STATUS_SUCCESS);
}

// Zero is accepted whatever the flow control settings. A nonzero escape character is refused while
// XON/XOFF flow control is on in either direction and it equals one of the two flow characters:
// with XonChar 0x11 and SERIAL_AUTO_TRANSMIT set, 0x11 is refused and escapeChar_ keeps its old
// value.
NTSTATUS SerialController::SetEscapeCharLocked(const IoPacket& packet)
{
    UCHAR escape = 0;
    if (!ReadInput(packet, &escape)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (escape != 0 && (handflow_.FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE)) != 0 &&
        (escape == chars_.XonChar || escape == chars_.XoffChar)) {
        return STATUS_INVALID_PARAMETER;
    }
    escapeChar_ = escape;
    return STATUS_SUCCESS;
}

// A configured list replaces the range instead of narrowing it, so a listed rate is accepted even
// outside the minimum and maximum. An empty list means the range applies, with both ends included.
bool SerialController::RateAcceptedLocked(ULONG rate) const
{
    if (acceptedRates_.empty()) {
        return rate >= kMinimumBaudRate && rate <= kMaximumBaudRate;
    }
    return std::find(acceptedRates_.begin(), acceptedRates_.end(), rate) != acceptedRates_.end();
}

NTSTATUS SerialController::SetBaudRateLocked(const IoPacket& packet)
{
    SERIAL_BAUD_RATE rate{};
    if (!ReadInput(packet, &rate)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Checked before frame_ is touched, so a refused rate leaves the current one in force.
    if (!RateAcceptedLocked(rate.BaudRate)) {
        return STATUS_INVALID_PARAMETER;
    }
    frame_.baudRate = rate.BaudRate;
    // Comes after the assignment so that it works from the new rate.
    FrameChangedLocked();
    return STATUS_SUCCESS;
}

NTSTATUS SerialController::SetLineControlLocked(const IoPacket& packet)
{
    SERIAL_LINE_CONTROL line{};
    if (!ReadInput(packet, &line)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The three fields are judged together before one is stored, so a refused request leaves the
    // frame whole. Example: 7 data bits with 1.5 stop bits fails stopValid, while 5 data bits with
    // 1.5 passes.
    const bool wordValid = line.WordLength >= 5 && line.WordLength <= 8;
    const bool parityValid = line.Parity <= SPACE_PARITY;
    // One and a half stop bits go only with five data bits, two never do.
    const bool stopValid = line.StopBits == STOP_BIT_1 || (line.StopBits == STOP_BITS_1_5 && line.WordLength == 5) ||
                           (line.StopBits == STOP_BITS_2 && line.WordLength != 5);
    if (!wordValid || !parityValid || !stopValid) {
        return STATUS_INVALID_PARAMETER;
    }
    frame_.wordLength = line.WordLength;
    frame_.parity = line.Parity;
    frame_.stopBits = line.StopBits;
    // Called once, after all three fields are set, so it does not see a half-updated frame.
    FrameChangedLocked();
    return STATUS_SUCCESS;
}

NTSTATUS SerialController::SetCharsLocked(const IoPacket& packet)
{
    SERIAL_CHARS chars{};
    if (!ReadInput(packet, &chars)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Equal XON and XOFF characters matter only while software flow control is on, as one received
    // byte would then mean both stop and resume. With it off, they are stored as given.
    const bool softwareFlow = (handflow_.FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE)) != 0;
    if (softwareFlow && chars.XonChar == chars.XoffChar) {
        return STATUS_INVALID_PARAMETER;
    }
    chars_ = chars;
    return STATUS_SUCCESS;
}

// Installs a new event mask. Both checks come before the pending wait is touched, so a short or
// invalid input leaves the old mask, its history and its wait as they were.
NTSTATUS SerialController::SetWaitMaskLocked(const IoPacket& packet, Outbox& out)
{
    ULONG mask = 0;
    if (!ReadInput(packet, &mask)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if ((mask & ~SERIAL_EV_VALID) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // A new mask ends the wait under way with no event.
    if (waitOnMask_) {
        std::shared_ptr<IoPacket> wait = std::move(waitOnMask_);
        waitOnMask_.reset();
        const ULONG none = 0;
        // WaitOnMaskLocked stored this packet only after checking that its output buffer holds a
        // ULONG, so the copy fits.
        std::memcpy(wait->outputBuffer, &none, sizeof none);
        out.completions.push_back({wait, STATUS_SUCCESS, sizeof(ULONG)});
    }
    waitMask_ = mask;
    // Events collected under the old mask must not satisfy a wait made under the new one.
    history_ = 0;
    return STATUS_SUCCESS;
}

// Ends at once if an event in the mask has already been seen, and otherwise parks the packet in
// waitOnMask_ until RaiseEventsLocked or a new mask completes it.
SerialController::ControlOutcome SerialController::WaitOnMaskLocked(const std::shared_ptr<IoPacket>& packet)
{
    if (!OutputFits(*packet, sizeof(ULONG))) {
        return Done(STATUS_BUFFER_TOO_SMALL);
    }
    // There is a single slot for a waiting packet, and with an empty mask no event could ever end
    // the wait.
    if (waitMask_ == 0 || waitOnMask_) {
        return Done(STATUS_INVALID_PARAMETER);
    }
    if ((history_ & waitMask_) != 0) {
        const ULONG events = history_ & waitMask_;
        // The events are handed over together and then forgotten. With mask 0x9 and history 0x9,
        // this wait returns 0x9 and the next one starts from an empty history.
        history_ = 0;
        return Done(STATUS_SUCCESS, WriteOutput(*packet, events));
    }
    waitOnMask_ = packet;
    if (!MakeCancelableLocked(packet)) {
        // Frees the slot again; otherwise later waits would be refused as if this one were still
        // under way.
        waitOnMask_.reset();
        return Done(STATUS_CANCELLED);
    }
    // Pending: Control queues no completion, and the status and information fields are not used.
    return ControlOutcome{true};
}

// Events outside the mask are dropped. The rest go either to the waiting packet or into history_
// for the next wait, not to both, so an event is reported once. Example: mask 0x9 and events 0x3
// leave 0x1 to report. Needs the mutex held.
void SerialController::RaiseEventsLocked(ULONG events, Outbox& out)
{
    const ULONG seen = events & waitMask_;
    if (seen == 0) {
        return;
    }
    if (waitOnMask_) {
        // Detached before the completion is queued, so that a late cancel does not act on a packet
        // already being finished.
        waitOnMask_->ClearCancelHandler();
        std::memcpy(waitOnMask_->outputBuffer, &seen, sizeof seen);
        out.completions.push_back({std::move(waitOnMask_), STATUS_SUCCESS, sizeof(ULONG)});
        waitOnMask_.reset();
        return;
    }
    // ORed in, so several events before the next wait add up; a repeated event still counts as one
    // bit.
    history_ |= seen;
}

// Sends one character on behalf of the packet, which stays in immediate_ until the transmitter
// reports the job done. A second request during that time is refused because there is one slot.
SerialController::ControlOutcome SerialController::ImmediateCharLocked(const std::shared_ptr<IoPacket>& packet)
{
    UCHAR character = 0;
    if (!ReadInput(*packet, &character)) {
        return Done(STATUS_BUFFER_TOO_SMALL);
    }
    if (immediate_) {
        return Done(STATUS_INVALID_PARAMETER);
    }
    // Stored before the send, since OnImmediateDone finds the packet to complete through this
    // field.
    immediate_ = packet;
    transmitter_.Send({character}, [this](UartTransmitter::JobId) { OnImmediateDone(); }, true);
    return ControlOutcome{true};
}

// Runs as the transmitter's callback and takes the mutex itself, so it must not be called with the
// mutex held. If immediate_ is already empty, there is nothing to complete. The completion is
// delivered after the lock is released.
void SerialController::OnImmediateDone()
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (immediate_) {
            immediate_->ClearCancelHandler();
            out.completions.push_back({std::move(immediate_), STATUS_SUCCESS, 0});
            immediate_.reset();
        }
    }
    Deliver(out);
}

// Fills the status record and, as a side effect, resets the pending errors, so two reads in a row
// report an error once. The caller must have checked the output size. Hold reasons add up: a break
// during XOFF sets both bits.
ULONG_PTR SerialController::FillCommStatusLocked(IoPacket& packet)
{
    SERIAL_STATUS status{};
    status.Errors = errors_;
    errors_ = 0;  // reading the status clears the errors
    if (xoffHeld_) {
        status.HoldReasons |= SERIAL_TX_WAITING_FOR_XON;
    }
    if (xoffSent_) {
        status.HoldReasons |= SERIAL_TX_WAITING_XOFF_SENT;
    }
    if (breakOn_) {
        status.HoldReasons |= SERIAL_TX_WAITING_ON_BREAK;
    }
    if (transmitter_.WaitingForGate()) {
        status.HoldReasons |= SERIAL_TX_WAITING_FOR_CTS;
    }
    // A value set through ReportInQueue takes the place of the real count here; the received bytes
    // themselves are not affected.
    status.AmountInInQueue = reportedInQueue_.value_or(static_cast<ULONG>(received_.size()));
    status.AmountInOutQueue = BufferedOutLocked();
    status.EofReceived = FALSE;
    status.WaitForImmediate = immediate_ ? TRUE : FALSE;
    return WriteOutput(packet, status);
}

// Describes the port's abilities. Fields not set here stay zero from the initializer. The caller
// has already checked the buffer size.
ULONG_PTR SerialController::FillPropertiesLocked(IoPacket& packet) const
{
    SERIAL_COMMPROP properties{};
    properties.PacketLength = sizeof(SERIAL_COMMPROP);
    properties.PacketVersion = 2;
    properties.ServiceMask = 1;  // serial communications
    properties.MaxBaud = SERIAL_BAUD_USER;
    properties.ProvSubType = 1;  // RS-232
    properties.ProvCapabilities = 0xFF;  // DTR/DSR, RTS/CTS, RLSD, parity check, XON/XOFF, settable XON/XOFF, timeouts
    properties.SettableParams = 0x7F;
    properties.SettableBaud = SERIAL_BAUD_USER;
    for (const StandardRate& standard : kStandardRates) {
        // Uses the same test as SET_BAUD_RATE, so the reported rates match what a request would be
        // allowed to set. With an accepted list of just 9600, the result is SERIAL_BAUD_USER plus
        // the bit for 9600, if the standard table has that rate.
        if (RateAcceptedLocked(standard.rate)) {
            properties.SettableBaud |= standard.bit;
        }
    }
    properties.SettableData = 0x0F;         // 5 to 8 data bits
    properties.SettableStopParity = 0x1F07;  // 1, 1.5, 2 stop bits; none, odd, even, mark, space
    properties.CurrentRxQueue = queueSize_.InSize;
    return WriteOutput(packet, properties);
}

}  // namespace vxa::sim::hw
