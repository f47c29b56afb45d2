/*
 * Maps connection IDs to controllers and passes opens, requests and closes on to them. Open parses
 * the path, checks the connection table, denials and sharing under the mutex, then releases it
 * while the controller does its own open. A successful open goes into open_, keyed by file
 * pointer, and Submit and Close find the controller there. Opens that get past the path parse are
 * logged with their status, refused ones included.
 */
#include "sim/hw/resource_hub.h"

#include <algorithm>
#include <cstdio>

#include "sim/hw/gpio_controller.h"
#include "sim/hw/serial_controller.h"

namespace vxa::sim::hw {

ResourceHub::ResourceHub(ObjectNamespace& names) : names_(names)
{
    deviceObject_.object.StackSize = 1;
    deviceObject_.object.DeviceType = FILE_DEVICE_UNKNOWN;
    // The cast fixes which base pointer is stored, so code reading PlatformData back must take it
    // as IoDevice*, not as ResourceHub*.
    deviceObject_.object.PlatformData = static_cast<IoDevice*>(this);
    deviceObject_.device = this;
    names_.InsertDevice(kDeviceName, &deviceObject_.object);
}

ResourceHub::~ResourceHub()
{
    names_.RemoveDevice(kDeviceName);
}

void ResourceHub::ConnectUart(ULONGLONG id, SerialController& controller)
{
    std::lock_guard lock(mutex_);
    // Replaces an entry already under this ID. Files opened earlier keep the controller pointer
    // held in open_.
    connections_[id] = Connection{&controller, nullptr, {}};
}

void ResourceHub::ConnectGpio(ULONGLONG id, GpioController& controller, std::vector<ULONG> pins)
{
    std::lock_guard lock(mutex_);
    connections_[id] = Connection{nullptr, &controller, std::move(pins)};
}

void ResourceHub::Disconnect(ULONGLONG id)
{
    std::lock_guard lock(mutex_);
    // Stops later opens only. Files already open still reach their controller through open_, so
    // the controller must outlive them.
    connections_.erase(id);
}

void ResourceHub::DisconnectAll()
{
    std::lock_guard lock(mutex_);
    connections_.clear();
}

void ResourceHub::Deny(ULONGLONG id, ACCESS_MASK access)
{
    std::lock_guard lock(mutex_);
    denied_.insert({id, access});
}

std::vector<HubOpenRecord> ResourceHub::Opens() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

void ResourceHub::PruneLocked() const
{
    // Expects mutex_ held. A leftover entry would otherwise keep blocking exclusive opens and
    // inflate OpenCount.
    std::erase_if(open_, [](const auto& entry) { return entry.second.file.expired(); });
}

ULONG ResourceHub::OpenCount(ULONGLONG id) const
{
    std::lock_guard lock(mutex_);
    PruneLocked();
    return static_cast<ULONG>(
        std::count_if(open_.begin(), open_.end(), [id](const auto& entry) { return entry.second.id == id; }));
}

std::string ResourceHub::Describe() const
{
    return "Resource Hub";
}

bool ResourceHub::ParseConnectionPath(const std::u16string& path, ULONGLONG* id)
{
    // 17 is the backslash plus 16 digits. Sixteen digits of 4 bits fill the 64-bit value exactly,
    // so the shift below loses nothing.
    if (path.size() != 17 || path[0] != u'\\') {
        return false;
    }
    ULONGLONG value = 0;
    for (size_t i = 1; i < path.size(); ++i) {
        const char16_t c = path[i];
        ULONG digit;
        if (c >= u'0' && c <= u'9') {
            digit = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            digit = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            digit = c - u'A' + 10;
        } else {
            return false;
        }
        // The shift binds tighter than the OR. For a path ending in 2A after zeros, value goes 0,
        // 2, then 32 | 10 = 42.
        value = value << 4 | digit;
    }
    *id = value;
    return true;
}

NTSTATUS ResourceHub::Open(const IoOpenParameters& parameters, std::shared_ptr<IoFile>* file)
{
    ULONGLONG id = 0;
    // A malformed path returns before the logging helper exists, so it leaves no record in
    // Opens().
    if (!ParseConnectionPath(parameters.remainingPath, &id)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::unique_lock lock(mutex_);
    // Appends to log_, so it must be called with the mutex held.
    auto record = [&](NTSTATUS status) {
        log_.push_back({id, parameters.desiredAccess, parameters.shareAccess, status});
        return status;
    };
    auto found = connections_.find(id);
    if (found == connections_.end()) {
        return record(STATUS_OBJECT_NAME_NOT_FOUND);
    }
    if (denied_.count({id, parameters.desiredAccess}) != 0) {
        return record(STATUS_ACCESS_DENIED);
    }
    // An exclusive open (no sharing) of a connection excludes every other.
    PruneLocked();
    for (const auto& [openFile, open] : open_) {
        // Share bits are not compared further: opens with share access 1 and 3 coexist, while 0 on
        // either side conflicts.
        if (open.id == id && (open.shareAccess == 0 || parameters.shareAccess == 0)) {
            return record(STATUS_SHARING_VIOLATION);
        }
    }
    // Copied because the table entry may be replaced or erased once the lock is released.
    const Connection connection = found->second;
    lock.unlock();

    std::shared_ptr<IoFile> opened;
    NTSTATUS status;
    IoDevice* controller;
    if (connection.uart != nullptr) {
        IoOpenParameters forwarded = parameters;
        // SerialController::Open refuses a non-empty remaining path, so the hub's ID path must not
        // reach it.
        forwarded.remainingPath.clear();
        status = connection.uart->Open(forwarded, &opened);
        controller = connection.uart;
    } else {
        status = connection.gpio->OpenConnection(connection.pins, &opened);
        controller = connection.gpio;
    }

    lock.lock();
    if (NT_SUCCESS(status)) {
        // Key and weak pointer are both taken from opened, so this has to come before the move
        // into *file.
        open_.emplace(opened.get(), OpenConnection{id, parameters.shareAccess, controller, opened});
        *file = std::move(opened);
    }
    return record(status);
}

void ResourceHub::Close(const std::shared_ptr<IoFile>& file)
{
    IoDevice* controller = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto found = open_.find(file.get());
        if (found == open_.end()) {
            return;
        }
        controller = found->second.controller;
        open_.erase(found);
    }
    // Called with the mutex released, on the pointer copied out of the entry before it was erased.
    controller->Close(file);
}

void ResourceHub::Submit(const std::shared_ptr<IoPacket>& packet)
{
    IoDevice* controller = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto found = open_.find(packet->file.get());
        if (found != open_.end()) {
            controller = found->second.controller;
        }
    }
    // The file was not opened through the hub or has been closed, so the hub completes the packet
    // itself.
    if (controller == nullptr) {
        packet->Complete(STATUS_INVALID_HANDLE, 0);
        return;
    }
    controller->Submit(packet);
}

}  // namespace vxa::sim::hw
