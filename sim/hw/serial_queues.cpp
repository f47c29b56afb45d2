// The queues: their sizes, purge and FIFO resets, and the pending requests
// with their cancellation.
#include "sim/hw/serial_controller.h"

#include "sim/hw/serial_registers.h"

namespace vxa::sim::hw {

using namespace serial_port;

// InSize never shrinks, which also keeps the stored handshake limits within it: SetHandflowLocked
// checked them against a size that was no larger.
NTSTATUS SerialController::SetQueueSizeLocked(const IoPacket& packet)
{
    SERIAL_QUEUE_SIZE size{};
    if (!ReadInput(packet, &size)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The receive buffer only grows: a smaller request keeps the larger one.
    queueSize_.InSize = std::max(queueSize_.InSize, size.InSize);
    queueSize_.OutSize = size.OutSize;
    return STATUS_SUCCESS;
}

NTSTATUS SerialController::PurgeLocked(const IoPacket& packet, Outbox& out)
{
    ULONG mask = 0;
    if (!ReadInput(packet, &mask)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    constexpr ULONG kAll = SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;
    // An empty mask or an unknown bit is refused before anything is touched, so a bad request
    // purges nothing.
    if (mask == 0 || (mask & ~kAll) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((mask & SERIAL_PURGE_TXABORT) != 0) {
        // The loop ends only because FinishHeadWriteLocked takes the head off the list on each
        // pass.
        while (!writes_.empty()) {
            PendingWrite& write = writes_.front();
            ULONG sent = 0;
            if (write.job) {
                // The aborted job reports how much it had sent. No value from Abort counts as the
                // whole input sent; a write without a job has sent nothing.
                sent = transmitter_.Abort(*write.job).value_or(write.packet->inputLength);
            }
            FinishHeadWriteLocked(STATUS_CANCELLED, sent, out);
        }
    }
    if ((mask & SERIAL_PURGE_RXABORT) != 0) {
        // Each read is completed with the bytes it had already got. The whole list goes, so no
        // next head is activated in between, and the reference is dead after pop_front.
        while (!reads_.empty()) {
            PendingRead& read = reads_.front();
            CancelReadTimersLocked(read);
            read.packet->ClearCancelHandler();
            out.completions.push_back({read.packet, STATUS_CANCELLED, read.transferred});
            reads_.pop_front();
        }
    }
    if ((mask & SERIAL_PURGE_TXCLEAR) != 0) {
        transmitter_.DropFifo();
    }
    if ((mask & SERIAL_PURGE_RXCLEAR) != 0) {
        received_.clear();
        // An emptied queue can end the flow hold, so the sender must be let go here.
        UpdateFlowControlLocked(out);
    }
    return STATUS_SUCCESS;
}

// The reset bits empty the queues but leave pending reads and writes listed, unlike the abort bits
// of a purge.
NTSTATUS SerialController::FifoControlLocked(const IoPacket& packet, Outbox& out)
{
    ULONG control = 0;
    if (!ReadInput(packet, &control)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    fifoControl_ = control;
    if ((control & SERIAL_FCR_RCVR_RESET) != 0) {
        received_.clear();
        UpdateFlowControlLocked(out);
    }
    if ((control & SERIAL_FCR_TXMT_RESET) != 0) {
        transmitter_.DropFifo();
    }
    return STATUS_SUCCESS;
}

// The handler holds the packet weakly, since the packet keeps the handler and a strong reference
// would keep both alive forever. A false result means the packet cannot be left pending;
// XoffCounterLocked treats it as already cancelled.
bool SerialController::MakeCancelableLocked(const std::shared_ptr<IoPacket>& packet)
{
    std::weak_ptr<IoPacket> weak = packet;
    return packet->SetCancelHandler([this, weak](IoPacket&) {
        if (auto cancelled = weak.lock()) {
            OnCancel(cancelled);
        }
    });
}

// The packet is taken off its list under the mutex, but delivered only after the lock is released,
// so completion does not run with mutex_ held.
void SerialController::OnCancel(const std::shared_ptr<IoPacket>& packet)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        EndListedLocked(packet, STATUS_CANCELLED, out);
    }
    Deliver(out);
}

// Searches the reads, the writes, the single slots and then the hung packets, and ends the first
// match with the given status. A packet found nowhere is left alone, which makes late cancels and
// timers harmless.
void SerialController::EndListedLocked(const std::shared_ptr<IoPacket>& packet, NTSTATUS status, Outbox& out)
{
    // Whoever takes a packet off its list completes it; a packet no longer
    // listed is already on its way back. Taken off, it is no longer
    // cancelable (a cancel already started finds it gone).
    auto read = std::find_if(reads_.begin(), reads_.end(), [&](const PendingRead& r) { return r.packet == packet; });
    if (read != reads_.end()) {
        // Noted before the erase, which invalidates the iterator. Only when the head leaves does
        // another read move up and need starting.
        const bool wasHead = read == reads_.begin();
        CancelReadTimersLocked(*read);
        packet->ClearCancelHandler();
        out.completions.push_back({packet, status, read->transferred});
        reads_.erase(read);
        if (wasHead) {
            ActivateHeadReadLocked(out);
        }
        return;
    }
    auto write =
        std::find_if(writes_.begin(), writes_.end(), [&](const PendingWrite& w) { return w.packet == packet; });
    // On an empty list begin() equals end(), so both tests are needed before the head is used.
    if (write == writes_.begin() && write != writes_.end()) {
        const ULONG sent = write->job ? transmitter_.Abort(*write->job).value_or(packet->inputLength) : 0;
        FinishHeadWriteLocked(status, sent, out);
        return;
    }
    // Writes behind the head have not been started, so they complete with 0 bytes.
    if (write != writes_.end()) {
        packet->ClearCancelHandler();
        out.completions.push_back({packet, status, 0});
        writes_.erase(write);
        return;
    }
    if (waitOnMask_ == packet) {
        out.completions.push_back({packet, status, 0});
        waitOnMask_.reset();
    } else if (immediate_ == packet) {
        out.completions.push_back({packet, status, 0});
        immediate_.reset();
    } else if (xoffCounter_ && xoffCounter_->packet == packet) {
        EndXoffCounterLocked(status, out);
    } else if (auto hung = std::find(hung_.begin(), hung_.end(), packet); hung != hung_.end()) {
        out.completions.push_back({packet, status, 0});
        hung_.erase(hung);
    }
}

// Arms a set failure for a packet that is still waiting on the read or write list. One that has
// already completed gets no timer.
void SerialController::ArmAcceptedFailureLocked(const std::shared_ptr<IoPacket>& packet)
{
    const std::optional<AcceptedFailure>& failure = packet->major == IoMajor::Read ? readFailure_ : writeFailure_;
    const bool pending =
        std::any_of(reads_.begin(), reads_.end(), [&](const PendingRead& r) { return r.packet == packet; }) ||
        std::any_of(writes_.begin(), writes_.end(), [&](const PendingWrite& w) { return w.packet == packet; });
    if (!failure || !pending) {
        return;
    }
    std::weak_ptr<IoPacket> weak = packet;
    // The timer is not remembered or cancelled. If the packet ends first, either the weak pointer
    // is empty or EndListedLocked finds nothing to do.
    thread_.At(thread_.Now() + failure->after, [this, weak, status = failure->status] {
        if (auto packet = weak.lock()) {
            OnAcceptedFailure(packet, status);
        }
    });
}

void SerialController::OnAcceptedFailure(const std::shared_ptr<IoPacket>& packet, NTSTATUS status)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        EndListedLocked(packet, status, out);
    }
    Deliver(out);
}

// Ends the pending requests of one file, or of all files when file is null. Entries are erased
// directly while walking the lists, so their timers are cancelled here and the new heads are
// started only after the sweep.
void SerialController::CancelAllLocked(const File* file, NTSTATUS status, Outbox& out)
{
    auto mine = [file](const std::shared_ptr<IoPacket>& packet) {
        return file == nullptr || packet->file.get() == static_cast<const IoFile*>(file);
    };
    // Takes the packet by value, so it outlives the list entry that is erased right after.
    auto finish = [&out, status](std::shared_ptr<IoPacket> packet, ULONG_PTR information) {
        packet->ClearCancelHandler();
        out.completions.push_back({std::move(packet), status, information});
    };
    for (auto read = reads_.begin(); read != reads_.end();) {
        if (mine(read->packet)) {
            CancelReadTimersLocked(*read);
            finish(read->packet, read->transferred);
            read = reads_.erase(read);
        } else {
            ++read;
        }
    }
    for (auto write = writes_.begin(); write != writes_.end();) {
        if (mine(write->packet)) {
            ULONG sent = 0;
            if (write->job) {
                sent = transmitter_.Abort(*write->job).value_or(write->packet->inputLength);
            }
            if (write->totalTimer) {
                thread_.Cancel(*write->totalTimer);
            }
            finish(write->packet, sent);
            write = writes_.erase(write);
        } else {
            ++write;
        }
    }
    // If the removed writes stood in front of another file's write, that one is now the head
    // without a job and would never start by itself.
    if (!writes_.empty() && !writes_.front().job) {
        ActivateHeadWriteLocked();
    }
    if (waitOnMask_ && mine(waitOnMask_)) {
        finish(std::move(waitOnMask_), 0);
        waitOnMask_.reset();
    }
    if (immediate_ && mine(immediate_)) {
        finish(std::move(immediate_), 0);
        immediate_.reset();
    }
    if (xoffCounter_ && mine(xoffCounter_->packet)) {
        EndXoffCounterLocked(status, out);
    }
    for (auto hung = hung_.begin(); hung != hung_.end();) {
        if (mine(*hung)) {
            finish(*hung, 0);
            hung = hung_.erase(hung);
        } else {
            ++hung;
        }
    }
    // Called even if no read is left or the head did not change, so ActivateHeadReadLocked must
    // accept both.
    ActivateHeadReadLocked(out);
}

// The final update matters because the RTS output depends on files_ and removed_: a caller that
// changes them first sees the line drop here.
void SerialController::FailEverythingLocked(NTSTATUS status, Outbox& out)
{
    CancelAllLocked(nullptr, status, out);
    UpdateFlowControlLocked(out);
}

// xoffSent_ is cleared together with flowHeld_, so the update finds no difference and sends no
// stray XON for an XOFF of the earlier session.
void SerialController::ResetReceiverLocked(Outbox& out)
{
    received_.clear();
    errors_ = 0;
    history_ = 0;
    flowHeld_ = false;
    xoffSent_ = false;
    UpdateFlowControlLocked(out);
}

}  // namespace vxa::sim::hw
