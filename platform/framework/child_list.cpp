// The static child list of a bus device: iteration under the list's lock,
// adding a created child, reporting one missing, and the relations query
// that turns pending children into present ones.
//
// The list lock is an iteration count, as the framework keeps it: several
// threads may iterate at once, and nobody waits. The verifier sees it as a
// lock of the calling thread, so it must be released by the thread that
// took it, never recursively, and before a callback returns. Children added
// while the list is locked stay pending until it is unlocked and the Plug
// and Play manager next asks.
#include <algorithm>

#include "platform/framework/impl.h"
#include "platform/framework/pnp.h"
#include "platform/host/checks.h"

namespace vxa::fx {
namespace {

// Each presence is tested against its own bit, so a caller may combine states in one mask. With
// the pending and present bits both set, a Pending and a Present entry match and a Missing one is
// skipped.
bool Matches(ChildPresence presence, ULONG flags)
{
    switch (presence) {
    case ChildPresence::Pending:
        return (flags & WdfRetrievePendingChildren) != 0;
    case ChildPresence::Present:
        return (flags & WdfRetrievePresentChildren) != 0;
    case ChildPresence::Missing:
        return (flags & WdfRetrieveMissingChildren) != 0;
    }
    // Reached only by a presence value outside the enumeration, which then matches no mask.
    return false;
}

std::string ListName(const FxDevice& device) { return "static child list of " + device.Describe(); }

// The bus device a list call names; a child has no list of its own.
std::shared_ptr<FxDevice> BusDevice(WDFDEVICE handle, const char* call, const CallSite& site)
{
    auto device = Objects().Get<FxDevice>(handle, call, site);
    // A failed lookup skips the report and comes back as null at the end, so callers need a single
    // null test for both a bad handle and a child handle.
    if (device != nullptr && IsChild(*device)) {
        ReportBreach("InvalidHandle", device->Describe(), site,
                     std::string(call) + " expects a bus's function device; it was passed a child device");
        return nullptr;
    }
    return device;
}

}  // namespace

// ---------------------------------------------------------------- the list
void DevicePnp::LockChildList(const CallSite& site)
{
    // The address of children_ is the lock's identity in the checker. The release and the
    // held-by-thread queries must pass the same address or they would speak of a different lock.
    Machine::Current().Checks().OnAcquire(&children_, ListName(device_), site);
    // The mutex guards just the increment; the iteration itself is represented by the count.
    // Holding it until the unlock would make NextChild and AddChild on the iterating thread lock
    // it a second time.
    std::lock_guard lock(listMutex_);
    ++iterations_;
}

void DevicePnp::UnlockChildList(const CallSite& site)
{
    auto& checks = Machine::Current().Checks();
    // Read before OnRelease, because the release can change the answer.
    const bool held = checks.HeldByCurrentThread(&children_);
    checks.OnRelease(&children_, ListName(device_), site);  // reports a release without the lock
    // A thread that does not hold the lock must not lower the count: that would end another
    // thread's iteration early or take the count below zero.
    if (!held) {
        return;
    }
    std::lock_guard lock(listMutex_);
    // Only the last iterator clears the marks. With two threads iterating, the first unlock takes
    // the count from 2 to 1 and changes no entry; the second takes it to 0. Presence is left alone
    // here, since ReportChildren is what turns Pending into Present.
    if (--iterations_ == 0) {
        for (auto& entry : children_) {
            entry.addedWhileLocked = false;
        }
    }
}

// Asks about the calling thread and not about iterations_, because another thread's iteration
// raises the count without entitling this one to walk the list.
bool DevicePnp::ChildListLockedByCaller() const { return Machine::Current().Checks().HeldByCurrentThread(&children_); }

// Keeps no cursor: each call finds previous again and scans on from there. For A Present, B
// Pending, C Present and the present flag, null gives A, A gives C, and C gives null.
WDFDEVICE DevicePnp::NextChild(WDFDEVICE previous, ULONG flags, bool* previousKnown) const
{
    std::lock_guard lock(listMutex_);
    auto next = children_.begin();
    if (previous != nullptr) {
        auto at = std::find_if(children_.begin(), children_.end(),
                               [previous](const ChildEntry& entry) { return entry.device == previous; });
        *previousKnown = at != children_.end();
        // Null has two meanings for the caller, and previousKnown separates them: false for a
        // previous child that is not listed, true for the end of the list.
        if (!*previousKnown) {
            return nullptr;
        }
        // Stepping forward is valid because at is not the end here; if previous was the last
        // entry, the loop does not run. The presence of previous is not tested, so a child marked
        // missing during a walk still serves as the position.
        next = at + 1;
    }
    *previousKnown = true;
    for (; next != children_.end(); ++next) {
        if (Matches(next->presence, flags)) {
            return next->device;
        }
    }
    return nullptr;
}

// The duplicate test and the append share one hold of the mutex, so two threads adding the same
// child cannot both succeed.
NTSTATUS DevicePnp::AddChild(FxDevice& child)
{
    const WDFDEVICE handle = child.HandleAs<WDFDEVICE>();
    std::lock_guard lock(listMutex_);
    // An entry in whatever state counts as a duplicate. A child marked missing can therefore not
    // be added again until DropChild has removed its entry.
    if (std::any_of(children_.begin(), children_.end(),
                    [handle](const ChildEntry& entry) { return entry.device == handle; })) {
        return STATUS_OBJECT_NAME_EXISTS;
    }
    // Appending keeps existing order, so a walk in progress that asks for pending children still
    // reaches the new entry. The last field records whether some thread was iterating at that
    // moment.
    children_.push_back(ChildEntry{handle, ChildPresence::Pending, iterations_ > 0});
    return STATUS_SUCCESS;
}

// Changes only the state and keeps the entry, so walks that stand on this child can continue; the
// entry leaves the list through DropChild.
NTSTATUS DevicePnp::MarkChildMissing(WDFDEVICE child)
{
    std::lock_guard lock(listMutex_);
    auto at = std::find_if(children_.begin(), children_.end(),
                           [child](const ChildEntry& entry) { return entry.device == child; });
    // A second report for the same child gets the same status as a child that was never listed.
    if (at == children_.end() || at->presence == ChildPresence::Missing) {
        return STATUS_NO_SUCH_DEVICE;
    }
    at->presence = ChildPresence::Missing;
    return STATUS_SUCCESS;
}

// Returns a copy, so ListedChildren can look up each device without holding listMutex_ while the
// list changes underneath.
std::vector<DevicePnp::ChildEntry> DevicePnp::ChildEntries() const
{
    std::lock_guard lock(listMutex_);
    return children_;
}

// For A Pending, B Present and C Missing, A becomes Present and the result holds C alone. Missing
// entries are not erased here, so each later call returns them again until DropChild is called for
// them.
std::vector<WDFDEVICE> DevicePnp::ReportChildren()
{
    std::vector<WDFDEVICE> missing;
    std::lock_guard lock(listMutex_);
    // This empty result looks the same as one with no child missing. No state has changed, so a
    // later call with the count at zero picks up what was held back.
    if (iterations_ > 0) {
        return missing;  // the manager sees the list as it was before the lock
    }
    for (auto& entry : children_) {
        switch (entry.presence) {
        case ChildPresence::Pending:
            entry.presence = ChildPresence::Present;
            break;
        case ChildPresence::Present:
            break;
        case ChildPresence::Missing:
            missing.push_back(entry.device);
            break;
        }
    }
    return missing;
}

// Does nothing when the child is not listed. After it, a walk that passes this child as previous
// gets previousKnown false.
void DevicePnp::DropChild(WDFDEVICE child)
{
    std::lock_guard lock(listMutex_);
    children_.erase(std::remove_if(children_.begin(), children_.end(),
                                   [child](const ChildEntry& entry) { return entry.device == child; }),
                    children_.end());
}

// ---------------------------------------------------------------- a child's place
void DevicePnp::NoteAddAttempt(bool succeeded, const CallSite& site)
{
    // Works on the child's own DevicePnp, not on the bus device's. The fields change under one
    // lock, so AddFailed cannot pair the outcome of one attempt with the site of another.
    std::lock_guard lock(listMutex_);
    addAttempted_ = true;
    addFailed_ = !succeeded;
    inList_ = succeeded;
    addSite_ = site;
}

bool DevicePnp::InStaticList() const
{
    std::lock_guard lock(listMutex_);
    return inList_;
}

CallSite DevicePnp::AddedAt() const
{
    std::lock_guard lock(listMutex_);
    return addSite_;
}

bool DevicePnp::AddFailed(CallSite* site) const
{
    std::lock_guard lock(listMutex_);
    *site = addSite_;
    // Both flags are needed to tell a failed add from one never tried. The site is written in
    // either case and means something to the caller only when this returns true.
    return addAttempted_ && addFailed_;
}

// ---------------------------------------------------------------- helpers
std::shared_ptr<FxDevice> PeekDevice(WDFDEVICE device)
{
    ObjectPtr object = Objects().Peek(WdfObjectFromHandle(device));
    // The type test must come before the static cast below. The state test turns away an object
    // that is still in the table but no longer live; callers get null without a report and decide
    // themselves what it means.
    if (object == nullptr || object->Type() != ObjectType::Device || Objects().StateOf(*object) != ObjectState::Live) {
        return nullptr;
    }
    return std::static_pointer_cast<FxDevice>(object);
}

std::shared_ptr<FxDevice> ParentOf(const FxDevice& device)
{
    // A function device also has a parent object, the driver, so it is turned away before the
    // lookup.
    if (!IsChild(device)) {
        return nullptr;
    }
    ObjectPtr parent = Objects().ParentOf(device);
    if (parent == nullptr || parent->Type() != ObjectType::Device) {
        return nullptr;
    }
    return std::static_pointer_cast<FxDevice>(parent);
}

// The identity is created by WdfPdoInitAllocate and copied into the device's settings on creation,
// so its presence marks a child for the device's whole life.
bool IsChild(const FxDevice& device) { return device.Settings().childIdentity.has_value(); }

// Searches the live objects instead of the static list, which is how children that were created
// but never added are found.
std::vector<std::shared_ptr<FxDevice>> CreatedChildren(const FxDevice& device)
{
    std::vector<std::shared_ptr<FxDevice>> children;
    for (const auto& live : Objects().Live()) {
        auto candidate = PeekDevice(reinterpret_cast<WDFDEVICE>(live.handle));
        if (candidate != nullptr && IsChild(*candidate) && ParentOf(*candidate).get() == &device) {
            children.push_back(std::move(candidate));
        }
    }
    return children;
}

std::vector<std::shared_ptr<FxDevice>> ListedChildren(FxDevice& device)
{
    std::vector<std::shared_ptr<FxDevice>> children;
    for (const auto& entry : device.Pnp().ChildEntries()) {
        // Entries whose device is no longer live are skipped, so the result can be shorter than
        // the list.
        if (auto child = PeekDevice(entry.device)) {
            children.push_back(std::move(child));
        }
    }
    return children;
}

// Looks for two kinds of leftovers: records still open for this parent, and created children that
// are not in its static list.
void CheckChildrenLeftBehind(FxDevice& device, const CallSite& site)
{
    auto& shared = Fx().Pnp();
    for (WDFDEVICE_INIT* init : Fx().OpenChildInits(device.HandleAs<WDFDEVICE>())) {
        if (shared.FirstReport(init)) {
            ReportBreach("PdoInitFree", "WDFDEVICE_INIT of a child of " + device.Describe(), init->allocatedAt,
                         "allocated here, then neither used to create the child nor freed with WdfDeviceInitFree "
                         "before the callback returned (" + FormatSite(site) + ")");
        }
    }
    for (const auto& child : CreatedChildren(device)) {
        CallSite addSite{};
        const bool failed = child->Pnp().AddFailed(&addSite);
        // The list test comes first so that a listed child does not use up its FirstReport mark
        // and can still be reported later.
        if (child->Pnp().InStaticList() || !shared.FirstReport(child->Handle())) {
            continue;
        }
        // The two reports point at different places: the add call that failed, or the creation
        // when no failed add is recorded.
        if (failed) {
            ReportBreach("AddStaticChild", child->Describe(), addSite,
                         "WdfFdoAddStaticChild failed here and the child device was not deleted");
        } else {
            ReportBreach("AddStaticChild", child->Describe(), child->CreatedAt(),
                         "created here, then neither added to the static child list nor deleted");
        }
    }
}

}  // namespace vxa::fx

