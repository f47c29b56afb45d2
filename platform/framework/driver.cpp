// The framework driver object: creation at driver entry, the WDM driver
// object behind it, and the driver's Parameters key.
#include "platform/framework/impl.h"
#include "platform/host/text.h"

namespace vxa::fx {
namespace {

// The framework's default tag: the first four characters of the service name.
ULONG DefaultPoolTag(const std::u16string& registryPath)
{
    // For a path ending in "\Services\ab" the service becomes "ab" and the tag 'a', 'b', space,
    // space. A path without a backslash is taken whole.
    auto slash = registryPath.find_last_of(u'\\');
    std::u16string service = slash == std::u16string::npos ? registryPath : registryPath.substr(slash + 1);
    // The blanks pad a name shorter than four characters; an empty name leaves all four in place.
    char tag[4] = {' ', ' ', ' ', ' '};
    for (size_t i = 0; i < 4 && i < service.size(); ++i) {
        // A tag holds one byte per character, so a code unit of 0x80 or more becomes '?' rather
        // than being cut down by the cast.
        tag[i] = service[i] < 0x80 ? static_cast<char>(service[i]) : '?';
    }
    return MakePoolTag(tag[0], tag[1], tag[2], tag[3]);
}

}  // namespace

FxDriver::FxDriver(const CallSite& site, PDRIVER_OBJECT wdm, std::u16string registryPath,
                   const WDF_DRIVER_CONFIG& config, ULONG poolTag)
    : Object(kType, site), wdm_(wdm), registryPath_(std::move(registryPath)), config_(config), poolTag_(poolTag)
{
}

}  // namespace vxa::fx

using namespace vxa;
using namespace vxa::fx;

// Every check comes before the object is made, so a refused call registers no driver and leaves
// *Driver untouched.
NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver,
                         CallSite site)
{
    constexpr const char* call = "WdfDriverCreate";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (DriverObject == nullptr || RegistryPath == nullptr || DriverConfig == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!CheckRecordSize(DriverConfig->Size, WDF_DRIVER_CONFIG_SIZE, "WDF_DRIVER_CONFIG", call, site)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    NTSTATUS status = ObjectTable::CheckAttributes(DriverAttributes, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (DriverAttributes != nullptr && DriverAttributes->ParentObject != nullptr) {
        return STATUS_INVALID_PARAMETER;  // the driver object is a root
    }
    // One driver object at a time: a second create fails until DeleteDriverAndCheckLeaks has
    // cleared the first.
    if (Fx().Driver() != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Injected only after the argument checks, so a wrong call still gets its own status.
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    std::u16string registryPath = FromCounted(*RegistryPath);
    // A tag of zero in the config means none was chosen, and the service name supplies it.
    ULONG tag = DriverConfig->DriverPoolTag != 0 ? DriverConfig->DriverPoolTag : DefaultPoolTag(registryPath);
    auto driver = std::make_shared<FxDriver>(site, DriverObject, registryPath, *DriverConfig, tag);
    // Marked before Insert, so the table never holds the driver object without the mark.
    driver->SetFrameworkOwned(true);
    status = Objects().Insert(driver, DriverAttributes, nullptr, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A plain pointer that owns nothing: SetDriver below keeps the object alive, and
    // DeleteDriverAndCheckLeaks clears this field before it drops that reference.
    DriverObject->PlatformData = driver.get();
    Fx().SetDriver(driver);
    // The handle is optional, since a driver can also fetch it with WdfGetDriver.
    if (Driver != nullptr) {
        *Driver = driver->HandleAs<WDFDRIVER>();
    }
    return STATUS_SUCCESS;
}

// The signature has no call site, so breaches found here name this function and not the caller.
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver)
{
    constexpr CallSite site = CallSite::current();
    if (!EnterCall("WdfDriverWdmGetDriverObject", DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    auto driver = Objects().Get<FxDriver>(Driver, "WdfDriverWdmGetDriverObject", site);
    return driver == nullptr ? nullptr : driver->Wdm();
}

// Gives NULL until WdfDriverCreate has succeeded, and again once unload has deleted the driver
// object.
WDFDRIVER WdfGetDriver()
{
    constexpr CallSite site = CallSite::current();
    if (!EnterCall("WdfGetDriver", DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    auto driver = Fx().Driver();
    return driver == nullptr ? nullptr : driver->HandleAs<WDFDRIVER>();
}

NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER Driver, ACCESS_MASK DesiredAccess,
                                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key, CallSite site)
{
    constexpr const char* call = "WdfDriverOpenParametersRegistryKey";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto driver = Objects().Get<FxDriver>(Driver, call, site);
    if (driver == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (Key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Key = nullptr;
    // A driver registered under "\Services\ab" gets the key "\Services\ab\Parameters".
    std::string path = ToUtf8(driver->RegistryPath()) + "\\Parameters";
    return OpenKey(path, DesiredAccess, KeyAttributes, driver.get(), call, site, Key);
}
