// Framework collections: ordered lists of objects, each held by a reference.
#include <algorithm>

#include "platform/framework/impl.h"

namespace vxa::fx {

void FxCollection::Add(const ObjectPtr& item)
{
    // The reference is taken before the item becomes visible in the list, so a concurrent Remove
    // cannot release one that was not yet taken.
    Objects().AddReference(*item);
    std::lock_guard lock(mutex_);
    // Duplicates are accepted: an object added twice has two entries and two references.
    items_.push_back(item);
}

void FxCollection::Remove(const ObjectPtr& item)
{
    {
        std::lock_guard lock(mutex_);
        // Finds the first match only, so removing an object that was added twice leaves one entry
        // with its reference.
        auto it = std::find(items_.begin(), items_.end(), item);
        // An item that is not in the list holds no reference from this collection, so none may be
        // released.
        if (it == items_.end()) {
            return;
        }
        items_.erase(it);
    }
    // Released after the mutex is dropped, since giving up the last reference can run cleanup code
    // that may come back to this collection.
    Objects().ReleaseReference(*item);
}

ULONG FxCollection::Count() const
{
    std::lock_guard lock(mutex_);
    return static_cast<ULONG>(items_.size());
}

WDFOBJECT FxCollection::At(ULONG index) const
{
    std::lock_guard lock(mutex_);
    // With three items, indexes 0 to 2 give a handle and 3 gives null. No reference is added for
    // the caller.
    return index < items_.size() ? items_[index]->Handle() : nullptr;
}

void FxCollection::OnCleanup()
{
    std::vector<ObjectPtr> items;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the collection under the lock, and the references are then released
        // outside it, one per entry.
        items.swap(items_);
    }
    for (const auto& item : items) {
        Objects().ReleaseReference(*item);
    }
}

}  // namespace vxa::fx

using namespace vxa;
using namespace vxa::fx;

NTSTATUS WdfCollectionCreate(PWDF_OBJECT_ATTRIBUTES CollectionAttributes, WDFCOLLECTION* Collection, CallSite site)
{
    constexpr const char* call = "WdfCollectionCreate";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Collection == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Collection = nullptr;
    NTSTATUS status = ObjectTable::CheckAttributes(CollectionAttributes, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    auto collection = std::make_shared<FxCollection>(site);
    status = Objects().Insert(collection, CollectionAttributes, DriverAsParent(), call, site);
    // The handle is handed out only after the insert succeeded; on failure the caller keeps the
    // null stored earlier.
    if (NT_SUCCESS(status)) {
        *Collection = collection->HandleAs<WDFCOLLECTION>();
    }
    return status;
}

ULONG WdfCollectionGetCount(WDFCOLLECTION Collection)
{
    constexpr const char* call = "WdfCollectionGetCount";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return 0;
    }
    auto collection = Objects().Get<FxCollection>(Collection, call, site);
    // Zero stands for an empty collection as well as for a failed lookup.
    return collection == nullptr ? 0 : collection->Count();
}

WDFOBJECT WdfCollectionGetItem(WDFCOLLECTION Collection, ULONG Index)
{
    constexpr const char* call = "WdfCollectionGetItem";
    constexpr CallSite site = CallSite::current();
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    auto collection = Objects().Get<FxCollection>(Collection, call, site);
    return collection == nullptr ? nullptr : collection->At(Index);
}

NTSTATUS WdfCollectionAdd(WDFCOLLECTION Collection, WDFOBJECT Object, CallSite site)
{
    constexpr const char* call = "WdfCollectionAdd";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto collection = Objects().Get<FxCollection>(Collection, call, site);
    // No type is asked for, so objects of different types can share one collection.
    auto item = Objects().Find(Object, std::nullopt, call, site);
    if (collection == nullptr || item == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Comes before Add, so an injected failure leaves neither an entry nor a reference behind.
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    collection->Add(item);
    return STATUS_SUCCESS;
}
