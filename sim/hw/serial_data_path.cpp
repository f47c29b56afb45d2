// The data path: reads with the serial timeouts, writes at line time, and
// the characters the line brings in.
#include "sim/hw/serial_controller.h"

#include <algorithm>

#include "sim/hw/serial_registers.h"

namespace vxa::sim::hw {

using namespace serial_port;

// Replaces all the timeouts at once, or none of them when the input is refused. A read or write
// already at the head keeps the total timer it was started with, but the head read looks at the
// interval and the return-at-once rule again each time it is serviced, so those can change under
// it.
NTSTATUS SerialController::SetTimeoutsLocked(const IoPacket& packet)
{
    SERIAL_TIMEOUTS timeouts{};
    if (!ReadInput(packet, &timeouts)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Let through, this combination would match the first-character case in ActivateHeadReadLocked
    // and wait MAXULONG milliseconds.
    if (timeouts.ReadIntervalTimeout == MAXULONG && timeouts.ReadTotalTimeoutMultiplier == MAXULONG &&
        timeouts.ReadTotalTimeoutConstant == MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    timeouts_ = timeouts;
    return STATUS_SUCCESS;
}

// Ends the request through the outbox at once or leaves it in reads_. A zero length succeeds
// before the buffer is looked at, so a null buffer matters only when bytes are wanted.
void SerialController::StartReadLocked(const std::shared_ptr<IoPacket>& packet, Outbox& out)
{
    ++readCount_;
    if (packet->outputLength == 0) {
        out.completions.push_back({packet, STATUS_SUCCESS, 0});
        return;
    }
    if (packet->outputBuffer == nullptr) {
        out.completions.push_back({packet, STATUS_INVALID_PARAMETER, 0});
        return;
    }
    reads_.push_back(PendingRead{packet, ++requestSequence_});
    if (!MakeCancelableLocked(packet)) {
        // The lock has been held since the push, so the last entry is still this request.
        reads_.pop_back();
        out.completions.push_back({packet, STATUS_CANCELLED, 0});
        return;
    }
    ActivateHeadReadLocked(out);
}

// Starts the read at the head unless it is already running. Its total time counts from here, not
// from submission, so time spent queued behind other reads is not charged to it.
void SerialController::ActivateHeadReadLocked(Outbox& out)
{
    if (reads_.empty() || reads_.front().active) {
        return;
    }
    PendingRead& read = reads_.front();
    read.active = true;
    const SERIAL_TIMEOUTS& t = timeouts_;
    const ULONG length = read.packet->outputLength;
    std::optional<Ticks> total;
    if (t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == MAXULONG &&
        t.ReadTotalTimeoutConstant != 0) {
        // Return as soon as one character is there, or after the constant.
        read.returnOnFirstCharacter = true;
        total = Milliseconds(t.ReadTotalTimeoutConstant);
    } else if (t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0) {
        // With multiplier 2, constant 100 and a 16-byte read this gives 2 * 16 + 100 = 132 ms. The
        // multiplier is widened first so that a large product does not wrap at 32 bits.
        total = Milliseconds(static_cast<ULONGLONG>(t.ReadTotalTimeoutMultiplier) * length +
                             t.ReadTotalTimeoutConstant);
    }
    if (total) {
        // Armed before the first service, so a read that the queue satisfies at once finds the
        // timer in place and cancels it while finishing.
        read.totalTimer =
            thread_.At(thread_.Now() + *total, [this, sequence = read.sequence] { OnReadTimer(sequence, true); });
    }
    ServiceHeadReadLocked(false, out);
}

// Moves queued characters into the head read, then decides whether it ends, waits on, or has its
// interval restarted. StoreLocked may already have written into the read's buffer and left nothing
// to take here; charactersArrived is how the caller reports that.
void SerialController::ServiceHeadReadLocked(bool charactersArrived, Outbox& out)
{
    if (reads_.empty() || !reads_.front().active) {
        return;
    }
    PendingRead& read = reads_.front();
    const ULONG length = read.packet->outputLength;
    const ULONG take = std::min<ULONG>(length - read.transferred, static_cast<ULONG>(received_.size()));
    auto* buffer = static_cast<UCHAR*>(read.packet->outputBuffer);
    for (ULONG i = 0; i < take; ++i) {
        buffer[read.transferred + i] = received_.front();
        received_.pop_front();
    }
    read.transferred += take;
    charactersArrived = charactersArrived || take != 0;
    // Taking characters makes room in the queue, which can change whether the peer has to be held
    // back.
    if (take != 0) {
        UpdateFlowControlLocked(out);
    }

    const SERIAL_TIMEOUTS& t = timeouts_;
    // Interval MAXULONG with both totals zero means never wait: the read succeeds with what was
    // queued, even if that is nothing.
    const bool immediate = t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == 0 &&
                           t.ReadTotalTimeoutConstant == 0;
    if (read.transferred == length || immediate || (read.returnOnFirstCharacter && read.transferred != 0)) {
        FinishHeadReadLocked(STATUS_SUCCESS, out);
        return;
    }
    const bool interval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXULONG;
    // The interval runs only between characters. A read that has received nothing is not ended by
    // it, however long the line stays idle.
    if (interval && charactersArrived && read.transferred != 0) {
        // The interval starts again with every burst: moved, not armed anew.
        const Ticks deadline = thread_.Now() + Milliseconds(t.ReadIntervalTimeout);
        std::optional<ModelThread::ActionId> moved;
        if (read.intervalTimer) {
            moved = thread_.Move(*read.intervalTimer, deadline);
        }
        read.intervalTimer =
            moved ? moved : thread_.At(deadline, [this, sequence = read.sequence] { OnReadTimer(sequence, false); });
    }
}

void SerialController::CancelReadTimersLocked(PendingRead& read)
{
    if (read.totalTimer) {
        thread_.Cancel(*read.totalTimer);
        read.totalTimer.reset();
    }
    if (read.intervalTimer) {
        thread_.Cancel(*read.intervalTimer);
        read.intervalTimer.reset();
    }
}

// Ends the head read with the count moved so far, which may be partial, and starts the next one.
// That one may finish at once from the queue and come back here, so a single call can complete
// several reads.
void SerialController::FinishHeadReadLocked(NTSTATUS status, Outbox& out)
{
    PendingRead& read = reads_.front();
    CancelReadTimersLocked(read);
    read.packet->ClearCancelHandler();
    out.completions.push_back({read.packet, status, read.transferred});
    // The reference read is dead after this; the outbox holds its own share of the packet.
    reads_.pop_front();
    ActivateHeadReadLocked(out);
}

// Serves both timers; either ends the read with STATUS_TIMEOUT and whatever it has received. The
// fired timer's id is dropped first, so finishing cancels only the other one.
void SerialController::OnReadTimer(ULONGLONG sequence, bool total)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (reads_.empty() || reads_.front().sequence != sequence) {
            return;
        }
        (total ? reads_.front().totalTimer : reads_.front().intervalTimer).reset();
        FinishHeadReadLocked(STATUS_TIMEOUT, out);
    }
    Deliver(out);
}

// Accepts a write. Even an empty or invalid one counts and ends the XOFF counter, since both
// happen before the checks.
void SerialController::StartWriteLocked(const std::shared_ptr<IoPacket>& packet, Outbox& out)
{
    ++writeCount_;
    if (xoffCounter_) {
        // A write ends the XOFF counter under way.
        EndXoffCounterLocked(STATUS_SERIAL_MORE_WRITES, out);
    }
    if (packet->inputLength == 0) {
        out.completions.push_back({packet, STATUS_SUCCESS, 0});
        return;
    }
    if (packet->inputBuffer == nullptr) {
        out.completions.push_back({packet, STATUS_INVALID_PARAMETER, 0});
        return;
    }
    writes_.push_back(PendingWrite{packet, ++requestSequence_});
    if (!MakeCancelableLocked(packet)) {
        writes_.pop_back();
        out.completions.push_back({packet, STATUS_CANCELLED, 0});
        return;
    }
    // Only a write that finds the queue empty starts here; later ones are started by
    // FinishHeadWriteLocked.
    if (writes_.size() == 1) {
        ActivateHeadWriteLocked();
    }
}

// Needs a non-empty writes_. Hands the head write to the transmitter and starts its total time,
// which excludes the wait behind earlier writes.
void SerialController::ActivateHeadWriteLocked()
{
    PendingWrite& write = writes_.front();
    const auto* bytes = static_cast<const UCHAR*>(write.packet->inputBuffer);
    const ULONG length = write.packet->inputLength;
    // The transmitter gets its own copy of the bytes. OnWriteDone takes the lock held here and
    // compares the job id stored by this statement, so it must not run inside Send.
    write.job = transmitter_.Send(std::vector<UCHAR>(bytes, bytes + length),
                                  [this](UartTransmitter::JobId job) { OnWriteDone(job); });
    const SERIAL_TIMEOUTS& t = timeouts_;
    if (t.WriteTotalTimeoutMultiplier != 0 || t.WriteTotalTimeoutConstant != 0) {
        const Ticks limit =
            Milliseconds(static_cast<ULONGLONG>(t.WriteTotalTimeoutMultiplier) * length + t.WriteTotalTimeoutConstant);
        write.totalTimer =
            thread_.At(thread_.Now() + limit, [this, sequence = write.sequence] { OnWriteTimer(sequence); });
    }
}

void SerialController::OnWriteDone(UartTransmitter::JobId job)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        // A job whose write has already ended, by timeout for example, no longer matches the head
        // and is ignored.
        if (writes_.empty() || writes_.front().job != job) {
            return;
        }
        FinishHeadWriteLocked(STATUS_SUCCESS, writes_.front().packet->inputLength, out);
    }
    Deliver(out);
}

