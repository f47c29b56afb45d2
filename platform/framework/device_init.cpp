// The device-initialization record: what device add sets before it creates
// the device, the node's properties and keys, and freeing the record.
#include <cstring>

#include "platform/framework/impl.h"

namespace vxa::fx {
namespace {

using InitUse = Framework::Impl::InitUse;

// Fills and reads the record that describes a device before that device exists. ConfigurableInit
// is the common entry: it gives the record only when EnterCall admits the call for PASSIVE_LEVEL
// and CheckDeviceInit accepts the record for configuring, and null otherwise. The Set calls then
// copy the caller's values into init->settings and, having no status to return, leave the settings
// as they were on a refusal. The property and key calls need a record of the Function kind and
// draw on its node: PropertyBytes lays a property out as bytes for a memory object, while
// DeviceKeyPath finds the path that OpenKey is given.
WDFDEVICE_INIT* ConfigurableInit(PWDFDEVICE_INIT init, const char* call, const CallSite& site)
{
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return nullptr;
    }
    return Fx().CheckDeviceInit(init, InitUse::Configure, call, site);
}

// Appends to what is already there, so repeated calls build a multi-string. Each call adds its own
// two-byte terminator: u"AB" becomes 41 00 42 00 00 00, and an empty text adds just 00 00.
void AppendText(std::vector<UCHAR>* bytes, const std::u16string& text)
{
    for (char16_t ch : text) {
        // The low byte goes first, as Windows keeps UTF-16 in memory: the unit 0x20AC gives AC,
        // then 20.
        bytes->push_back(static_cast<UCHAR>(ch & 0xFF));
        bytes->push_back(static_cast<UCHAR>(ch >> 8));
    }
    bytes->push_back(0);
    bytes->push_back(0);
}

// A property as the bus driver reports it: a terminated string, or a
// multi-string ended by an empty string. Nothing when the node does not
// carry it or it cannot be read.
std::optional<std::vector<UCHAR>> PropertyBytes(const PhysicalDevice& node, DEVICE_REGISTRY_PROPERTY property)
{
    std::vector<UCHAR> bytes;
    switch (property) {
    case DevicePropertyEnumeratorName:
        if (!node.enumeratorName) {
            return std::nullopt;
        }
        AppendText(&bytes, *node.enumeratorName);
        return bytes;
    case DevicePropertyHardwareID:
    case DevicePropertyCompatibleIDs: {
        // The hardware IDs are optional and the compatible IDs are a plain list; the pointer
        // brings both to one form, with null for an absent list.
        const std::vector<std::u16string>* ids = nullptr;
        if (property == DevicePropertyHardwareID) {
            ids = node.hardwareIds ? &*node.hardwareIds : nullptr;
        } else {
            ids = &node.compatibleIds;
        }
        // An empty list counts as absent. Without this test it would come out as a lone terminator
        // and be reported as a property that was found.
        if (ids == nullptr || ids->empty()) {
            return std::nullopt;
        }
        for (const auto& id : *ids) {
            AppendText(&bytes, id);
        }
        // The empty string ends the list: the IDs "A" and "B" give 41 00 00 00 42 00 00 00 00 00,
        // ten bytes in all.
        AppendText(&bytes, u"");
        return bytes;
    }
    // These are accepted as properties but have no data on the node, so the caller gets "not
    // found" and not "invalid parameter".
    case DevicePropertyDeviceDescription:
    case DevicePropertyBootConfiguration:
        return std::nullopt;
    }
    return std::nullopt;
}

// Separates a value that is no supported property, an invalid parameter, from one the node merely
// lacks. A property added to PropertyBytes must be added here too, or the query refuses it before
// PropertyBytes is reached.
bool KnownProperty(DEVICE_REGISTRY_PROPERTY property)
{
    switch (property) {
    case DevicePropertyDeviceDescription:
    case DevicePropertyHardwareID:
    case DevicePropertyCompatibleIDs:
    case DevicePropertyBootConfiguration:
    case DevicePropertyEnumeratorName:
        return true;
    }
    return false;
}

}  // namespace

