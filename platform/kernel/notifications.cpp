// Device-interface change notifications.
#include "platform/host/notifications.h"

#include <algorithm>

#include "platform/host/entry.h"

namespace vxa {

InterfaceNotifications::InterfaceNotifications(Scheduler& clock) : worker_(clock, "system worker") {}

InterfaceNotifications::~InterfaceNotifications() = default;

PVOID InterfaceNotifications::Register(const GUID& classGuid, PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback,
                                       PVOID context, const std::vector<DeviceInterface>& existing)
{
    auto registration = std::make_unique<Registration>(Registration{classGuid, callback, context});
    PVOID entry = registration.get();
    {
        std::lock_guard lock(mutex_);
        registrations_.push_back(std::move(registration));
    }
    for (const DeviceInterface& present : existing) {
        worker_.Post([this, entry, classGuid, link = present.symbolicLink] { Deliver(entry, classGuid, link, true); });
    }
    return entry;
}

bool InterfaceNotifications::Unregister(PVOID entry)
{
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(registrations_.begin(), registrations_.end(),
                                    [entry](const auto& registration) { return registration.get() == entry; });
    if (found == registrations_.end()) {
        return false;
    }
    registrations_.erase(found);
    return true;
}

size_t InterfaceNotifications::RegistrationCount() const
{
    std::lock_guard lock(mutex_);
    return registrations_.size();
}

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
        worker_.Post([this, listener, classGuid = entry.classGuid, link = entry.symbolicLink, arrived] {
            Deliver(listener, classGuid, link, arrived);
        });
    }
}

// Runs on the system worker. The registration is looked up again, so an
// unregistration that came first drops the delivery.
void InterfaceNotifications::Deliver(PVOID entry, const GUID& classGuid, const std::u16string& link, bool arrived)
{
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE callback = nullptr;
    PVOID context = nullptr;
    {
        std::lock_guard lock(mutex_);
        for (const auto& registration : registrations_) {
            if (registration.get() == entry) {
                callback = registration->callback;
                context = registration->context;
            }
        }
    }
    if (callback == nullptr) {
        return;
    }
    std::u16string text = link;
    UNICODE_STRING name{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(text.size() * sizeof(WCHAR)), text.data()};
    DEVICE_INTERFACE_CHANGE_NOTIFICATION notification{};
    notification.Version = 1;
    notification.Size = sizeof(notification);
    notification.Event = arrived ? GUID_DEVICE_INTERFACE_ARRIVAL : GUID_DEVICE_INTERFACE_REMOVAL;
    notification.InterfaceClassGuid = classGuid;
    notification.SymbolicLinkName = &name;
    callback(&notification, context);
    Machine::Current().Checks().OnCallbackReturn("interface notification callback", CallSite{});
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
