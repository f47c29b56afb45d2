// The Plug and Play manager: loads the driver, adds the receiver's device,
// removes it and unloads the driver, each step on its own worker thread at
// PASSIVE_LEVEL, the way the system's Plug and Play worker calls drivers.
//
// Threading: the controlling thread (the scenario runner, a test) calls the
// steps one at a time; each posts its work to the worker and waits for it
// with a watched wait, so a step that can never finish reports a hang
// instead of blocking. State is written only on the worker and read by the
// controller between steps.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/host/machine.h"
#include "platform/wdf.h"
#include "sim/board.h"

namespace vxa::sim {

struct PnpStep {
    WaitResult wait = WaitResult::Signaled;  // Hung: the machine went quiet before the step finished
    NTSTATUS status = STATUS_SUCCESS;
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

    bool DriverLoaded() const;
    // The function device of the receiver's node, or NULL.
    WDFDEVICE FunctionDevice() const { return functionDevice_; }

private:
    PnpStep RunOnWorker(const std::string& what, std::function<NTSTATUS()> step);

    Machine& machine_;
    Board& board_;
    WDFDEVICE functionDevice_ = nullptr;
    WorkQueue worker_;  // last: stops before the state it works on goes
};

}  // namespace vxa::sim
