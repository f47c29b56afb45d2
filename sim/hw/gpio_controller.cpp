/*
 * Models a GPIO controller as an I/O device whose opens each carry a list of pins, and whose
 * requests read or set the levels of those pins. Submit sorts a request into refused, hung,
 * answered in the sender's call or posted to the model thread, and Answer then does the work. One
 * mutex guards the levels, connections, hung packets, watchers and log. It is released before
 * watchers are called or packets completed, so both may call back into the controller.
 */
#include "sim/hw/gpio_controller.h"

#include <algorithm>
#include <cstring>

#include "platform/gpio.h"
#include "platform/host/text.h"

namespace vxa::sim::hw {

// One open of the controller. The order of the list matters: bit i of a request's mask belongs to
// the i-th pin in it, whatever that pin's number.
class GpioController::Connection final : public IoFile {
public:
    explicit Connection(std::vector<ULONG> pins) : pins_(std::move(pins)) {}
    const std::vector<ULONG>& Pins() const { return pins_; }
    // Rounds up to whole bytes: 8 pins need 1 byte, 9 pins need 2.
    ULONG MaskBytes() const { return static_cast<ULONG>((pins_.size() + 7) / 8); }

private:
    const std::vector<ULONG> pins_;
};

GpioController::GpioController(Scheduler& clock, ObjectNamespace& names, std::u16string deviceName, ULONG pinCount)
    : deviceName_(std::move(deviceName)),
      pinCount_(pinCount),
      names_(names),
      thread_(clock, "gpio " + ToUtf8(deviceName_)),
      levels_(pinCount, false)
{
    deviceObject_.object.StackSize = 2;
    deviceObject_.object.DeviceType = FILE_DEVICE_GPIO;
    deviceObject_.object.PlatformData = static_cast<IoDevice*>(this);
    deviceObject_.device = this;
    // Published last, so an open by name meets a fully built controller.
    names_.InsertDevice(deviceName_, &deviceObject_.object);
}

GpioController::~GpioController()
{
    // Joins the thread first, so no posted action can touch this object while it is torn down.
    thread_.Stop();
    std::vector<std::shared_ptr<IoPacket>> hung;
    {
        std::lock_guard lock(mutex_);
        // Emptying the list under the lock makes this the one place that completes these packets:
        // a cancel arriving now no longer finds its packet in OnCancel and returns.
        hung.swap(hung_);
    }
    for (const auto& packet : hung) {
        packet->ClearCancelHandler();
        packet->Complete(STATUS_CANCELLED, 0);
    }
    names_.RemoveDevice(deviceName_);
}

NTSTATUS GpioController::OpenConnection(std::vector<ULONG> pins, std::shared_ptr<IoFile>* file)
{
    // Checked once here so that Answer and SetLevelsLocked can index levels_ by these pins without
    // a range check.
    if (pins.empty() ||
        std::any_of(pins.begin(), pins.end(), [this](ULONG pin) { return pin >= pinCount_; })) {
        return STATUS_INVALID_PARAMETER;
    }
    auto connection = std::make_shared<Connection>(std::move(pins));
    connection->fileObject.DeviceObject = &deviceObject_.object;
    connection->fileObject.FsContext = this;
    {
        std::lock_guard lock(mutex_);
        // A raw pointer, since the caller owns the open. Submit and Answer look a file up in this
        // list before using it, and Close takes it out.
        connections_.push_back(connection.get());
    }
    *file = connection;
    return STATUS_SUCCESS;
}

void GpioController::SetFailure(GpioOperation operation, std::optional<NTSTATUS> status)
{
    // The status is looked up when a request is answered, so a change also affects requests
    // already waiting for the thread.
    std::lock_guard lock(mutex_);
    switch (operation) {
    case GpioOperation::Read:
        readFailure_ = status;
        break;
    case GpioOperation::Write:
        writeFailure_ = status;
        break;
    }
}

void GpioController::SetHang(bool hang)
{
    std::lock_guard lock(mutex_);
    // Clearing this does not release packets already in hung_: they stay until cancelled, closed
    // or torn down with the controller.
    hang_ = hang;
}

bool GpioController::Level(ULONG pin) const
{
    std::lock_guard lock(mutex_);
    // A pin out of range reads as low.
    return pin < pinCount_ && levels_[pin];
}

void GpioController::DriveLevel(ULONG pin, bool high)
{
    std::vector<Change> changes;
    {
        std::lock_guard lock(mutex_);
        if (pin >= pinCount_) {
            return;
        }
        SetLevelsLocked({pin}, high ? 1 : 0, &changes);
    }
    // Posted so that watchers run on the controller's thread and not the caller's. If the pin
    // already had this level, the list is empty and nobody is called.
    thread_.Post([this, changes] { Notify(changes); });
}

GpioController::WatcherId GpioController::Watch(ULONG pin, Watcher watcher)
{
    std::lock_guard lock(mutex_);
    const WatcherId id = nextWatcher_++;
    watchers_.emplace(id, std::pair{pin, std::move(watcher)});
    return id;
}

void GpioController::Unwatch(WatcherId id)
{
    std::lock_guard lock(mutex_);
    watchers_.erase(id);
}

std::vector<GpioRecord> GpioController::Log() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

ULONG GpioController::Count(GpioOperation operation) const
{
    std::lock_guard lock(mutex_);
    // Counts failed reads and writes too, but not requests refused in Submit, which never reach
    // the log.
    return static_cast<ULONG>(std::count_if(log_.begin(), log_.end(),
                                            [operation](const GpioRecord& r) { return r.operation == operation; }));
}

std::string GpioController::Describe() const
{
    return "GPIO controller " + ToUtf8(deviceName_);
}

NTSTATUS GpioController::Open(const IoOpenParameters& parameters, std::shared_ptr<IoFile>* file)
{
    const std::u16string& path = parameters.remainingPath;
    // A backslash and one to five digits. The limit keeps the number at 99999 or less, so the sum
    // below cannot overflow.
    if (path.size() < 2 || path[0] != u'\\' || path.size() > 6) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    ULONG pin = 0;
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] < u'0' || path[i] > u'9') {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // For "\17" pin becomes 1, then 17. Leading zeros are accepted, so "\017" opens the same
        // pin.
        pin = pin * 10 + static_cast<ULONG>(path[i] - u'0');
    }
    if (pin >= pinCount_) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return OpenConnection({pin}, file);
}

