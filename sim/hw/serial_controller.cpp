// Construction, configuration, observers and the device's entry points; the
// concerns themselves live in serial_control_codes.cpp, serial_data_path.cpp,
// serial_flow_control.cpp and serial_queues.cpp.
#include "sim/hw/serial_controller.h"

#include <algorithm>
#include <iterator>

#include "platform/host/names.h"
#include "platform/host/text.h"
#include "sim/hw/serial_registers.h"

namespace vxa::sim::hw {

using namespace serial_port;

// The parameter is moved from in the first initializer, so the thread's name is built from
// deviceName_; that member must stay declared before thread_, as members are initialized in
// declaration order. The transmitter's callbacks capture this, which ties them to the controller's
// address.
SerialController::SerialController(Scheduler& clock, ObjectNamespace& names, std::u16string deviceName)
    : deviceName_(std::move(deviceName)),
      names_(names),
      thread_(clock, "serial " + ToUtf8(deviceName_)),
      handflow_(DefaultHandflow(kDefaultQueueSize)),
      transmitter_(
          thread_, [this](const std::vector<UCHAR>& characters) { TransmitLine(characters); },
          [this] { return ClearToSend(); })
{
    deviceObject_.object.StackSize = 2;
    deviceObject_.object.DeviceType = FILE_DEVICE_SERIAL_PORT;
    deviceObject_.object.PlatformData = static_cast<IoDevice*>(this);
    deviceObject_.device = this;
    // Gives the transmitter its timing from the initial frame before anything can be sent.
    transmitter_.SetCharacterTime(frame_.CharacterTime());
    // Comes last, because once the name is in the namespace an open may arrive.
    names_.InsertDevice(deviceName_, &deviceObject_.object);
}

SerialController::~SerialController()
{
    // Stopped first, so no posted work runs on the controller while the rest is torn down.
    thread_.Stop();
    Disconnect(*this);
    Outbox out;
    bool inNamespace;
    {
        std::lock_guard lock(mutex_);
        FailEverythingLocked(STATUS_CANCELLED, out);
        // MarkRemoved has already taken the name out if removed_ is set, so the name is removed
        // just once.
        inNamespace = !removed_;
    }
    // The thread is gone: complete here.
    for (Completion& completion : out.completions) {
        completion.packet->Complete(completion.status, completion.information);
    }
    if (inNamespace) {
        names_.RemoveDevice(deviceName_);
    }
}

// ---------------------------------------------------------------- configuration

void SerialController::SetAcceptedRates(std::vector<ULONG> rates)
{
    std::lock_guard lock(mutex_);
    // Applies to later requests; the current rate is not checked again. An empty list brings back
    // the minimum-to-maximum range.
    acceptedRates_ = std::move(rates);
}

// Sets the rate directly, without the accepted-rate test that a SET_BAUD_RATE request goes
// through, and also records it as the default rate.
void SerialController::SetBaudRate(ULONG rate)
{
    std::lock_guard lock(mutex_);
    defaultRate_ = rate;
    frame_.baudRate = rate;
    FrameChangedLocked();
}

void SerialController::FailCode(ULONG code, NTSTATUS status)
{
    std::lock_guard lock(mutex_);
    // Later requests with this code are completed with the status instead of reaching their
    // handler. A second call for the same code replaces the status.
    failures_[code] = status;
}

void SerialController::HangCode(ULONG code)
{
    std::lock_guard lock(mutex_);
    hangs_.insert(code);
}

// Sets, or with no status clears, the failure for requests that were accepted first. Any kind
// other than Read selects the write side.
void SerialController::FailAfterAccepting(IoMajor kind, std::optional<NTSTATUS> status, Ticks after)
{
    std::lock_guard lock(mutex_);
    std::optional<AcceptedFailure> failure;
    if (status) {
        failure = AcceptedFailure{*status, after};
    }
    (kind == IoMajor::Read ? readFailure_ : writeFailure_) = failure;
}

// Affects later requests only: packets already parked in hung_ stay there.
void SerialController::ClearCodeFaults()
{
    std::lock_guard lock(mutex_);
    failures_.clear();
    hangs_.clear();
    readFailure_.reset();
    writeFailure_.reset();
}

// Overrides the input count reported by GET_COMMSTATUS; no value restores the real one. InQueue()
// keeps returning the real count.
void SerialController::ReportInQueue(std::optional<ULONG> amount)
{
    std::lock_guard lock(mutex_);
    reportedInQueue_ = amount;
}

void SerialController::SetPhysicalDevice(PDEVICE_OBJECT physicalDevice)
{
    std::lock_guard lock(mutex_);
    physicalDevice_ = physicalDevice;
}

void SerialController::SetSystemPowered(bool powered)
{
    std::lock_guard lock(mutex_);
    systemPowered_ = powered;
    if (!powered) {
        // Received bytes are lost at power-down, and powering up again does not bring them back.
        received_.clear();
    }
}

// Takes the device away while the object lives on. The flag is set under the lock before
// outstanding requests are failed, so later opens and submits are refused with
// STATUS_DELETE_PENDING. A second call does nothing. The name removal and the completions happen
// with the mutex released.
void SerialController::MarkRemoved()
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        if (removed_) {
            return;
        }
        removed_ = true;
        FailEverythingLocked(STATUS_DELETE_PENDING, out);
    }
    names_.RemoveDevice(deviceName_);
    Deliver(out);
}

