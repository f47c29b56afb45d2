// The framework's object model: every handle the driver holds names an
// Object in the ObjectTable. Objects form a tree (parent, children), carry
// typed contexts registered by name and cleanup/destroy callbacks, and
// remember where they were created.
//
// Lifetime: an object is Live until it is deleted; deletion cleans up the
// subtree children first (Deleting), then marks it Deleted and drops the
// creation reference. While references taken with WdfObjectReference (or by
// a collection holding it) remain, the object stays in the table and its
// contexts stay valid; the last reference destroys it. A destroyed object
// leaves a tombstone, so any later use of its handle is reported: the
// latest thousands with their sites, all older ones from the handle itself.
//
// Thread-safety: the table's mutex guards the handle maps, the tree links,
// the states and the context lists. It is never held while driver code
// runs or while a breach is reported.
#pragma once

#include <atomic>
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/handle_map.h"
#include "platform/host/short_lock.h"
#include "platform/host/framework.h"
#include "platform/wdf.h"

namespace vxa::fx {

enum class ObjectType {
    Driver,
    Device,
    Queue,
    Request,
    IoTarget,
    WaitLock,
    SpinLock,
    String,
    Collection,
    Memory,
    Key,
    FileObject,
    ChildList,
    ResourceList,
};
const char* TypeName(ObjectType type);  // "WDFDEVICE", ...

enum class ObjectState { Live, Deleting, Deleted };

class Object;
using ObjectPtr = std::shared_ptr<Object>;

class Object : public std::enable_shared_from_this<Object> {
public:
    Object(ObjectType type, const CallSite& createdAt);
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    ObjectType Type() const { return type_; }
    WDFOBJECT Handle() const { return handle_; }
    template <typename H>
    H HandleAs() const
    {
        return reinterpret_cast<H>(handle_);
    }
    const CallSite& CreatedAt() const { return createdAt_; }
    // "WDFMEMORY 0xffffa00000000040", for reports.
    std::string Describe() const;

    // Objects the framework owns (driver, devices, file objects, the default
    // queue, child lists) are never deleted by the driver.
    bool FrameworkOwned() const { return frameworkOwned_.load(); }
    void SetFrameworkOwned(bool owned) { frameworkOwned_.store(owned); }

    // In the table: inserted and not yet destroyed (what Peek finds). Read
    // without the table's lock by those that keep a weak pointer to it.
    bool InTable() const { return inTable_.load(); }

    // A kind-specific refusal of a WdfObjectDelete by the driver: reports the
    // breach and returns true to refuse (a child device in its bus's static
    // child list). Runs without the table lock.
    virtual bool VetoDriverDelete(const CallSite& /*site*/) { return false; }

    // Framework-side work when the object goes, after the driver's cleanup
    // callbacks of this object ran and its children are cleaned up. Runs
    // without the table lock, on the deleting thread.
    virtual void OnCleanup() {}

private:
    friend class ObjectTable;

    struct Context {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo = nullptr;
        std::byte* storage = nullptr;  // zero-filled: in the object, or heap
        std::unique_ptr<std::byte[]> heap;
        SIZE_T size = 0;
        PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
        PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
    };
    // The contexts in the order added. The first is kept in the object, and
    // a small first record in the object's own bytes (a request's context):
    // an object with one small context costs no allocation for it.
    class ContextList {
    public:
        // The first context that pred accepts, or NULL.
        template <typename Pred>
        const Context* Find(Pred pred) const
        {
            for (size_t i = 0; i < count_; ++i) {
                const Context& context = i == 0 ? first_ : more_[i - 1];
                if (pred(context)) {
                    return &context;
                }
            }
            return nullptr;
        }
        template <typename F>
        void ForEach(F f) const
        {
            for (size_t i = 0; i < count_; ++i) {
                f(i == 0 ? first_ : more_[i - 1]);
            }
        }
        // A new context with storage of size bytes, zero-filled.
        const Context& Add(PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo, SIZE_T size,
                           PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup, PFN_WDF_OBJECT_CONTEXT_DESTROY destroy);

    private:
        static constexpr size_t kInlineBytes = 32;
        alignas(std::max_align_t) std::array<std::byte, kInlineBytes> inline_{};
        Context first_;
        std::vector<Context> more_;
        size_t count_ = 0;
    };

    const ObjectType type_;
    const CallSite createdAt_;
    WDFOBJECT handle_ = nullptr;
    std::atomic<bool> frameworkOwned_{false};
    std::atomic<bool> inTable_{false};  // changed under the table's mutex