void GpioController::Close(const std::shared_ptr<IoFile>& file)
{
    std::vector<std::shared_ptr<IoPacket>> cancelled;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find(connections_.begin(), connections_.end(), file.get());
        if (found == connections_.end()) {
            return;
        }
        // From here on a request of this file still waiting for the thread is answered with
        // STATUS_INVALID_HANDLE.
        connections_.erase(found);
        for (auto hung = hung_.begin(); hung != hung_.end();) {
            if ((*hung)->file == file) {
                cancelled.push_back(*hung);
                hung = hung_.erase(hung);
            } else {
                ++hung;
            }
        }
    }
    for (const auto& packet : cancelled) {
        // Done without the lock because the cancel handler takes it in OnCancel.
        packet->ClearCancelHandler();
        thread_.Post([packet] { packet->Complete(STATUS_CANCELLED, 0); });
    }
}

void GpioController::Submit(const std::shared_ptr<IoPacket>& packet)
{
    NTSTATUS refusal = STATUS_SUCCESS;
    {
        std::lock_guard lock(mutex_);
        const bool known =
            std::find(connections_.begin(), connections_.end(), packet->file.get()) != connections_.end();
        if (!known) {
            refusal = STATUS_INVALID_HANDLE;
        } else if (packet->major != IoMajor::DeviceControl && packet->major != IoMajor::InternalDeviceControl) {
            refusal = STATUS_INVALID_DEVICE_REQUEST;
        } else if (hang_) {
            // Listed before the handler is set, so that a cancel coming straight afterwards finds
            // the packet in hung_.
            hung_.push_back(packet);
            // A weak pointer, as a strong one in the packet's own handler would keep the packet
            // alive for good.
            std::weak_ptr<IoPacket> weak = packet;
            if (packet->SetCancelHandler([this, weak](IoPacket&) {
                    if (auto cancelled = weak.lock()) {
                        OnCancel(cancelled);
                    }
                })) {
                return;
            }
            // The handler was not accepted, so the packet must not hang. The lock has been held
            // since the push, so the last entry is still this packet.
            hung_.pop_back();
            refusal = STATUS_CANCELLED;
        }
    }
    if (refusal != STATUS_SUCCESS) {
        // Refusals go through the thread even when inline completion is on, and do not use up any
        // of the inline share.
        thread_.Post([packet, refusal] { packet->Complete(refusal, 0); });
        return;
    }
    // At 50 percent the first accepted request goes to the thread and the second is answered here.
    if (inline_.Take()) {
        Answer(packet);
        return;
    }
    thread_.Post([this, packet] { Answer(packet); });
}

