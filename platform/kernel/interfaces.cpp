// Device interface lists.
#include <cstring>

#include "platform/host/entry.h"
#include "platform/host/names.h"

using namespace vxa;

// The list is one pool block (tag 0) the caller frees: every matching link
// followed by a terminator, and one more terminator after the last.
NTSTATUS IoGetDeviceInterfaces(const GUID* InterfaceClassGuid, PDEVICE_OBJECT PhysicalDeviceObject, ULONG Flags,
                               PWSTR* SymbolicLinkList, CallSite site)
{
    constexpr const char* call = "IoGetDeviceInterfaces";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The output pointer is written only after this check. From there on it is null until the
    // block is ready, so later failures leave the caller with null.
    if (InterfaceClassGuid == nullptr || SymbolicLinkList == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *SymbolicLinkList = nullptr;
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES, {{"flags", Flags}})) {
        return *failure;
    }
    Machine& machine = Machine::Current();
    const bool includeDisabled = (Flags & DEVICE_INTERFACE_INCLUDE_NONACTIVE) != 0;
    std::u16string list;
    for (const DeviceInterface& entry : machine.Namespace().Interfaces(*InterfaceClassGuid, includeDisabled)) {
        // A null device object matches every interface of the class.
        if (PhysicalDeviceObject == nullptr || entry.physicalDevice == PhysicalDeviceObject) {
            list += entry.symbolicLink;
            list.push_back(u'\0');
        }
    }
    // With no match the text is this one terminator, so the caller still gets a 2-byte block and
    // success. Two links of 10 and 12 characters give 11 + 13 + 1 = 25 characters, 50 bytes.
    list.push_back(u'\0');
    const size_t bytes = list.size() * sizeof(WCHAR);
    // Takes the block straight from the pool, so the IRQL check and injected failure of
    // ExAllocatePoolWithTag do not run here.
    auto* block = static_cast<PWSTR>(machine.Pool().Allocate(bytes, 0, CallSite{nullptr, 0, call}));
    if (block == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memcpy(block, list.data(), bytes);
    *SymbolicLinkList = block;
    return STATUS_SUCCESS;
}
