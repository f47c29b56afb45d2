// Plug and Play and power as the managers send them: each event goes
// through a device's whole tree in the framework's order (children power
// down and stop before their bus device, power up after it), the relations
// query of a bus device, and the framework's power thread that brings an
// idle device back when I/O arrives.
#include "platform/framework/impl.h"
#include "platform/framework/pnp.h"
#include "platform/host/checks.h"
#include "platform/host/text.h"

namespace vxa::fx {
namespace {

// Picks the listed children whose state passes the filter, in list order. The states are read
// once, so a child can change state before the caller reaches it; the returned shared pointers
// keep the picked children alive for the whole walk. Callers going down walk the result backwards,
// callers coming up walk it forwards.
template <typename Filter>
std::vector<std::shared_ptr<FxDevice>> ChildrenIn(FxDevice& device, Filter filter)
{
    std::vector<std::shared_ptr<FxDevice>> children;
    for (auto& child : ListedChildren(device)) {
        if (filter(child->Pnp().State())) {
            children.push_back(std::move(child));
        }
    }
    return children;
}

// An idle child is out of D0 but still started, so a stop or a system sleep has to reach it as
// well as a working one.
bool Running(DevicePnpState state) { return state == DevicePnpState::Working || state == DevicePnpState::IdleLowPower; }

// Depth first: with children A, B and C the order is C's subtree, B's, A's, then the device
// itself. Children already out of a running state are passed over. The status returned is the
// device's own; a child's status does not end the walk.
NTSTATUS StopTree(FxDevice& device)
{
    auto children = ChildrenIn(device, Running);
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
        StopTree(**child);
    }
    return device.Pnp().Stop();
}

// Same order as StopTree, with the one action handed down unchanged to the whole tree.
NTSTATUS SleepTree(FxDevice& device, POWER_ACTION action)
{
    auto children = ChildrenIn(device, Running);
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
        SleepTree(**child, action);
    }
    return device.Pnp().SystemSleep(action);
}

// Children come back with their bus device: to D0 when it does, staying
// idle when it stays idle.
NTSTATUS SystemWakeTree(FxDevice& device, bool staysIdle)
{
    NTSTATUS status = staysIdle ? device.Pnp().SystemWakeToIdle() : device.Pnp().SystemWake();
    // When the bus device fails to come back, its children are not touched and stay in system low
    // power, since they cannot run below a bus that is down.
    if (NT_SUCCESS(status)) {
        // Children in another state, such as stopped ones, were not put to sleep with the tree and
        // get no wake event here.
        for (auto& child : ChildrenIn(device, [](DevicePnpState state) {
                 return state == DevicePnpState::SystemLowPower;
             })) {
            SystemWakeTree(*child, staysIdle);
        }
    }
    return status;
}

NTSTATUS IdleTree(FxDevice& device)
{
    // Already idle children are left out here, unlike in StopTree: for them there is nothing to
    // power down.
    auto children = ChildrenIn(device, [](DevicePnpState state) { return state == DevicePnpState::Working; });
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
        IdleTree(**child);
    }
    return device.Pnp().Idle();
}

// The idle timer runs out; I/O completed meanwhile restarts it.
void WaitForIdleTimer(FxDevice& device)
{
    Scheduler& clock = Machine::Current().Clock();
    // The end is computed again after each sleep. With a timeout of 60 and D0 entered at 40, the
    // first end is 100; a request completed at 70 moves it to 130, so the loop wakes at 100 and
    // sleeps 30 more. It ends when no newer completion has pushed the end past now.
    for (Ticks end = device.Pnp().IdleTimerRunsOutAt(); end > clock.Now();
         end = device.Pnp().IdleTimerRunsOutAt()) {
        clock.SleepFor(end - clock.Now(), "the idle timeout of " + device.Describe());
    }
}

// A request that reached a queue while its device went down found it still
// in D0 and asked for nothing: an idle device comes back for what it holds.
void PowerUpForHeldIo(FxDevice& device)
{
    // The whole tree is looked at, because a child may hold requests while its bus device holds
    // none. Several devices may ask in one pass; the work each one posts checks the state again,
    // so a later one finds its device already up and does nothing.
    for (auto& child : ListedChildren(device)) {
        PowerUpForHeldIo(*child);
    }
    if (device.Pnp().State() == DevicePnpState::IdleLowPower && RequestsHeld(device)) {
        device.RequestPowerUpForIo();
    }
}

