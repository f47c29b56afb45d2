// Device-interface change notifications: drivers register for a class and
// hear of every arrival and removal of its interfaces, on the system worker
// at PASSIVE_LEVEL, one callback at a time, in the order they happened.
// Thread-safety: all members may be called from any registered thread.
#pragma once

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
    // it are dropped; one already running finishes.
    bool Unregister(PVOID entry);
    size_t RegistrationCount() const;

    // Called by the namespace when an interface is enabled or disabled.
    void Announce(const DeviceInterface& entry, bool arrived);

private:
    struct Registration {
        GUID classGuid;
        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback;
        PVOID context;
    };
    void Deliver(PVOID entry, const GUID& classGuid, const std::u16string& link, bool arrived);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Registration>> registrations_;
    WorkQueue worker_;
};

}  // namespace vxa
