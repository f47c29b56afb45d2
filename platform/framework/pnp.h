// The framework's Plug and Play and power machinery: each device's state
// machine (a const table of state, event and next states), the callbacks it
// makes in the framework's order, a bus device's static child list, and
// what the framework as a whole keeps for them (the power thread that
// brings idle devices back for I/O, the log of what it did).
//
// Threading: events of one device run one at a time under its event lock,
// a real wait on the machine's scheduler, on the Plug and Play worker or on
// the framework's power thread, at PASSIVE_LEVEL; driver callbacks run with
// no lock of the framework's held. A bus device's events take the bus
// device's event lock before any child's. The child list has a mutex of its
// own, never held while driver code runs.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/framework/types.h"
#include "platform/host/exec.h"
#include "platform/host/framework.h"

namespace vxa::fx {

// ---------------------------------------------------------------- the state table
enum class PnpEvent {
    Start,
    Stop,
    Remove,
    SurpriseRemove,
    SystemSleep,
    SystemWake,        // the system is back in S0 and the device returns to D0
    SystemWakeToIdle,  // the system is back in S0; the idle policy keeps the device out of D0
    Idle,
    IdleWake,  // an idle device powers up: `wake`, or I/O at a power-managed queue
};
inline constexpr size_t kPnpEventCount = 9;
inline constexpr size_t kPnpStateCount = 7;
const char* PnpEventName(PnpEvent event);

// Act: run the event's callbacks; Drop: nothing to do in this state (traced
// in the log, success); Refuse: the managers never send this in this state
// (STATUS_INVALID_DEVICE_STATE, nothing changes); Breach: the event reached
// a device that is gone, which only a broken caller can do.
enum class Disposition { Act, Drop, Refuse, Breach };

struct PnpTransition {
    DevicePnpState state;
    PnpEvent event;
    Disposition disposition;
    DevicePnpState next;       // after the callbacks succeeded
    DevicePnpState onFailure;  // after a failure or a veto
};

const PnpTransition& LookUpTransition(DevicePnpState state, PnpEvent event);

// ---------------------------------------------------------------- framework-wide
// What the framework keeps for all devices. Thread-safe.
class PnpShared {
public:
    PnpShared() = default;
    PnpShared(const PnpShared&) = delete;
    PnpShared& operator=(const PnpShared&) = delete;

    void Log(std::string line);
    std::vector<std::string> LogLines() const;

    // Runs work on the framework's power thread, made on first use.
    void PostPowerWork(std::function<void()> work);

    // A leak (a child record or a child device) reported once only.
    bool FirstReport(const void* what);

    // The I/O manager's count of a device tree's handles, as the Plug and
    // Play manager waits on it for a removal after a surprise removal:
    // false when no handle of the device or its children is open (nothing
    // is kept); otherwise true, and the callback runs once, on the thread
    // that closes the last one. One callback per device; NULL forgets it.
    bool WhenHandlesClosed(WDFDEVICE device, std::function<void()> callback);
    // A handle of some device was closed (its close done, its file object gone).
    void OnHandleClosed();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> log_;
    std::set<const void*> reported_;
    std::mutex handleWaitersMutex_;  // never held while a callback runs
    std::vector<std::pair<WDFDEVICE, std::function<void()>>> handleWaiters_;
    std::unique_ptr<WorkQueue> powerThread_;  // last: stops before the rest goes
};

// ---------------------------------------------------------------- one device
// An exclusive lock that waits on the machine's scheduler, so virtual time
// moves while a thread waits for it.
class EventLock {
public:
    // False when the machine went quiet before the lock came free.
    bool Acquire(const std::string& what);
    void Release();

private:
    std::atomic<ThreadState*> owner_{nullptr};
};

class DevicePnp {
public:
    explicit DevicePnp(FxDevice& device) : device_(device) {}
    DevicePnp(const DevicePnp&) = delete;
    DevicePnp& operator=(const DevicePnp&) = delete;
    ~DevicePnp();

