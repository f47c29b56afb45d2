// Device-interface change notifications: drivers register for a class and
// hear of every arrival and removal of its interfaces, on the system worker
// at PASSIVE_LEVEL, one callback at a time, in the order they happened.
//
// Unregistering, as the platform documents its two routines: Unregister
// (IoUnregisterPlugPlayNotification) drops the deliveries not yet made but
// does not wait for a callback already running, which may go on touching
// what its context points to after the call returned; UnregisterAndWait
// (IoUnregisterPlugPlayNotificationEx) also waits until such a callback has
// returned, so the caller may free the context right after it.
//
// Thread-safety: all members may be called from any registered thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/exec.h"
#include "platform/host/names.h"

namespace vxa {

class InterfaceNotifications {
public:
    explicit InterfaceNotifications(Scheduler& clock);
    ~InterfaceNotifications();
    InterfaceNotifications(const InterfaceNotifications&) = delete;
    InterfaceNotifications& operator=(const InterfaceNotifications&) = delete;

    // existing: the enabled interfaces of the class, reported as arrivals first.
    PVOID Register(const GUID& classGuid, PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback, PVOID context,
                   const std::vector<DeviceInterface>& existing);
    // False for an entry that is not registered. Deliveries not yet made to
    // it are dropped; one already running finishes on its own.
    bool Unregister(PVOID entry);
    enum class WaitOutcome { Unregistered, NotRegistered, Hung };
    // As Unregister, then waits for a callback of the entry that is running
    // on another thread (from inside its own callback there is nothing to
    // wait for but the caller itself). Hung: the machine went quiet first.
    WaitOutcome UnregisterAndWait(PVOID entry);
    size_t RegistrationCount() const;

    // Called by the namespace when an interface is enabled or disabled.
    void Announce(const DeviceInterface& entry, bool arrived);

    // The machine's teardown: every registration dropped, the system worker
    // ended, so no callback runs once the objects it may touch are gone.
    void Shutdown();

private:
    struct Registration {
        GUID classGuid;
        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
        PVOID context;
        std::atomic<int> callbacksRunning{0};  // read by waits without the lock
    };
    void Deliver(PVOID entry, const GUID& classGuid, const std::u16string& link, bool arrived);
    std::shared_ptr<Registration> Take(PVOID entry);
    void Post(std::function<void()> item);

    Scheduler& clock_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Registration>> registrations_;
    const ThreadState* deliveringThread_ = nullptr;  // the worker, while a callback runs
    std::unique_ptr<WorkQueue> worker_;
};

}  // namespace vxa