    // Guarded by the table's mutex.
    ObjectState state_ = ObjectState::Live;
    ULONG references_ = 1;  // the creation reference, dropped by deletion
    Object* parent_ = nullptr;
    std::vector<Object*> children_;  // in creation order
    ContextList contexts_;  // the attributes' context first, then added ones
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup_ = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy_ = nullptr;
    const char* afterDeleteRule_ = nullptr;  // what a use after deletion reports; NULL: ObjectDelete
    CallSite deletedAt_{};                   // set once the object is Deleted
};

// The object behind a weak pointer while it is in the table, as Peek would
// find it by its handle; NULL once it left the table.
template <typename T>
std::shared_ptr<T> LockInTable(const std::weak_ptr<T>& weak)
{
    std::shared_ptr<T> object = weak.lock();
    return object != nullptr && object->InTable() ? object : nullptr;
}

// The driver's attributes for an object the framework makes on its behalf
// (a file object, a presented request): they give the context only, since
// the framework chooses the parent.
class ContextAttributes {
public:
    explicit ContextAttributes(std::optional<WDF_OBJECT_ATTRIBUTES> attributes) : attributes_(attributes)
    {
        if (attributes_) {
            attributes_->ParentObject = nullptr;
        }
    }
    const WDF_OBJECT_ATTRIBUTES* Get() const { return attributes_ ? &*attributes_ : nullptr; }

private:
    std::optional<WDF_OBJECT_ATTRIBUTES> attributes_;
};

// How a call may use a handle: most calls need a live object (or one being
// cleaned up, from inside its own cleanup callbacks); context access and
// dereferencing also work while references keep a deleted object.
enum class Use { Live, Referenced };

class ObjectTable {
public:
    ObjectTable();
    ObjectTable(const ObjectTable&) = delete;
    ObjectTable& operator=(const ObjectTable&) = delete;

    // Checks driver-supplied attributes (Size, context type); reports a
    // RecordSize breach for a wrong Size. STATUS_SUCCESS or the failure.
    static NTSTATUS CheckAttributes(const WDF_OBJECT_ATTRIBUTES* attributes, const char* call,
                                    const CallSite& site);

    // Gives a new object its handle, its contexts and callbacks from the
    // attributes, and its parent: attributes->ParentObject when set and
    // allowed, else defaultParent (NULL: a root). Attributes must have passed
    // CheckAttributes. parentAllowed (optional) vets an explicit parent.
    // afterDeleteRule: what a use of the object after its deletion reports
    // instead of ObjectDelete (a completed request's: InvalidReqAccess).
    using ParentCheck = std::function<bool(const Object& parent)>;
    NTSTATUS Insert(const ObjectPtr& object, const WDF_OBJECT_ATTRIBUTES* attributes, Object* defaultParent,
                    const char* call, const CallSite& site, const ParentCheck& parentAllowed = {},
                    const char* afterDeleteRule = nullptr);

    // The object behind a handle, or NULL after reporting the breach: a
    // deleted handle (ObjectDelete), an unknown or NULL one or one of another
    // type (InvalidHandle).
    ObjectPtr Find(WDFOBJECT handle, std::optional<ObjectType> type, const char* call, const CallSite& site,
                   Use use = Use::Live);
    template <typename T, typename H>
    std::shared_ptr<T> Get(H handle, const char* call, const CallSite& site, Use use = Use::Live)
    {
        return std::static_pointer_cast<T>(Find(WdfObjectFromHandle(handle), T::kType, call, site, use));
    }
    // The object Get would return lent to read(const T&) under the table's
    // lock, with no reference taken: for the getters of what an object
    // keeps, a lookup and a read as on the real system. read must not call
    // the table, run driver code, report, take a lock or block. Returns
    // false after Find reported why the handle is not usable.
    template <typename T, typename H, typename F>
    bool Read(H handle, const char* call, const CallSite& site, F read, Use use = Use::Live)
    {
        const WDFOBJECT object = WdfObjectFromHandle(handle);
        {
            std::lock_guard lock(mutex_);
            if (const ObjectPtr* usable = UsableLocked(object, T::kType, use)) [[likely]] {
                read(static_cast<const T&>(**usable));
                return true;
            }
        }
        // Find looks again and reports why.
        if (auto found = Get<T>(handle, call, site, use)) {
            read(static_cast<const T&>(*found));
            return true;
        }
        return false;
    }
    // Without reports: the object if it is in the table.
    ObjectPtr Peek(WDFOBJECT handle) const;
    // Without reports: the object if it is in the table, of that type and not
    // yet deleted (what Find returns for Use::Live); else NULL, and Find
    // tells why.
    ObjectPtr PeekUsable(WDFOBJECT handle, ObjectType type) const;