// ---------------------------------------------------------------- observers

ULONG SerialController::BaudRate() const
{
    std::lock_guard lock(mutex_);
    return frame_.baudRate;
}

UartFrame SerialController::Frame() const
{
    std::lock_guard lock(mutex_);
    return frame_;
}

SERIAL_HANDFLOW SerialController::Handflow() const
{
    std::lock_guard lock(mutex_);
    return handflow_;
}

SERIAL_TIMEOUTS SerialController::Timeouts() const
{
    std::lock_guard lock(mutex_);
    return timeouts_;
}

SERIAL_QUEUE_SIZE SerialController::QueueSize() const
{
    std::lock_guard lock(mutex_);
    return queueSize_;
}

SERIAL_CHARS SerialController::Chars() const
{
    std::lock_guard lock(mutex_);
    return chars_;
}

SERIALPERF_STATS SerialController::Stats() const
{
    std::lock_guard lock(mutex_);
    return stats_;
}

ULONG SerialController::CodeCount(ULONG code) const
{
    std::lock_guard lock(mutex_);
    // Looked up with find because operator[] would insert an entry, which a const method cannot
    // do; a code not yet seen counts as 0.
    auto found = codeCounts_.find(code);
    return found == codeCounts_.end() ? 0 : found->second;
}

std::vector<SerialControlRecord> SerialController::ControlLog() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

ULONG SerialController::ReadCount() const
{
    std::lock_guard lock(mutex_);
    return readCount_;
}

ULONG SerialController::WriteCount() const
{
    std::lock_guard lock(mutex_);
    return writeCount_;
}

ULONG SerialController::InQueue() const
{
    std::lock_guard lock(mutex_);
    return static_cast<ULONG>(received_.size());
}

ULONG SerialController::OpenCount() const
{
    std::lock_guard lock(mutex_);
    return static_cast<ULONG>(files_.size());
}

// The line reads as low with no file open, whatever the stored flag says.
bool SerialController::DataTerminalReady() const
{
    std::lock_guard lock(mutex_);
    return dtr_ && !files_.empty();
}

// Leaves the errors in place, unlike a GET_COMMSTATUS request, which clears them.
ULONG SerialController::PendingErrors() const
{
    std::lock_guard lock(mutex_);
    return errors_;
}

// ---------------------------------------------------------------- IoDevice

std::string SerialController::Describe() const
{
    return "serial controller " + ToUtf8(deviceName_);
}

// Tests removal first, then the path, then whether the port is in use, so a removed device answers
// STATUS_DELETE_PENDING in each of these cases. *file is written on success only.
NTSTATUS SerialController::Open(const IoOpenParameters& parameters, std::shared_ptr<IoFile>* file)
{
    Outbox out;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard lock(mutex_);
        if (removed_) {
            status = STATUS_DELETE_PENDING;
        } else if (!parameters.remainingPath.empty()) {
            status = STATUS_OBJECT_NAME_NOT_FOUND;
        } else if (!files_.empty()) {
            // A serial port serves one open at a time.
            status = STATUS_ACCESS_DENIED;
        } else {
            auto opened = std::make_shared<File>();
            opened->fileObject.DeviceObject = &deviceObject_.object;
            opened->fileObject.FsContext = this;
            // Just a raw pointer: the caller's shared_ptr owns the file. The entry blocks further
            // opens until Close removes it.
            files_.push_back(opened.get());
            *file = opened;
            // Opening raises the lines that are under manual control.
            dtr_ = dtr_ || (handflow_.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_CONTROL;
            rts_ = rts_ || (handflow_.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_CONTROL;
            // Runs after the file and both lines are updated, so it sees the state of the open
            // port.
            UpdateFlowControlLocked(out);
        }
    }
    Deliver(out);
    return status;
}

// Ends the file's outstanding requests and, once no file is left, drops DTR and RTS and resets the
// receiver. A file that is not in the list is ignored, so closing twice, for example directly and
// through the hub, does no harm.
void SerialController::Close(const std::shared_ptr<IoFile>& file)
{
    Outbox out;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find(files_.begin(), files_.end(), file.get());
        if (found == files_.end()) {
            return;
        }
        // Copied out first, as erasing the entry invalidates the iterator.
        const File* closing = *found;
        files_.erase(found);
        CancelAllLocked(closing, STATUS_CANCELLED, out);
        if (files_.empty()) {
            dtr_ = false;
            rts_ = false;
            ResetReceiverLocked(out);
        }
    }
    Deliver(out);
}

