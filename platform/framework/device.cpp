// Framework devices: creation from the device-init record, the WDM device
// object, names and links in the object namespace, device interfaces, and
// what the driver records about the device.
#include "platform/framework/impl.h"
#include "platform/host/names.h"
#include "platform/host/text.h"

namespace vxa::fx {
namespace {

// The calls that only record a framework record on the device share their
// checks: IRQL, the handle, the record and its Size.
template <typename Record>
void RecordSetting(WDFDEVICE Device, const Record* record, ULONG expectedSize, const char* recordName,
                   const char* call, std::optional<Record> DeviceSettings::*field)
{
    // The calls built on this helper take no site argument, so their reports name this spot and
    // not the driver's line.
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return;
    }
    auto device = Objects().Get<FxDevice>(Device, call, site);
    // The null test must precede the read of Size. The driver's call returns nothing, so a
    // rejected record simply leaves the earlier setting in place.
    if (device == nullptr || record == nullptr || !CheckRecordSize(record->Size, expectedSize, recordName, call, site)) {
        return;
    }
    // Copies the whole record, so a later call replaces the earlier one entirely and nothing is
    // merged.
    device->UpdateSettings([&](DeviceSettings& settings) { settings.*field = *record; });
}

// Flags of the WDM device object the driver may look at.
constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_EXCLUSIVE = 0x00000008;
constexpr ULONG DO_DIRECT_IO = 0x00000010;

// Combines the exclusive bit with at most one transfer bit. An exclusive direct device gets 0x08 |
// 0x10 = 0x18, a shared buffered one 0x04, and an exclusive one with neither method just 0x08.
ULONG DeviceObjectFlags(const DeviceSettings& settings)
{
    ULONG flags = settings.exclusive ? DO_EXCLUSIVE : 0;
    switch (settings.ioType) {
    case WdfDeviceIoBuffered:
    // A device whose driver chose no transfer method is treated as buffered.
    case WdfDeviceIoUndefined:
        return flags | DO_BUFFERED_IO;
    case WdfDeviceIoDirect:
        return flags | DO_DIRECT_IO;
    case WdfDeviceIoNeither:
        return flags;
    }
    return flags;
}

ObjectNamespace& Names() { return Machine::Current().Namespace(); }

// A missing reference string becomes an empty one, so creating and retrieving an interface without
// a reference compare equal in the interface list.
std::u16string OptionalText(PCUNICODE_STRING text) { return text == nullptr ? std::u16string() : FromCounted(*text); }

// Length counts bytes, not characters: 6 is three WCHARs and passes, 5 would cut a character in
// half and is refused. Empty strings are refused too.
bool ValidCountedString(PCUNICODE_STRING text)
{
    return text != nullptr && text->Length != 0 && text->Length % sizeof(WCHAR) == 0 && text->Buffer != nullptr;
}

}  // namespace

// Copies the settings out of the record, so the device no longer depends on it once
// WdfDeviceCreate marks the record consumed.
FxDevice::FxDevice(const CallSite& site, const WDFDEVICE_INIT& init)
    : Object(kType, site), node_(init.node), physicalDevice_(init.physicalDevice), settings_(init.settings)
{
    // One stack location more than the device below, as attaching gives it.
    int below = physicalDevice_ == nullptr ? 0 : physicalDevice_->StackSize;
    // A function device over a physical device with stack size 1 gets 2; a device with nothing
    // below it gets 1.
    wdm_.object.StackSize = static_cast<CCHAR>(below + 1);
    // Zero means the record carries no type, and the device then reports itself as unknown.
    wdm_.object.DeviceType = settings_.deviceType != 0 ? settings_.deviceType : FILE_DEVICE_UNKNOWN;
    wdm_.object.Flags = DeviceObjectFlags(settings_);
    wdm_.object.DeviceExtension = this;
    // Clients and upper drivers reach the device through its object; a
    // function device sits on top of its node's physical device object.
    wdm_.device = &io_;
    // The cast is made before storing so that the pointer kept is that of the IoDevice part, which
    // need not have the same address as the whole io_ object.
    wdm_.object.PlatformData = static_cast<IoDevice*>(&io_);
    // A device without a physical device below is the bottom of its own stack and has nothing to
    // attach to.
    if (physicalDevice_ != nullptr) {
        physicalDevice_->AttachedDevice = &wdm_.object;
    }
}