// Succeeds with an empty path when there is no key to name: for a driver key, or for a device key
// without a node. The caller must therefore look at the path as well as the status.
NTSTATUS DeviceKeyPath(const PhysicalDevice* node, ULONG keyType, std::string* path)
{
    path->clear();
    // Only the two key-kind bits decide, so other flags in keyType are ignored. Exactly one must
    // be set: neither or both together match no case and end in the default.
    switch (keyType & (PLUGPLAY_REGKEY_DEVICE | PLUGPLAY_REGKEY_DRIVER)) {
    case PLUGPLAY_REGKEY_DEVICE:
        if (node != nullptr) {
            *path = node->hardwareKeyPath;
        }
        return STATUS_SUCCESS;
    case PLUGPLAY_REGKEY_DRIVER:
        return STATUS_SUCCESS;  // the machine's nodes carry no software key
    default:
        return STATUS_INVALID_PARAMETER;
    }
}

}  // namespace vxa::fx

using namespace vxa;
using namespace vxa::fx;

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks)
{
    constexpr const char* call = "WdfDeviceInitSetPnpPowerEventCallbacks";
    constexpr CallSite site = CallSite::current();
    auto* init = ConfigurableInit(DeviceInit, call, site);
    // The order matters: the pointer is tested before Size is read through it, and the size is
    // checked before the whole structure is copied.
    if (init == nullptr || PnpPowerEventCallbacks == nullptr ||
        !CheckRecordSize(PnpPowerEventCallbacks->Size, WDF_PNPPOWER_EVENT_CALLBACKS_SIZE,
                         "WDF_PNPPOWER_EVENT_CALLBACKS", call, site)) {
        return;
    }
    // Copied by value, so the caller's structure need not outlive the call. A second call replaces
    // the whole set of callbacks, not just those it fills in.
    init->settings.pnpPowerCallbacks = *PnpPowerEventCallbacks;
}

VOID WdfDeviceInitSetPowerPolicyEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                               PWDF_POWER_POLICY_EVENT_CALLBACKS PowerPolicyEventCallbacks)
{
    constexpr const char* call = "WdfDeviceInitSetPowerPolicyEventCallbacks";
    constexpr CallSite site = CallSite::current();
    auto* init = ConfigurableInit(DeviceInit, call, site);
    if (init == nullptr || PowerPolicyEventCallbacks == nullptr ||
        !CheckRecordSize(PowerPolicyEventCallbacks->Size, WDF_POWER_POLICY_EVENT_CALLBACKS_SIZE,
                         "WDF_POWER_POLICY_EVENT_CALLBACKS", call, site)) {
        return;
    }
    init->settings.powerPolicyCallbacks = *PowerPolicyEventCallbacks;
}

VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT DeviceInit, ULONG DeviceType)
{
    if (auto* init = ConfigurableInit(DeviceInit, "WdfDeviceInitSetDeviceType", CallSite::current())) {
        init->settings.deviceType = DeviceType;
    }
}

VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive)
{
    if (auto* init = ConfigurableInit(DeviceInit, "WdfDeviceInitSetExclusive", CallSite::current())) {
        // Any nonzero BOOLEAN counts as true, so 2 is stored as true as well. DeviceIo::Open reads
        // this setting to refuse a second open.
        init->settings.exclusive = IsExclusive != FALSE;
    }
}

VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType)
{
    if (auto* init = ConfigurableInit(DeviceInit, "WdfDeviceInitSetIoType", CallSite::current())) {
        init->settings.ioType = IoType;
    }
}

VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT DeviceInit, PWDF_FILEOBJECT_CONFIG FileObjectConfig,
                                      PWDF_OBJECT_ATTRIBUTES FileObjectAttributes)
{
    constexpr const char* call = "WdfDeviceInitSetFileObjectConfig";
    constexpr CallSite site = CallSite::current();
    auto* init = ConfigurableInit(DeviceInit, call, site);
    // All checks come before the first assignment, so the configuration and its attributes change
    // together or not at all.
    if (init == nullptr || FileObjectConfig == nullptr ||
        !CheckRecordSize(FileObjectConfig->Size, WDF_FILEOBJECT_CONFIG_SIZE, "WDF_FILEOBJECT_CONFIG", call, site) ||
        !NT_SUCCESS(ObjectTable::CheckAttributes(FileObjectAttributes, call, site))) {
        return;
    }
    init->settings.fileObjectConfig = *FileObjectConfig;
    if (FileObjectAttributes != nullptr) {
        init->settings.fileObjectAttributes = *FileObjectAttributes;
    } else {
        // Attributes left by an earlier call must not stay paired with the new configuration.
        init->settings.fileObjectAttributes.reset();
    }
}