    // Events of the state table; each returns the status the manager sees.
    StartOutcome Start();
    // The query callback of a stop or removal where the state allows that
    // event: its veto, or STATUS_SUCCESS.
    NTSTATUS Query(PnpEvent event);
    NTSTATUS Stop();
    NTSTATUS Remove();
    NTSTATUS SurpriseRemove();
    NTSTATUS SystemSleep(POWER_ACTION action);
    NTSTATUS SystemWake();
    NTSTATUS SystemWakeToIdle();
    NTSTATUS Idle();
    NTSTATUS IdleWake();

    // Pre-checks of idle, before and after the idle timeout passes:
    // STATUS_INVALID_DEVICE_REQUEST when the policy does not allow idle,
    // STATUS_INVALID_DEVICE_STATE when the device is not working. Requests
    // do not refuse idle: the power-down stops the ones the driver owns.
    NTSTATUS CanIdle() const;
    // The idle timeout the device assigned (the framework's default for 0).
    Ticks IdleTimeout() const;
    // When the idle timer runs out: the timeout after the later of the last
    // D0 entry and the last completion of a request of a power-managed
    // queue. A request the driver sent on does not hold the timer while it
    // is out; its completion restarts it.
    Ticks IdleTimerRunsOutAt() const;
    // Whether a system wake leaves this device out of D0 (its idle policy).
    bool StaysIdleOnSystemWake() const;
    POWER_ACTION LowPowerAction() const;

    // The child's power-policy owner arms or disarms wake at the bus.
    NTSTATUS ArmWakeAtBus(SYSTEM_POWER_STATE systemState);
    NTSTATUS DisarmWakeAtBus();

    DevicePnpState State() const { return state_.load(); }
    WDF_POWER_DEVICE_STATE PowerState() const { return powerState_.load(); }

    // ---- static child list of a bus device (child_list.cpp)
    struct ChildEntry {
        WDFDEVICE device;
        ChildPresence presence;
        bool addedWhileLocked;  // stays pending until the list is unlocked
    };
    void LockChildList(const CallSite& site);
    void UnlockChildList(const CallSite& site);
    bool ChildListLockedByCaller() const;
    // NULL when the walk is over or previous is not in the list.
    WDFDEVICE NextChild(WDFDEVICE previous, ULONG flags, bool* previousKnown) const;
    NTSTATUS AddChild(FxDevice& child);
    NTSTATUS MarkChildMissing(WDFDEVICE child);
    std::vector<ChildEntry> ChildEntries() const;
    // The relations query: pending children become present; returns the
    // children reported missing, for removal.
    std::vector<WDFDEVICE> ReportChildren();
    void DropChild(WDFDEVICE child);

    // ---- a child's place in its bus's list
    void NoteAddAttempt(bool succeeded, const CallSite& site);
    bool InStaticList() const;
    // Whether the last WdfFdoAddStaticChild of this child failed, and where.
    bool AddFailed(CallSite* site) const;
    // Where WdfFdoAddStaticChild last took this child.
    CallSite AddedAt() const;

private:
    using Step = std::function<NTSTATUS()>;
    NTSTATUS Run(PnpEvent event, const Step& step);
    // The drop, refusal or breach of an event the state does not act on.
    NTSTATUS Decline(const PnpTransition& transition);

    // Callback sequences; all run under the event lock.
    NTSTATUS PrepareHardware();
    void ReleaseHardware();
    // D0 entry and its post-interrupts callback, then wake disarmed.
    NTSTATUS EnterD0(WDF_POWER_DEVICE_STATE previous, std::optional<NTSTATUS>* d0Entry);
    void LeaveD0(WDF_POWER_DEVICE_STATE target);
    NTSTATUS StartSelfManagedIo();  // init the first time, restart after
    void SuspendSelfManagedIo();
    // D0 entry, interfaces, self-managed I/O, queues up.
    NTSTATUS ComeUp(WDF_POWER_DEVICE_STATE previous, std::optional<NTSTATUS>* d0Entry);
    // Self-managed I/O suspended, queues down (or purged), for idle wake
    // armed, D0 exit. For idle, an arming failure leaves the device in D0
    // with everything back up.
    NTSTATUS GoDown(WDF_POWER_DEVICE_STATE target, bool purge, bool forIdle);
    void DisarmWhileOff();
    void CleanUpForRemoval(DevicePnpState from);
    // After a failed start or return to D0: hardware released, queues purged.
    void Fail();
    void SetInterfaces(bool enabled);
    bool CanWakeFromS0() const;
    WDFDEVICE Handle() const;