// False for a child, because WdfPdoInitAllocate clears the setting; WdfDeviceAssignS0IdleSettings
// refuses such a device on this answer.
bool FxDevice::PowerPolicyOwner() const
{
    std::lock_guard lock(mutex_);
    return settings_.powerPolicyOwner;
}

NTSTATUS FxDevice::AddSymbolicLink(const std::u16string& link)
{
    std::lock_guard lock(mutex_);
    // The device enters the namespace with its first link. Later links find inNamespace_ set and
    // point at the same name.
    if (!inNamespace_) {
        // An unnamed device gets a name once something must point at it.
        std::u16string name = settings_.deviceName.empty() ? Fx().NewDeviceName() : settings_.deviceName;
        NTSTATUS status = Names().InsertDevice(name, &wdm_.object);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Stored only after the insert succeeded. If the name could not be inserted, the settings
        // are unchanged and the next call starts over.
        settings_.deviceName = name;
        inNamespace_ = true;
    }
    NTSTATUS status = Names().CreateSymbolicLink(link, settings_.deviceName);
    // OnCleanup deletes every link recorded here, so one that was not created must stay out. If
    // the link fails, the device still keeps the name it has just been given.
    if (NT_SUCCESS(status)) {
        settings_.symbolicLinks.push_back(link);
    }
    return status;
}

// An interface is identified by class GUID and reference string together: the same class with two
// different references makes two interfaces.
NTSTATUS FxDevice::AddInterface(const GUID& classGuid, const std::u16string& referenceString)
{
    std::lock_guard lock(mutex_);
    for (const auto& known : interfaces_) {
        if (known.classGuid == classGuid && known.referenceString == referenceString) {
            return STATUS_SUCCESS;  // registering twice names the same instance
        }
    }
    // Registration needs both the physical device and the node's instance path, so a device that
    // lacks either one cannot expose an interface.
    if (physicalDevice_ == nullptr || node_ == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::u16string link = Names().RegisterInterface(classGuid, physicalDevice_, node_->instancePath, referenceString);
    // A new interface takes the device's current state. Created while interfaces are disabled, it
    // stays disabled until SetInterfacesEnabled turns it on; created afterwards, it is enabled at
    // once.
    Names().SetInterfaceState(link, interfacesEnabled_);
    interfaces_.push_back(InterfaceRecord{classGuid, referenceString, link});
    settings_.interfaceLinks.push_back(link);
    return STATUS_SUCCESS;
}

// Leaves link untouched when it returns false, so callers must test the result before using the
// string.
bool FxDevice::FindInterface(const GUID& classGuid, const std::u16string& referenceString, std::u16string* link) const
{
    std::lock_guard lock(mutex_);
    for (const auto& known : interfaces_) {
        if (known.classGuid == classGuid && known.referenceString == referenceString) {
            *link = known.symbolicLink;
            return true;
        }
    }
    return false;
}

void FxDevice::SetInterfacesEnabled(bool enabled)
{
    std::lock_guard lock(mutex_);
    // The flag and the loop share one hold of the mutex with AddInterface's work. An interface
    // being registered at the same time is therefore either in the list already or sees the new
    // flag; it cannot miss the change.
    interfacesEnabled_ = enabled;
    for (const auto& known : interfaces_) {
        Names().SetInterfaceState(known.symbolicLink, enabled);
    }
}

bool FxDevice::ClaimDefaultQueue(const std::shared_ptr<FxQueue>& queue)
{
    std::lock_guard lock(mutex_);
    // The first claim wins: a second queue is refused and the stored one is not replaced.
    if (defaultQueue_ != nullptr) {
        return false;
    }
    defaultQueue_ = queue->HandleAs<WDFQUEUE>();
    defaultQueueObject_ = queue;
    // Set last, because DefaultQueueObject reads this flag without the mutex and may touch
    // defaultQueueObject_ only once it has been written.
    defaultQueueClaimed_.store(true);
    return true;
}

std::shared_ptr<FxQueue> FxDevice::DefaultQueueObject() const
{
    // Needs no mutex: a true flag means the queue object was stored earlier, and ClaimDefaultQueue
    // does not write it again. Before a claim the result is null.
    return defaultQueueClaimed_.load() ? LockInTable(defaultQueueObject_) : nullptr;
}

WDFQUEUE FxDevice::DefaultQueue() const
{
    std::lock_guard lock(mutex_);
    return defaultQueue_;
}

// Undoes what creation and the later calls set up: the I/O side is told first that the device is
// gone, then names and interfaces are withdrawn, and last the device leaves the stack and the
// framework's list.
void FxDevice::OnCleanup()
{
    io_.OnDeviceGone();
    Fx().Pnp().WhenHandlesClosed(HandleAs<WDFDEVICE>(), nullptr);
    {
        std::lock_guard lock(mutex_);
        // Links go before the device name they point at, so no link is left naming a removed
        // device.
        for (const auto& link : settings_.symbolicLinks) {
            Names().DeleteSymbolicLink(link);
        }
        if (inNamespace_) {
            Names().RemoveDevice(settings_.deviceName);
            // Cleared with the removal so that the name is not removed a second time.
            inNamespace_ = false;
        }
        // A non-empty list implies a physical device, since AddInterface refuses without one. One
        // call withdraws the interfaces registered under it.
        if (!interfaces_.empty()) {
            Names().RemoveInterfacesOf(physicalDevice_);
        }
    }
    // Detaches only if this device is still the one attached; an attachment made by another device
    // since then must survive.
    if (physicalDevice_ != nullptr && physicalDevice_->AttachedDevice == &wdm_.object) {
        physicalDevice_->AttachedDevice = nullptr;
    }
    Fx().RemoveDeviceFromList(HandleAs<WDFDEVICE>());
}

}  // namespace vxa::fx