void SerialController::OnWriteTimer(ULONGLONG sequence)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (writes_.empty() || writes_.front().sequence != sequence) {
            return;
        }
        PendingWrite& write = writes_.front();
        write.totalTimer.reset();
        // Nothing to abort: the last burst went out as the time ran out.
        const std::optional<ULONG> sent = transmitter_.Abort(*write.job);
        // If 40 of 100 bytes had gone out, the write ends with STATUS_TIMEOUT and 40; if Abort
        // returns nothing, it ends with success and 100.
        FinishHeadWriteLocked(sent ? STATUS_TIMEOUT : STATUS_SUCCESS, sent.value_or(write.packet->inputLength), out);
    }
    Deliver(out);
}

// Does not touch the transmitter: the job must be done or aborted before this is called, because
// the next write is sent from here.
void SerialController::FinishHeadWriteLocked(NTSTATUS status, ULONG sent, Outbox& out)
{
    PendingWrite& write = writes_.front();
    if (write.totalTimer) {
        thread_.Cancel(*write.totalTimer);
    }
    write.packet->ClearCancelHandler();
    out.completions.push_back({write.packet, status, sent});
    writes_.pop_front();
    if (!writes_.empty()) {
        ActivateHeadWriteLocked();
    } else if (NT_SUCCESS(status) && !transmitter_.Busy()) {
        // Raised only when the last write succeeded, none follows and the transmitter is idle.
        RaiseEventsLocked(SERIAL_EV_TXEMPTY, out);
    }
}

