// Framework memory objects: buffers the framework allocates, and buffers
// the caller owns described by an object.
#include <cstring>
#include <new>

#include "platform/framework/impl.h"

namespace vxa::fx {
namespace {

// A block larger than this is refused as the pool would refuse it.
constexpr SIZE_T kLargestBlock = SIZE_T{256} << 20;

}  // namespace

// buffer_ is read from owned_ because the owned parameter is already empty after the move. This
// works only while the class declares owned_ before buffer_, since members are initialised in
// declaration order.
FxMemory::FxMemory(const CallSite& site, std::unique_ptr<std::byte[]> owned, SIZE_T size, POOL_TYPE poolType,
                   ULONG tag)
    : Object(kType, site), owned_(std::move(owned)), buffer_(owned_.get()), size_(size), poolType_(poolType), tag_(tag)
{
}

// Nothing is copied or allocated here: the object only records the caller's address, so the buffer
// must stay valid for as long as that address is used.
FxMemory::FxMemory(const CallSite& site, PVOID buffer, SIZE_T size) : Object(kType, site), buffer_(buffer), size_(size)
{
}

// Expects the caller to have done the IRQL check, the attribute check and the failure injection,
// as WdfMemoryCreate does. *memory is set only on success.
NTSTATUS CreateMemory(const WDF_OBJECT_ATTRIBUTES* attributes, POOL_TYPE poolType, ULONG tag, SIZE_T size,
                      const char* call, const CallSite& site, std::shared_ptr<FxMemory>* memory)
{
    if (size == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The limit itself is allowed: 256 << 20 is 268435456 bytes, and one byte more is refused
    // before the host's heap is asked.
    if (size > kLargestBlock) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The nothrow form turns an exhausted heap into a status; a plain new would throw through the
    // driver's call.
    std::unique_ptr<std::byte[]> buffer(new (std::nothrow) std::byte[size]);
    if (buffer == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Fresh pool is not zeroed; a pattern makes code that assumes it visible.
    std::memset(buffer.get(), FxMemory::kFreshFill, size);
    // A zero tag takes the driver's own, and stays 0 while no driver object exists yet.
    if (tag == 0) {
        auto driver = Fx().Driver();
        tag = driver == nullptr ? 0 : driver->PoolTag();
    }
    auto object = std::make_shared<FxMemory>(site, std::move(buffer), size, poolType, tag);
    NTSTATUS status = Objects().Insert(object, attributes, DriverAsParent(), call, site);
    if (NT_SUCCESS(status)) {
        *memory = std::move(object);
    }
    return status;
}

}  // namespace vxa::fx

using namespace vxa;
using namespace vxa::fx;

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES Attributes, POOL_TYPE PoolType, ULONG PoolTag, SIZE_T BufferSize,
                         WDFMEMORY* Memory, PVOID* Buffer, CallSite site)
{
    constexpr const char* call = "WdfMemoryCreate";
    // Paged pool may be touched only where page faults may be taken.
    if (!EnterCall(call, PoolType == PagedPool ? APC_LEVEL : DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Memory == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Memory = nullptr;
    // Cleared before the steps that can still fail, so a refused create leaves NULL in both
    // outputs and no stale pointer.
    if (Buffer != nullptr) {
        *Buffer = nullptr;
    }
    NTSTATUS status = ObjectTable::CheckAttributes(Attributes, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    std::shared_ptr<FxMemory> memory;
    // A BufferSize of 0 is refused in here, after the attribute check and the injected failure, so
    // either of those decides the status first.
    status = CreateMemory(Attributes, PoolType, PoolTag, BufferSize, call, site, &memory);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Memory = memory->HandleAs<WDFMEMORY>();
    if (Buffer != nullptr) {
        *Buffer = memory->Buffer();
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES Attributes, PVOID Buffer, SIZE_T BufferSize,
                                     WDFMEMORY* Memory, CallSite site)
{
    constexpr const char* call = "WdfMemoryCreatePreallocated";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A zero size is refused before *Memory is cleared, so the caller's handle variable keeps its
    // old value on this path.
    if (Memory == nullptr || Buffer == nullptr || BufferSize == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *Memory = nullptr;
    NTSTATUS status = ObjectTable::CheckAttributes(Attributes, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    // Neither the size limit nor the fill pattern applies: the caller's bytes stay as they are.
    auto memory = std::make_shared<FxMemory>(site, Buffer, BufferSize);
    status = Objects().Insert(memory, Attributes, DriverAsParent(), call, site);
    if (NT_SUCCESS(status)) {
        *Memory = memory->HandleAs<WDFMEMORY>();
    }
    return status;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, SIZE_T* BufferSize)
{
    constexpr const char* call = "WdfMemoryGetBuffer";
    constexpr CallSite site = CallSite::current();
    // Zeroed first, so each failing return below gives NULL together with a size of 0.
    if (BufferSize != nullptr) {
        *BufferSize = 0;
    }
    if (!EnterCall(call, HIGH_LEVEL, site)) {
        return nullptr;
    }
    PVOID buffer = nullptr;
    SIZE_T size = 0;
    std::shared_ptr<FxRequest> owner;
    // The lambda only copies values out. Holding owner as a shared_ptr keeps the request alive for
    // the access check that follows.
    if (!Objects().Read<FxMemory>(Memory, call, site, [&](const FxMemory& memory) {
            buffer = memory.Buffer();
            size = memory.Size();
            owner = memory.Owner();
        })) {
        return nullptr;
    }
    // Outside the table's lock: a breach is reported.
    if (!FxMemory::CheckAccess(owner, call, site)) {
        return nullptr;
    }
    if (BufferSize != nullptr) {
        *BufferSize = size;
    }
    return buffer;
}