NTSTATUS IdleWakeTree(FxDevice& device)
{
    NTSTATUS status = device.Pnp().IdleWake();
    if (NT_SUCCESS(status)) {
        // Runs after the device's own power-up succeeded, so children never wake under a bus
        // device that stayed down. The recursion then does the same one level further down.
        for (auto& child :
             ChildrenIn(device, [](DevicePnpState state) { return state == DevicePnpState::IdleLowPower; })) {
            IdleWakeTree(*child);
        }
    }
    return status;
}

// A child reported missing leaves its bus's list when it is removed.
void DeleteIfGone(FxDevice& device)
{
    const WDFDEVICE handle = device.HandleAs<WDFDEVICE>();
    constexpr CallSite site = CallSite::current();
    auto parent = ParentOf(device);
    // A device without a parent is a function device and is deleted outright. For a child the
    // bus's list decides: it is deleted here if its entry is marked missing, while a present or
    // pending one keeps its entry and its object.
    if (parent == nullptr) {
        Objects().Delete(device.Handle(), site, false);
        return;
    }
    // ChildEntries returns a copy, so dropping the entry inside the loop does not disturb the
    // walk.
    for (const auto& entry : parent->Pnp().ChildEntries()) {
        if (entry.device == handle && entry.presence == ChildPresence::Missing) {
            // The entry goes before the object, so the list does not hold a handle that has
            // already been deleted.
            parent->Pnp().DropChild(handle);
            Objects().Delete(device.Handle(), site, false);
            return;
        }
    }
}

std::vector<StaticChild> Snapshot(FxDevice& device)
{
    std::vector<StaticChild> children;
    for (const auto& entry : device.Pnp().ChildEntries()) {
        auto child = PeekDevice(entry.device);
        // An entry whose handle no longer names a live device is still listed, shown as Removed.
        children.push_back(StaticChild{entry.device, entry.presence,
                                       child != nullptr ? child->Pnp().State() : DevicePnpState::Removed});
    }
    return children;
}

// The device behind a manager's handle, reported like any other call's.
std::shared_ptr<FxDevice> ManagedDevice(WDFDEVICE device, const char* what)
{
    return Objects().Get<FxDevice>(device, what, CallSite::current());
}

// The system power action in progress for the scope of one transition.
class PowerActionScope {
public:
    explicit PowerActionScope(POWER_ACTION action) { Fx().SetSystemPowerAction(action); }
    ~PowerActionScope() { Fx().SetSystemPowerAction(PowerActionNone); }
    PowerActionScope(const PowerActionScope&) = delete;
    PowerActionScope& operator=(const PowerActionScope&) = delete;
};

}  // namespace

NTSTATUS RemoveDeviceTree(FxDevice& device, PnpEvent how)
{
    // No state filter here, unlike stop and sleep: a listed child has to be removed whatever state
    // it is in.
    auto children = ListedChildren(device);
    for (auto child = children.rbegin(); child != children.rend(); ++child) {
        RemoveDeviceTree(**child, how);
    }
    NTSTATUS status = STATUS_SUCCESS;
    // A device that is already Removed skips its callbacks but still runs the steps below. That is
    // how the removal following a surprise removal gets to the deletion without tearing the device
    // down twice.
    if (device.Pnp().State() != DevicePnpState::Removed) {
        status = how == PnpEvent::SurpriseRemove ? device.Pnp().SurpriseRemove() : device.Pnp().Remove();
    }
    // Has to come before the deletion below, while the device still exists.
    device.Io().RunWaitingCloses();
    if (how == PnpEvent::Remove) {
        DeleteIfGone(device);
    }
    return status;
}

ULONG OpenHandlesInTree(FxDevice& device)
{
    ULONG handles = device.Io().OpenCount();
    // Counts created children rather than listed ones, so a handle on a child not yet in the
    // static list counts too. One handle on the bus device and two on a child give 3.
    for (auto& child : CreatedChildren(device)) {
        handles += OpenHandlesInTree(*child);
    }
    return handles;
}

// ---------------------------------------------------------------- framework-wide state
void PnpShared::Log(std::string line)
{
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(line));
}

std::vector<std::string> PnpShared::LogLines() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

