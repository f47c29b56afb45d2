// The object tree: handles, parents and children, typed contexts,
// deletion with cleanup and destroy callbacks, references and tombstones.
#include "platform/framework/object.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/framework/impl.h"
#include "platform/host/checks.h"
#include "platform/host/entry.h"
#include "platform/host/machine.h"

namespace vxa::fx {
namespace {

// Handles look like the kernel-space addresses they are on the real system;
// they are never dereferenced and never reused. Each carries its serial
// number and its object's type, so a handle the table made is known for
// ever without a record kept per object.
constexpr ULONG_PTR kHandleBase =
    sizeof(void*) == 8 ? static_cast<ULONG_PTR>(0xFFFFA00000000000ull) : static_cast<ULONG_PTR>(0x8A000000u);
// Consecutive serials lie 0x100 apart and the type fills the second-lowest hex digit. Serial 0x12
// with type value 3 gives kHandleBase + 0x1230; the lowest digit of a made handle stays zero.
constexpr ULONG_PTR kHandleStride = 0x100;
constexpr ULONG_PTR kTypeStride = 0x10;
// Counts the types by taking ResourceList as the last enumerator. A type added after it would fall
// outside the count, and TombstoneLocked would then refuse its old handles.
constexpr ULONG_PTR kTypeCount = static_cast<ULONG_PTR>(ObjectType::ResourceList) + 1;
// At most 0x100 / 0x10 = 16 types fit between two serials. One more would spill into the next
// serial's range and make two objects share a handle.
static_assert(kTypeCount * kTypeStride <= kHandleStride);

// Deleted objects whose sites a later use still reports; older ones are
// known from their handle alone.
constexpr size_t kKeptTombstones = 4096;

// The division drops the type digit. The subtraction is unsigned, so NULL or an address below the
// base wraps to a huge serial; the result means something only once the handle itself has been
// range-checked or compared.
ULONG_PTR SerialOf(WDFOBJECT handle) { return (reinterpret_cast<ULONG_PTR>(handle) - kHandleBase) / kHandleStride; }

WDFOBJECT MakeHandle(ULONG_PTR serial, ObjectType type)
{
    return reinterpret_cast<WDFOBJECT>(kHandleBase + serial * kHandleStride +
                                       static_cast<ULONG_PTR>(type) * kTypeStride);
}

std::string HandleText(WDFOBJECT handle)
{
    // Room for "0x", two hex digits per pointer byte and the terminator: 19 characters on a 64-bit
    // build, 11 on a 32-bit one.
    char text[2 + 2 * sizeof(void*) + 1];
    std::snprintf(text, sizeof(text), "0x%0*llx", static_cast<int>(2 * sizeof(void*)),
                  static_cast<unsigned long long>(reinterpret_cast<ULONG_PTR>(handle)));
    return text;
}

std::string Describe(ObjectType type, WDFOBJECT handle)
{
    return std::string(TypeName(type)) + " " + HandleText(handle);
}

// Two separate info records count as the same type when their names match, so the name is what
// keeps contexts apart. A record without a name matches only itself.
bool SameContextType(PCWDF_OBJECT_CONTEXT_TYPE_INFO a, PCWDF_OBJECT_CONTEXT_TYPE_INFO b)
{
    if (a == b) {
        return true;
    }
    return a != nullptr && b != nullptr && a->ContextName != nullptr && b->ContextName != nullptr &&
           std::strcmp(a->ContextName, b->ContextName) == 0;
}

}  // namespace

const char* TypeName(ObjectType type)
{
    switch (type) {
    case ObjectType::Driver:
        return "WDFDRIVER";
    case ObjectType::Device:
        return "WDFDEVICE";
    case ObjectType::Queue:
        return "WDFQUEUE";
    case ObjectType::Request:
        return "WDFREQUEST";
    case ObjectType::IoTarget:
        return "WDFIOTARGET";
    case ObjectType::WaitLock:
        return "WDFWAITLOCK";
    case ObjectType::SpinLock:
        return "WDFSPINLOCK";
    case ObjectType::String:
        return "WDFSTRING";
    case ObjectType::Collection:
        return "WDFCOLLECTION";
    case ObjectType::Memory:
        return "WDFMEMORY";
    case ObjectType::Key:
        return "WDFKEY";
    case ObjectType::FileObject:
        return "WDFFILEOBJECT";
    case ObjectType::ChildList:
        return "WDFCHILDLIST";
    case ObjectType::ResourceList:
        return "WDFCMRESLIST";
    }
    // Reached only by a value outside the enumerators above. The switch has no default label, so a
    // compiler can still warn when a new type lacks a name.
    return "WDFOBJECT";
}

void ReportBreach(const std::string& rule, const std::string& object, const CallSite& site,
                  const std::string& detail)
{
    Machine::Current().Checks().Report(rule, object, site, detail);
}

// Demands the exact size, not a minimum. A mismatch is reported here, so callers need only turn
// false into their status.
bool CheckRecordSize(ULONG size, ULONG expected, const char* record, const char* call, const CallSite& site)
{
    if (size == expected) {
        return true;
    }
    ReportBreach("RecordSize", record, site,
                 std::string(call) + " was given a record of Size " + std::to_string(size) + ", expected " +
                     std::to_string(expected));
    return false;
}

// The object has no place in the tree yet; ObjectTable::Insert gives it its handle, parent and
// callbacks.
Object::Object(ObjectType type, const CallSite& createdAt) : type_(type), createdAt_(createdAt) {}

std::string Object::Describe() const { return fx::Describe(type_, handle_); }

// ---------------------------------------------------------------- attributes and insertion
ObjectTable::ObjectTable() : dead_(kKeptTombstones) {}

// Size mismatches are reported as breaches, while the other bad values only come back as a status.
// Touches no table state, so it needs no lock.
NTSTATUS ObjectTable::CheckAttributes(const WDF_OBJECT_ATTRIBUTES* attributes, const char* call,
                                      const CallSite& site)
{
    // Attributes are optional here. A call that cannot do without them must test for null itself,
    // as WdfObjectAllocateContext does.
    if (attributes == nullptr) {
        return STATUS_SUCCESS;
    }
    // The size comes first because the later fields can be relied on only if the record has the
    // expected layout.
    if (!CheckRecordSize(attributes->Size, WDF_OBJECT_ATTRIBUTES_SIZE, "WDF_OBJECT_ATTRIBUTES", call, site)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    const auto* type = attributes->ContextTypeInfo;
    if (type != nullptr && !CheckRecordSize(type->Size, WDF_OBJECT_CONTEXT_TYPE_INFO_SIZE,
                                            "WDF_OBJECT_CONTEXT_TYPE_INFO", call, site)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    // Names are compared by SameContextType and FindContext, and the latter reads the name without
    // a null test, so a nameless type must not get in.
    if (type != nullptr && type->ContextName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // An override changes the size of a context; with no context type there is nothing for it to
    // apply to.
    if (type == nullptr && attributes->ContextSizeOverride != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both ends of the range are tested, so neither the Invalid marker nor a number past the last
    // enumerator gets through. The synchronization scope below is treated the same way.
    if (attributes->ExecutionLevel == WdfExecutionLevelInvalid ||
        attributes->ExecutionLevel > WdfExecutionLevelDispatch) {
        return STATUS_INVALID_PARAMETER;
    }
    if (attributes->SynchronizationScope == WdfSynchronizationScopeInvalid ||
        attributes->SynchronizationScope > WdfSynchronizationScopeNone) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// The caller holds mutex_ and has made sure that ContextTypeInfo is not null. On failure the
// object is unchanged and *storage is not written.
NTSTATUS ObjectTable::AddContextLocked(Object& object, const WDF_OBJECT_ATTRIBUTES& attributes, bool withCallbacks,
                                       PVOID* storage)
{
    const auto* type = attributes.ContextTypeInfo;
    SIZE_T size = type->ContextSize;
    // Zero means no override. With a ContextSize of 40, an override of 24 is refused, 64 yields 64
    // bytes and 0 leaves 40.
    if (attributes.ContextSizeOverride != 0) {
        // An override may only enlarge the record (a header with a tail).
        if (attributes.ContextSizeOverride < size) {
            return STATUS_INVALID_PARAMETER;
        }
        size = attributes.ContextSizeOverride;
    }
    // An object holds at most one context per type name; otherwise a lookup by type could not tell
    // which one was meant.
    if (object.contexts_.Find([type](const Object::Context& context) {
            return SameContextType(context.typeInfo, type);
        }) != nullptr) {
        return STATUS_OBJECT_NAME_EXISTS;
    }
    // Callbacks go into the context only when it is added to an existing object. Insert passes
    // false because it keeps the same callbacks on the object itself, and storing them twice would
    // run them twice.
    const Object::Context& added =
        object.contexts_.Add(type, size, withCallbacks ? attributes.EvtCleanupCallback : nullptr,
                             withCallbacks ? attributes.EvtDestroyCallback : nullptr);
    if (storage != nullptr) {
        *storage = added.storage;
    }
    return STATUS_SUCCESS;
}

const Object::Context& Object::ContextList::Add(PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo, SIZE_T size,
                                                PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup,
                                                PFN_WDF_OBJECT_CONTEXT_DESTROY destroy)
{
    // The first context lives inside the object and later ones go to more_. The choice reads
    // count_, so the count may rise only at the end.
    Context& added = count_ == 0 ? first_ : more_.emplace_back();
    // A small first context uses the object's own buffer and costs no allocation. The buffer
    // serves that one context alone; a second context goes to the heap even if it is tiny.
    if (count_ == 0 && size <= inline_.size()) {
        std::memset(inline_.data(), 0, size);
        added.storage = inline_.data();
    } else {
        // A zero size is raised to one byte, so an empty context still has storage of its own. The
        // block is separate from the Context record, so the pointer handed to the driver stays
        // good if the record is moved.
        added.heap = std::make_unique<std::byte[]>(std::max<SIZE_T>(size, 1));  // value-initialised: zeros
        added.storage = added.heap.get();
    }
    added.typeInfo = typeInfo;
    added.size = size;
    added.cleanup = cleanup;
    added.destroy = destroy;
    ++count_;
    return added;
}

// Either links the object fully or leaves the table as it was: each check that can return a
// failure comes before the handle is made. The caller keeps defaultParent alive, as it is a plain
// pointer; an explicit parent is held by the shared pointer from Find.
NTSTATUS ObjectTable::Insert(const ObjectPtr& object, const WDF_OBJECT_ATTRIBUTES* attributes,
                             Object* defaultParent, const char* call, const CallSite& site,
                             const ParentCheck& parentAllowed, const char* afterDeleteRule)
{
    ObjectPtr explicitParent;
    if (attributes != nullptr && attributes->ParentObject != nullptr) {
        // Looked up before the lock below, since Find takes mutex_ itself. A bad parent handle is
        // reported there.
        explicitParent = Find(attributes->ParentObject, std::nullopt, call, site);
        if (explicitParent == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        // Asked only about a parent named in the attributes, not about defaultParent. An empty
        // parentAllowed accepts any parent.
        if (parentAllowed && !parentAllowed(*explicitParent)) {
            return STATUS_INVALID_PARAMETER;
        }
    }

    std::lock_guard lock(mutex_);
    Object* parent = explicitParent != nullptr ? explicitParent.get() : defaultParent;
    // Tested under the lock that also links the child, since the parent may have begun deletion
    // after Find returned. A child added then would be missed by the delete that has already
    // collected the subtree.
    if (parent != nullptr && parent->state_ != ObjectState::Live) {
        return STATUS_DELETE_PENDING;
    }
    if (attributes != nullptr) {
        if (attributes->ContextTypeInfo != nullptr) {
            NTSTATUS status = AddContextLocked(*object, *attributes, false);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        object->cleanup_ = attributes->EvtCleanupCallback;
        object->destroy_ = attributes->EvtDestroyCallback;
    }
    // Raised before use, so nextHandle_ is the last serial given out. TombstoneLocked relies on
    // this to tell old handles from invented ones.
    ++nextHandle_;
    object->handle_ = MakeHandle(nextHandle_, object->type_);
    object->parent_ = parent;
    object->afterDeleteRule_ = afterDeleteRule;
    if (parent != nullptr) {
        // The children are plain pointers; the table's shared pointer does the owning. Appending
        // keeps them in creation order, which CollectForDeleteLocked walks backwards.
        parent->children_.push_back(object.get());
    }
    live_.Insert(object->handle_, SerialOf(object->handle_), object);
    object->inTable_.store(true);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- lookup
ObjectPtr ObjectTable::PeekLocked(WDFOBJECT handle) const
{
    // Finds whatever is still in the table, including an object already deleted but kept by a
    // reference. The copied pointer keeps the object alive after the lock is dropped.
    const ObjectPtr* found = live_.Find(handle, SerialOf(handle));
    return found == nullptr ? nullptr : *found;
}

// The result points into the table, so it must be copied before mutex_ is released.
const ObjectPtr* ObjectTable::UsableLocked(WDFOBJECT handle, std::optional<ObjectType> type, Use use) const
{
    const ObjectPtr* found = live_.Find(handle, SerialOf(handle));
    if (found == nullptr) {
        return nullptr;
    }
    const Object& object = **found;
    // An object in state Deleting still counts as usable, so cleanup callbacks can go on using its
    // handle. Only Deleted is refused, and that only for Use::Live; Use::Referenced accepts it.
    const bool usable = (!type || object.type_ == *type) && (object.state_ != ObjectState::Deleted || use != Use::Live);
    return usable ? found : nullptr;
}

ObjectPtr ObjectTable::Peek(WDFOBJECT handle) const
{
    std::lock_guard lock(mutex_);
    return PeekLocked(handle);
}

// The silent counterpart of Find: a wrong type, a deleted object or an unknown handle gives null
// and no report.
ObjectPtr ObjectTable::PeekUsable(WDFOBJECT handle, ObjectType type) const
{
    std::lock_guard lock(mutex_);
    const ObjectPtr* usable = UsableLocked(handle, type, Use::Live);
    return usable != nullptr ? *usable : nullptr;
}

// Returns the object or reports exactly one breach and returns null. The lock is dropped between
// the two looks, so the second must judge everything again and may even find the object usable.
ObjectPtr ObjectTable::Find(WDFOBJECT handle, std::optional<ObjectType> type, const char* call,
                            const CallSite& site, Use use)
{
    {
        // The usual case first: a usable object, one lookup.
        std::lock_guard lock(mutex_);
        if (const ObjectPtr* usable = UsableLocked(handle, type, use)) {
            return *usable;
        }
    }
    // Otherwise what is wrong with the handle, looked at afresh.
    std::string rule;
    std::string object;
    std::string detail;
    ObjectPtr found;
    {
        std::lock_guard lock(mutex_);
        ObjectPtr candidate = PeekLocked(handle);
        if (handle == nullptr) {
            rule = "InvalidHandle";
            object = type ? TypeName(*type) : "WDFOBJECT";
            detail = std::string(call) + " was passed a NULL handle";
        } else if (candidate != nullptr) {
            // The type is judged before the state, so a deleted object of the wrong type is
            // reported as a wrong handle, not as a use after deletion.
            if (type && candidate->type_ != *type) {
                rule = "InvalidHandle";
                object = candidate->Describe();
                detail = std::string(call) + " expects a " + TypeName(*type) + " handle, was passed a " +
                         TypeName(candidate->type_);
            } else if (candidate->state_ == ObjectState::Deleted && use == Use::Live) {
                // The rule to blame can be set per object, at insertion or by Delete; without one
                // it is "ObjectDelete".
                rule = candidate->afterDeleteRule_ == nullptr ? "ObjectDelete" : candidate->afterDeleteRule_;
                object = candidate->Describe();
                detail = std::string(call) + " used the object after it was deleted at " +
                         FormatSite(candidate->deletedAt_) + " (created at " + FormatSite(candidate->createdAt_) + ")";
            } else {
                found = candidate;
            }
        } else if (auto dead = TombstoneLocked(handle)) {
            rule = dead->afterDeleteRule == nullptr ? "ObjectDelete" : dead->afterDeleteRule;
            object = fx::Describe(dead->type, handle);
            detail = std::string(call) + " used the object after it was deleted at " + FormatSite(dead->deletedAt) +
                     " (created at " + FormatSite(dead->createdAt) + ")";
        } else {
            rule = "InvalidHandle";
            object = "WDFOBJECT " + HandleText(handle);
            detail = std::string(call) + " was passed a handle the framework never made";
        }
    }
    // The texts were built under the lock, while sites and state could not change, and are
    // reported after it is released. An empty rule means that nothing was wrong.
    if (!rule.empty()) {
        ReportBreach(rule, object, site, detail);
    }
    return found;
}

ObjectPtr ObjectTable::ParentOf(const Object& object) const
{
    std::lock_guard lock(mutex_);
    // Goes back through the parent's handle to turn the plain pointer into an owning one. Delete
    // clears parent_ when either end goes, so the pointer is not left dangling.
    return object.parent_ == nullptr ? nullptr : PeekLocked(object.parent_->handle_);
}

// An object counts as within itself. The whole walk stays under the lock because a delete on
// another thread may cut the links.
bool ObjectTable::IsWithin(const Object& object, const Object& ancestor) const
{
    std::lock_guard lock(mutex_);
    for (const Object* at = &object; at != nullptr; at = at->parent_) {
        if (at == &ancestor) {
            return true;
        }
    }
    return false;
}

ObjectState ObjectTable::StateOf(const Object& object) const
{
    std::lock_guard lock(mutex_);
    return object.state_;
}

// ---------------------------------------------------------------- deletion
void ObjectTable::CollectForDeleteLocked(Object& object, Doomed* order)
{
    // Marked before the children are visited and before any callback runs, so a second delete of
    // the same object finds Deleting and does nothing.
    object.state_ = ObjectState::Deleting;
    // Newest child first: what was made last depends on what was made before.
    for (auto it = object.children_.rbegin(); it != object.children_.rend(); ++it) {
        // A child no longer Live already belongs to another delete; taking it here too would clean
        // it up twice.
        if ((*it)->state_ == ObjectState::Live) {
            CollectForDeleteLocked(**it, order);
        }
    }
    // Added after its children, so cleanup runs from the leaves up. If R has children A and then
    // B, and B has child C, the order is C, B, A, R.
    order->Add(object.shared_from_this());
}

// The first objects fill a fixed array and only the rest go to the growing list, so small deletes
// need no allocation for it. Each entry owns its object.
void ObjectTable::Doomed::Add(ObjectPtr object)
{
    if (count_ < few_.size()) {
        few_[count_] = std::move(object);
    } else {
        more_.push_back(std::move(object));
    }
    ++count_;
}

bool ObjectTable::HasCleanupCallbacksLocked(const Doomed& objects) const
{
    bool any = false;
    objects.ForEach([&any](const ObjectPtr& object) {
        any = any || object->cleanup_ != nullptr ||
              object->contexts_.Find([](const Object::Context& context) { return context.cleanup != nullptr; }) !=
                  nullptr;
    });
    return any;
}

// Takes no lock itself; Delete calls it with mutex_ held.
bool ObjectTable::HasDestroyCallbacks(const Object& object)
{
    return object.destroy_ != nullptr ||
           object.contexts_.Find([](const Object::Context& context) { return context.destroy != nullptr; }) != nullptr;
}

// Must be called with mutex_ free. The callbacks are copied under the lock and run outside it,
// because they may call back into the table. The copy cannot go stale: the object is already
// Deleting, and AllocateContext adds contexts only to Live ones.
void ObjectTable::RunCleanup(Object& object)
{
    std::vector<PFN_WDF_OBJECT_CONTEXT_CLEANUP> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (object.cleanup_ != nullptr) {
            callbacks.push_back(object.cleanup_);
        }
        object.contexts_.ForEach([&callbacks](const Object::Context& context) {
            if (context.cleanup != nullptr) {
                callbacks.push_back(context.cleanup);
            }
        });
    }
    for (auto callback : callbacks) {
        Machine::Current().Checks().OnCallbackEnter();
        callback(object.handle_);
        Machine::Current().Checks().OnCallbackReturn("EvtCleanupCallback", object.createdAt_);
    }
    // The framework's own cleanup comes after the driver's callbacks, so those still see the
    // object as it was.
    object.OnCleanup();
}

// The count can reach zero only once deletion has given up the creation reference. Example: one
// extra reference makes 2, Delete lowers it to 1 and the object stays; the matching dereference
// makes 0 and puts it on the destroy list.
void ObjectTable::ReleaseLocked(Object& object, Doomed* destroy)
{
    --object.references_;
    if (object.references_ == 0 && object.state_ == ObjectState::Deleted) {
        // The list's own pointer keeps the object alive after BuryLocked takes it out of the
        // table.
        destroy->Add(object.shared_from_this());
    }
}

// Takes mutex_ itself, so the caller must not hold it.
void ObjectTable::Destroy(const ObjectPtr& object)
{
    std::vector<PFN_WDF_OBJECT_CONTEXT_DESTROY> callbacks;
    {
        std::lock_guard lock(mutex_);
        if (object->destroy_ != nullptr) {
            callbacks.push_back(object->destroy_);
        }
        object->contexts_.ForEach([&callbacks](const Object::Context& context) {
            if (context.destroy != nullptr) {
                callbacks.push_back(context.destroy);
            }
        });
        if (callbacks.empty()) {
            // Nothing of the driver's runs first: gone under the same lock.
            BuryLocked(*object);
            return;
        }
    }
    for (auto callback : callbacks) {
        Machine::Current().Checks().OnCallbackEnter();
        // The object is still in the table at this point, so the callback can reach its contexts
        // through the handle. It is buried only after the last callback returns.
        callback(object->handle_);
        Machine::Current().Checks().OnCallbackReturn("EvtDestroyCallback", object->createdAt_);
    }
    std::lock_guard lock(mutex_);
    BuryLocked(*object);
}

void ObjectTable::BuryLocked(Object& object)
{
    // Written before the erase. The slot is the serial modulo 4096, so serial 4101 overwrites
    // serial 5, and the table of the dead does not grow.
    dead_[SerialOf(object.handle_) % kKeptTombstones] =
        Tombstone{object.handle_, object.type_, object.createdAt_, object.deletedAt_, object.afterDeleteRule_};
    live_.Erase(object.handle_, SerialOf(object.handle_));
    object.inTable_.store(false);
}

// Works in stages: mark the subtree under the lock, run cleanup without it, mark everything
// Deleted under it again, then destroy what has no references left. Objects still referenced stay
// in the table until the last release.
void ObjectTable::Delete(WDFOBJECT handle, const CallSite& site, bool byDriver, const char* afterDeleteRule)
{
    if (byDriver) {
        ObjectPtr object = Peek(handle);
        // Asked outside the lock and only for the driver's own deletes. An object that vetoes ends
        // the call with nothing changed.
        if (object != nullptr && object->VetoDriverDelete(site)) {
            return;
        }
    }
    Doomed order;
    bool cleanupCallbacks = false;
    std::string rule;
    std::string object;
    std::string detail;
    {
        std::lock_guard lock(mutex_);
        ObjectPtr root = PeekLocked(handle);
        if (root == nullptr) {
            if (auto dead = TombstoneLocked(handle)) {
                rule = "ObjectDelete";
                object = fx::Describe(dead->type, handle);
                detail = "deleted again; it was deleted at " + FormatSite(dead->deletedAt) + " (created at " +
                         FormatSite(dead->createdAt) + ")";
            } else {
                rule = "InvalidHandle";
                object = "WDFOBJECT " + HandleText(handle);
                detail = handle == nullptr ? "WdfObjectDelete was passed a NULL handle"
                                           : "WdfObjectDelete was passed a handle the framework never made";
            }
        } else if (byDriver && root->FrameworkOwned()) {
            // Applies to the driver only; a delete with byDriver false may remove framework-owned
            // objects.
            rule = "ObjectDelete";
            object = root->Describe();
            detail = "the framework owns this object; the driver must not delete it (created at " +
                     FormatSite(root->createdAt_) + ")";
        } else if (root->state_ == ObjectState::Deleted) {
            rule = "ObjectDelete";
            object = root->Describe();
            detail = "deleted again; it was deleted at " + FormatSite(root->deletedAt_) + " (created at " +
                     FormatSite(root->createdAt_) + ")";
        } else {
            if (afterDeleteRule != nullptr) {
                // Set on the root alone; objects below it keep the rule they were inserted with.
                root->afterDeleteRule_ = afterDeleteRule;
            }
            if (root->state_ == ObjectState::Live) {
                CollectForDeleteLocked(*root, &order);
                // Decided while the lock is held. The answer stays true afterwards, since objects
                // marked Deleting gain no more contexts.
                cleanupCallbacks = HasCleanupCallbacksLocked(order);
            }
            // Deleting: already going, from a cleanup callback of its own subtree.
        }
    }
    if (!rule.empty()) {
        ReportBreach(rule, object, site, detail);
        return;
    }
    // Without a cleanup callback of the driver's in the subtree only the
    // framework's own cleanup runs, and nothing looks the callbacks up again.
    order.ForEach([this, cleanupCallbacks](const ObjectPtr& doomed) {
        // All cleanup finishes before any object of the subtree becomes Deleted, so a callback can
        // still use its parent and siblings.
        if (cleanupCallbacks) {
            RunCleanup(*doomed);
        } else {
            doomed->OnCleanup();
        }
    });
    Doomed destroy;
    bool destroyCallbacks = false;
    {
        std::lock_guard lock(mutex_);
        order.ForEach([this, &site, &destroy](const ObjectPtr& doomed) {
            doomed->state_ = ObjectState::Deleted;
            doomed->deletedAt_ = site;
            if (doomed->parent_ != nullptr) {
                auto& siblings = doomed->parent_->children_;
                // Unlinks from the parent's list, which matters for the root, whose parent lives
                // on. Leaving the entry would give the parent a pointer to a dead object.
                siblings.erase(std::remove(siblings.begin(), siblings.end(), doomed.get()), siblings.end());
                doomed->parent_ = nullptr;
            }
            for (Object* child : doomed->children_) {
                child->parent_ = nullptr;  // still going on another thread
            }
            doomed->children_.clear();
            // Gives up the creation reference. The state is already Deleted, which ReleaseLocked
            // requires before it will list the object for destruction.
            ReleaseLocked(*doomed, &destroy);
        });
        destroy.ForEach([&destroyCallbacks](const ObjectPtr& doomed) {
            destroyCallbacks = destroyCallbacks || HasDestroyCallbacks(*doomed);
        });
        // One destroy callback anywhere sends the whole list through Destroy, one object at a time
        // and in the same leaves-first order. Without any, a single lock covers them all.
        if (!destroyCallbacks) {
            // Nothing of the driver's runs first: gone under the same lock.
            // The list holds them, so none is destroyed while it is held.
            destroy.ForEach([this](const ObjectPtr& doomed) { BuryLocked(*doomed); });
        }
    }
    if (destroyCallbacks) {
        destroy.ForEach([this](const ObjectPtr& doomed) { Destroy(doomed); });
    }
}

// ---------------------------------------------------------------- references
void ObjectTable::Reference(WDFOBJECT handle, const CallSite& site)
{
    // Use::Referenced lets a holder take further references on an object that is deleted but still
    // kept.
    ObjectPtr object = Find(handle, std::nullopt, "WdfObjectReference", site, Use::Referenced);
    if (object == nullptr) {
        return;
    }
    AddReference(*object);
}

void ObjectTable::Dereference(WDFOBJECT handle, const CallSite& site)
{
    ObjectPtr object = Find(handle, std::nullopt, "WdfObjectDereference", site, Use::Referenced);
    if (object == nullptr) {
        return;
    }
    Doomed destroy;
    {
        std::lock_guard lock(mutex_);
        // A live object keeps its creation reference until it is deleted.
        ULONG floor = object->state_ == ObjectState::Deleted ? 0 : 1;
        // A live object with count 2 may drop to 1, but a second dereference is refused because 1
        // is not above the floor of 1. A deleted object with count 1 may drop to 0 and is then
        // destroyed.
        if (object->references_ > floor) {
            ReleaseLocked(*object, &destroy);
            // Clearing the pointer marks success for the test below. If the count reached zero,
            // the destroy list holds the object.
            object = nullptr;
        }
    }
    if (object != nullptr) {
        ReportBreach("ObjectDelete", object->Describe(), site,
                     "dereferenced more often than it was referenced (created at " + FormatSite(object->createdAt_) +
                         ")");
        return;
    }
    destroy.ForEach([this](const ObjectPtr& doomed) { Destroy(doomed); });
}

void ObjectTable::AddReference(Object& object)
{
    std::lock_guard lock(mutex_);
    ++object.references_;
}

// Unlike AddReference this refuses an object whose deletion has begun. State and count are handled
// under one lock, so a delete cannot slip between them.
bool ObjectTable::TryAddReference(Object& object)
{
    std::lock_guard lock(mutex_);
    if (object.state_ != ObjectState::Live) {
        return false;
    }
    ++object.references_;
    return true;
}

// Has no floor as Dereference does, so the caller must own the reference it gives back. It may run
// destroy callbacks on the calling thread and must be called with mutex_ free.
void ObjectTable::ReleaseReference(Object& object)
{
    Doomed destroy;
    {
        std::lock_guard lock(mutex_);
        ReleaseLocked(object, &destroy);
    }
    destroy.ForEach([this](const ObjectPtr& doomed) { Destroy(doomed); });
}

// ---------------------------------------------------------------- contexts
PVOID ObjectTable::ContextLocked(Object& object, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo)
{
    const Object::Context* context = object.contexts_.Find(
        [typeInfo](const Object::Context& candidate) { return SameContextType(candidate.typeInfo, typeInfo); });
    return context != nullptr ? context->storage : nullptr;
}

PVOID ObjectTable::GetContext(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo, const CallSite& site)
{
    {
        // Every object in the table has its contexts (Use::Referenced): one
        // lookup under one lock for the calls a driver makes most.
        std::lock_guard lock(mutex_);
        if (const ObjectPtr* found = live_.Find(handle, SerialOf(handle))) {
            // A null type, or a type the object does not carry, gives null without a report. State
            // is not looked at, so a deleted object's contexts can be read until it is buried.
            return typeInfo != nullptr ? ContextLocked(**found, typeInfo) : nullptr;
        }
    }
    // Not in the table: Find reports why.
    (void)Find(handle, std::nullopt, "WdfObjectGetTypedContextWorker", site, Use::Referenced);
    return nullptr;
}

// Needs attributes with a context type; the entry point checks both before calling.
NTSTATUS ObjectTable::AllocateContext(WDFOBJECT handle, const WDF_OBJECT_ATTRIBUTES* attributes, PVOID* context,
                                      const CallSite& site)
{
    ObjectPtr object = Find(handle, std::nullopt, "WdfObjectAllocateContext", site);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    std::lock_guard lock(mutex_);
    // Find also accepts an object that is being deleted, and the state may have changed since it
    // returned. Adding a context now could lose its cleanup callback.
    if (object->state_ != ObjectState::Live) {
        return STATUS_DELETE_PENDING;
    }
    return AddContextLocked(*object, *attributes, true, context);
}

// Looks up by name alone and reports nothing; an unknown handle and a missing context both give
// null.
PVOID ObjectTable::FindContext(WDFOBJECT handle, const std::string& typeName) const
{
    std::lock_guard lock(mutex_);
    ObjectPtr object = PeekLocked(handle);
    if (object == nullptr) {
        return nullptr;
    }
    const Object::Context* context = object->contexts_.Find(
        [&typeName](const Object::Context& candidate) { return typeName == candidate.typeInfo->ContextName; });
    return context != nullptr ? context->storage : nullptr;
}

// Answers only for a deleted object of the type asked for. A live object, another type or an
// unknown handle gives no value, and an object without a rule of its own gives an empty string.
std::optional<ObjectTable::DeletedObject> ObjectTable::Deleted(WDFOBJECT handle, ObjectType type) const
{
    std::lock_guard lock(mutex_);
    // Live handles, the common case, first: one lookup.
    if (const ObjectPtr* live = live_.Find(handle, SerialOf(handle))) {
        const Object& object = **live;
        if (object.state_ != ObjectState::Deleted || object.type_ != type) {
            return std::nullopt;
        }
        return DeletedObject{object.deletedAt_, object.afterDeleteRule_ != nullptr ? object.afterDeleteRule_ : ""};
    }
    auto dead = TombstoneLocked(handle);
    if (!dead || dead->type != type) {
        return std::nullopt;
    }
    return DeletedObject{dead->deletedAt, dead->afterDeleteRule != nullptr ? dead->afterDeleteRule : ""};
}

std::optional<ObjectTable::Tombstone> ObjectTable::TombstoneLocked(WDFOBJECT handle) const
{
    const auto value = reinterpret_cast<ULONG_PTR>(handle);
    // The lowest handle accepted is serial 1 of the first type. This turns away NULL and low
    // addresses before SerialOf could wrap, and any value whose last hex digit is not zero.
    if (value < kHandleBase + kHandleStride || value % kTypeStride != 0) {
        return std::nullopt;
    }
    const ULONG_PTR serial = SerialOf(handle);
    // Serials 4096 apart share a slot, so the full handle is compared before the sites found there
    // are used.
    if (const Tombstone& kept = dead_[serial % kKeptTombstones]; kept.handle == handle) {
        return kept;
    }
    const ULONG_PTR type = (value - kHandleBase) % kHandleStride / kTypeStride;
    // With no record kept, the number itself must prove the handle: its serial has been given out,
    // its type digit names a type, and it is not in the table.
    if (serial > nextHandle_ || type >= kTypeCount || live_.Find(handle, serial) != nullptr) {
        return std::nullopt;
    }
    // Made here and long gone: its sites are no longer kept. A request's
    // handle ends with its completion, as nearly every one does.
    const auto objectType = static_cast<ObjectType>(type);
    const CallSite forgotten{nullptr, 0, "no longer kept"};
    return Tombstone{handle, objectType, forgotten, forgotten,
                     objectType == ObjectType::Request ? "InvalidReqAccess" : nullptr};
}

std::vector<LiveObject> ObjectTable::Live() const
{
    // Held to the end because the sorted list contains plain pointers. Deleted objects that are
    // still referenced are listed too.
    std::lock_guard lock(mutex_);
    std::vector<LiveObject> objects;
    objects.reserve(live_.Size());
    // In creation order: handles grow with every object made.
    std::vector<std::pair<WDFOBJECT, const Object*>> ordered;
    ordered.reserve(live_.Size());
    live_.ForEach([&ordered](WDFOBJECT handle, const ObjectPtr& object) { ordered.emplace_back(handle, object.get()); });
    // The type digit adds less than one serial step, so ordering by handle is ordering by serial.
    // std::less gives a total order even for unrelated pointers, which a plain < does not promise.
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return std::less<WDFOBJECT>()(a.first, b.first); });
    for (const auto& [handle, object] : ordered) {
        objects.push_back(LiveObject{TypeName(object->type_), FormatSite(object->createdAt_), handle});
    }
    return objects;
}

size_t ObjectTable::LiveCount() const
{
    std::lock_guard lock(mutex_);
    return live_.Size();
}

}  // namespace vxa::fx

// ---------------------------------------------------------------- entry points
using vxa::EnterCall;
using vxa::InjectedFailure;
using vxa::fx::Objects;

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo, CallSite site)
{
    // HIGH_LEVEL is the top IRQL, so the limit passed here excludes no level; the other entry
    // points pass DISPATCH_LEVEL.
    if (!EnterCall("WdfObjectGetTypedContextWorker", HIGH_LEVEL, site)) {
        return nullptr;
    }
    return Objects().GetContext(Handle, TypeInfo, site);
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID* Context,
                                  CallSite site)
{
    if (!EnterCall("WdfObjectAllocateContext", DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    NTSTATUS status = vxa::fx::ObjectTable::CheckAttributes(ContextAttributes, "WdfObjectAllocateContext", site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // CheckAttributes lets null attributes and a missing type pass, but here the context is the
    // whole point of the call. A parent makes no sense for an object that already exists.
    if (ContextAttributes == nullptr || ContextAttributes->ContextTypeInfo == nullptr ||
        ContextAttributes->ParentObject != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Comes after the argument checks, so bad attributes are still found when a failure is
    // injected, and before the table is touched, so an injected failure leaves no context behind.
    if (auto failure = InjectedFailure("WdfObjectAllocateContext", STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    return Objects().AllocateContext(Handle, ContextAttributes, Context, site);
}

VOID WdfObjectDelete(WDFOBJECT Object, CallSite site)
{
    if (!EnterCall("WdfObjectDelete", DISPATCH_LEVEL, site)) {
        return;
    }
    // Passing true marks this as the driver's own delete, which turns on the veto and the
    // ownership check.
    Objects().Delete(Object, site, true);
}

VOID WdfObjectReference(WDFOBJECT Handle, CallSite site)
{
    if (!EnterCall("WdfObjectReference", DISPATCH_LEVEL, site)) {
        return;
    }
    Objects().Reference(Handle, site);
}

VOID WdfObjectDereference(WDFOBJECT Handle, CallSite site)
{
    if (!EnterCall("WdfObjectDereference", DISPATCH_LEVEL, site)) {
        return;
    }
    Objects().Dereference(Handle, site);
}