using namespace vxa;
using namespace vxa::fx;

// A return before the record is marked consumed leaves the driver's pointer in place, so the
// driver still owns the record and has to free it. Success moves ownership to the framework and
// clears the pointer.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes, WDFDEVICE* Device,
                         CallSite site)
{
    constexpr const char* call = "WdfDeviceCreate";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Checked before the output is written and before the record is looked up, as both steps go
    // through these pointers.
    if (DeviceInit == nullptr || *DeviceInit == nullptr || Device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Device = nullptr;
    auto* init = Fx().CheckDeviceInit(*DeviceInit, Framework::Impl::InitUse::Create, call, site);
    if (init == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = ObjectTable::CheckAttributes(DeviceAttributes, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (DeviceAttributes != nullptr && DeviceAttributes->ParentObject != nullptr) {
        return STATUS_INVALID_PARAMETER;  // a device's parent is the framework's choice
    }
    // Placed after the argument checks and before the device is built, so an injected failure has
    // nothing to undo.
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    // A function device belongs to the driver, a child to its bus device.
    ObjectPtr parent = init->kind == WDFDEVICE_INIT::Kind::Child ? Objects().Peek(WdfObjectFromHandle(init->parentDevice))
                                                                  : nullptr;
    auto device = std::make_shared<FxDevice>(site, *init);
    // Only function devices are marked as framework-owned. A child stays the driver's concern:
    // CheckChildrenLeftBehind reports one that was neither listed nor deleted.
    device->SetFrameworkOwned(init->kind == WDFDEVICE_INIT::Kind::Function);
    status = Objects().Insert(device, DeviceAttributes, parent != nullptr ? parent.get() : DriverAsParent(), call,
                              site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDFDEVICE handle = device->HandleAs<WDFDEVICE>();
    // Done only once the insert has succeeded. OpenChildInits selects records in the Open state,
    // so a consumed one is no longer reported as a leak.
    init->state = WDFDEVICE_INIT::State::Consumed;
    init->endedAt = site;
    init->createdDevice = handle;
    // A child does not go into this list; it gets its place through WdfFdoAddStaticChild on the
    // bus device.
    if (init->kind == WDFDEVICE_INIT::Kind::Function) {
        Fx().AddDeviceToList(handle);
    }
    *DeviceInit = nullptr;
    *Device = handle;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device)
{
    constexpr const char* call = "WdfDeviceWdmGetDeviceObject";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    auto device = Objects().Get<FxDevice>(Device, call, site);
    return device == nullptr ? nullptr : device->Wdm();
}

PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE Device)
{
    constexpr const char* call = "WdfDeviceWdmGetPhysicalDevice";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    auto device = Objects().Get<FxDevice>(Device, call, site);
    if (device == nullptr) {
        return nullptr;
    }
    // A child is its own physical device object.
    return device->PhysicalDevice() != nullptr ? device->PhysicalDevice() : device->Wdm();
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device)
{
    constexpr const char* call = "WdfDeviceGetDriver";
    constexpr CallSite site = CallSite::current();
    // The device only proves that the handle is valid; the driver returned is the framework's
    // single one, whichever device is passed.
    if (!EnterCall(call, DISPATCH_LEVEL, site) || Objects().Get<FxDevice>(Device, call, site) == nullptr) {
        return nullptr;
    }
    auto driver = Fx().Driver();
    return driver == nullptr ? nullptr : driver->HandleAs<WDFDRIVER>();
}

VOID WdfDeviceSetDeviceState(WDFDEVICE Device, PWDF_DEVICE_STATE DeviceState)
{
    // The member pointer selects the settings field that receives the record, and its type must
    // match the record's.
    RecordSetting(Device, DeviceState, WDF_DEVICE_STATE_SIZE, "WDF_DEVICE_STATE", "WdfDeviceSetDeviceState", &DeviceSettings::deviceState);
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE Device, PCUNICODE_STRING SymbolicLinkName, CallSite site)
{
    constexpr const char* call = "WdfDeviceCreateSymbolicLink";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto device = Objects().Get<FxDevice>(Device, call, site);
    if (device == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (!ValidCountedString(SymbolicLinkName)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Comes after the handle and the name are checked, so bad arguments keep their own status even
    // while failures are being injected.
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    return device->AddSymbolicLink(FromCounted(*SymbolicLinkName));
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString, CallSite site)
{
    constexpr const char* call = "WdfDeviceCreateDeviceInterface";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto device = Objects().Get<FxDevice>(Device, call, site);
    if (device == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // The reference string is optional, but one that is passed must hold text. An empty string is
    // an error here and is not taken as no reference.
    if (InterfaceClassGUID == nullptr || (ReferenceString != nullptr && !ValidCountedString(ReferenceString))) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    return device->AddInterface(*InterfaceClassGUID, OptionalText(ReferenceString));
}

NTSTATUS WdfDeviceRetrieveDeviceInterfaceString(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                                PCUNICODE_STRING ReferenceString, WDFSTRING String, CallSite site)
{
    constexpr const char* call = "WdfDeviceRetrieveDeviceInterfaceString";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto device = Objects().Get<FxDevice>(Device, call, site);
    auto string = Objects().Get<FxString>(String, call, site);
    // Both handles are looked up before either is judged, so the status does not tell which one
    // was wrong.
    if (device == nullptr || string == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (InterfaceClassGUID == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    std::u16string link;
    // Finds only interfaces this device created earlier with the same GUID and reference string;
    // others give the not-found status.
    if (!device->FindInterface(*InterfaceClassGUID, OptionalText(ReferenceString), &link)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Written only on success, so the driver's string object keeps its old text after each failure
    // above.
    string->Set(link);
    return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE Device, ULONG DeviceInstanceKeyType, ACCESS_MASK DesiredAccess,
                                  PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key, CallSite site)
{
    constexpr const char* call = "WdfDeviceOpenRegistryKey";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto device = Objects().Get<FxDevice>(Device, call, site);
    if (device == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (Key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Key = nullptr;
    std::string path;
    // The path is worked out from the device's node and the requested key type. A failure here
    // ends the call with Key already set to null.
    NTSTATUS status = DeviceKeyPath(device->Node(), DeviceInstanceKeyType, &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return OpenKey(path, DesiredAccess, KeyAttributes, device.get(), call, site, Key);
}

VOID WdfDeviceSetBusInformationForChildren(WDFDEVICE Device, PPNP_BUS_INFORMATION BusInformation)
{
    constexpr const char* call = "WdfDeviceSetBusInformationForChildren";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return;
    }
    auto device = Objects().Get<FxDevice>(Device, call, site);
    // This record has no Size field, so unlike the RecordSetting calls there is only the pointer
    // to check.
    if (device == nullptr || BusInformation == nullptr) {
        return;
    }
    device->UpdateSettings([&](DeviceSettings& settings) { settings.busInformation = *BusInformation; });
}

POWER_ACTION WdfDeviceGetSystemPowerAction(WDFDEVICE Device)
{
    constexpr const char* call = "WdfDeviceGetSystemPowerAction";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site) || Objects().Get<FxDevice>(Device, call, site) == nullptr) {
        // A refused call gives the same answer as a system with no power action under way, so the
        // caller cannot tell them apart.
        return PowerActionNone;
    }
    // The action belongs to the whole system; the device handle is only validated and does not
    // influence the value.
    return Fx().SystemPowerAction();
}

NTSTATUS WdfDeviceAssignS0IdleSettings(WDFDEVICE Device, PWDF_DEVICE_POWER_POLICY_IDLE_SETTINGS Settings,
                                       CallSite site)
{
    constexpr const char* call = "WdfDeviceAssignS0IdleSettings";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto device = Objects().Get<FxDevice>(Device, call, site);
    if (device == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (Settings == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A record of the wrong size has a status of its own, apart from the one for bad values, and
    // is refused before its other fields are read.
    if (!CheckRecordSize(Settings->Size, WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS_SIZE,
                         "WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS", call, site)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // Accepts the values after IdleCapsInvalid up to and including IdleUsbSelectiveSuspend.
    if (Settings->IdleCaps == IdleCapsInvalid || Settings->IdleCaps > IdleUsbSelectiveSuspend) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    // Tested after the fault point, so with an injected failure even a device that does not own
    // its policy gets the injected status.
    if (!device->PowerPolicyOwner()) {
        return STATUS_INVALID_DEVICE_REQUEST;  // only the power-policy owner sets idle policy
    }
    // Overwrites the previous idle settings as a whole, so a driver that changes one value must
    // pass the others again.
    device->UpdateSettings([&](DeviceSettings& settings) { settings.idleSettings = *Settings; });
    return STATUS_SUCCESS;
}

VOID WdfDeviceSetPnpCapabilities(WDFDEVICE Device, PWDF_DEVICE_PNP_CAPABILITIES PnpCapabilities)
{
    // A record of the wrong size is dropped without a status, since this call returns nothing, and
    // the capabilities set earlier stay in force.
    RecordSetting(Device, PnpCapabilities, WDF_DEVICE_PNP_CAPABILITIES_SIZE, "WDF_DEVICE_PNP_CAPABILITIES", "WdfDeviceSetPnpCapabilities", &DeviceSettings::pnpCapabilities);
}

VOID WdfDeviceSetPowerCapabilities(WDFDEVICE Device, PWDF_DEVICE_POWER_CAPABILITIES PowerCapabilities)
{
    // Kept in a field of its own, so setting power capabilities does not disturb the Plug and Play
    // capabilities.
    RecordSetting(Device, PowerCapabilities, WDF_DEVICE_POWER_CAPABILITIES_SIZE, "WDF_DEVICE_POWER_CAPABILITIES", "WdfDeviceSetPowerCapabilities", &DeviceSettings::powerCapabilities);
}
