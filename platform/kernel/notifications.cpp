// Device-interface change notifications.
#include "platform/host/notifications.h"

#include <algorithm>

#include "platform/host/entry.h"

namespace vxa {

// Delivers interface arrivals and removals to registered driver callbacks, one work item per
// listener and event, on a worker queue. Announce and Register post the items, and Deliver looks
// the registration up again before it calls the driver. The address of a registration serves as
// its handle. The list, the worker pointer and the delivering thread are guarded by mutex_, which
// is not held during a callback. The count of running callbacks ties Deliver to UnregisterAndWait.
// The Io routines at the end check their arguments and forward to the machine's instance.
InterfaceNotifications::InterfaceNotifications(Scheduler& clock)
    : clock_(clock), worker_(std::make_unique<WorkQueue>(clock, "system worker"))
{
}

InterfaceNotifications::~InterfaceNotifications() { Shutdown(); }

// Can run twice, as the destructor calls it again: the second run finds an empty list and a null
// worker.
void InterfaceNotifications::Shutdown()
{
    // The queue is moved out under the lock but destroyed after it is released. Its remaining
    // items run Deliver, which takes mutex_ itself and would block if it were still held here.
    std::unique_ptr<WorkQueue> worker;
    {
        std::lock_guard lock(mutex_);
        registrations_.clear();
        worker.swap(worker_);
    }
    worker.reset();  // runs what was posted: every delivery now finds no registration
}

void InterfaceNotifications::Post(std::function<void()> item)
{
    std::lock_guard lock(mutex_);
    // After Shutdown has taken the worker, new items are dropped.
    if (worker_ != nullptr) {
        worker_->Post(std::move(item));
    }
}

PVOID InterfaceNotifications::Register(const GUID& classGuid, PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback,
                                       PVOID context, const std::vector<DeviceInterface>& existing)
{
    auto registration = std::make_shared<Registration>();
    registration->classGuid = classGuid;
    registration->callback = callback;
    registration->context = context;
    // Read before the move below, which leaves the local pointer empty.
    PVOID entry = registration.get();
    {
        std::lock_guard lock(mutex_);
        registrations_.push_back(std::move(registration));
    }
    // The registration is already in the list, so these deliveries can find it. They go to the new
    // listener alone, as arrivals. Post locks mutex_, so the lock above has to be released first.
    for (const DeviceInterface& present : existing) {
        Post([this, entry, classGuid, link = present.symbolicLink] { Deliver(entry, classGuid, link, true); });
    }
    return entry;
}

// Removes the registration and hands its ownership to the caller. An unknown entry gives null, so
// unregistering the same entry a second time fails.
std::shared_ptr<InterfaceNotifications::Registration> InterfaceNotifications::Take(PVOID entry)
{
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(registrations_.begin(), registrations_.end(),
                                    [entry](const auto& registration) { return registration.get() == entry; });
    if (found == registrations_.end()) {
        return nullptr;
    }
    // Copied before the erase, which drops the list's own reference.
    std::shared_ptr<Registration> taken = *found;
    registrations_.erase(found);
    return taken;
}

// Does not wait: a callback may still be running on return. Deliver's own shared pointer keeps the
// registration alive until then.
bool InterfaceNotifications::Unregister(PVOID entry) { return Take(entry) != nullptr; }

InterfaceNotifications::WaitOutcome InterfaceNotifications::UnregisterAndWait(PVOID entry)
{
    // Removal here and lookup plus counting in Deliver happen under the same lock. After this line
    // a delivery has either been counted already or will find nothing, so the count can only fall.
    const std::shared_ptr<Registration> taken = Take(entry);
    if (taken == nullptr) {
        return WaitOutcome::NotRegistered;
    }
    {
        std::lock_guard lock(mutex_);
        // Waiting here would never end, because the count drops only after this very callback
        // returns.
        if (deliveringThread_ == &CurrentThread()) {
            return WaitOutcome::Unregistered;  // its own callback: the one running is the caller
        }
    }
    const WaitResult result = clock_.WaitUntil([taken] { return taken->callbacksRunning.load() == 0; }, std::nullopt,
                                               "the running interface notification callback to return", true);
    // The registration is out of the list in either case; Hung says only that its callback did not
    // return.
    return result == WaitResult::Signaled ? WaitOutcome::Unregistered : WaitOutcome::Hung;
}

size_t InterfaceNotifications::RegistrationCount() const
{
    std::lock_guard lock(mutex_);
    return registrations_.size();
}

// Collects the matching listeners under the lock and posts after releasing it, since Post takes
// the same lock. A listener that unregisters in between is dropped later by Deliver.
void InterfaceNotifications::Announce(const DeviceInterface& entry, bool arrived)
{
    std::vector<PVOID> listeners;
    {
        std::lock_guard lock(mutex_);
        for (const auto& registration : registrations_) {
            if (registration->classGuid == entry.classGuid) {
                listeners.push_back(registration.get());
            }
        }
    }
    for (PVOID listener : listeners) {
        // The class and link are copied into the item, because it may run after the caller's entry
        // is gone.
        Post([this, listener, classGuid = entry.classGuid, link = entry.symbolicLink, arrived] {
            Deliver(listener, classGuid, link, arrived);
        });
    }
}

// Runs on the system worker. The registration is looked up again, so an
// unregistration that came first drops the delivery; one that comes while
// the callback runs finds it counted as running.
void InterfaceNotifications::Deliver(PVOID entry, const GUID& classGuid, const std::u16string& link, bool arrived)
{
    std::shared_ptr<Registration> registration;
    {
        std::lock_guard lock(mutex_);
        for (const auto& candidate : registrations_) {
            if (candidate.get() == entry) {
                registration = candidate;
            }
        }
        if (registration == nullptr) {
            return;
        }
        // Counted under the same lock as the lookup; otherwise UnregisterAndWait could see zero
        // just before the callback starts.
        registration->callbacksRunning.fetch_add(1);
        deliveringThread_ = &CurrentThread();
    }
    // UNICODE_STRING needs a writable buffer, hence the copy. Its lengths are in bytes without the
    // terminator: a link of 10 characters gives 20. The text and the notification live only as
    // long as the call.
    std::u16string text = link;
    UNICODE_STRING name{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(text.size() * sizeof(WCHAR)), text.data()};
    DEVICE_INTERFACE_CHANGE_NOTIFICATION notification{};
    notification.Version = 1;
    notification.Size = sizeof(notification);
    notification.Event = arrived ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL;
    notification.InterfaceClassGuid = classGuid;
    notification.SymbolicLinkName = &name;
    Machine::Current().Checks().OnCallbackEnter();
    // Called without mutex_, so the callback may itself register or unregister.
    registration->callback(&notification, registration->context);
    Machine::Current().Checks().OnCallbackReturn("interface notification callback", CallSite{});
    {
        std::lock_guard lock(mutex_);
        deliveringThread_ = nullptr;
        registration->callbacksRunning.fetch_sub(1);
    }
    // Comes after the count has dropped, so a waiter that checks its condition now can see zero.
    clock_.Notify();
}

}  // namespace vxa