// ---------------------------------------------------------------- entry points
using namespace vxa;
using namespace vxa::fx;

VOID WdfFdoLockStaticChildListForIteration(WDFDEVICE Fdo, CallSite site)
{
    constexpr const char* call = "WdfFdoLockStaticChildListForIteration";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return;
    }
    if (auto fdo = BusDevice(Fdo, call, site)) {
        fdo->Pnp().LockChildList(site);
    }
}

WDFDEVICE WdfFdoRetrieveNextStaticChild(WDFDEVICE Fdo, WDFDEVICE PreviousChild, ULONG Flags, CallSite site)
{
    constexpr const char* call = "WdfFdoRetrieveNextStaticChild";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    auto fdo = BusDevice(Fdo, call, site);
    // Zero flags, or a bit outside WdfRetrieveAllChildren, end the call with null and no report.
    if (fdo == nullptr || Flags == 0 || (Flags & ~static_cast<ULONG>(WdfRetrieveAllChildren)) != 0) {
        return nullptr;
    }
    if (!fdo->Pnp().ChildListLockedByCaller()) {
        ReportBreach("ChildListIteration", ListName(*fdo), site,
                     "WdfFdoRetrieveNextStaticChild without WdfFdoLockStaticChildListForIteration on this thread");
        return nullptr;
    }
    bool previousKnown = true;
    WDFDEVICE next = fdo->Pnp().NextChild(PreviousChild, Flags, &previousKnown);
    // Only an unlisted previous child is reported; a null next with previousKnown true is the
    // normal end of the walk.
    if (!previousKnown) {
        ReportBreach("InvalidHandle", ListName(*fdo), site,
                     "WdfFdoRetrieveNextStaticChild was passed a previous child that is not in the list");
    }
    return next;
}