VOID WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT DeviceInit, PWDF_OBJECT_ATTRIBUTES RequestAttributes)
{
    constexpr const char* call = "WdfDeviceInitSetRequestAttributes";
    constexpr CallSite site = CallSite::current();
    auto* init = ConfigurableInit(DeviceInit, call, site);
    // Null attributes are refused here, whereas WdfDeviceInitSetFileObjectConfig takes them as
    // "none"; this call therefore cannot clear attributes set before.
    if (init == nullptr || RequestAttributes == nullptr ||
        !NT_SUCCESS(ObjectTable::CheckAttributes(RequestAttributes, call, site))) {
        return;
    }
    init->settings.requestAttributes = *RequestAttributes;
}

VOID WdfDeviceInitSetPowerPolicyOwnership(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsPowerPolicyOwner)
{
    if (auto* init = ConfigurableInit(DeviceInit, "WdfDeviceInitSetPowerPolicyOwnership", CallSite::current())) {
        init->settings.powerPolicyOwner = IsPowerPolicyOwner != FALSE;
    }
}

VOID WdfDeviceInitFree(PWDFDEVICE_INIT DeviceInit, CallSite site)
{
    constexpr const char* call = "WdfDeviceInitFree";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return;
    }
    // Checked for the Free use, which is why this call does not go through ConfigurableInit. Only
    // a record that passes is released.
    if (auto* init = Fx().CheckDeviceInit(DeviceInit, InitUse::Free, call, site)) {
        Fx().ReleaseDeviceInit(init, site);
    }
}

PDEVICE_OBJECT WdfFdoInitWdmGetPhysicalDevice(PWDFDEVICE_INIT DeviceInit)
{
    auto* init = ConfigurableInit(DeviceInit, "WdfFdoInitWdmGetPhysicalDevice", CallSite::current());
    // Null means either that the record was refused or that it holds no physical device.
    return init == nullptr ? nullptr : init->physicalDevice;
}

NTSTATUS WdfFdoInitOpenRegistryKey(PWDFDEVICE_INIT DeviceInit, ULONG DeviceInstanceKeyType,
                                   ACCESS_MASK DesiredAccess, PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key,
                                   CallSite site)
{
    constexpr const char* call = "WdfFdoInitOpenRegistryKey";
    auto* init = ConfigurableInit(DeviceInit, call, site);
    if (init == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // A usable record of the wrong kind gets its own status, apart from the invalid parameter
    // given for a refused record.
    if (init->kind != WDFDEVICE_INIT::Kind::Function) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Tested before the key is cleared through it. From there on, a failure in finding the path
    // leaves the caller with a null key and no stale handle.
    if (Key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Key = nullptr;
    std::string path;
    NTSTATUS status = DeviceKeyPath(init->node, DeviceInstanceKeyType, &path);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The device does not exist yet, so the key belongs to the driver.
    return OpenKey(path, DesiredAccess, KeyAttributes, DriverAsParent(), call, site, Key);
}

NTSTATUS WdfFdoInitAllocAndQueryProperty(PWDFDEVICE_INIT DeviceInit, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                                         POOL_TYPE PoolType, PWDF_OBJECT_ATTRIBUTES PropertyMemoryAttributes,
                                         WDFMEMORY* PropertyMemory, CallSite site)
{
    constexpr const char* call = "WdfFdoInitAllocAndQueryProperty";
    auto* init = ConfigurableInit(DeviceInit, call, site);
    if (init == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (init->kind != WDFDEVICE_INIT::Kind::Function) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Both arguments are checked before the output is cleared, so an unknown property leaves the
    // caller's variable untouched, while later failures up to the memory's creation leave it null.
    if (PropertyMemory == nullptr || !KnownProperty(DeviceProperty)) {
        return STATUS_INVALID_PARAMETER;
    }
    *PropertyMemory = nullptr;
    NTSTATUS status = ObjectTable::CheckAttributes(PropertyMemoryAttributes, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Asked after the argument checks, so bad arguments keep their own status, and before the
    // lookup, so an injected failure takes precedence over "not found".
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES, {{"property", DeviceProperty}})) {
        return *failure;
    }
    auto bytes = PropertyBytes(*init->node, DeviceProperty);
    if (!bytes) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::shared_ptr<FxMemory> memory;
    // The size is never zero: a found property holds at least one two-byte terminator. The same
    // size serves the copy below, so the buffer is filled exactly.
    status = CreateMemory(PropertyMemoryAttributes, PoolType, 0, bytes->size(), call, site, &memory);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    std::memcpy(memory->Buffer(), bytes->data(), bytes->size());
    *PropertyMemory = memory->HandleAs<WDFMEMORY>();
    return STATUS_SUCCESS;
}
