// One device's Plug and Play and power events: the callbacks each event
// makes, in the framework's order, and the state the table moves it to.
//
// Start: prepare-hardware (raw and translated lists), D0 entry from
// D3Final, interfaces enabled, self-managed I/O init (restart after an
// earlier start), queues powered up. A failed prepare-hardware ends the
// start; a failed D0 entry or self-managed I/O start releases the hardware.
// Power down (stop, removal, sleep, idle): self-managed I/O suspend, queues
// powered down (purged for a removal), wake armed for idle when the device
// can wake from S0, D0 exit to the target state. Power up: D0 entry from the
// state the device left to, wake disarmed, self-managed I/O restart, queues
// powered up.
#include <algorithm>
#include <tuple>
#include <type_traits>

#include "platform/framework/impl.h"
#include "platform/framework/pnp.h"
#include "platform/host/checks.h"
#include "platform/host/text.h"

namespace vxa::fx {
namespace {

// Used by IdleTimeout when the device has no idle settings, or when they carry
// IdleTimeoutDefaultValue instead of a number of milliseconds.
constexpr Ticks kDefaultIdleTimeout = 5 * kTicksPerSecond;

// The switch has no default label, so a compiler can warn when an enumerator is missing; a number
// outside the enumeration falls through to "?".
const char* PowerStateName(WDF_POWER_DEVICE_STATE state)
{
    switch (state) {
    case WdfPowerDeviceInvalid:
        return "WdfPowerDeviceInvalid";
    case WdfPowerDeviceD0:
        return "WdfPowerDeviceD0";
    case WdfPowerDeviceD1:
        return "WdfPowerDeviceD1";
    case WdfPowerDeviceD2:
        return "WdfPowerDeviceD2";
    case WdfPowerDeviceD3:
        return "WdfPowerDeviceD3";
    case WdfPowerDeviceD3Final:
        return "WdfPowerDeviceD3Final";
    case WdfPowerDevicePrepareForHibernation:
        return "WdfPowerDevicePrepareForHibernation";
    case WdfPowerDeviceMaximum:
        return "WdfPowerDeviceMaximum";
    }
    return "?";
}

const char* SystemStateName(SYSTEM_POWER_STATE state)
{
    switch (state) {
    case PowerSystemUnspecified:
        return "PowerSystemUnspecified";
    case PowerSystemWorking:
        return "PowerSystemWorking";
    case PowerSystemSleeping1:
        return "PowerSystemSleeping1";
    case PowerSystemSleeping2:
        return "PowerSystemSleeping2";
    case PowerSystemSleeping3:
        return "PowerSystemSleeping3";
    case PowerSystemHibernate:
        return "PowerSystemHibernate";
    case PowerSystemShutdown:
        return "PowerSystemShutdown";
    case PowerSystemMaximum:
        return "PowerSystemMaximum";
    }
    return "?";
}

// Sleep and hibernate leave to D3 (a device on the hibernation path would
// get WdfPowerDevicePrepareForHibernation; this machine has none), the
// shutdowns to D3Final.
WDF_POWER_DEVICE_STATE SleepTarget(POWER_ACTION action)
{
    switch (action) {
    case PowerActionShutdown:
    case PowerActionShutdownReset:
    case PowerActionShutdownOff:
        return WdfPowerDeviceD3Final;
    case PowerActionNone:
    case PowerActionReserved:
    case PowerActionSleep:
    case PowerActionHibernate:
    case PowerActionWarmEject:
        return WdfPowerDeviceD3;
    }
    // Reached by a value outside the enumeration, which is treated like a sleep rather than a
    // shutdown.
    return WdfPowerDeviceD3;
}

// The idle state of the policy; "maximum" lets the framework choose, and it
// chooses D3.
WDF_POWER_DEVICE_STATE IdleTarget(DEVICE_POWER_STATE dxState)
{
    switch (dxState) {
    case PowerDeviceD1:
        return WdfPowerDeviceD1;
    case PowerDeviceD2:
        return WdfPowerDeviceD2;
    // Unspecified and D0 are no low-power states to idle in, so they end in D3 just as "maximum"
    // does.
    case PowerDeviceUnspecified:
    case PowerDeviceD0:
    case PowerDeviceD3:
    case PowerDeviceMaximum:
        return WdfPowerDeviceD3;
    }
    return WdfPowerDeviceD3;
}

// Without registered callbacks the result is a static table of NULL pointers, so callers test just
// the one callback they want and need no check for the table itself.
const WDF_PNPPOWER_EVENT_CALLBACKS& PnpCallbacks(const FxDevice& device)
{
    static const WDF_PNPPOWER_EVENT_CALLBACKS none{};
    const auto& callbacks = device.Settings().pnpPowerCallbacks;
    return callbacks ? *callbacks : none;
}

const WDF_POWER_POLICY_EVENT_CALLBACKS& PolicyCallbacks(const FxDevice& device)
{
    static const WDF_POWER_POLICY_EVENT_CALLBACKS none{};
    const auto& callbacks = device.Settings().powerPolicyCallbacks;
    return callbacks ? *callbacks : none;
}

// Two things can be absent here, the child identity and the callbacks inside it. Either way the
// caller gets the empty table, and ArmWakeAtBus and DisarmWakeAtBus then answer
// STATUS_INVALID_DEVICE_REQUEST.
const WDF_PDO_EVENT_CALLBACKS& PdoCallbacks(const FxDevice& device)
{
    static const WDF_PDO_EVENT_CALLBACKS none{};
    const auto& identity = device.Settings().childIdentity;
    return identity && identity->pdoCallbacks ? *identity->pdoCallbacks : none;
}

// A three-way setting: WdfUseDefault counts as enabled too, since WdfFalse alone turns idling off.
bool IdleEnabled(const WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS& settings) { return settings.Enabled != WdfFalse; }

}  // namespace

// ---------------------------------------------------------------- event lock
bool EventLock::Acquire(const std::string& what)
{
    ThreadState* self = &CurrentThread();
    // Waiting here would be waiting for ourselves, without end. The test needs no further locking:
    // a thread stores just its own pointer in owner_, so finding self there cannot be a stale
    // answer.
    if (owner_.load() == self) {
        FatalError("a Plug and Play or power event of " + what + " began inside another one on the same thread");
    }
    const auto claim = [this, self] {
        // Must be reset on each attempt. A failed exchange writes the current owner into expected,
        // and a retry with that value would match and take the lock away from its holder.
        ThreadState* expected = nullptr;
        return owner_.compare_exchange_strong(expected, self);
    };
    if (claim()) {
        return true;
    }
    // The claim is the wait's own condition, so a Signaled result means the lock is already held
    // by this thread. Any other result means it was not taken, and the caller must not call
    // Release.
    return Machine::Current().Clock().WaitUntil(claim, std::nullopt, "the Plug and Play and power events of " + what,
                                                false) == WaitResult::Signaled;
}

void EventLock::Release()
{
    // Cleared before the notification, so that a woken waiter that tries its claim again finds the
    // lock free.
    owner_.store(nullptr);
    Machine::Current().Clock().Notify();
}

// ---------------------------------------------------------------- dispatch
DevicePnp::~DevicePnp()
{
    // The destructor can run when there is no current machine; there are then no checks to inform.
    if (auto* machine = Machine::CurrentOrNull()) {
        machine->Checks().OnLockDestroyed(&children_);
    }
}

std::string DevicePnp::Describe() const { return device_.Describe(); }

// Runs one event under the event lock: the table row for the current state and event decides
// whether the step runs, and the step's status selects the next state. Events that are not acted
// on go to Decline and leave the state alone.
NTSTATUS DevicePnp::Run(PnpEvent event, const Step& step)
{
    if (!eventLock_.Acquire(Describe())) {
        return STATUS_INVALID_DEVICE_STATE;  // the machine went quiet while another event ran
    }
    // Read after the lock is taken, so an event that had to wait is judged by the state its
    // predecessor left. A Stop that waited behind a Remove is looked up in the state after the
    // removal.
    const DevicePnpState state = state_.load();
    const PnpTransition& transition = LookUpTransition(state, event);
    NTSTATUS status = STATUS_SUCCESS;
    if (transition.disposition == Disposition::Act) {
        // state_ keeps its old value while the step runs. Stop, SystemSleep and the removals
        // depend on this: they read it to learn whether the device was Working and still has to
        // leave D0.
        status = step();
        state_.store(NT_SUCCESS(status) ? transition.next : transition.onFailure);
        Fx().Pnp().Log(Describe() + ": " + PnpEventName(event) + " in state " + DevicePnpStateName(state) + " -> " +
                       DevicePnpStateName(state_.load()) + ", " + StatusName(status));
    } else {
        status = Decline(transition);
    }
    // The new state is stored by now, so the next event cannot see the old one. A return added
    // above without this release would block the device's later events.
    eventLock_.Release();
    return status;
}

NTSTATUS DevicePnp::Decline(const PnpTransition& transition)
{
    const std::string what = Describe() + ": " + PnpEventName(transition.event);
    switch (transition.disposition) {
    // Run and Query handle Act themselves and do not come here with it; the case keeps the switch
    // complete.
    case Disposition::Act:
        break;
    case Disposition::Drop:
        Fx().Pnp().Log(what + " dropped in state " + DevicePnpStateName(transition.state));
        // A dropped event counts as success for the sender, while a refused one fails. In both
        // cases no driver callback is made and the state stays as it was.
        return STATUS_SUCCESS;
    case Disposition::Refuse:
        Fx().Pnp().Log(what + " refused in state " + DevicePnpStateName(transition.state));
        return STATUS_INVALID_DEVICE_STATE;
    case Disposition::Breach:
        ReportBreach("PnpState", Describe(), CallSite::current(),
                     std::string(PnpEventName(transition.event)) + " reached the device after it was removed");
        return STATUS_INVALID_DEVICE_STATE;
    }
    return STATUS_SUCCESS;
}

// The way into the driver for every callback in this file: it tells the machine's checks about
// entry and return, logs the call and runs AfterCallback. A callback returning void yields
// STATUS_SUCCESS.
template <typename Callback>
NTSTATUS DevicePnp::Call(const char* name, const std::string& argument, Callback&& callback)
{
    NTSTATUS status = STATUS_SUCCESS;
    std::string result;
    Machine::Current().Checks().OnCallbackEnter();
    // Decided at compile time, because assigning the result of a void callback to status would not
    // compile.
    if constexpr (std::is_void_v<std::invoke_result_t<Callback>>) {
        callback();
    } else {
        status = callback();
        result = " -> " + StatusName(status);
    }
    Machine::Current().Checks().OnCallbackReturn(name, CallSite::current());
    // Logged after the callback returns, so anything logged during it comes earlier. A D0 entry at
    // start reads "EvtDeviceD0Entry(WdfPowerDeviceD3Final) -> " and the status name; void
    // callbacks have no arrow.
    Fx().Pnp().Log(Describe() + ": " + name + "(" + argument + ")" + result);
    AfterCallback();
    return status;
}

void DevicePnp::AfterCallback() { CheckChildrenLeftBehind(device_, CallSite::current()); }

// ---------------------------------------------------------------- sequences
NTSTATUS DevicePnp::PrepareHardware()
{
    // The lists are created even if the driver has no prepare callback. They are kept in members
    // because ReleaseHardware passes the translated list to the driver again and then deletes
    // both.
    std::tie(rawResources_, translatedResources_) = CreateStartResources(device_);
    NTSTATUS status = STATUS_SUCCESS;
    if (auto prepare = PnpCallbacks(device_).EvtDevicePrepareHardware) {
        status = Call("EvtDevicePrepareHardware", "",
                      [&] { return prepare(Handle(), rawResources_, translatedResources_); });
    }
    // The framework calls release-hardware after a failed prepare-hardware
    // too: what the driver set up before the failure is undone there.
    hardwarePrepared_ = true;
    return status;
}

void DevicePnp::ReleaseHardware()
{
    // Makes a repeated release harmless. After a Stop has released the hardware, a later removal
    // comes through here again, and the driver does not get a second callback.
    if (!hardwarePrepared_) {
        return;
    }
    if (auto release = PnpCallbacks(device_).EvtDeviceReleaseHardware) {
        Call("EvtDeviceReleaseHardware", "", [&] { return release(Handle(), translatedResources_); });
    }
    hardwarePrepared_ = false;
    // Deleted after the callback, which still receives the translated list. Clearing the members
    // keeps a later use from picking up handles of deleted objects.
    DeleteStartResources(rawResources_, translatedResources_);
    rawResources_ = translatedResources_ = nullptr;
}

// Tells the driver it comes from previous and, on success, leaves the device in D0 with wake
// disarmed. d0Entry, if given, receives the status of the D0 entry callback alone, or
// STATUS_SUCCESS when there is none.
NTSTATUS DevicePnp::EnterD0(WDF_POWER_DEVICE_STATE previous, std::optional<NTSTATUS>* d0Entry)
{
    const auto& callbacks = PnpCallbacks(device_);
    NTSTATUS status = STATUS_SUCCESS;
    if (auto entry = callbacks.EvtDeviceD0Entry) {
        status = Call("EvtDeviceD0Entry", PowerStateName(previous), [&] { return entry(Handle(), previous); });
    }
    // Stored before the later steps, so a failure after interrupts are enabled or in self-managed
    // I/O does not appear as a failed D0 entry.
    if (d0Entry != nullptr) {
        *d0Entry = status;
    }
    // D0 was not reached: powerState_ keeps its earlier value and no D0 exit callback is made.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    powerState_.store(WdfPowerDeviceD0);
    // Restarts the idle timer; IdleTimerRunsOutAt counts from here until a later I/O completion
    // takes over.
    d0EnteredAt_.store(Machine::Current().Clock().Now());
    if (auto postInterrupts = callbacks.EvtDeviceD0EntryPostInterruptsEnabled) {
        status = Call("EvtDeviceD0EntryPostInterruptsEnabled", PowerStateName(previous),
                      [&] { return postInterrupts(Handle(), previous); });
        if (!NT_SUCCESS(status)) {
            // D0 entry itself succeeded, so it is undone with a D0 exit back to the state the
            // device came from.
            LeaveD0(previous);
            return status;
        }
    }
    // Set if the device was armed while idling. The flag is cleared even if the driver has no
    // disarm callback.
    if (wakeArmed_) {
        if (auto disarm = PolicyCallbacks(device_).EvtDeviceDisarmWakeFromS0) {
            Call("EvtDeviceDisarmWakeFromS0", "", [&] { disarm(Handle()); });
        }
        wakeArmed_ = false;
    }
    return STATUS_SUCCESS;
}

void DevicePnp::LeaveD0(WDF_POWER_DEVICE_STATE target)
{
    const auto& callbacks = PnpCallbacks(device_);
    if (auto preInterrupts = callbacks.EvtDeviceD0ExitPreInterruptsDisabled) {
        Call("EvtDeviceD0ExitPreInterruptsDisabled", PowerStateName(target),
             [&] { return preInterrupts(Handle(), target); });
    }
    // A failed D0 exit is only logged: the device leaves D0 all the same.
    if (auto exit = callbacks.EvtDeviceD0Exit) {
        Call("EvtDeviceD0Exit", PowerStateName(target), [&] { return exit(Handle(), target); });
    }
    // Stored last: during both exit callbacks powerState_ still says D0.
    powerState_.store(target);
}

NTSTATUS DevicePnp::StartSelfManagedIo()
{
    const auto& callbacks = PnpCallbacks(device_);
    NTSTATUS status = STATUS_SUCCESS;
    // This flag survives a Stop, so a start after it restarts self-managed I/O instead of
    // initializing it again. CleanUpForRemoval clears it.
    if (!selfManagedIoInitialized_) {
        if (auto init = callbacks.EvtDeviceSelfManagedIoInit) {
            status = Call("EvtDeviceSelfManagedIoInit", "", [&] { return init(Handle()); });
        }
        // A missing init callback counts as success. A failed init leaves the flag false, so flush
        // and cleanup are skipped at removal.
        selfManagedIoInitialized_ = NT_SUCCESS(status);
    } else if (auto restart = callbacks.EvtDeviceSelfManagedIoRestart) {
        status = Call("EvtDeviceSelfManagedIoRestart", "", [&] { return restart(Handle()); });
    }
    // Remembered separately from initialization: after a failed restart there is nothing to
    // suspend, yet removal still has to flush and clean up.
    selfManagedIoRunning_ = NT_SUCCESS(status);
    return status;
}

void DevicePnp::SuspendSelfManagedIo()
{
    if (!selfManagedIoRunning_) {
        return;
    }
    if (auto suspend = PnpCallbacks(device_).EvtDeviceSelfManagedIoSuspend) {
        Call("EvtDeviceSelfManagedIoSuspend", "", [&] { return suspend(Handle()); });
    }
    selfManagedIoRunning_ = false;
}

// Brings the device to D0 and into service. On failure it undoes what it did itself; its callers
// then call Fail to release the hardware and purge the queues.
NTSTATUS DevicePnp::ComeUp(WDF_POWER_DEVICE_STATE previous, std::optional<NTSTATUS>* d0Entry)
{
    NTSTATUS status = EnterD0(previous, d0Entry);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SetInterfaces(true);
    status = StartSelfManagedIo();
    if (!NT_SUCCESS(status)) {
        // Undoes the steps in reverse order. The exit goes to D3Final whatever previous was,
        // because the device is not coming back from here without a new start.
        SetInterfaces(false);
        LeaveD0(WdfPowerDeviceD3Final);
        return status;
    }
    // Queues come last, so that powering them up cannot bring requests to a driver whose
    // self-managed I/O is not running yet.
    PowerUpQueues(device_);
    return STATUS_SUCCESS;
}

// Takes a Working device out of D0. Removal sets purge, so waiting requests end; the other callers
// keep them for the next power up. forIdle is set by Idle alone and allows arming for wake.
NTSTATUS DevicePnp::GoDown(WDF_POWER_DEVICE_STATE target, bool purge, bool forIdle)
{
    SuspendSelfManagedIo();
    if (purge) {
        PurgeQueues(device_);
    } else {
        PowerDownQueues(device_);
    }
    NTSTATUS status = STATUS_SUCCESS;
    // Armed while the device is still in D0, before its exit callbacks. A stop, sleep or removal
    // passes forIdle as false and skips this.
    if (forIdle && CanWakeFromS0()) {
        if (auto arm = PolicyCallbacks(device_).EvtDeviceArmWakeFromS0) {
            status = Call("EvtDeviceArmWakeFromS0", "", [&] { return arm(Handle()); });
        }
        wakeArmed_ = NT_SUCCESS(status);
        if (!NT_SUCCESS(status)) {
            // The device has not left D0 and its interfaces are untouched, so undoing the two
            // steps above is enough. The caller gets the arming failure, whatever the restart
            // returns.
            StartSelfManagedIo();
            PowerUpQueues(device_);
            return status;
        }
    }
    LeaveD0(target);
    return STATUS_SUCCESS;
}

// For a device that is already out of D0 and may have been armed there. A device on its way up is
// disarmed by EnterD0 instead.
void DevicePnp::DisarmWhileOff()
{
    if (!wakeArmed_) {
        return;
    }
    if (auto disarm = PolicyCallbacks(device_).EvtDeviceDisarmWakeFromS0) {
        Call("EvtDeviceDisarmWakeFromS0", "", [&] { disarm(Handle()); });
    }
    wakeArmed_ = false;
}

// Shared by orderly and surprise removal. from is the state before the event, which tells whether
// there is a D0 to leave.
void DevicePnp::CleanUpForRemoval(DevicePnpState from)
{
    if (from == DevicePnpState::Working) {
        GoDown(WdfPowerDeviceD3Final, true, false);
    } else {
        DisarmWhileOff();
        // No D0 exit is due here, but the queues may still hold requests that were waiting for
        // power, and these must end.
        PurgeQueues(device_);
    }
    ReleaseHardware();
    // GoDown has already stored this for a Working device; one that was idle, asleep or stopped
    // gets it here.
    powerState_.store(WdfPowerDeviceD3Final);
    // Flush and cleanup come after the hardware is released, and just for a driver whose init
    // succeeded. Clearing the flag afterwards keeps a second pass from repeating them.
    if (selfManagedIoInitialized_) {
        const auto& callbacks = PnpCallbacks(device_);
        if (auto flush = callbacks.EvtDeviceSelfManagedIoFlush) {
            Call("EvtDeviceSelfManagedIoFlush", "", [&] { flush(Handle()); });
        }
        if (auto cleanup = callbacks.EvtDeviceSelfManagedIoCleanup) {
            Call("EvtDeviceSelfManagedIoCleanup", "", [&] { cleanup(Handle()); });
        }
        selfManagedIoInitialized_ = false;
    }
    SetInterfaces(false);
}

// Leaves state_ alone: Run sets it from the transition's failure state once the step has returned
// the error.
void DevicePnp::Fail()
{
    // A device that cannot start or come back waits for its removal: what
    // it prepared is released, and its requests end instead of waiting for
    // a D0 that will not come.
    ReleaseHardware();
    PurgeQueues(device_);
}

void DevicePnp::SetInterfaces(bool enabled) { device_.SetInterfacesEnabled(enabled); }

WDFDEVICE DevicePnp::Handle() const { return device_.HandleAs<WDFDEVICE>(); }

// Looks at the capability alone, not at whether idling is enabled; that is checked in CanIdle.
// Without idle settings the answer is false.
bool DevicePnp::CanWakeFromS0() const
{
    const auto& settings = device_.Settings().idleSettings;
    return settings && settings->IdleCaps != IdleCannotWakeFromS0;
}

// ---------------------------------------------------------------- events
StartOutcome DevicePnp::Start()
{
    StartOutcome outcome;
    // Run finishes the step before it returns, so capturing outcome by reference is sound. If the
    // event is declined or the lock not obtained, the step does not run and just the status is
    // filled in.
    outcome.status = Run(PnpEvent::Start, [this, &outcome] {
        NTSTATUS status = PrepareHardware();
        outcome.prepareHardware = status;
        if (NT_SUCCESS(status)) {
            status = ComeUp(WdfPowerDeviceD3Final, &outcome.d0Entry);
        }
        if (!NT_SUCCESS(status)) {
            Fail();
        }
        return status;
    });
    return outcome;
}

// Asks the driver about a Stop or Remove without carrying it out. It borrows that event's table
// row but does not go through Run, since a granted query must not move the state.
NTSTATUS DevicePnp::Query(PnpEvent event)
{
    if (!eventLock_.Acquire(Describe())) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = STATUS_SUCCESS;
    const DevicePnpState state = state_.load();
    const PnpTransition& transition = LookUpTransition(state, event);
    if (transition.disposition != Disposition::Act) {
        status = Decline(transition);
    } else {
        const auto& callbacks = PnpCallbacks(device_);
        auto* query = event == PnpEvent::Stop ? callbacks.EvtDeviceQueryStop : callbacks.EvtDeviceQueryRemove;
        // A driver without the callback agrees to the query, as status is still STATUS_SUCCESS.
        if (query != nullptr) {
            status = Call(event == PnpEvent::Stop ? "EvtDeviceQueryStop" : "EvtDeviceQueryRemove", "",
                          [&] { return query(Handle()); });
        }
        if (!NT_SUCCESS(status)) {
            Fx().Pnp().Log(Describe() + ": query-" + PnpEventName(event) + " vetoed, " + StatusName(status));
        }
    }
    eventLock_.Release();
    return status;
}

NTSTATUS DevicePnp::Stop()
{
    return Run(PnpEvent::Stop, [this] {
        // A device that is not Working has already left D0, so it gets no second D0 exit and is
        // just disarmed. Its hardware is still released below.
        if (state_.load() == DevicePnpState::Working) {
            GoDown(WdfPowerDeviceD3Final, false, false);
        } else {
            DisarmWhileOff();
        }
        ReleaseHardware();
        powerState_.store(WdfPowerDeviceD3Final);
        lowPowerAction_ = PowerActionNone;
        return STATUS_SUCCESS;
    });
}

NTSTATUS DevicePnp::Remove()
{
    return Run(PnpEvent::Remove, [this] {
        CleanUpForRemoval(state_.load());
        return STATUS_SUCCESS;
    });
}

NTSTATUS DevicePnp::SurpriseRemove()
{
    return Run(PnpEvent::SurpriseRemove, [this] {
        // The hardware is gone: the driver hears of it before anything
        // would make it touch the device again.
        SetInterfaces(false);
        if (auto surprise = PnpCallbacks(device_).EvtDeviceSurpriseRemoval) {
            Call("EvtDeviceSurpriseRemoval", "", [&] { surprise(Handle()); });
        }
        // state_ is still the one before the surprise, so a device that was Working goes through
        // suspend, queue purge and D0 exit after hearing the news.
        CleanUpForRemoval(state_.load());
        return STATUS_SUCCESS;
    });
}

NTSTATUS DevicePnp::SystemSleep(POWER_ACTION action)
{
    return Run(PnpEvent::SystemSleep, [this, action] {
        // Set before the device goes down, so LowPowerAction already gives the new action during
        // the driver's power-down callbacks.
        lowPowerAction_ = action;
        if (state_.load() == DevicePnpState::Working) {
            GoDown(SleepTarget(action), false, false);
        } else {
            DisarmWhileOff();  // idle already: it stays where it is, no longer armed for S0
        }
        return STATUS_SUCCESS;
    });
}

NTSTATUS DevicePnp::SystemWake()
{
    return Run(PnpEvent::SystemWake, [this] {
        // The driver is told the state it really left: D3 after an ordinary sleep, but D2 if the
        // device had idled in D2 and stayed there while the system slept.
        NTSTATUS status = ComeUp(powerState_.load(), nullptr);
        if (!NT_SUCCESS(status)) {
            Fail();
        }
        // Cleared after the power up, also when it fails, so the callbacks made by ComeUp still
        // see the action that sent the system to sleep.
        lowPowerAction_ = PowerActionNone;
        return status;
    });
}

NTSTATUS DevicePnp::SystemWakeToIdle()
{
    return Run(PnpEvent::SystemWakeToIdle, [this] {
        lowPowerAction_ = PowerActionNone;
        NTSTATUS status = STATUS_SUCCESS;
        // SystemSleep disarmed the device when it found it idle, so it is armed again here. There
        // is no D0 entry; the device stays in the low-power state it was in.
        if (CanWakeFromS0()) {
            if (auto arm = PolicyCallbacks(device_).EvtDeviceArmWakeFromS0) {
                status = Call("EvtDeviceArmWakeFromS0", "", [&] { return arm(Handle()); });
            }
            wakeArmed_ = NT_SUCCESS(status);
        }
        return STATUS_SUCCESS;  // an arming failure leaves it unarmed, still idle
    });
}

NTSTATUS DevicePnp::Idle()
{
    return Run(PnpEvent::Idle, [this] {
        // Checked inside the step, under the event lock, so the state cannot change between this
        // answer and the power down.
        NTSTATUS status = CanIdle();
        if (!NT_SUCCESS(status)) {
            return status;
        }
        const auto& settings = device_.Settings().idleSettings;
        // A child device passes CanIdle without idle settings and then goes to D3. With settings,
        // a DxState of PowerDeviceD2 gives D2 and PowerDeviceMaximum gives D3.
        return GoDown(settings ? IdleTarget(settings->DxState) : WdfPowerDeviceD3, false, true);
    });
}

NTSTATUS DevicePnp::IdleWake()
{
    return Run(PnpEvent::IdleWake, [this] {
        NTSTATUS status = ComeUp(powerState_.load(), nullptr);
        if (!NT_SUCCESS(status)) {
            Fail();
        }
        return status;
    });
}

// The two failures differ: a device that is not Working gets STATUS_INVALID_DEVICE_STATE, one
// whose policy is absent or disabled STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS DevicePnp::CanIdle() const
{
    if (state_.load() != DevicePnpState::Working) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A child has no idle policy of its own here: it follows its bus device.
    if (!IsChild(device_)) {
        const auto& settings = device_.Settings().idleSettings;
        if (!settings || !IdleEnabled(*settings)) {
            return STATUS_INVALID_DEVICE_REQUEST;
        }
    }
    return STATUS_SUCCESS;
}

Ticks DevicePnp::IdleTimeout() const
{
    const auto& settings = device_.Settings().idleSettings;
    if (!settings || settings->IdleTimeout == IdleTimeoutDefaultValue) {
        return kDefaultIdleTimeout;
    }
    // The setting is in milliseconds and is converted to Ticks before the multiplication. A
    // setting of 10000 gives ten seconds.
    return static_cast<Ticks>(settings->IdleTimeout) * kTicksPerMillisecond;
}

Ticks DevicePnp::IdleTimerRunsOutAt() const
{
    // The later of the two moments counts. With D0 entered at 2 s, the last completion at 4 s and
    // the default timeout, it runs out at 9 s. A completion from before the last D0 entry is
    // ignored, so a woken device gets its full timeout.
    return std::max(d0EnteredAt_.load(), LastIoCompletion(device_)) + IdleTimeout();
}

bool DevicePnp::StaysIdleOnSystemWake() const
{
    const auto& settings = device_.Settings().idleSettings;
    // WdfUseDefault also keeps the device idle, as WdfTrue alone asks for power up. Requests in
    // progress need the device, so they bring it up regardless of the setting.
    return settings && IdleEnabled(*settings) && settings->PowerUpIdleDeviceOnSystemWake != WdfTrue &&
           !RequestsInProgress(device_);
}

POWER_ACTION DevicePnp::LowPowerAction() const { return lowPowerAction_.load(); }

// Takes the event lock to stay apart from the device's other events, but consults no transition
// and changes no state.
NTSTATUS DevicePnp::ArmWakeAtBus(SYSTEM_POWER_STATE systemState)
{
    if (!eventLock_.Acquire(Describe())) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The answer when the device has no such callback, which includes a device without a child
    // identity.
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (auto enable = PdoCallbacks(device_).EvtDeviceEnableWakeAtBus) {
        status = Call("EvtDeviceEnableWakeAtBus", SystemStateName(systemState),
                      [&] { return enable(Handle(), systemState); });
    }
    eventLock_.Release();
    return status;
}

NTSTATUS DevicePnp::DisarmWakeAtBus()
{
    if (!eventLock_.Acquire(Describe())) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (auto disable = PdoCallbacks(device_).EvtDeviceDisableWakeAtBus) {
        Call("EvtDeviceDisableWakeAtBus", "", [&] { disable(Handle()); });
        // The disable callback returns nothing, so having called it counts as success.
        status = STATUS_SUCCESS;
    }
    eventLock_.Release();
    return status;
}

}  // namespace vxa::fx