// A write with a job is left to the transmitter's own count; adding its length here would count it
// twice. With 60 bytes queued there and a 50-byte write waiting, the result is 110.
ULONG SerialController::BufferedOutLocked() const
{
    ULONG amount = 0;
    for (const PendingWrite& write : writes_) {
        if (!write.job) {
            amount += write.packet->inputLength;
        }
    }
    return amount + transmitter_.Queued();
}

void SerialController::TransmitLine(const std::vector<UCHAR>& characters)
{
    UartFrame frame;
    bool loopback;
    {
        // Settings are copied and the lock dropped before delivery, because in loopback Receive
        // takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        stats_.TransmittedCount += static_cast<ULONG>(characters.size());
        frame = frame_;
        loopback = loopback_;
    }
    if (loopback) {
        Receive(characters, frame);
        return;
    }
    // Without a peer the characters are lost, though already counted as transmitted.
    if (UartPort* peer = peer_.load()) {
        peer->Receive(characters, frame);
    }
}

void SerialController::Receive(const std::vector<UCHAR>& characters, const UartFrame& sentWith)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        ReceiveLocked(characters, sentWith, out);
    }
    Deliver(out);
}

void SerialController::ReceiveLocked(const std::vector<UCHAR>& characters, const UartFrame& sentWith, Outbox& out)
{
    // The receiver is off while nobody has the port open, and without power.
    if (files_.empty() || removed_ || !systemPowered_) {
        return;
    }
    ULONG events = 0;
    // Anything that must inspect single characters has to appear in this condition, or the bulk
    // path below will bypass it.
    if (sentWith != frame_ || (handflow_.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0 || xoffCounter_ ||
        escapeChar_ != 0 || chars_.EventChar != 0) {
        events = ReceiveEachLocked(characters, sentWith, out);
    } else if (!characters.empty()) {
        // Nothing to look for among them: the characters go in as one run.
        stats_.ReceivedCount += static_cast<ULONG>(characters.size());
        StoreLocked(characters);
        events = SERIAL_EV_RXCHAR;
    }
    if ((errors_ & SERIAL_ERROR_QUEUEOVERRUN) != 0) {
        events |= SERIAL_EV_ERR;
    }
    // Four fifths in whole numbers: a 4096-byte queue reaches it at 3277 characters, as 3277 * 5 =
    // 16385 and 4096 * 4 = 16384.
    if (static_cast<ULONGLONG>(received_.size()) * 5 >= static_cast<ULONGLONG>(queueSize_.InSize) * 4) {
        events |= SERIAL_EV_RX80FULL;
    }
    // Passes true because StoreLocked may have filled the read directly; this call then completes
    // it or restarts its interval.
    ServiceHeadReadLocked(true, out);
    UpdateFlowControlLocked(out);
    RaiseEventsLocked(events, out);
}

ULONG SerialController::ReceiveEachLocked(const std::vector<UCHAR>& characters, const UartFrame& sentWith,
                                          Outbox& out)
{
    const bool garbled = sentWith != frame_;
    const bool autoTransmit = (handflow_.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0;
    ULONG events = 0;
    for (UCHAR character : characters) {
        if (garbled) {
            character = Garble(character, sentWith, frame_);
            errors_ |= SERIAL_ERROR_FRAMING;
            ++stats_.FrameErrorCount;
            events |= SERIAL_EV_ERR;
        }
        ++stats_.ReceivedCount;
        // Flow control characters count too, since this comes before they are filtered out.
        if (xoffCounter_ && --xoffCounter_->remaining <= 0) {
            EndXoffCounterLocked(STATUS_SUCCESS, out);
        }
        // Acted on and swallowed, never stored. A garbled character is not taken as flow control,
        // even if it happens to match.
        if (autoTransmit && !garbled && (character == chars_.XoffChar || character == chars_.XonChar)) {
            xoffHeld_ = character == chars_.XoffChar;
            // A break holds the transmitter as well, so an XON received during one does not
            // release it.
            transmitter_.SetHeld(breakOn_ || xoffHeld_);
            continue;
        }
        if (escapeChar_ != 0 && garbled) {
            // These three bytes go ahead of the garbled character, which is still stored below.
            const UCHAR lineStatus[] = {escapeChar_, SERIAL_LSRMST_LSR_DATA, SERIAL_LSR_FE};
            StoreLocked(lineStatus);
        } else if (escapeChar_ != 0 && character == escapeChar_) {
            // A genuine escape character is stored as this pair, so a reader can tell it from the
            // start of a line status record.
            const UCHAR escaped[] = {escapeChar_, SERIAL_LSRMST_ESCAPE};
            StoreLocked(escaped);
            continue;
        }
        if (chars_.EventChar != 0 && character == chars_.EventChar) {
            events |= SERIAL_EV_RXFLAG;
        }
        StoreLocked({&character, 1});
        events |= SERIAL_EV_RXCHAR;
    }
    return events;
}

// Never completes the read it fills; the caller must run ServiceHeadReadLocked afterwards. Writing
// directly is allowed only with an empty queue, otherwise new characters would overtake older
// ones.
void SerialController::StoreLocked(std::span<const UCHAR> characters)
{
    // Straight into the read under way when nothing is queued before it.
    if (received_.empty() && !reads_.empty() && reads_.front().active) {
        PendingRead& read = reads_.front();
        const size_t take = std::min<size_t>(read.packet->outputLength - read.transferred, characters.size());
        std::copy_n(characters.begin(), take, static_cast<UCHAR*>(read.packet->outputBuffer) + read.transferred);
        read.transferred += static_cast<ULONG>(take);
        characters = characters.subspan(take);
    }
    // The comparison keeps the unsigned subtraction from wrapping if the queue holds more than
    // InSize.
    const size_t room = queueSize_.InSize > received_.size() ? queueSize_.InSize - received_.size() : 0;
    const size_t kept = std::min(room, characters.size());
    received_.insert(received_.end(), characters.begin(), characters.begin() + static_cast<ptrdiff_t>(kept));
    // With room for 6 and 10 arriving, the first 6 are kept and the overrun count rises by 4.
    if (kept < characters.size()) {
        errors_ |= SERIAL_ERROR_QUEUEOVERRUN;
        stats_.BufferOverrunErrorCount += static_cast<ULONG>(characters.size() - kept);
    }
}

// The transmitter paces itself by the character time it was given, so it must be told whenever
// frame_ changes.
void SerialController::FrameChangedLocked()
{
    transmitter_.SetCharacterTime(frame_.CharacterTime());
}

}  // namespace vxa::sim::hw