void GpioController::Answer(const std::shared_ptr<IoPacket>& packet)
{
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
    std::vector<Change> changes;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find(connections_.begin(), connections_.end(), packet->file.get());
        if (found == connections_.end()) {
            // Closed while the request waited for the thread.
            status = STATUS_INVALID_HANDLE;
        } else {
            const Connection& connection = **found;
            GpioRecord record{thread_.Now(), GpioOperation::Read, connection.Pins(), 0, STATUS_SUCCESS};
            switch (packet->ioControlCode) {
            case IOCTL_GPIO_READ_PINS:
                // The size check comes before the injected failure, so a short buffer gets its own
                // status even while reads are set to fail.
                if (packet->outputBuffer == nullptr || packet->outputLength < connection.MaskBytes()) {
                    status = STATUS_BUFFER_TOO_SMALL;
                } else if (readFailure_) {
                    status = *readFailure_;
                } else {
                    ULONG bits = 0;
                    for (size_t i = 0; i < connection.Pins().size() && i < 32; ++i) {
                        // For pins {5, 9} with only pin 9 high, bits is 2. Pins after the 32nd are
                        // not reported.
                        bits |= levels_[connection.Pins()[i]] ? 1u << i : 0u;
                    }
                    information = std::min<ULONG>(packet->outputLength, sizeof bits);
                    // Clears the whole buffer, since at most 4 bytes are copied: an 8-byte buffer
                    // gets 4 bytes of mask and 4 zero bytes, and information is 4.
                    std::memset(packet->outputBuffer, 0, packet->outputLength);
                    std::memcpy(packet->outputBuffer, &bits, information);
                    record.bits = bits;
                }
                break;
            case IOCTL_GPIO_WRITE_PINS:
                record.operation = GpioOperation::Write;
                if (packet->inputBuffer == nullptr || packet->inputLength < connection.MaskBytes()) {
                    status = STATUS_BUFFER_TOO_SMALL;
                } else if (writeFailure_) {
                    status = *writeFailure_;
                } else {
                    // Starts at zero because a short input fills only the low bytes.
                    ULONG bits = 0;
                    std::memcpy(&bits, packet->inputBuffer, std::min<ULONG>(packet->inputLength, sizeof bits));
                    SetLevelsLocked(connection.Pins(), bits, &changes);
                    record.bits = bits;
                }
                break;
            default:
                status = STATUS_INVALID_DEVICE_REQUEST;
                break;
            }
            record.status = status;
            // Requests with other control codes fail without leaving a record.
            if (packet->ioControlCode == IOCTL_GPIO_READ_PINS || packet->ioControlCode == IOCTL_GPIO_WRITE_PINS) {
                log_.push_back(std::move(record));
            }
        }
    }
    // Watchers run before the completion, so a sender that sees its write complete knows they have
    // been told.
    Notify(changes);
    packet->Complete(status, information);
}

// The caller holds mutex_ and passes only pins in range. Only real changes are noted: with pins
// {0, 1} both low, bits 2 raises pin 1 and reports that alone.
void GpioController::SetLevelsLocked(const std::vector<ULONG>& pins, ULONG bits, std::vector<Change>* changes)
{
    for (size_t i = 0; i < pins.size() && i < 32; ++i) {
        const bool high = ((bits >> i) & 1) != 0;
        if (levels_[pins[i]] != high) {
            levels_[pins[i]] = high;
            changes->push_back({pins[i], high});
        }
    }
}

void GpioController::Notify(const std::vector<Change>& changes)
{
    for (const Change& change : changes) {
        // Copied under the lock and called without it, so a watcher may itself call Watch, Unwatch
        // or Level.
        std::vector<Watcher> watchers;
        {
            std::lock_guard lock(mutex_);
            for (const auto& [id, watch] : watchers_) {
                if (watch.first == change.pin) {
                    watchers.push_back(watch.second);
                }
            }
        }
        for (const Watcher& watcher : watchers) {
            watcher(change.pin, change.high);
        }
    }
}

void GpioController::OnCancel(const std::shared_ptr<IoPacket>& packet)
{
    {
        std::lock_guard lock(mutex_);
        auto hung = std::find(hung_.begin(), hung_.end(), packet);
        // Whoever takes a packet out of hung_ completes it. If it is gone, Close or the destructor
        // has it, and completing it here would be a second time.
        if (hung == hung_.end()) {
            return;
        }
        hung_.erase(hung);
    }
    thread_.Post([packet] { packet->Complete(STATUS_CANCELLED, 0); });
}

}  // namespace vxa::sim::hw