    // Deletes the object and its subtree. byDriver: a WdfObjectDelete of the
    // driver's, refused (ObjectDelete) for framework-owned objects and for
    // handles already deleted. afterDeleteRule: as for Insert, set now.
    void Delete(WDFOBJECT handle, const CallSite& site, bool byDriver, const char* afterDeleteRule = nullptr);
    void Reference(WDFOBJECT handle, const CallSite& site);
    void Dereference(WDFOBJECT handle, const CallSite& site);
    // References held by the framework itself (a collection's items).
    void AddReference(Object& object);
    // A reference only while the object is live: false once its deletion began.
    bool TryAddReference(Object& object);
    void ReleaseReference(Object& object);

    PVOID GetContext(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo, const CallSite& site);
    NTSTATUS AllocateContext(WDFOBJECT handle, const WDF_OBJECT_ATTRIBUTES* attributes, PVOID* context,
                             const CallSite& site);
    PVOID FindContext(WDFOBJECT handle, const std::string& typeName) const;

    // A deleted object of that type: where it was deleted and the rule set
    // for its later use; nothing for a live handle, one of another type or
    // one the framework never made.
    struct DeletedObject {
        CallSite deletedAt;
        std::string afterDeleteRule;
    };
    std::optional<DeletedObject> Deleted(WDFOBJECT handle, ObjectType type) const;

    // The parent of an object (NULL for a root or an unlinked object).
    ObjectPtr ParentOf(const Object& object) const;
    // True when ancestor is object itself or one of its ancestors.
    bool IsWithin(const Object& object, const Object& ancestor) const;
    ObjectState StateOf(const Object& object) const;

    std::vector<LiveObject> Live() const;
    size_t LiveCount() const;

private:
    struct Tombstone {
        WDFOBJECT handle = nullptr;
        ObjectType type = ObjectType::Driver;
        CallSite createdAt{};
        CallSite deletedAt{};
        const char* afterDeleteRule = nullptr;
    };

    // storage (optional): where the new context's record is.
    NTSTATUS AddContextLocked(Object& object, const WDF_OBJECT_ATTRIBUTES& attributes, bool withCallbacks,
                              PVOID* storage = nullptr);
    static PVOID ContextLocked(Object& object, PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo);
    // The objects one deletion or release goes through, on the stack while
    // they are few (a request and its memory objects): no heap per delete.
    class Doomed {
    public:
        Doomed() = default;
        Doomed(const Doomed&) = delete;
        Doomed& operator=(const Doomed&) = delete;
        void Add(ObjectPtr object);
        template <typename F>
        void ForEach(F f) const
        {
            for (size_t i = 0; i < count_ && i < few_.size(); ++i) {
                f(few_[i]);
            }
            for (const auto& object : more_) {
                f(object);
            }
        }

    private:
        std::array<ObjectPtr, 4> few_;
        size_t count_ = 0;
        std::vector<ObjectPtr> more_;
    };

    void CollectForDeleteLocked(Object& object, Doomed* order);
    void ReleaseLocked(Object& object, Doomed* destroy);
    // Whether any of the objects has a cleanup callback of the driver's.
    bool HasCleanupCallbacksLocked(const Doomed& objects) const;
    static bool HasDestroyCallbacks(const Object& object);
    void RunCleanup(Object& object);
    void Destroy(const ObjectPtr& object);
    // Leaves its tombstone and leaves the table.
    void BuryLocked(Object& object);
    ObjectPtr PeekLocked(WDFOBJECT handle) const;
    // Where the table keeps what Find returns (any type when type is
    // absent), without a reference taken; NULL otherwise.
    const ObjectPtr* UsableLocked(WDFOBJECT handle, std::optional<ObjectType> type, Use use) const;
    // What is known of a destroyed object: its tombstone while kept, else
    // what its handle says; nothing for a live handle or one never made.
    std::optional<Tombstone> TombstoneLocked(WDFOBJECT handle) const;

    mutable ShortLock mutex_;
    ULONG_PTR nextHandle_ = 0;
    // Every object not yet destroyed, by handle. Guarded by mutex_.
    HandleMap<ObjectPtr> live_;
    // The latest destroyed objects, each in the slot of its serial number.
    std::vector<Tombstone> dead_;
};

// A verifier breach of the current machine.
void ReportBreach(const std::string& rule, const std::string& object, const CallSite& site,
                  const std::string& detail);

// RecordSize: a framework record must carry the Size of its 32-bit layout.
// Reports the breach and returns false otherwise.
bool CheckRecordSize(ULONG size, ULONG expected, const char* record, const char* call, const CallSite& site);

}  // namespace vxa::fx