void PnpShared::PostPowerWork(std::function<void()> work)
{
    // The lock covers both the test and the creation, so two first callers cannot make two
    // threads.
    std::lock_guard lock(mutex_);
    if (powerThread_ == nullptr) {
        powerThread_ = std::make_unique<WorkQueue>(Machine::Current().Clock(), "framework power", PASSIVE_LEVEL);
    }
    powerThread_->Post(std::move(work));
}

bool PnpShared::FirstReport(const void* what)
{
    std::lock_guard lock(mutex_);
    // The insertion reports true just for an address not seen before. The pointer is compared,
    // never followed.
    return reported_.insert(what).second;
}

bool PnpShared::WhenHandlesClosed(WDFDEVICE device, std::function<void()> callback)
{
    std::lock_guard lock(handleWaitersMutex_);
    // The old callback goes first, whatever the outcome: a new registration replaces it, and a
    // null callback or a tree without open handles leaves none behind.
    std::erase_if(handleWaiters_, [device](const auto& waiter) { return waiter.first == device; });
    auto fxDevice = PeekDevice(device);
    if (callback == nullptr || fxDevice == nullptr || OpenHandlesInTree(*fxDevice) == 0) {
        return false;
    }
    // The waiter keeps the handle, not a pointer, so waiting does not keep the device alive.
    handleWaiters_.emplace_back(device, std::move(callback));
    return true;
}

void PnpShared::OnHandleClosed()
{
    // Callbacks are collected under the lock and run after it is released, because one that
    // registers again would otherwise block on the mutex its own thread holds. Each is taken off
    // the list before it runs, so two threads closing handles at once cannot both call it.
    std::vector<std::function<void()>> due;
    {
        // Checked under the lock a registration takes: a close that ends
        // while a waiter registers is seen by one of the two.
        std::lock_guard lock(handleWaitersMutex_);
        // The caller does not say whose handle closed, and it may have been a child's, so each
        // waiter's whole tree is counted again.
        for (auto waiter = handleWaiters_.begin(); waiter != handleWaiters_.end();) {
            auto device = PeekDevice(waiter->first);
            if (device == nullptr) {
                waiter = handleWaiters_.erase(waiter);  // deleted meanwhile: nothing left to remove
            } else if (OpenHandlesInTree(*device) == 0) {
                due.push_back(std::move(waiter->second));
                waiter = handleWaiters_.erase(waiter);
            } else {
                ++waiter;
            }
        }
    }
    for (const auto& callback : due) {
        callback();
    }
}

// ---------------------------------------------------------------- FxDevice
DevicePnp& FxDevice::Pnp()
{
    // Made on first use. The lock makes threads that ask at the same moment get the same object.
    std::lock_guard lock(mutex_);
    if (pnp_ == nullptr) {
        pnp_ = std::make_shared<DevicePnp>(*this);
    }
    return *pnp_;
}

void FxDevice::RequestPowerUpForIo()
{
    // Saves posting work for a device that is not idle. The state can still change before the work
    // runs, so the power thread tests it again.
    if (Pnp().State() != DevicePnpState::IdleLowPower) {
        return;
    }
    const WDFDEVICE handle = HandleAs<WDFDEVICE>();
    // Captures the handle instead of a pointer, since the device may be deleted before the power
    // thread gets to it. The caller does not wait for the power-up.
    Fx().Pnp().PostPowerWork([handle] {
        auto device = PeekDevice(handle);
        if (device == nullptr || device->Pnp().State() != DevicePnpState::IdleLowPower) {
            return;  // another request or the manager brought it back already
        }
        // A child's bus device comes up first, and brings its children.
        auto parent = ParentOf(*device);
        // Waking the parent's tree also reaches this device, which is idle itself, along with its
        // idle siblings. If the parent is in any other state, just this device and its idle
        // children are woken.
        if (parent != nullptr && parent->Pnp().State() == DevicePnpState::IdleLowPower) {
            IdleWakeTree(*parent);
        } else {
            IdleWakeTree(*device);
        }
    });
}

bool FxDevice::VetoDriverDelete(const CallSite& site)
{
    // A child outside the static list still belongs to the driver, which may delete it, so there
    // is no veto and no report.
    if (!Pnp().InStaticList()) {
        return false;
    }
    ReportBreach("AddStaticChild", Describe(), site,
                 "the driver deleted a child that WdfFdoAddStaticChild took at " + FormatSite(Pnp().AddedAt()) +
                     "; the static child list owns it now");
    return true;
}

}  // namespace vxa::fx