VOID WdfFdoUnlockStaticChildListFromIteration(WDFDEVICE Fdo, CallSite site)
{
    constexpr const char* call = "WdfFdoUnlockStaticChildListFromIteration";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return;
    }
    if (auto fdo = BusDevice(Fdo, call, site)) {
        fdo->Pnp().UnlockChildList(site);
    }
}

NTSTATUS WdfFdoAddStaticChild(WDFDEVICE Fdo, WDFDEVICE Child, CallSite site)
{
    constexpr const char* call = "WdfFdoAddStaticChild";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto fdo = BusDevice(Fdo, call, site);
    if (fdo == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // Only a child this bus device created may be added.
    auto child = PeekDevice(Child);
    if (child == nullptr) {
        ReportBreach("AddStaticChild", "WDFDEVICE", site,
                     "WdfFdoAddStaticChild was passed a child that was never created or no longer exists");
        return STATUS_INVALID_PARAMETER;
    }
    // Comparing with fdo also refuses a genuine child that belongs to another bus device.
    if (!IsChild(*child) || ParentOf(*child) != fdo) {
        ReportBreach("AddStaticChild", child->Describe(), site,
                     "WdfFdoAddStaticChild was passed a device that is not a child created for " + fdo->Describe());
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    // An injected failure takes the place of AddChild, so the list stays unchanged, yet it is
    // recorded below like a real one.
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        status = *failure;
    } else {
        status = fdo->Pnp().AddChild(*child);
    }
    // CheckChildrenLeftBehind depends on this record: without it, a child that was added would be
    // reported as neither added nor deleted.
    child->Pnp().NoteAddAttempt(NT_SUCCESS(status), site);
    return status;
}