    template <typename Callback>
    NTSTATUS Call(const char* name, const std::string& argument, Callback&& callback);
    void AfterCallback();
    std::string Describe() const;

    FxDevice& device_;
    EventLock eventLock_;
    // Written under the event lock; read from any thread.
    std::atomic<DevicePnpState> state_{DevicePnpState::Added};
    std::atomic<WDF_POWER_DEVICE_STATE> powerState_{WdfPowerDeviceD3Final};

    // Guarded by the event lock.
    bool hardwarePrepared_ = false;
    bool selfManagedIoInitialized_ = false;
    bool selfManagedIoRunning_ = false;
    bool wakeArmed_ = false;
    std::atomic<POWER_ACTION> lowPowerAction_{PowerActionNone};  // read by the managers between events
    std::atomic<Ticks> d0EnteredAt_{0};                          // read by the idle timer
    WDFCMRESLIST rawResources_ = nullptr;
    WDFCMRESLIST translatedResources_ = nullptr;

    // Guarded by listMutex_.
    mutable std::mutex listMutex_;
    std::vector<ChildEntry> children_;
    ULONG iterations_ = 0;
    bool addAttempted_ = false;
    bool addFailed_ = false;
    bool inList_ = false;
    CallSite addSite_{};
};

// ---------------------------------------------------------------- helpers
// The device behind a handle without a report; NULL if it is not a live device.
std::shared_ptr<FxDevice> PeekDevice(WDFDEVICE device);
// The bus device of a child, NULL for a function device.
std::shared_ptr<FxDevice> ParentOf(const FxDevice& device);
bool IsChild(const FxDevice& device);
// Live children (created, in the list or not) of a bus device, oldest first.
std::vector<std::shared_ptr<FxDevice>> CreatedChildren(const FxDevice& device);
// Children in the static list (present, pending or missing), in list order.
std::vector<std::shared_ptr<FxDevice>> ListedChildren(FxDevice& device);

// Breaches about children a bus device's callback left behind: a child
// record neither used nor freed (PdoInitFree), a child neither added to the
// static list nor deleted (AddStaticChild).
void CheckChildrenLeftBehind(FxDevice& device, const CallSite& site);

// PdoInitFree at unload: child records still open.
void ReportOpenChildInits(const CallSite& site);

// Removal with everything below: children first, then the device's own
// removal callbacks, then the closes that waited for their requests.
// PnpEvent::Remove then deletes a function device, or a child reported
// missing (a present child goes with its bus device); a device already
// surprise-removed only goes through that deletion. PnpEvent::SurpriseRemove
// deletes nothing: the device and its open files stay until the manager
// sends the removal, once the last handle is closed.
NTSTATUS RemoveDeviceTree(FxDevice& device, PnpEvent how);
// Handles open on the device and its children.
ULONG OpenHandlesInTree(FxDevice& device);

// The queues' side of power (wired to the queues' dispatch).
void PowerDownQueues(FxDevice& device);
void PowerUpQueues(FxDevice& device);
void PurgeQueues(FxDevice& device);
bool RequestsInProgress(FxDevice& device);
// Requests its power-managed queues hold for the next D0.
bool RequestsHeld(FxDevice& device);
// The last completion of a request of its power-managed queues (0: none).
Ticks LastIoCompletion(FxDevice& device);
// Raw and translated lists of the device's node for prepare-hardware.
std::pair<WDFCMRESLIST, WDFCMRESLIST> CreateStartResources(FxDevice& device);
void DeleteStartResources(WDFCMRESLIST raw, WDFCMRESLIST translated);

}  // namespace vxa::fx
