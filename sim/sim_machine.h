// One simulated machine for one scenario run or one test: the platform's
// machine, the board around the driver, and the Plug and Play manager.
//
// Threading: built, driven and torn down by one controlling thread. When the
// SimMachine owns its machine it registers that thread with the machine's
// clock for its lifetime; on a borrowed machine the owner has done so.
#pragma once

#include <memory>
#include <optional>

#include "driver/context.h"
#include "platform/host/machine.h"
#include "sim/board.h"
#include "sim/hw/hardware.h"
#include "sim/pnp.h"

namespace vxa::sim {

class SimMachine {
public:
    // A fresh machine of its own, made current, with the calling thread
    // registered as its controller.
    explicit SimMachine(MachineOptions options = {});
    // The board and Plug and Play manager on a machine someone else owns.
    explicit SimMachine(Machine& machine);
    ~SimMachine();
    SimMachine(const SimMachine&) = delete;
    SimMachine& operator=(const SimMachine&) = delete;

    Machine& Host() { return machine_; }
    Board& Hardware() { return board_; }
    // The controllers, the Resource Hub, the receiver chip and the COM ports.
    hw::Hardware& Devices() { return *devices_; }
    // A system worker at PASSIVE_LEVEL, for what the system does on its own
    // threads (COM ports arriving and leaving).
    WorkQueue& SystemWorker() { return *systemWorker_; }
    PnpManager& Pnp() { return *pnp_; }

    // The function device's context record, or NULL while there is no device.
    FDO_EXTENSION* FdoExtension() const;

private:
    std::unique_ptr<Machine> ownedMachine_;
    Machine& machine_;
    std::optional<ThreadRegistration> controller_;
    Board board_;
    std::unique_ptr<hw::Hardware> devices_;  // outlives the driver: the manager unloads it first
    std::unique_ptr<WorkQueue> systemWorker_;
    std::unique_ptr<PnpManager> pnp_;
};

}  // namespace vxa::sim