void SerialController::SetControlListener(ControlListener listener)
{
    std::lock_guard lock(mutex_);
    // Submit copies the listener under this lock, so a replaced one may still be called for a
    // request already in progress.
    controlListener_ = std::move(listener);
}

// Dispatches a packet under the mutex, which collects completions in the outbox, then acts on them
// with the mutex released. The packet's own completion may be run inside this call; completions of
// other packets go to the controller's thread.
void SerialController::Submit(const std::shared_ptr<IoPacket>& packet)
{
    Outbox out;
    ControlListener listener;
    const ULONG code = packet->ioControlCode;
    std::vector<UCHAR> input;
    {
        std::lock_guard lock(mutex_);
        const bool known = std::find(files_.begin(), files_.end(), packet->file.get()) != files_.end();
        if (removed_) {
            out.completions.push_back({packet, STATUS_DELETE_PENDING, 0});
        } else if (!known) {
            out.completions.push_back({packet, STATUS_INVALID_HANDLE, 0});
        } else {
            switch (packet->major) {
            case IoMajor::Read:
                StartReadLocked(packet, out);
                ArmAcceptedFailureLocked(packet);
                break;
            case IoMajor::Write:
                StartWriteLocked(packet, out);
                ArmAcceptedFailureLocked(packet);
                break;
            case IoMajor::DeviceControl:
                Control(packet, out);
                listener = controlListener_;
                if (listener) {
                    // The last log entry is the one Control has just added under this same lock.
                    // It is copied because the listener runs after the lock is released.
                    input = log_.back().input;
                }
                break;
            case IoMajor::Create:
            case IoMajor::Close:
            case IoMajor::Cleanup:
            case IoMajor::InternalDeviceControl:
                out.completions.push_back({packet, STATUS_INVALID_DEVICE_REQUEST, 0});
                break;
            }
        }
    }
    // An answer ready at once may come back inside the sender's call.
    std::vector<Completion> now;
    const auto isThisOne = [&packet](const Completion& completion) { return completion.packet == packet; };
    // Take() is asked only when this packet has an answer ready, because && stops at the first
    // false.
    if (std::any_of(out.completions.begin(), out.completions.end(), isThisOne) && inline_.Take()) {
        std::copy_if(out.completions.begin(), out.completions.end(), std::back_inserter(now), isThisOne);
        // Removed from the outbox so that Deliver does not complete the packet a second time.
        // Example: a new wait mask that ends an old wait leaves the old packet here for the
        // thread, while the mask request itself is answered inline.
        std::erase_if(out.completions, isThisOne);
    }
    Deliver(out);
    if (listener) {
        // Called without the mutex, so it may use the controller, and before an inline completion,
        // so the listener has run by the time the sender sees that answer.
        listener(code, input);
    }
    for (const Completion& completion : now) {
        completion.packet->Complete(completion.status, completion.information);
    }
}

PDEVICE_OBJECT SerialController::PhysicalDeviceObject() const
{
    std::lock_guard lock(mutex_);
    return physicalDevice_;
}

// Call without the mutex held: the peer is notified directly from here and may call back.
// Completions are moved into one posted task and run on the controller's thread in the order they
// were queued. An outbox with neither completions nor a peer notice does nothing.
void SerialController::Deliver(Outbox& out)
{
    if (!out.completions.empty()) {
        thread_.Post([completions = std::move(out.completions)] {
            for (const Completion& completion : completions) {
                completion.packet->Complete(completion.status, completion.information);
            }
        });
    }
    if (out.notifyPeer) {
        // Loaded once, so the null test and the call use the same pointer even if peer_ changes in
        // between.
        if (UartPort* peer = peer_.load()) {
            peer->ClearToSendChanged();
        }
    }
}

}  // namespace vxa::sim::hw
