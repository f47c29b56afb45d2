/*
 * Takes one device node through its Plug and Play and power steps on a worker thread, handing back
 * how the wait ended and the step's status. Steps that need a device go through RunOnDevice, which
 * runs the step, forgets a device that ended up removed and has UpdateChildren start children and
 * keep the sensor informed. The device, child and pending-removal handles are changed on the
 * worker, which keeps them consistent without a lock. A surprise-removed device stays pending
 * until its last handle closes or the driver unloads.
 */
#include "sim/pnp.h"

#include <algorithm>

#include "driver/prototypes.h"
#include "platform/host/text.h"

namespace vxa::sim {

PnpManager::PnpManager(Machine& machine, Board& board)
    : machine_(machine), board_(board), sensor_(machine), worker_(machine.Clock(), "PnP", PASSIVE_LEVEL)
{
    mailbox_->worker = &worker_;
}

PnpManager::~PnpManager()
{
    std::lock_guard lock(mailbox_->mutex);
    // The last handle may close after the manager is gone. The callback shares the mailbox and
    // finds no worker there; the mutex makes this line wait for a callback that is just posting.
    mailbox_->worker = nullptr;
}

PnpStep PnpManager::RunOnWorker(const std::string& what, std::function<NTSTATUS()> step)
{
    // Shared with the work item: after a hang the item may still run (or
    // never end) while the caller has moved on.
    auto status = std::make_shared<NTSTATUS>(STATUS_PENDING);
    PnpStep result;
    result.wait = worker_.RunAndWait([status, step = std::move(step)] { *status = step(); }, what);
    // Read only once the step has ended; after a hang the worker may still write it.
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
        // A node whose surprise-removed device still waits for its removal
        // cannot have a new one yet.
        if (!machine_.Fx().DriverLoaded() || functionDevice_ != nullptr || removalPending_ != nullptr) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        WDFDEVICE device = nullptr;
        const NTSTATUS status = machine_.Fx().AddDevice(board_.receiver, &device);
        // A failed add leaves functionDevice_ null, so Add can be tried again.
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
            // Lets a send already scheduled reach the child before the removal, so that none is on
            // its way while the child goes.
            sensor_.WaitUntilQuiet();
            machine_.Fx().RemoveDevice(functionDevice_);
            functionDevice_ = nullptr;
            // Comes after RemoveDevice, because OnChildGone counts on the child's queue having
            // been purged.
            ChildGone();
        }
        // A device still waiting for its last handle goes with the driver.
        removalPending_ = nullptr;
        // The pending handle is cleared before this, so a FinishRemoval still posted for it finds
        // no match and leaves the device alone.
        machine_.Fx().UnloadDriver();
        return STATUS_SUCCESS;
    });
}

PnpStep PnpManager::RunOnDevice(const std::string& what, std::function<NTSTATUS(WDFDEVICE device)> step)
{
    return RunOnWorker(what, [this, step = std::move(step)] {
        if (functionDevice_ == nullptr) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        const NTSTATUS status = step(functionDevice_);
        // Judged by the device's state, not by the step's status: a remove that did not go through
        // keeps the device, and whichever step did remove it clears the handle.
        if (machine_.Fx().PnpState(functionDevice_) == DevicePnpState::Removed) {
            functionDevice_ = nullptr;  // the node is back to having no device
        }
        UpdateChildren();
        return status;
    });
}

void PnpManager::UpdateChildren()
{
    Framework& fx = machine_.Fx();
    sensor_.WaitUntilQuiet();  // nothing on its way to a child that may go now
    std::vector<StaticChild> children;
    if (functionDevice_ != nullptr) {
        children = fx.EnumerateChildren(functionDevice_);
    }
    // A child missing from the list counts as gone as well. With no function device the list is
    // empty, so a started child is always reported gone then.
    const bool stillThere = std::any_of(children.begin(), children.end(), [this](const StaticChild& child) {
        return child.device == startedChild_ && child.state != DevicePnpState::Removed;
    });
    if (startedChild_ != nullptr && !stillThere) {
        ChildGone();
    }
    // Children start only under a working bus device.
    if (functionDevice_ != nullptr && fx.PnpState(functionDevice_) == DevicePnpState::Working) {
        for (const StaticChild& child : children) {
            const bool startable = child.state == DevicePnpState::Added || child.state == DevicePnpState::Stopped;
            if (child.presence != ChildPresence::Present || !startable) {
                continue;
            }
            // StartDevice comes first in the condition, so each startable child is started even
            // when one is already bound; the sensor gets the first that succeeds. A child that was
            // merely stopped is still startedChild_, so its restart is not announced again.
            if (NT_SUCCESS(fx.StartDevice(child.device).status) && startedChild_ == nullptr) {
                startedChild_ = child.device;
                sensor_.OnChildStarted(child.device);
            }
        }
    }
    // Lets the request that OnChildStarted scheduled reach the child before the step counts as
    // done.
    sensor_.WaitUntilQuiet();
}

