// The framework as the machine drives it: loading the driver, adding and
// removing devices, unloading with the leak checks.
#include "platform/host/framework.h"

#include <algorithm>
#include <cstdio>

#include "platform/framework/impl.h"
#include "platform/host/checks.h"
#include "platform/host/text.h"

namespace vxa {
namespace {

// The text after the last backslash, or the whole path when there is none; Load builds the
// driver's name from it.
std::u16string ServiceName(const std::u16string& registryPath)
{
    auto slash = registryPath.find_last_of(u'\\');
    return slash == std::u16string::npos ? registryPath : registryPath.substr(slash + 1);
}

std::string HexText(ULONG_PTR value)
{
    // Room for "0x", two digits per byte and the terminator: 2 + 16 + 1 = 19 characters with
    // 8-byte pointers.
    char text[2 + 2 * sizeof(void*) + 1];
    // The width pads with zeros to the full pointer size, so 0x1a prints as 0x000000000000001a
    // with 8-byte pointers.
    std::snprintf(text, sizeof(text), "0x%0*llx", static_cast<int>(2 * sizeof(void*)),
                  static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// ---------------------------------------------------------------- Impl: state
std::shared_ptr<fx::FxDriver> Framework::Impl::Driver() const
{
    // The caller gets its own reference, which keeps the driver object alive even if another
    // thread clears driver_ meanwhile.
    std::lock_guard lock(mutex_);
    return driver_;
}

void Framework::Impl::SetDriver(std::shared_ptr<fx::FxDriver> driver)
{
    std::lock_guard lock(mutex_);
    driver_ = std::move(driver);
}

WDFDEVICE_INIT* Framework::Impl::NewDeviceInit(WDFDEVICE_INIT::Kind kind, const CallSite& site)
{
    auto init = std::make_unique<WDFDEVICE_INIT>();
    init->kind = kind;
    init->allocatedAt = site;
    std::lock_guard lock(mutex_);
    // The list owns each record through a pointer, so the address given to the driver stays the
    // same when the vector grows.
    inits_.push_back(std::move(init));
    return inits_.back().get();
}

// The tests run from the least to the most trusting: first whether the pointer is known at all,
// then the record's state, and last who owns it. A record that passes is still open for the given
// use.
WDFDEVICE_INIT* Framework::Impl::CheckDeviceInit(PWDFDEVICE_INIT init, InitUse use, const char* call,
                                                 const CallSite& site)
{
    bool known;
    {
        std::lock_guard lock(mutex_);
        // Only addresses are compared here, so a pointer the framework never handed out is not
        // dereferenced.
        known = std::any_of(inits_.begin(), inits_.end(), [init](const auto& record) { return record.get() == init; });
    }
    std::string object = "WDFDEVICE_INIT " + HexText(reinterpret_cast<ULONG_PTR>(init));
    if (!known) {
        fx::ReportBreach("InvalidHandle", object, site,
                         std::string(call) + " was passed a device-init record the framework never made");
        return nullptr;
    }
    // Only the thread building the device touches the record itself.
    using State = WDFDEVICE_INIT::State;
    // The place where the record was freed or turned into a device; the messages below quote it.
    std::string ended = FormatSite(init->endedAt);
    if (init->state == State::Freed) {
        fx::ReportBreach("PdoInitFree", object, site,
                         std::string(call) + (use == InitUse::Free ? " freed the record twice; it was freed at "
                                                                   : " used the record after it was freed at ") +
                             ended);
        return nullptr;
    }
    // A consumed record belongs to its device. Freeing it breaks the ownership rule (PdoInitFree),
    // while configuring or creating from it again breaks the order rule (PdoInitOrder).
    if (init->state == State::Consumed) {
        if (use == InitUse::Free) {
            fx::ReportBreach("PdoInitFree", object, site,
                             "WdfDeviceInitFree after the device was created from the record at " + ended);
        } else {
            fx::ReportBreach("PdoInitOrder", object, site,
                             std::string(call) + " came after the device was created from the record at " + ended);
        }
        return nullptr;
    }
    // Function records come from AddDevice, which releases them itself when no device was created.
    // Configuring them or creating from them passes.
    if (use == InitUse::Free && init->kind == WDFDEVICE_INIT::Kind::Function) {
        fx::ReportBreach("PdoInitFree", object, site,
                         "the framework owns the record it hands to device add and frees it itself");
        return nullptr;
    }
    return init;
}

void Framework::Impl::ReleaseDeviceInit(WDFDEVICE_INIT* init, const CallSite& site)
{
    // The record is only marked and stays in inits_. CheckDeviceInit can therefore still recognise
    // the pointer and report a late use as use after free, with the site stored here, instead of
    // as an unknown handle.
    init->state = WDFDEVICE_INIT::State::Freed;
    init->endedAt = site;
}

void Framework::Impl::AddDeviceToList(WDFDEVICE device)
{
    std::lock_guard lock(mutex_);
    devices_.push_back(device);
}

void Framework::Impl::RemoveDeviceFromList(WDFDEVICE device)
{
    std::lock_guard lock(mutex_);
    // Removing a device that is not in the list changes nothing.
    devices_.erase(std::remove(devices_.begin(), devices_.end(), device), devices_.end());
}

std::vector<WDFDEVICE> Framework::Impl::DeviceList() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy, so a caller can walk it while devices are being added or removed.
    return devices_;
}

PDEVICE_OBJECT Framework::Impl::PhysicalDeviceObjectOf(PhysicalDevice& node)
{
    std::lock_guard lock(mutex_);
    // The lookup makes an empty entry for a node seen for the first time, which the test below
    // fills. Later calls for the same node return the same object.
    auto& object = physicalDevices_[&node];
    if (object == nullptr) {
        object = std::make_unique<DEVICE_OBJECT>();
        object->DeviceType = FILE_DEVICE_UNKNOWN;
        object->PlatformData = &node;
    }
    object->StackSize = node.stackSize;  // the board may have changed it since
    return object.get();
}

std::u16string Framework::Impl::NewDeviceName()
{
    std::lock_guard lock(mutex_);
    char name[16];
    // The counter is raised first and printed in hexadecimal: the first name is
    // "\Device\00000001", the tenth "\Device\0000000a". Eight digits and the terminator fit the 16
    // characters.
    std::snprintf(name, sizeof(name), "%08x", static_cast<unsigned>(++deviceNames_));
    return u"\\Device\\" + ToUtf16(name);
}

POWER_ACTION Framework::Impl::SystemPowerAction() const
{
    std::lock_guard lock(mutex_);
    return powerAction_;
}

void Framework::Impl::SetSystemPowerAction(POWER_ACTION action)
{
    std::lock_guard lock(mutex_);
    powerAction_ = action;
}

// ---------------------------------------------------------------- Impl: load, add, remove, unload
NTSTATUS Framework::Impl::Load(DRIVER_INITIALIZE* driverEntry, const std::u16string& registryPath)
{
    constexpr CallSite site = CallSite::current();
    {
        // The lock covers only the preparation. DriverEntry normally calls WdfDriverCreate, which
        // takes mutex_ again through Driver and SetDriver, so holding it across the call would
        // deadlock.
        std::lock_guard lock(mutex_);
        if (wdmDriver_ != nullptr) {
            return STATUS_INVALID_DEVICE_STATE;  // one driver at a time
        }
        registryPath_ = registryPath;
        // The view points into registryPath_ and does not own the text, so that member must not
        // change while the driver may use the path.
        registryPathView_.Buffer = registryPath_.data();
        // Lengths count bytes without the terminator, and MaximumLength adds it: with 2-byte
        // characters, "ab" gives 4 and 6.
        registryPathView_.Length = static_cast<USHORT>(registryPath_.size() * sizeof(WCHAR));
        registryPathView_.MaximumLength = static_cast<USHORT>(registryPathView_.Length + sizeof(WCHAR));
        driverName_ = u"\\Driver\\" + ServiceName(registryPath_);
        // A non-null wdmDriver_ also marks the framework as occupied, even before the driver has
        // created its framework object.
        wdmDriver_ = std::make_unique<DRIVER_OBJECT>();
        wdmDriver_->DriverName.Buffer = driverName_.data();
        wdmDriver_->DriverName.Length = static_cast<USHORT>(driverName_.size() * sizeof(WCHAR));
        wdmDriver_->DriverName.MaximumLength = wdmDriver_->DriverName.Length;
    }
    Machine::Current().Checks().OnCallbackEnter();
    NTSTATUS status = driverEntry(wdmDriver_.get(), &registryPathView_);
    Machine::Current().Checks().OnCallbackReturn("DriverEntry", site);
    if (!NT_SUCCESS(status)) {
        // A failed entry after WdfDriverCreate: the framework takes its
        // driver object down again, as at unload.
        if (Driver() != nullptr) {
            // Must come before the reset below, because it writes to the DRIVER_OBJECT through
            // Wdm(). An entry that failed before WdfDriverCreate has no framework object and skips
            // this.
            DeleteDriverAndCheckLeaks(site);
        }
        std::lock_guard lock(mutex_);
        // Also clears the mark tested at the top, so another load can be tried after a failed one.
        wdmDriver_.reset();
    }
    return status;
}

NTSTATUS Framework::Impl::AddDevice(PhysicalDevice& node, WDFDEVICE* device)
{
    constexpr CallSite site = CallSite::current();
    *device = nullptr;
    // This reference keeps the driver object alive while its callback runs.
    auto driver = Driver();
    if (driver == nullptr || driver->Config().EvtDriverDeviceAdd == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    WDFDEVICE_INIT* init = NewDeviceInit(WDFDEVICE_INIT::Kind::Function, site);
    init->node = &node;
    init->physicalDevice = PhysicalDeviceObjectOf(node);

    Machine::Current().Checks().OnCallbackEnter();
    NTSTATUS status = driver->Config().EvtDriverDeviceAdd(driver->HandleAs<WDFDRIVER>(), init);
    Machine::Current().Checks().OnCallbackReturn("EvtDriverDeviceAdd", site);

    // The created device, and not the status alone, decides the cleanup. No device: the record is
    // released, and a success status becomes STATUS_UNSUCCESSFUL. A device with a failure status:
    // the device is deleted. Only a device with a success status reaches the caller.
    WDFDEVICE created = init->createdDevice;
    if (created == nullptr) {
        if (NT_SUCCESS(status)) {
            fx::ReportBreach("DeviceCreateFail", driver->Describe(), site,
                             "device add returned " + StatusName(status) + " without creating a device");
            status = STATUS_UNSUCCESSFUL;
        }
        // The driver cannot have freed this record itself, since CheckDeviceInit refuses that for
        // Function records.
        ReleaseDeviceInit(init, site);
        return status;
    }
    if (!NT_SUCCESS(status)) {
        // The partly built device goes with everything parented to it.
        objects_.Delete(WdfObjectFromHandle(created), site, false);
        return status;
    }
    *device = created;
    return status;
}

void Framework::Impl::RemoveDevice(WDFDEVICE device)
{
    constexpr CallSite site = CallSite::current();
    auto fxDevice = objects_.Get<fx::FxDevice>(device, "RemoveDevice", site);
    // A handle the table no longer resolves ends the removal quietly here.
    if (fxDevice == nullptr) {
        return;
    }
    fx::RemoveDeviceTree(*fxDevice, fx::PnpEvent::Remove);
}

void Framework::Impl::Unload()
{
    constexpr CallSite site = CallSite::current();
    auto devices = DeviceList();
    // Newest first: devices added as A, B, C go as C, B, A. The loop walks a copy, so removals may
    // shorten the real list meanwhile.
    for (auto it = devices.rbegin(); it != devices.rend(); ++it) {
        RemoveDevice(*it);
    }
    auto driver = Driver();
    if (driver != nullptr) {
        // The callback is optional. It runs after the devices are removed but before the driver
        // object is deleted, so the handle it receives is still valid.
        if (auto unload = driver->Config().EvtDriverUnload) {
            Machine::Current().Checks().OnCallbackEnter();
            unload(driver->HandleAs<WDFDRIVER>());
            Machine::Current().Checks().OnCallbackReturn("EvtDriverUnload", site);
        }
        DeleteDriverAndCheckLeaks(site);
    }
    // Taken only now, because the steps above lock mutex_ themselves. The DRIVER_OBJECT goes last,
    // since deleting the framework driver object still writes to it.
    std::lock_guard lock(mutex_);
    wdmDriver_.reset();
}

// Needs a driver object to exist; Load and Unload both test for one before calling.
void Framework::Impl::DeleteDriverAndCheckLeaks(const CallSite& site)
{
    auto driver = Driver();
    // Whatever is parented to the driver goes with it, so the leak check below sees only what this
    // delete did not reach. The local reference keeps the object usable for the next line and past
    // SetDriver, so its destructor does not run under mutex_.
    objects_.Delete(driver->Handle(), site, false);
    driver->Wdm()->PlatformData = nullptr;
    SetDriver(nullptr);
    ReportLeaks(site);
}

// Reports only and frees nothing. It has to run after the driver object's deletion, or objects
// that deletion takes along would be listed as leaks.
void Framework::Impl::ReportLeaks(const CallSite& site)
{
    fx::ReportOpenChildInits(site);
    for (const auto& leaked : objects_.Live()) {
        auto object = objects_.Peek(leaked.handle);
        // An object leak is reported at the place the object was created. The key and pool leaks
        // below are reported at the unload site and name their origin only in the text.
        fx::ReportBreach("ObjectLeaks", object->Describe(), object->CreatedAt(),
                         "still alive when the driver unloaded; created at " + leaked.site);
    }
    for (const auto& key : Machine::Current().KeyHandles().Leftovers()) {
        char handle[32];
        std::snprintf(handle, sizeof(handle), "%p", key.handle);
        fx::ReportBreach("HandleLeaks", std::string("registry key handle ") + handle + " (" + key.path + ")", site,
                         "still open when the driver unloaded; opened at " + key.site);
    }
    for (const auto& block : Machine::Current().Pool().Live()) {
        fx::ReportBreach("PoolTracking",
                         "pool block '" + PoolTracker::TagText(block.tag) + "' of " + std::to_string(block.size) +
                             " bytes",
                         site, "still allocated when the driver unloaded; allocated at " + block.site);
    }
}

// ---------------------------------------------------------------- Framework
Framework::Framework() : impl_(std::make_unique<Impl>()) {}
// Defined here, where impl.h makes Impl a complete type; the unique_ptr that holds it needs that
// to destroy it.
Framework::~Framework() = default;

NTSTATUS Framework::LoadDriver(DRIVER_INITIALIZE* driverEntry, const std::u16string& registryPath)
{
    return impl_->Load(driverEntry, registryPath);
}

// True only once WdfDriverCreate has succeeded. A DriverEntry that returns success without calling
// it leaves this false, although Load already refuses a second driver.
bool Framework::DriverLoaded() const { return impl_->Driver() != nullptr; }

NTSTATUS Framework::AddDevice(PhysicalDevice& node, WDFDEVICE* device) { return impl_->AddDevice(node, device); }

void Framework::RemoveDevice(WDFDEVICE device) { impl_->RemoveDevice(device); }

void Framework::UnloadDriver() { impl_->Unload(); }

std::vector<WDFDEVICE> Framework::Devices() const { return impl_->DeviceList(); }

const DeviceSettings* Framework::Settings(WDFDEVICE device) const
{
    auto object = impl_->Objects().Peek(WdfObjectFromHandle(device));
    // The type is tested first because the static_cast below checks nothing at run time; a handle
    // to another kind of object gives NULL.
    if (object == nullptr || object->Type() != fx::ObjectType::Device) {
        return nullptr;
    }
    // The pointer does not keep the device alive, so use it no longer than the device exists.
    return &static_cast<fx::FxDevice&>(*object).Settings();
}

PhysicalDevice* Framework::Node(WDFDEVICE device) const
{
    auto object = impl_->Objects().Peek(WdfObjectFromHandle(device));
    // As in Settings, a handle that is not a live device gives NULL instead of a wrong cast.
    if (object == nullptr || object->Type() != fx::ObjectType::Device) {
        return nullptr;
    }
    return static_cast<fx::FxDevice&>(*object).Node();
}

PVOID Framework::FindContext(WDFOBJECT object, const std::string& typeName) const
{
    return impl_->Objects().FindContext(object, typeName);
}

std::vector<LiveObject> Framework::LiveObjects() const { return impl_->Objects().Live(); }

WDFDRIVER Framework::Driver() const
{
    // The reference ends on return, so the handle given out does not hold the driver object.
    auto driver = impl_->Driver();
    return driver == nullptr ? nullptr : driver->HandleAs<WDFDRIVER>();
}

namespace fx {

// NULL when there is no driver object, because an empty pointer yields NULL. The result is a
// borrowed pointer and must not be kept past unload.
Object* DriverAsParent()
{
    // The driver object lives until unload; Impl keeps it.
    return Fx().Driver().get();
}

}  // namespace fx
}  // namespace vxa