// ---------------------------------------------------------------- Framework
namespace vxa {

using fx::ManagedDevice;
using fx::PnpEvent;

StartOutcome Framework::StartDevice(WDFDEVICE device)
{
    auto fxDevice = ManagedDevice(device, "StartDevice");
    if (fxDevice == nullptr) {
        return StartOutcome{STATUS_INVALID_HANDLE, std::nullopt, std::nullopt};
    }
    // A child starts only under a working bus device.
    auto parent = fx::ParentOf(*fxDevice);
    // An idle bus device refuses the start as well, since Working is the one state accepted. The
    // child's state table is not consulted and the child stays as it was.
    if (parent != nullptr && parent->Pnp().State() != DevicePnpState::Working) {
        impl_->Pnp().Log(fxDevice->Describe() + ": start refused, its bus device is " +
                         DevicePnpStateName(parent->Pnp().State()));
        return StartOutcome{STATUS_INVALID_DEVICE_STATE, std::nullopt, std::nullopt};
    }
    return fxDevice->Pnp().Start();
}

NTSTATUS Framework::StopDevice(WDFDEVICE device)
{
    auto fxDevice = ManagedDevice(device, "StopDevice");
    if (fxDevice == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Asked before anything is stopped, so a veto returns with no device of the tree taken down.
    NTSTATUS status = fxDevice->Pnp().Query(PnpEvent::Stop);
    return NT_SUCCESS(status) ? fx::StopTree(*fxDevice) : status;
}

NTSTATUS Framework::QueryRemoveDevice(WDFDEVICE device)
{
    auto fxDevice = ManagedDevice(device, "QueryRemoveDevice");
    if (fxDevice == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // As for a stop, a veto returns before any removal. On success the removal follows in the same
    // call and ends with the deletion of what is gone.
    NTSTATUS status = fxDevice->Pnp().Query(PnpEvent::Remove);
    return NT_SUCCESS(status) ? fx::RemoveDeviceTree(*fxDevice, PnpEvent::Remove) : status;
}

NTSTATUS Framework::SurpriseRemoveDevice(WDFDEVICE device)
{
    auto fxDevice = ManagedDevice(device, "SurpriseRemoveDevice");
    if (fxDevice == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // No query comes first: a surprise removal cannot be vetoed.
    return fx::RemoveDeviceTree(*fxDevice, PnpEvent::SurpriseRemove);
}

bool Framework::HasOpenHandles(WDFDEVICE device) const
{
    auto fxDevice = fx::PeekDevice(device);
    return fxDevice != nullptr && fx::OpenHandlesInTree(*fxDevice) != 0;
}

bool Framework::WhenHandlesClosed(WDFDEVICE device, std::function<void()> callback)
{
    return impl_->Pnp().WhenHandlesClosed(device, std::move(callback));
}

NTSTATUS Framework::SetSystemPower(WDFDEVICE device, POWER_ACTION action)
{
    auto fxDevice = ManagedDevice(device, "SetSystemPower");
    if (fxDevice == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Invalid actions return before the scope below is opened, so they never become the system's
    // power action.
    switch (action) {
    case PowerActionSleep:
    case PowerActionHibernate:
    case PowerActionShutdown:
    case PowerActionShutdownReset:
    case PowerActionShutdownOff:
        break;
    case PowerActionNone:
    case PowerActionReserved:
    case PowerActionWarmEject:
        return STATUS_INVALID_PARAMETER;
    }
    // Stays set until the whole tree has been gone through.
    fx::PowerActionScope scope(action);
    return fx::SleepTree(*fxDevice, action);
}

NTSTATUS Framework::IdleDevice(WDFDEVICE device)
{
    auto fxDevice = ManagedDevice(device, "IdleDevice");
    if (fxDevice == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    fx::DevicePnp& pnp = fxDevice->Pnp();
    // Without this test, a device that cannot go idle from its state would wait out the timer
    // first, and its children would be powered down before the table declined the event.
    if (fx::LookUpTransition(pnp.State(), PnpEvent::Idle).disposition != fx::Disposition::Act) {
        return pnp.Idle();  // the table's refusal or drop
    }
    NTSTATUS status = pnp.CanIdle();
    if (NT_SUCCESS(status)) {
        fx::WaitForIdleTimer(*fxDevice);
        // Asked again because the device can be stopped or removed, or its policy changed, while
        // the timer ran.
        status = pnp.CanIdle();
    }
    if (!NT_SUCCESS(status)) {
        impl_->Pnp().Log(fxDevice->Describe() + ": idle not entered, " + StatusName(status));
        return status;
    }
    status = fx::IdleTree(*fxDevice);
    if (NT_SUCCESS(status)) {
        // Done after the whole tree is down. A request that arrived during the power-down posted
        // no wake, since the device was not idle yet, and would otherwise stay in its queue.
        fx::PowerUpForHeldIo(*fxDevice);
    } else {
        // The device stayed in D0 (it could not arm for wake): the children come back.
        for (auto& child : fx::ListedChildren(*fxDevice)) {
            if (child->Pnp().State() == DevicePnpState::IdleLowPower) {
                fx::IdleWakeTree(*child);
            }
        }
    }
    return status;
}

NTSTATUS Framework::WakeDevice(WDFDEVICE device)
{
    auto fxDevice = ManagedDevice(device, "WakeDevice");
    if (fxDevice == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    fx::DevicePnp& pnp = fxDevice->Pnp();
    // Both kinds of wake come through here. From system low power, the device's recorded action is
    // set again for the length of the wake, and the idle policy of this top device decides for the
    // whole tree. Any other state goes to the idle wake, where the state table answers for a
    // device that is not idle.
    if (pnp.State() == DevicePnpState::SystemLowPower) {
        fx::PowerActionScope scope(pnp.LowPowerAction());
        return fx::SystemWakeTree(*fxDevice, pnp.StaysIdleOnSystemWake());
    }
    return fx::IdleWakeTree(*fxDevice);
}

NTSTATUS Framework::ArmWakeAtBus(WDFDEVICE child, SYSTEM_POWER_STATE systemState)
{
    auto fxDevice = ManagedDevice(child, "ArmWakeAtBus");
    return fxDevice == nullptr ? STATUS_INVALID_HANDLE : fxDevice->Pnp().ArmWakeAtBus(systemState);
}

NTSTATUS Framework::DisarmWakeAtBus(WDFDEVICE child)
{
    auto fxDevice = ManagedDevice(child, "DisarmWakeAtBus");
    return fxDevice == nullptr ? STATUS_INVALID_HANDLE : fxDevice->Pnp().DisarmWakeAtBus();
}

DevicePnpState Framework::PnpState(WDFDEVICE device) const
{
    auto fxDevice = fx::PeekDevice(device);
    // A handle without a live device reads as Removed and is not reported, so a manager may ask
    // after the deletion.
    return fxDevice == nullptr ? DevicePnpState::Removed : fxDevice->Pnp().State();
}

WDF_POWER_DEVICE_STATE Framework::PowerState(WDFDEVICE device) const
{
    auto fxDevice = fx::PeekDevice(device);
    return fxDevice == nullptr ? WdfPowerDeviceD3Final : fxDevice->Pnp().PowerState();
}

std::vector<StaticChild> Framework::EnumerateChildren(WDFDEVICE device)
{
    auto fxDevice = ManagedDevice(device, "EnumerateChildren");
    if (fxDevice == nullptr) {
        return {};
    }
    // Pending children turn present and the missing ones are removed before the snapshot. With A
    // present, B pending and C missing, C is removed and dropped from the list, and the result
    // shows A and B, both present.
    for (WDFDEVICE missing : fxDevice->Pnp().ReportChildren()) {
        if (auto child = fx::PeekDevice(missing)) {
            fx::RemoveDeviceTree(*child, PnpEvent::Remove);
        }
    }
    return fx::Snapshot(*fxDevice);
}

std::vector<StaticChild> Framework::StaticChildren(WDFDEVICE device) const
{
    auto fxDevice = fx::PeekDevice(device);
    // Changes nothing, unlike EnumerateChildren: pending and missing entries are returned as they
    // stand.
    return fxDevice == nullptr ? std::vector<StaticChild>{} : fx::Snapshot(*fxDevice);
}

std::vector<std::string> Framework::PnpLog() const { return impl_->Pnp().LogLines(); }

}  // namespace vxa
