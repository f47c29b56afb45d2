// The Plug and Play and power manager: loads the driver, adds the
// receiver's device, starts, stops and removes it, takes it through the
// system's power actions and device idle, and unloads the driver, each step
// on its own worker thread at PASSIVE_LEVEL, the way the system's Plug and
// Play worker calls drivers. After every step it asks the device for its
// children, as the system asks a bus for its relations: new ones are
// started, missing ones removed, and the location-sensor model follows the
// started child.
//
// Threading: the controlling thread (the scenario runner, a test) calls the
// steps one at a time; each posts its work to the worker and waits for it
// with a watched wait, so a step that can never finish reports a hang
// instead of blocking. State is written only on the worker and read by the
// controller between steps.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host/machine.h"
#include "platform/wdf.h"
#include "sim/board.h"
#include "sim/location_sensor.h"

namespace vxa::sim {

struct PnpStep {
    WaitResult wait = WaitResult::Signaled;  // Hung: the machine went quiet before the step finished
    NTSTATUS status = STATUS_SUCCESS;
    // A start's prepare-hardware and D0 entry results, when they ran.
    std::optional<NTSTATUS> prepareHardware;
    std::optional<NTSTATUS> d0Entry;
};

class PnpManager {
public:
    PnpManager(Machine& machine, Board& board);
    ~PnpManager();
    PnpManager(const PnpManager&) = delete;
    PnpManager& operator=(const PnpManager&) = delete;

    // Driver entry with the service's registry path. A driver that is
    // already loaded is refused with STATUS_INVALID_DEVICE_STATE.
    PnpStep Load(const std::u16string& registryPath);
    // Device add for the receiver's node. Refused with
    // STATUS_INVALID_DEVICE_STATE when no driver is loaded or the node
    // already has its device.
    PnpStep Add();
    // Removes the device, then unloads the driver (cleanup callback, leak
    // checks). Refused with STATUS_INVALID_DEVICE_STATE when nothing is loaded.
    PnpStep Unload();

    // Steps on the receiver's device, refused with STATUS_INVALID_DEVICE_STATE
    // when it has none; the framework refuses what the device's state does
    // not allow with the same status.
    PnpStep Start();           // prepare-hardware, D0 entry, ...; then the children
    PnpStep Stop();            // query-stop, then stop (the children first)
    PnpStep Remove();          // query-remove, then removal; the node has no device afterwards
    // The device is gone without asking: its surprise removal, then its
    // removal, at once when no handle is open, else when the last one is
    // closed (the device and its file objects stay until then, and a new
    // device add is refused). Unload removes it regardless.
    PnpStep SurpriseRemove();
    PnpStep Sleep();           // PowerActionSleep
    PnpStep Hibernate();       // PowerActionHibernate
    PnpStep Shutdown();        // PowerActionShutdown
    PnpStep Idle();            // S0 idle by the device's policy
    // Back to the working state: the system returns to S0 and the device to
    // D0. A device whose idle policy keeps it out of D0 on the system's
    // return (idle enabled, no power-up on system wake) comes back right
    // after it, as an idle device does, outside the system's transition.
    PnpStep Wake();

    LocationSensor& Sensor() { return sensor_; }

    // Told when the system leaves the working state (false: after the
    // devices have been told of a sleep, hibernate or shutdown) and when it
    // returns (true: before they are told of the wake), so the board's own
    // hardware loses and regains power with it.
    void OnSystemPower(std::function<void(bool working)> hook) { systemPowerHook_ = std::move(hook); }

    bool DriverLoaded() const;
    // The function device of the receiver's node, or NULL.
    WDFDEVICE FunctionDevice() const { return functionDevice_; }
    // A surprise-removed function device whose removal waits for its last
    // handle, or NULL.
    WDFDEVICE RemovalPending() const { return removalPending_.load(); }

private:
    PnpStep RunOnWorker(const std::string& what, std::function<NTSTATUS()> step);
    // A step on the function device, then the children brought up to date.
    PnpStep RunOnDevice(const std::string& what, std::function<NTSTATUS(WDFDEVICE device)> step);
    // The bus relations: missing children removed, new ones started, the
    // sensor bound to the started child. On the worker.
    void UpdateChildren();
    void ChildGone();

    PnpStep SystemLeavesWorkingState(PnpStep step);
    // After a surprise removal, on the worker: the removal now, or posted
    // to the worker by the last close.
    void RemoveAtLastClose(WDFDEVICE device);
    void FinishRemoval(WDFDEVICE device);

    // Where the last close posts the removal; emptied when the manager goes,
    // so a close after that posts nothing.
    struct LastCloseMailbox {
        std::mutex mutex;
        WorkQueue* worker = nullptr;
    };

    Machine& machine_;
    Board& board_;
    std::function<void(bool working)> systemPowerHook_;
    WDFDEVICE functionDevice_ = nullptr;
    WDFDEVICE startedChild_ = nullptr;  // the one the sensor is told of
    std::atomic<WDFDEVICE> removalPending_{nullptr};  // written on the worker; the last close's item reads it
    std::shared_ptr<LastCloseMailbox> mailbox_ = std::make_shared<LastCloseMailbox>();
    LocationSensor sensor_;
    WorkQueue worker_;  // last: stops before the state it works on goes
};

}  // namespace vxa::sim
