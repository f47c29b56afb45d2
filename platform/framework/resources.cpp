// Resource lists over a node's descriptors, and their calls.
#include "platform/framework/resources.h"

#include "platform/framework/impl.h"

namespace vxa::fx {
namespace {

// Returns null when the table refuses the list, which then goes away with the local pointer. The
// device is passed as the default parent.
WDFCMRESLIST MakeList(FxDevice& device, std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors)
{
    constexpr CallSite site = CallSite::current();
    auto list = std::make_shared<FxResourceList>(site, std::move(descriptors));
    list->SetFrameworkOwned(true);
    if (!NT_SUCCESS(Objects().Insert(list, nullptr, &device, "CreateResourceLists", site))) {
        return nullptr;
    }
    return list->HandleAs<WDFCMRESLIST>();
}

}  // namespace

// Gives both lists or neither. The descriptors are copied, so changes made through a list do not
// reach the node. A device without a node still gets two valid lists, each with a count of 0.
std::pair<WDFCMRESLIST, WDFCMRESLIST> CreateResourceLists(FxDevice& device)
{
    constexpr CallSite site = CallSite::current();
    PhysicalDevice* node = device.Node();
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> raw;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> translated;
    if (node != nullptr) {
        raw = node->rawResources;
        translated = node->translatedResources;
    }
    WDFCMRESLIST rawList = MakeList(device, std::move(raw));
    WDFCMRESLIST translatedList = rawList != nullptr ? MakeList(device, std::move(translated)) : nullptr;
    // Covers both failures: with no raw list the second was not tried, and with only the raw list
    // made, that one is deleted so it does not linger under the device.
    if (translatedList == nullptr) {
        if (rawList != nullptr) {
            Objects().Delete(WdfObjectFromHandle(rawList), site, false);
        }
        return {nullptr, nullptr};
    }
    return {rawList, translatedList};
}

}  // namespace vxa::fx

using namespace vxa;
using namespace vxa::fx;

ULONG WdfCmResourceListGetCount(WDFCMRESLIST List)
{
    constexpr const char* call = "WdfCmResourceListGetCount";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return 0;
    }
    auto list = Objects().Get<FxResourceList>(List, call, site);
    // Zero stands for an empty list as well as for a refused call or a bad handle.
    return list == nullptr ? 0 : list->Count();
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index)
{
    constexpr const char* call = "WdfCmResourceListGetDescriptor";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    auto list = Objects().Get<FxResourceList>(List, call, site);
    // The pointer leads into the list's own storage, so it must not be used after the list is
    // deleted.
    return list == nullptr ? nullptr : list->At(Index);
}