void PnpManager::ChildGone()
{
    if (startedChild_ != nullptr) {
        sensor_.OnChildGone(startedChild_);
        startedChild_ = nullptr;
    }
}

PnpStep PnpManager::Start()
{
    auto outcome = std::make_shared<StartOutcome>();  // outlives a step that hung
    PnpStep step = RunOnDevice("start", [this, outcome](WDFDEVICE device) {
        *outcome = machine_.Fx().StartDevice(device);
        return outcome->status;
    });
    // After a hang the worker may still be writing the outcome, so it is read only when the step
    // has ended. Without a device the step never ran and the outcome holds its initial values.
    if (step.wait == WaitResult::Signaled) {
        step.prepareHardware = outcome->prepareHardware;
        step.d0Entry = outcome->d0Entry;
    }
    return step;
}

PnpStep PnpManager::Stop()
{
    return RunOnDevice("stop", [this](WDFDEVICE device) { return machine_.Fx().StopDevice(device); });
}

PnpStep PnpManager::Remove()
{
    return RunOnDevice("remove", [this](WDFDEVICE device) { return machine_.Fx().QueryRemoveDevice(device); });
}

PnpStep PnpManager::SurpriseRemove()
{
    return RunOnDevice("surprise-remove", [this](WDFDEVICE device) {
        const NTSTATUS status = machine_.Fx().SurpriseRemoveDevice(device);
        // Runs inside the step so that removalPending_ takes over the handle before RunOnDevice
        // clears functionDevice_. Add sees one or the other set and refuses a new device until the
        // removal is finished.
        RemoveAtLastClose(device);
        return status;
    });
}

void PnpManager::RemoveAtLastClose(WDFDEVICE device)
{
    if (machine_.Fx().PnpState(device) != DevicePnpState::Removed) {
        return;
    }
    // Set before the wait is arranged, because FinishRemoval acts only on the device recorded
    // here.
    removalPending_ = device;
    const bool waits = machine_.Fx().WhenHandlesClosed(device, [this, device, mailbox = mailbox_] {
        std::lock_guard lock(mailbox->mutex);
        // The callback only posts, so the removal itself runs on the worker, in turn with the
        // other steps.
        if (mailbox->worker != nullptr) {
            mailbox->worker->Post([this, device] { FinishRemoval(device); });
        }
    });
    // With nothing to wait for, no callback will finish the removal, so it is done here, already
    // on the worker.
    if (!waits) {
        FinishRemoval(device);
    }
}

void PnpManager::FinishRemoval(WDFDEVICE device)
{
    if (removalPending_ != device) {
        return;  // the driver's unload took it already
    }
    removalPending_ = nullptr;
    machine_.Fx().RemoveDevice(device);
}

// The step is an argument, so it has ended, or its wait was given up, before the hook hears false.
// The hook is called whatever the result and runs on the caller's thread.
PnpStep PnpManager::SystemLeavesWorkingState(PnpStep step)
{
    if (systemPowerHook_) {
        systemPowerHook_(false);
    }
    return step;
}

PnpStep PnpManager::Sleep()
{
    return SystemLeavesWorkingState(RunOnDevice(
        "sleep", [this](WDFDEVICE device) { return machine_.Fx().SetSystemPower(device, PowerActionSleep); }));
}

PnpStep PnpManager::Hibernate()
{
    return SystemLeavesWorkingState(RunOnDevice("hibernate", [this](WDFDEVICE device) {
        return machine_.Fx().SetSystemPower(device, PowerActionHibernate);
    }));
}

PnpStep PnpManager::Shutdown()
{
    return SystemLeavesWorkingState(RunOnDevice("shutdown", [this](WDFDEVICE device) {
        return machine_.Fx().SetSystemPower(device, PowerActionShutdown);
    }));
}

PnpStep PnpManager::Idle()
{
    // The system power hook is left out, since only the device goes to low power and the system
    // stays in its working state.
    return RunOnDevice("idle", [this](WDFDEVICE device) { return machine_.Fx().IdleDevice(device); });
}

PnpStep PnpManager::Wake()
{
    // The reverse of going down: the hook hears true before the device is woken, so what depends
    // on system power is told first.
    if (systemPowerHook_) {
        systemPowerHook_(true);
    }
    return RunOnDevice("wake", [this](WDFDEVICE device) {
        NTSTATUS status = machine_.Fx().WakeDevice(device);
        // Back to the working state: a device its idle policy kept out of D0
        // when the system came back powers up now, as a device in use does,
        // outside the system's transition.
        if (NT_SUCCESS(status) && machine_.Fx().PnpState(device) == DevicePnpState::IdleLowPower) {
            status = machine_.Fx().WakeDevice(device);
        }
        return status;
    });
}

bool PnpManager::DriverLoaded() const
{
    return machine_.Fx().DriverLoaded();
}

}  // namespace vxa::sim
