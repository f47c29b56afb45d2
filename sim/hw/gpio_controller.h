// A GPIO controller as its driver presents it: pins with levels, reached
// through connections (a connection is a list of the controller's pins, as a
// GPIO connection resource names them). IOCTL_GPIO_READ_PINS returns the
// levels of the connection's pins as a bit mask, bit 0 the first pin;
// IOCTL_GPIO_WRITE_PINS drives them from one. Whoever wires a pin to
// something (the receiver chip) watches its level.
//
// Requests complete on the controller's own thread at DISPATCH_LEVEL, or a
// chosen share inside the sender's call. Faults: a failing read or write, or
// a controller that never answers until the request is cancelled.
//
// Thread-safety: every member may be called from any registered thread.
// Watchers are called without the controller's lock on the thread that
// answered: the controller's, or the sender's for a request answered inline.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/io.h"
#include "platform/host/names.h"
#include "sim/hw/inline_share.h"
#include "sim/hw/model_thread.h"

namespace vxa::sim::hw {

enum class GpioOperation { Read, Write };

// One request as the controller received it.
struct GpioRecord {
    Ticks time;
    GpioOperation operation;
    std::vector<ULONG> pins;
    ULONG bits;  // written, or read back (0 when it failed)
    NTSTATUS status;
};

class GpioController final : public IoDevice {
public:
    using Watcher = std::function<void(ULONG pin, bool high)>;
    using WatcherId = ULONG;

    GpioController(Scheduler& clock, ObjectNamespace& names, std::u16string deviceName, ULONG pinCount = 64);
    ~GpioController() override;
    GpioController(const GpioController&) = delete;
    GpioController& operator=(const GpioController&) = delete;

    const std::u16string& DeviceName() const { return deviceName_; }
    ULONG PinCount() const { return pinCount_; }

    // An open of a connection to the given pins (the Resource Hub's way in).
    NTSTATUS OpenConnection(std::vector<ULONG> pins, std::shared_ptr<IoFile>* file);

    // ---- faults (scenario `gpio ...`)
    // Every request of that kind fails with the status; nothing: it works again.
    void SetFailure(GpioOperation operation, std::optional<NTSTATUS> status);
    // No request is answered until it is cancelled.
    void SetHang(bool hang);
    // The share (percent) of requests answered inside Submit, on the
    // sender's thread at the sender's IRQL, instead of from the
    // controller's thread.
    void CompleteInline(unsigned percent) { inline_.Set(percent); }

    // ---- levels
    bool Level(ULONG pin) const;
    // What the outside drives (a test's stand-in for another party).
    void DriveLevel(ULONG pin, bool high);
    // Called on every change of the pin's level, on the controller's thread.
    WatcherId Watch(ULONG pin, Watcher watcher);
    void Unwatch(WatcherId id);

    std::vector<GpioRecord> Log() const;
    ULONG Count(GpioOperation operation) const;

    // ---- IoDevice
    std::string Describe() const override;
    // Opens the connection named by the remaining path "\<pin>" (decimal).
    NTSTATUS Open(const IoOpenParameters& parameters, std::shared_ptr<IoFile>* file) override;
    void Close(const std::shared_ptr<IoFile>& file) override;
    void Submit(const std::shared_ptr<IoPacket>& packet) override;

private:
    class Connection;
    struct Change {
        ULONG pin;
        bool high;
    };

    void Answer(const std::shared_ptr<IoPacket>& packet);
    void SetLevelsLocked(const std::vector<ULONG>& pins, ULONG bits, std::vector<Change>* changes);
    void Notify(const std::vector<Change>& changes);
    void OnCancel(const std::shared_ptr<IoPacket>& packet);

    const std::u16string deviceName_;
    const ULONG pinCount_;
    ObjectNamespace& names_;
    IoDeviceObject deviceObject_{};
    ModelThread thread_;

    mutable std::mutex mutex_;
    std::vector<bool> levels_;
    std::vector<Connection*> connections_;
    std::optional<NTSTATUS> readFailure_;
    std::optional<NTSTATUS> writeFailure_;
    bool hang_ = false;
    InlineShare inline_;
    std::vector<std::shared_ptr<IoPacket>> hung_;
    std::map<WatcherId, std::pair<ULONG, Watcher>> watchers_;
    WatcherId nextWatcher_ = 1;
    std::vector<GpioRecord> log_;
};

}  // namespace vxa::sim::hw
