// Child devices: the initialization record a bus driver allocates for a
// child and describes it on (identity, texts, callbacks), the missing
// report, the child's parent, and what the framework knows of a child
// device once it exists.
//
// A child record follows the device-init rules: every call on it comes
// before WdfDeviceCreate (PdoInitOrder); the driver frees it when a call or
// the creation fails, never twice and never after a successful creation
// (PdoInitFree); a record left open when the callback that made it returns,
// or at unload, is a leak.
#include <algorithm>

#include "platform/framework/impl.h"
#include "platform/framework/pnp.h"
#include "platform/host/checks.h"
#include "platform/host/text.h"

namespace vxa::fx {
namespace {

using InitUse = Framework::Impl::InitUse;

bool ValidText(PCUNICODE_STRING text)
{
    return text != nullptr && text->Length != 0 && text->Length % sizeof(WCHAR) == 0 && text->Buffer != nullptr &&
           text->Length <= text->MaximumLength;
}

// The identity of a child record the driver may still configure; NULL after
// reporting when the record is not one.
ChildIdentity* ChildRecord(PWDFDEVICE_INIT init, const char* call, const CallSite& site)
{
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return nullptr;
    }
    WDFDEVICE_INIT* record = Fx().CheckDeviceInit(init, InitUse::Configure, call, site);
    if (record == nullptr) {
        return nullptr;
    }
    if (record->kind != WDFDEVICE_INIT::Kind::Child || !record->settings.childIdentity) {
        ReportBreach("InvalidHandle", "WDFDEVICE_INIT", site,
                     std::string(call) + " expects a child's record from WdfPdoInitAllocate; it was passed the "
                                         "record of a function device");
        return nullptr;
    }
    return &*record->settings.childIdentity;
}

// The shape of the string-taking calls: a child record, a valid string,
// the fault point, then the change.
template <typename Change>
NTSTATUS SetText(PWDFDEVICE_INIT init, PCUNICODE_STRING text, const char* call, const CallSite& site, Change change)
{
    ChildIdentity* identity = ChildRecord(init, call, site);
    if (identity == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!ValidText(text)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    change(*identity, FromCounted(*text));
    return STATUS_SUCCESS;
}

}  // namespace

void ReportOpenChildInits(const CallSite& site)
{
    for (WDFDEVICE_INIT* init : Fx().OpenChildInits(nullptr)) {
        if (Fx().Pnp().FirstReport(init)) {
            ReportBreach("PdoInitFree", "WDFDEVICE_INIT of a child", init->allocatedAt,
                         "allocated here and still open when the driver unloaded (" + FormatSite(site) + ")");
        }
    }
}

}  // namespace vxa::fx

namespace vxa {

std::vector<WDFDEVICE_INIT*> Framework::Impl::OpenChildInits(WDFDEVICE parent) const
{
    std::vector<WDFDEVICE_INIT*> open;
    std::lock_guard lock(mutex_);
    for (const auto& init : inits_) {
        if (init->kind == WDFDEVICE_INIT::Kind::Child && init->state == WDFDEVICE_INIT::State::Open &&
            (parent == nullptr || init->parentDevice == parent)) {
            open.push_back(init.get());
        }
    }
    return open;
}

}  // namespace vxa

// ---------------------------------------------------------------- entry points
using namespace vxa;
using namespace vxa::fx;

PWDFDEVICE_INIT WdfPdoInitAllocate(WDFDEVICE ParentDevice, CallSite site)
{
    constexpr const char* call = "WdfPdoInitAllocate";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return nullptr;
    }
    auto parent = Objects().Get<FxDevice>(ParentDevice, call, site);
    if (parent == nullptr || IsChild(*parent)) {
        return nullptr;  // children come from a bus's function device
    }
    if (InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return nullptr;
    }
    WDFDEVICE_INIT* init = Fx().NewDeviceInit(WDFDEVICE_INIT::Kind::Child, site);
    init->parentDevice = ParentDevice;
    init->settings.childIdentity.emplace();
    init->settings.powerPolicyOwner = false;  // the driver loaded on the child owns its power policy
    return init;
}

VOID WdfPdoInitSetEventCallbacks(PWDFDEVICE_INIT DeviceInit, PWDF_PDO_EVENT_CALLBACKS DispatchTable)
{
    constexpr const char* call = "WdfPdoInitSetEventCallbacks";
    constexpr CallSite site = CallSite::current();
    ChildIdentity* identity = ChildRecord(DeviceInit, call, site);
    if (identity == nullptr || DispatchTable == nullptr ||
        !CheckRecordSize(DispatchTable->Size, WDF_PDO_EVENT_CALLBACKS_SIZE, "WDF_PDO_EVENT_CALLBACKS", call, site)) {
        return;
    }
    identity->pdoCallbacks = *DispatchTable;
}

NTSTATUS WdfPdoInitAssignDeviceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceID, CallSite site)
{
    return SetText(DeviceInit, DeviceID, "WdfPdoInitAssignDeviceID", site,
                   [](ChildIdentity& identity, std::u16string text) { identity.deviceId = std::move(text); });
}

NTSTATUS WdfPdoInitAssignInstanceID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING InstanceID, CallSite site)
{
    return SetText(DeviceInit, InstanceID, "WdfPdoInitAssignInstanceID", site,
                   [](ChildIdentity& identity, std::u16string text) { identity.instanceId = std::move(text); });
}

NTSTATUS WdfPdoInitAddHardwareID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING HardwareID, CallSite site)
{
    return SetText(DeviceInit, HardwareID, "WdfPdoInitAddHardwareID", site,
                   [](ChildIdentity& identity, std::u16string text) { identity.hardwareIds.push_back(std::move(text)); });
}

NTSTATUS WdfPdoInitAddCompatibleID(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING CompatibleID, CallSite site)
{
    return SetText(DeviceInit, CompatibleID, "WdfPdoInitAddCompatibleID", site, [](ChildIdentity& identity,
                                                                                   std::u16string text) {
        identity.compatibleIds.push_back(std::move(text));
    });
}

NTSTATUS WdfPdoInitAddDeviceText(PWDFDEVICE_INIT DeviceInit, PCUNICODE_STRING DeviceDescription,
                                 PCUNICODE_STRING DeviceLocation, ULONG LocaleId, CallSite site)
{
    if (DeviceLocation != nullptr && !ValidText(DeviceLocation)) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::u16string location = DeviceLocation != nullptr ? FromCounted(*DeviceLocation) : std::u16string();
    return SetText(DeviceInit, DeviceDescription, "WdfPdoInitAddDeviceText", site,
                   [&](ChildIdentity& identity, std::u16string description) {
                       // A second text for a locale replaces the first.
                       auto& texts = identity.texts;
                       texts.erase(std::remove_if(texts.begin(), texts.end(),
                                                  [LocaleId](const auto& text) { return text.localeId == LocaleId; }),
                                   texts.end());
                       texts.push_back(ChildIdentity::Text{std::move(description), location, LocaleId});
                   });
}

VOID WdfPdoInitSetDefaultLocale(PWDFDEVICE_INIT DeviceInit, ULONG LocaleId)
{
    if (ChildIdentity* identity = ChildRecord(DeviceInit, "WdfPdoInitSetDefaultLocale", CallSite::current())) {
        identity->defaultLocale = LocaleId;
    }
}

VOID WdfPdoInitAllowForwardingRequestToParent(PWDFDEVICE_INIT DeviceInit)
{
    if (ChildIdentity* identity =
            ChildRecord(DeviceInit, "WdfPdoInitAllowForwardingRequestToParent", CallSite::current())) {
        identity->forwardingToParentAllowed = true;
    }
}

namespace {

NTSTATUS MarkMissing(WDFDEVICE Device, bool canFail, const char* call, const CallSite& site)
{
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto child = Objects().Get<FxDevice>(Device, call, site);
    if (child == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    auto parent = ParentOf(*child);
    if (parent == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;  // only a child can go missing
    }
    if (canFail) {
        if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
            return *failure;
        }
    }
    return parent->Pnp().MarkChildMissing(Device);
}

}  // namespace

VOID WdfPdoMarkMissing(WDFDEVICE Device, CallSite site) { MarkMissing(Device, false, "WdfPdoMarkMissing", site); }

NTSTATUS WdfPdoMarkMissingEx(WDFDEVICE Device, CallSite site)
{
    return MarkMissing(Device, true, "WdfPdoMarkMissingEx", site);
}

WDFDEVICE WdfPdoGetParent(WDFDEVICE Device)
{
    constexpr const char* call = "WdfPdoGetParent";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    auto child = Objects().Get<FxDevice>(Device, call, site);
    auto parent = child == nullptr ? nullptr : ParentOf(*child);
    return parent == nullptr ? nullptr : parent->HandleAs<WDFDEVICE>();
}
