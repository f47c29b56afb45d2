// Resource lists: the raw and translated resources of a device's node, as
// prepare-hardware and release-hardware receive them.
#pragma once

#include <utility>
#include <vector>

#include "platform/framework/types.h"

namespace vxa::fx {

class FxResourceList final : public Object {
public:
    static constexpr ObjectType kType = ObjectType::ResourceList;
    FxResourceList(const CallSite& site, std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors)
        : Object(kType, site), descriptors_(std::move(descriptors))
    {
    }

    ULONG Count() const { return static_cast<ULONG>(descriptors_.size()); }
    // NULL past the end.
    PCM_PARTIAL_RESOURCE_DESCRIPTOR At(ULONG index)
    {
        return index < descriptors_.size() ? &descriptors_[index] : nullptr;
    }

private:
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors_;  // the driver may write into its copy
};

// The raw and translated lists of the device's node, framework-owned and
// parented to the device; {NULL, NULL} when they cannot be made. The caller
// deletes them once release-hardware has seen them.
std::pair<WDFCMRESLIST, WDFCMRESLIST> CreateResourceLists(FxDevice& device);

}  // namespace vxa::fx
