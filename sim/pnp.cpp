#include "sim/pnp.h"

#include "driver/prototypes.h"
#include "platform/host/text.h"

namespace vxa::sim {

PnpManager::PnpManager(Machine& machine, Board& board)
    : machine_(machine), board_(board), worker_(machine.Clock(), "PnP", PASSIVE_LEVEL)
{
}

PnpManager::~PnpManager() = default;

PnpStep PnpManager::RunOnWorker(const std::string& what, std::function<NTSTATUS()> step)
{
    // Shared with the work item: after a hang the item may still run (or
    // never end) while the caller has moved on.
    auto status = std::make_shared<NTSTATUS>(STATUS_PENDING);
    PnpStep result;
    result.wait = worker_.RunAndWait([status, step = std::move(step)] { *status = step(); }, what);
    result.status = result.wait == WaitResult::Signaled ? *status : STATUS_PENDING;
    return result;
}

PnpStep PnpManager::Load(const std::u16string& registryPath)
{
    return RunOnWorker("driver entry (load " + ToUtf8(registryPath) + ")", [this, registryPath] {
        if (machine_.Fx().DriverLoaded()) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        return machine_.Fx().LoadDriver(&DriverEntry, registryPath);
    });
}

PnpStep PnpManager::Add()
{
    return RunOnWorker("device add", [this] {
        if (!machine_.Fx().DriverLoaded() || functionDevice_ != nullptr) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        WDFDEVICE device = nullptr;
        const NTSTATUS status = machine_.Fx().AddDevice(board_.receiver, &device);
        if (NT_SUCCESS(status)) {
            functionDevice_ = device;
        }
        return status;
    });
}

PnpStep PnpManager::Unload()
{
    return RunOnWorker("driver unload", [this] {
        if (!machine_.Fx().DriverLoaded()) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        if (functionDevice_ != nullptr) {
            machine_.Fx().RemoveDevice(functionDevice_);
            functionDevice_ = nullptr;
        }
        machine_.Fx().UnloadDriver();
        return STATUS_SUCCESS;
    });
}

bool PnpManager::DriverLoaded() const
{
    return machine_.Fx().DriverLoaded();
}

}  // namespace vxa::sim
