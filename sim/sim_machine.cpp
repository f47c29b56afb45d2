#include "sim/sim_machine.h"

#include "platform/host/framework.h"
#include "sim/registry_setup.h"

namespace vxa::sim {

namespace {

// Nothing the machine does takes this long: the longest open (a controller
// that never answers, every step timing out) takes well under a minute.
constexpr Ticks kWatchedWaitLimit = 300 * kTicksPerSecond;

}  // namespace

SimMachine::SimMachine(MachineOptions options)
    : ownedMachine_(std::make_unique<Machine>(options)), machine_(*ownedMachine_)
{
    controller_.emplace(machine_.Clock(), "controller");
    machine_.Clock().SetWatchedWaitLimit(kWatchedWaitLimit);
    InstallRegistry(machine_.Registry(), board_);
    devices_ = std::make_unique<hw::Hardware>(machine_);
    systemWorker_ = std::make_unique<WorkQueue>(machine_.Clock(), "system worker");
    pnp_ = std::make_unique<PnpManager>(machine_, board_);
    pnp_->OnSystemPower([this](bool working) { devices_->SetSystemPowered(working); });
}

SimMachine::SimMachine(Machine& machine) : machine_(machine)
{
    machine_.Clock().SetWatchedWaitLimit(kWatchedWaitLimit);
    InstallRegistry(machine_.Registry(), board_);
    devices_ = std::make_unique<hw::Hardware>(machine_);
    systemWorker_ = std::make_unique<WorkQueue>(machine_.Clock(), "system worker");
    pnp_ = std::make_unique<PnpManager>(machine_, board_);
    pnp_->OnSystemPower([this](bool working) { devices_->SetSystemPowered(working); });
}

SimMachine::~SimMachine()
{
    // A driver still loaded (its run stopped early) goes before the hardware
    // it drives and the workers that call it: nothing of it runs on a
    // machine being taken apart.
    if (pnp_->DriverLoaded()) {
        pnp_->Unload();
    }
    pnp_.reset();
    // A tty that goes away posts its port's removal to the system worker.
    for (hw::ComPort* port : devices_->ComPorts()) {
        port->SetTtyGoneHandler(nullptr);
    }
    systemWorker_.reset();
    devices_.reset();
    controller_.reset();
}

FDO_EXTENSION* SimMachine::FdoExtension() const
{
    const WDFDEVICE device = pnp_->FunctionDevice();
    if (device == nullptr) {
        return nullptr;
    }
    return static_cast<FDO_EXTENSION*>(machine_.Fx().FindContext(WdfObjectFromHandle(device), "FDO_EXTENSION"));
}

}  // namespace vxa::sim