using namespace vxa;

NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory, ULONG EventCategoryFlags,
                                        PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
                                        PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context,
                                        PVOID* NotificationEntry)
{
    constexpr const char* call = "IoRegisterPlugPlayNotification";
    if (!EnterCall(call, PASSIVE_LEVEL, CallSite{})) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (NotificationEntry == nullptr || CallbackRoutine == nullptr || DriverObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *NotificationEntry = nullptr;
    // Only interface-class notifications exist on this machine.
    if (EventCategory != EventCategoryDeviceInterfaceChange || EventCategoryData == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES, {{"flags", EventCategoryFlags}})) {
        return *failure;
    }
    Machine& machine = Machine::Current();
    const GUID classGuid = *static_cast<const GUID*>(EventCategoryData);
    std::vector<DeviceInterface> existing;
    if ((EventCategoryFlags & PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES) != 0) {
        // Passing false leaves out the interfaces that are not enabled.
        existing = machine.Namespace().Interfaces(classGuid, false);
    }
    *NotificationEntry = machine.Notifications().Register(classGuid, CallbackRoutine, Context, existing);
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry)
{
    constexpr const char* call = "IoUnregisterPlugPlayNotification";
    if (!EnterCall(call, PASSIVE_LEVEL, CallSite{})) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (NotificationEntry == nullptr || !Machine::Current().Notifications().Unregister(NotificationEntry)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS IoUnregisterPlugPlayNotificationEx(PVOID NotificationEntry)
{
    constexpr const char* call = "IoUnregisterPlugPlayNotificationEx";
    constexpr CallSite site{};
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (NotificationEntry == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Machine& machine = Machine::Current();
    switch (machine.Notifications().UnregisterAndWait(NotificationEntry)) {
    case InterfaceNotifications::WaitOutcome::Unregistered:
        return STATUS_SUCCESS;
    case InterfaceNotifications::WaitOutcome::NotRegistered:
        return STATUS_INVALID_PARAMETER;
    case InterfaceNotifications::WaitOutcome::Hung:
        // The registration has already been removed, so the hang is reported and the call still
        // returns success.
        machine.Checks().Report("Hang", call, site,
                                "the machine went quiet while waiting for a running notification callback to return");
        return STATUS_SUCCESS;
    }
    return STATUS_SUCCESS;
}
