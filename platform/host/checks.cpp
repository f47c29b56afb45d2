// The verifier's reports and lock tracking, and the fault injector.
#include "platform/host/checks.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <set>
#include <string_view>

#include "platform/host/exec.h"

namespace vxa {

namespace {

// The project's root as this file was compiled, so sites read as paths
// inside the project ("device/read.cpp:120").
std::string_view SourceRoot()
{
    // The root is __FILE__ minus the known tail: "/src/platform/host/checks.cpp" leaves "/src/",
    // slash included, as FormatSite strips it as a plain prefix. If the file moves, tail must
    // change with it; otherwise the result is empty and sites keep their full paths.
    constexpr std::string_view self = __FILE__;
    constexpr std::string_view tail = "platform/host/checks.cpp";
    if (self.size() >= tail.size() && self.substr(self.size() - tail.size()) == tail) {
        return self.substr(0, self.size() - tail.size());
    }
    return {};
}

std::string IrqlName(KIRQL irql)
{
    switch (irql) {
    case PASSIVE_LEVEL:
        return "PASSIVE_LEVEL";
    case APC_LEVEL:
        return "APC_LEVEL";
    case DISPATCH_LEVEL:
        return "DISPATCH_LEVEL";
    default:
        // Other levels print as a number. to_string promotes KIRQL to int, so level 5 reads "IRQL
        // 5" and is not taken for a character.
        return "IRQL " + std::to_string(irql);
    }
}

// The address is part of the text even for a named lock, since two locks may share a name while
// the tracking tells them apart by address.
std::string LockText(const void* lock, const std::string& name)
{
    char address[32];
    std::snprintf(address, sizeof(address), "%p", lock);
    return name.empty() ? std::string("lock ") + address : name + " " + address;
}

}  // namespace

std::string Breach::Report() const
{
    std::string text = "verifier: " + rule + ": " + object + ", at " + site;
    if (!detail.empty()) {
        text += "\n  " + detail;
    }
    return text;
}

std::string FormatSite(const CallSite& site)
{
    if (site.file == nullptr || site.file[0] == '\0') {
        return site.function != nullptr ? std::string("(") + site.function + ")" : "(call site unknown)";
    }
    std::string_view file = site.file;
    const std::string_view root = SourceRoot();
    if (!root.empty() && file.substr(0, root.size()) == root) {
        file.remove_prefix(root.size());
    }
    std::string text(file);
    text += ":" + std::to_string(site.line);
    if (site.function != nullptr && site.function[0] != '\0') {
        text += std::string(" (") + site.function + ")";
    }
    return text;
}

// ---------------------------------------------------------------- verifier

void Verifier::SetHandler(Handler handler)
{
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void Verifier::Report(const std::string& rule, const std::string& object, const CallSite& site,
                      const std::string& detail)
{
    std::unique_lock lock(mutex_);
    ReportLocked(lock, Breach{rule, object, FormatSite(site), detail});
}

// Expects the mutex held through lock and returns with it held again, but it is free while the
// handler runs, so other threads may change the tracked state in between. Callers finish building
// the breach first and do not rely on earlier lookups afterwards.
void Verifier::ReportLocked(std::unique_lock<std::mutex>& lock, Breach breach)
{
    breaches_.push_back(breach);
    // A copy, since SetHandler may replace handler_ once the mutex is released. The mutex is not
    // recursive: calling the handler with it held would hang a handler that asks for Breaches().
    const Handler handler = handler_;
    // The handler may look at the verifier (Breaches(), Clean()).
    lock.unlock();
    if (handler) {
        handler(breach);
    } else {
        std::fprintf(stderr, "%s\n", breach.Report().c_str());
    }
    lock.lock();
}

std::vector<Breach> Verifier::Breaches() const
{
    std::lock_guard lock(mutex_);
    return breaches_;
}

bool Verifier::Clean() const
{
    std::lock_guard lock(mutex_);
    return breaches_.empty();
}

void Verifier::Clear()
{
    std::lock_guard lock(mutex_);
    breaches_.clear();
}

bool Verifier::CheckIrql(const char* call, KIRQL maxIrql, const CallSite& site)
{
    // The IRQL is the calling thread's own state, so a call within its limit takes no mutex. The
    // limit itself is allowed: DISPATCH_LEVEL passes a maxIrql of DISPATCH_LEVEL.
    const KIRQL irql = CurrentThread().irql;
    if (irql <= maxIrql) {
        return true;
    }
    Report("KmdfIrql", call, site,
           std::string(call) + " called at " + IrqlName(irql) + "; its limit is " + IrqlName(maxIrql));
    return false;
}

// Runs before the lock is recorded as held. It returns false for a recursive acquire, which must
// not go ahead, but true after a LockOrder report: taking two locks in both orders is a hazard,
// not yet a deadlock, so the acquire continues and its release still finds an entry.
bool Verifier::CheckAttemptLocked(std::unique_lock<std::mutex>& guard, const void* lock, const std::string& name,
                                  const std::string& where)
{
    std::vector<HeldLock>& held = held_[std::this_thread::get_id()];
    for (const HeldLock& entry : held) {
        if (entry.lock == lock) {
            ReportLocked(guard, Breach{"LockPairs", LockText(lock, name), where,
                                       "acquired recursively; the thread took it at " + entry.site});
            return false;
        }
    }
    // Each lock held now comes before this one. A path back from this lock
    // to a held one means the two have been taken in both orders; such an
    // attempt adds no edges, so one inversion is reported once. Edges are
    // recorded at the attempt: an inversion shows even when it deadlocks.
    for (const HeldLock& entry : held_[std::this_thread::get_id()]) {
        // Example: a thread took A and then B, leaving the edge (A, B). Now a thread holding B
        // asks for A: the path from A to B exists, so the orders conflict. Longer chains count
        // too, such as A to C to B. The path points into lockOrder_, so the detail text is
        // completed before ReportLocked lets go of the mutex.
        const std::vector<const Edge*> path = PathLocked(lock, entry.lock);
        if (!path.empty()) {
            std::string detail = "taken after " + LockText(entry.lock, entry.name) + " (held since " + entry.site +
                                 "), but the opposite order was seen before:";
            for (const Edge* edge : path) {
                detail += "\n    " + edge->thenName + " after " + edge->firstName + " at " + edge->site;
            }
            ReportLocked(guard, Breach{"LockOrder", LockText(lock, name), where, detail});
            return true;
        }
    }
    for (const HeldLock& entry : held_[std::this_thread::get_id()]) {
        // One edge from each held lock to the new one. try_emplace keeps an existing edge, so a
        // later report quotes the site where that order was first seen.
        lockOrder_.try_emplace({entry.lock, lock}, Edge{entry.name, name, where});
    }
    return true;
}

void Verifier::OnAcquire(const void* lock, const std::string& name, const CallSite& site)
{
    std::unique_lock guard(mutex_);
    const std::string where = FormatSite(site);
    // A refused recursive acquire adds no second entry. A thread therefore has at most one entry
    // per lock from here, and a single release removes it.
    if (CheckAttemptLocked(guard, lock, name, where)) {
        held_[std::this_thread::get_id()].push_back(HeldLock{lock, name, where, CurrentThread().name});
        ++heldCount_;
    }
}

bool Verifier::OnAcquireAttempt(const void* lock, const std::string& name, const CallSite& site)
{
    std::unique_lock guard(mutex_);
    const std::string where = FormatSite(site);
    if (!CheckAttemptLocked(guard, lock, name, where)) {
        return false;
    }
    // The wait is recorded before the search because DeadlockCycleLocked starts from this thread's
    // entry in waiting_. Both happen under one hold of the mutex, so when two threads close a
    // cycle together, the later one sees the earlier one's wait.
    waiting_[std::this_thread::get_id()] = HeldLock{lock, name, where, CurrentThread().name};
    const std::string cycle = DeadlockCycleLocked(lock);
    if (cycle.empty()) {
        return true;
    }
    // The acquire is about to fail, so the wait must go; left behind, it would make this thread
    // look blocked in another thread's search.
    waiting_.erase(std::this_thread::get_id());
    ReportLocked(guard, Breach{"Deadlock", LockText(lock, name), where,
                               "this wait can never be satisfied; the acquire fails instead:" + cycle});
    return false;
}

void Verifier::OnAcquired(const void* lock, const std::string& name, const CallSite& site)
{
    std::lock_guard guard(mutex_);
    // The wait ends and the ownership begins under the same hold of the mutex, so a cycle search
    // on another thread does not see this lock as both awaited and owned by this thread.
    waiting_.erase(std::this_thread::get_id());
    held_[std::this_thread::get_id()].push_back(HeldLock{lock, name, FormatSite(site), CurrentThread().name});
    ++heldCount_;
}

void Verifier::OnAcquireAbandoned()
{
    std::lock_guard guard(mutex_);
    waiting_.erase(std::this_thread::get_id());
}

// Example: thread 1 holds A and waits for B; thread 2 holds B and now asks for A. The search goes
// from A to its owner, thread 1, on to B, and to B's owner, thread 2, which is the caller: a
// cycle. Needs the mutex held and the caller's wait already in waiting_.
std::string Verifier::DeadlockCycleLocked(const void* lock) const
{
    // From this thread's wait: the lock's owner, the lock that owner waits
    // for, its owner, ... until the chain ends (no cycle) or comes back here.
    const std::thread::id self = std::this_thread::get_id();
    const HeldLock& first = waiting_.at(self);
    std::string text = "\n    \"" + first.thread + "\" waits for " + LockText(first.lock, first.name) + " at " + first.site;
    const void* wanted = lock;
    // Each step passes from one owner to the next, and held_ has an entry for each thread that
    // owns a lock. The bound ends the walk even if the owners formed a ring that leaves out the
    // calling thread.
    for (size_t step = 0; step <= held_.size(); ++step) {
        const HeldLock* owned = nullptr;
        std::thread::id owner;
        for (const auto& [thread, locks] : held_) {
            for (const HeldLock& entry : locks) {
                if (entry.lock == wanted) {
                    owned = &entry;
                    owner = thread;
                }
            }
        }
        // A lock without a recorded owner can still be taken, and an owner that waits for nothing
        // can still release, so either one ends the chain without a deadlock.
        if (owned == nullptr) {
            return {};
        }
        text += "\n    " + LockText(owned->lock, owned->name) + " is held by \"" + owned->thread + "\" (taken at " +
                owned->site + ")";
        if (owner == self) {
            return text;
        }
        const auto waits = waiting_.find(owner);
        if (waits == waiting_.end()) {
            return {};
        }
        text += ", which waits for " + LockText(waits->second.lock, waits->second.name) + " at " + waits->second.site;
        wanted = waits->second.lock;
    }
    return {};
}

void Verifier::OnRelease(const void* lock, const std::string& name, const CallSite& site)
{
    std::unique_lock guard(mutex_);
    // Searches the whole list, not just its end, so locks may be released in another order than
    // they were taken. The thread's list stays in held_ even when it becomes empty, which is why
    // other lookups test for an empty list as well as a missing one.
    std::vector<HeldLock>& held = held_[std::this_thread::get_id()];
    for (auto entry = held.begin(); entry != held.end(); ++entry) {
        if (entry->lock == lock) {
            held.erase(entry);
            --heldCount_;
            return;
        }
    }
    std::string detail = "released by a thread that does not hold it";
    // Looks for the real owner just to improve the report. That owner's entry stays in place, so
    // its own release still matches later.
    for (const auto& [thread, locks] : held_) {
        for (const HeldLock& entry : locks) {
            if (entry.lock == lock) {
                detail = "released by a thread that does not own it; its owner took it at " + entry.site;
            }
        }
    }
    ReportLocked(guard, Breach{"LockPairs", LockText(lock, name), FormatSite(site), detail});
}

namespace {

// The IRQL each driver callback running on this thread was called at,
// innermost last.
thread_local std::vector<KIRQL> callbackIrqls;

}  // namespace

// Pairs with OnCallbackReturn, which pops this entry. Callbacks may nest on one thread, and the
// stack lets each be checked against its own starting IRQL.
void Verifier::OnCallbackEnter() { callbackIrqls.push_back(CurrentThread().irql); }

bool Verifier::MayLowerIrqlTo(KIRQL newIrql, const char* call, const CallSite& site)
{
    // Outside a callback there is no floor. Inside one, the floor is the IRQL of the innermost:
    // called at DISPATCH_LEVEL, a change to DISPATCH_LEVEL passes and one to PASSIVE_LEVEL is
    // refused. The caller has to skip the change on false, as nothing is altered here.
    if (callbackIrqls.empty() || newIrql >= callbackIrqls.back()) {
        return true;
    }
    Report("IrqlBalance", call, site,
           std::string(call) + " to " + IrqlName(newIrql) + " inside a callback called at " +
               IrqlName(callbackIrqls.back()) + "; a routine never lowers IRQL below the IRQL it was called at");
    return false;
}

void Verifier::OnCallbackReturn(const char* callback, const CallSite& site)
{
    if (!callbackIrqls.empty()) {
        const KIRQL calledAt = callbackIrqls.back();
        // Popped before the comparison, so the stack is right for an enclosing callback whether or
        // not this one is reported.
        callbackIrqls.pop_back();
        const KIRQL now = CurrentThread().irql;
        if (now != calledAt) {
            Report("IrqlBalance", callback, site,
                   std::string(callback) + " was called at " + IrqlName(calledAt) + " and returned at " +
                       IrqlName(now));
            CurrentThread().irql = calledAt;  // the caller goes on at the IRQL it called at
        }
    }
    // The thread's own locks count in the total it reads: none held at all,
    // none held by this thread.
    if (heldCount_.load() == 0) {
        return;
    }
    // A nonzero total may come from other threads alone, so this thread's own list decides. The
    // entries remain after the report, since the locks are still owned and a later release must
    // find them.
    std::unique_lock guard(mutex_);
    const auto found = held_.find(std::this_thread::get_id());
    if (found == held_.end() || found->second.empty()) {
        return;
    }
    std::string detail = std::string(callback) + " returned with locks held:";
    for (const HeldLock& entry : found->second) {
        detail += "\n    " + LockText(entry.lock, entry.name) + " acquired at " + entry.site;
    }
    // The breach is filed under the lock taken first, as the list is in acquisition order, while
    // the detail names each lock still held.
    const HeldLock first = found->second.front();
    ReportLocked(guard, Breach{"LockPairs", LockText(first.lock, first.name), FormatSite(site), detail});
}

bool Verifier::HeldByCurrentThread(const void* lock) const
{
    std::lock_guard guard(mutex_);
    const auto found = held_.find(std::this_thread::get_id());
    if (found == held_.end()) {
        return false;
    }
    for (const HeldLock& entry : found->second) {
        if (entry.lock == lock) {
            return true;
        }
    }
    return false;
}

bool Verifier::CurrentThreadHoldsAnyLock() const
{
    std::lock_guard guard(mutex_);
    const auto found = held_.find(std::this_thread::get_id());
    return found != held_.end() && !found->second.empty();
}

void Verifier::OnLockDestroyed(const void* lock)
{
    std::lock_guard guard(mutex_);
    for (auto edge = lockOrder_.begin(); edge != lockOrder_.end();) {
        if (edge->first.first == lock || edge->first.second == lock) {
            // erase returns the next iterator, so the loop does not step from a removed node.
            // Edges in both directions go: those where the lock came first and those where it came
            // second.
            edge = lockOrder_.erase(edge);
        } else {
            ++edge;
        }
    }
}

// The returned pointers refer to values in lockOrder_ and hold only while the mutex is held and
// the edges are not erased. The path is some path, not necessarily the shortest; a direct edge
// gives one element.
std::vector<const Verifier::Edge*> Verifier::PathLocked(const void* from, const void* to) const
{
    // Depth-first search; the graph holds a handful of locks.
    struct Frame {
        const void* lock;
        std::vector<const Edge*> path;
    };
    std::vector<Frame> stack{{from, {}}};
    std::set<const void*> seen{from};
    while (!stack.empty()) {
        Frame frame = std::move(stack.back());
        stack.pop_back();
        // Keys sort by first lock and then second, so starting at a null second lock reaches the
        // first edge leaving frame.lock. The loop ends at the first key with another starting
        // lock.
        for (auto edge = lockOrder_.lower_bound({frame.lock, nullptr});
             edge != lockOrder_.end() && edge->first.first == frame.lock; ++edge) {
            std::vector<const Edge*> path = frame.path;
            path.push_back(&edge->second);
            if (edge->first.second == to) {
                return path;
            }
            // A lock is marked when pushed, so it is expanded once at most, and the search ends
            // even if the edges form a ring.
            if (seen.insert(edge->first.second).second) {
                stack.push_back({edge->first.second, std::move(path)});
            }
        }
    }
    return {};
}

// ---------------------------------------------------------------- fault injection

const std::vector<FaultPointName>& KnownFaultPoints()
{
    // Kept by hand: Check() refuses a point missing here, so a new one
    // shows the first time a test reaches it.
    static const std::vector<FaultPointName> points = [] {
        std::vector<FaultPointName> all{
            {"EtwRegisterClassicProvider", {}},
            {"ExAllocatePoolWithTag", {"size", "tag", "type"}},
            {"IoGetDeviceInterfaces", {"flags"}},
            {"IoOpenDeviceRegistryKey", {"access", "type"}},
            {"IoRegisterPlugPlayNotification", {"flags"}},
            {"MmGetSystemRoutineAddress", {}},
            {"RtlDuplicateUnicodeString", {"size"}},
            {"RtlGetVersion", {}},
            {"RtlQueryRegistryValues", {"relativeTo", "size"}},
            {"RtlQueryRegistryValuesEx", {"relativeTo", "size"}},
            {"RtlUpcaseUnicodeString", {"size"}},
            {"WdfCollectionAdd", {}},
            {"WdfCollectionCreate", {}},
            {"WdfDeviceAssignS0IdleSettings", {}},
            {"WdfDeviceCreate", {}},
            {"WdfDeviceCreateDeviceInterface", {}},
            {"WdfDeviceCreateSymbolicLink", {}},
            {"WdfDeviceOpenRegistryKey", {"access"}},
            {"WdfDeviceRetrieveDeviceInterfaceString", {}},
            {"WdfDriverCreate", {}},
            {"WdfDriverOpenParametersRegistryKey", {"access"}},
            {"WdfFdoAddStaticChild", {}},
            {"WdfFdoInitAllocAndQueryProperty", {"property"}},
            {"WdfFdoInitOpenRegistryKey", {"access"}},
            {"WdfIoQueueCreate", {}},
            {"WdfIoTargetCreate", {}},
            {"WdfIoTargetFormatRequestForIoctl", {"code"}},
            {"WdfIoTargetFormatRequestForRead", {}},
            {"WdfIoTargetFormatRequestForWrite", {}},
            {"WdfIoTargetOpen", {"access"}},
            {"WdfIoTargetSendIoctlSynchronously", {"code"}},
            {"WdfIoTargetSendReadSynchronously", {}},
            {"WdfIoTargetSendWriteSynchronously", {}},
            {"WdfIoTargetStart", {}},
            {"WdfMemoryCreate", {}},
            {"WdfMemoryCreatePreallocated", {}},
            {"WdfObjectAllocateContext", {}},
            {"WdfPdoInitAddCompatibleID", {}},
            {"WdfPdoInitAddDeviceText", {}},
            {"WdfPdoInitAddHardwareID", {}},
            {"WdfPdoInitAllocate", {}},
            {"WdfPdoInitAssignDeviceID", {}},
            {"WdfPdoInitAssignInstanceID", {}},
            {"WdfPdoInitSetEventCallbacks", {}},
            {"WdfPdoMarkMissingEx", {}},
            {"WdfRegistryOpenKey", {"access"}},
            {"WdfRegistryQueryMultiString", {}},
            {"WdfRegistryQueryULong", {}},
            {"WdfRegistryQueryUnicodeString", {}},
            {"WdfRegistryQueryValue", {}},
            {"WdfRequestCreate", {}},
            {"WdfRequestRetrieveInputBuffer", {}},
            {"WdfRequestRetrieveInputMemory", {}},
            {"WdfRequestRetrieveOutputBuffer", {}},
            {"WdfRequestRetrieveOutputMemory", {}},
            {"WdfRequestReuse", {}},
            {"WdfRequestSend", {}},
            {"WdfSpinLockCreate", {}},
            {"WdfStringCreate", {}},
            {"WdfWaitLockAcquire", {}},
            {"WdfWaitLockCreate", {}},
            {"ZwQueryValueKey", {}},
        };
        // Sorting here keeps the promised order wherever a new entry is added. string_view makes
        // it compare the text; comparing the const char* values would order by address.
        std::sort(all.begin(), all.end(),
                  [](const FaultPointName& a, const FaultPointName& b) { return std::string_view(a.call) < b.call; });
        return all;
    }();
    return points;
}

namespace {

const FaultPointName* FindFaultPoint(std::string_view call)
{
    for (const FaultPointName& point : KnownFaultPoints()) {
        if (call == point.call) {
            return &point;
        }
    }
    return nullptr;
}

// Edits (insert, delete, substitute) between two names, ignoring case.
size_t EditDistance(std::string_view a, std::string_view b)
{
    // One row of the edit table at a time: after round i, row[j] is the distance between the first
    // i characters of a and the first j of b. It starts with j insertions from an empty a. For
    // "ab" against "b" the row goes from 0,1 to 1,1 to 2,1, so the distance is 1.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is the next column's diagonal, so it is saved before being
            // overwritten. The casts matter because tolower is undefined for negative char values
            // other than EOF.
            const size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The known names closest to a wrong one: up to three, nearest first.
std::string NearestNames(std::string_view wrong, const std::vector<std::string_view>& known)
{
    std::vector<std::pair<size_t, std::string_view>> ranked;
    for (std::string_view name : known) {
        ranked.emplace_back(EditDistance(wrong, name), name);
    }
    // A stable sort keeps equally close names in the order given, so the same mistake yields the
    // same suggestions.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string text;
    for (size_t i = 0; i < ranked.size() && i < 3; ++i) {
        text += (i == 0 ? "" : ", ") + std::string(ranked[i].second);
    }
    return text;
}

}  // namespace

// The call is checked first, since argument names mean something only for a known call. Matching
// is exact while suggestions ignore case: "Size" is rejected where "size" is known, and "size" is
// then at distance 0.
std::optional<std::string> UnknownFaultName(const std::string& call, const std::string* argument)
{
    const FaultPointName* point = FindFaultPoint(call);
    if (point == nullptr) {
        std::vector<std::string_view> calls;
        for (const FaultPointName& known : KnownFaultPoints()) {
            calls.push_back(known.call);
        }
        return "no platform call named " + call + " can be failed; nearest: " + NearestNames(call, calls);
    }
    if (argument == nullptr) {
        return std::nullopt;
    }
    std::vector<std::string_view> names(point->arguments.begin(), point->arguments.end());
    for (std::string_view name : names) {
        if (*argument == name) {
            return std::nullopt;
        }
    }
    if (names.empty()) {
        return call + " is failed by occurrence only; it has no argument " + *argument;
    }
    return call + " has no argument " + *argument + "; nearest: " + NearestNames(*argument, names);
}

void FaultInjector::AddRule(FaultRule rule)
{
    std::lock_guard lock(mutex_);
    // A call already reached must be flagged here, or Check would keep counting it on the path
    // that skips the rules. A call not yet reached gets its flag from ReachedLocked. This reads
    // rule.call, so it comes before the move.
    if (auto known = index_.find(rule.call); known != index_.end()) {
        known->second->named.store(true);
    }
    // The rule's match count starts at 0 now. If the call was already reached five times, a rule
    // without an argument and with nth 1 fails the sixth.
    rules_.push_back(ActiveRule{std::move(rule)});
}

void FaultInjector::ClearRules()
{
    std::lock_guard lock(mutex_);
    rules_.clear();
    for (ReachedCall& reached : reached_) {
        // Clearing the flag puts the call back on the path without the lock. Occurrence counts and
        // recorded injections are kept, so numbering continues across rule sets.
        reached.named.store(false);
    }
}

bool FaultInjector::NamedLocked(const std::string& call) const
{
    return std::any_of(rules_.begin(), rules_.end(), [&call](const ActiveRule& active) { return active.rule.call == call; });
}

namespace {

size_t SlotOf(const char* call, size_t slots)
{
    auto bits = reinterpret_cast<std::uintptr_t>(call);
    // With 256 slots the remainder keeps just the low 8 bits, so higher bits are folded in first.
    // Addresses 0x2000 and 0x4000 would both land in slot 0; folded, they give 0x41 and 0x82.
    bits ^= bits >> 13;
    bits ^= bits >> 7;
    return static_cast<size_t>(bits % slots);
}

}  // namespace

// Runs with or without the mutex. Null means "not found here", not "never reached": the caller
// then goes through index_ under the lock.
FaultInjector::ReachedCall* FaultInjector::Cached(const char* call) const
{
    for (size_t probe = 0, at = SlotOf(call, kSlots); probe < kProbes; ++probe, at = (at + 1) % kSlots) {
        const char* address = slots_[at].address.load(std::memory_order_acquire);
        // Slots are filled along this same probe order and are not emptied, so an empty one proves
        // the address is not further on.
        if (address == nullptr) {
            return nullptr;
        }
        if (address == call) {
            ReachedCall* reached = slots_[at].call.load(std::memory_order_acquire);
            return std::strcmp(reached->call.c_str(), call) == 0 ? reached : nullptr;
        }
    }
    return nullptr;
}

FaultInjector::ReachedCall& FaultInjector::ReachedLocked(const char* call)
{
    // Needs the mutex held. The cache is asked again because another thread may have added the
    // call while this one waited for the mutex.
    if (ReachedCall* cached = Cached(call)) {
        return *cached;
    }
    auto known = index_.find(std::string_view(call));
    if (known == index_.end()) {
        if (FindFaultPoint(call) == nullptr) {
            // A point missing from the catalog could not be named by a script.
            std::fprintf(stderr, "fault injection: %s is not among the known injection points\n", call);
            std::abort();
        }
        // index_ and slots_ keep pointers to this record. They stay valid because adding at the
        // end of a deque does not move its elements.
        ReachedCall& added = reached_.emplace_back(call);
        // Set before the record is published in a slot; otherwise a reader without the lock could
        // see false and pass a rule by.
        added.named.store(NamedLocked(added.call));
        known = index_.emplace(added.call, &added).first;
    }
    // The same name may arrive at several addresses, each with its own slot but sharing one record
    // and count. If the eight probed slots are taken, the address stays uncached and its calls go
    // through the mutex with the same result.
    for (size_t probe = 0, at = SlotOf(call, kSlots); probe < kProbes; ++probe, at = (at + 1) % kSlots) {
        if (slots_[at].address.load(std::memory_order_relaxed) == nullptr) {
            // The record first, so a reader that finds the address finds it.
            slots_[at].call.store(known->second, std::memory_order_release);
            slots_[at].address.store(call, std::memory_order_release);
            break;
        }
    }
    return *known->second;
}

std::optional<NTSTATUS> FaultInjector::Check(const char* call, NTSTATUS defaultStatus,
                                             std::initializer_list<FaultArg> args)
{
    if (ReachedCall* cached = Cached(call); cached != nullptr && !cached->named.load()) {
        // Atomic because several threads may count here at once, and alongside a thread that
        // counts under the mutex.
        cached->occurrences.fetch_add(1);
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    ReachedCall& reached = ReachedLocked(call);
    const ULONG occurrence = reached.occurrences.fetch_add(1) + 1;
    std::optional<NTSTATUS> failure;
    // Every rule counts the calls it matches, whether or not another rule
    // fails this one, so each rule's nth stays what its author meant.
    for (ActiveRule& active : rules_) {
        const FaultRule& rule = active.rule;
        if (rule.call != call) {
            continue;
        }
        // An argument rule needs both name and value to match. A call that does not pass the
        // argument is no match and does not advance the rule's count.
        if (rule.argument) {
            bool matches = false;
            for (const FaultArg& arg : args) {
                if (rule.argument->first == arg.name && rule.argument->second == arg.value) {
                    matches = true;
                }
            }
            if (!matches) {
                continue;
            }
        }
        const ULONG match = ++active.matches;
        const ULONG nth = rule.nth == 0 ? 1 : rule.nth;
        // With nth 3 and times 2, matches 3 and 4 fail, and match 5 is not below 3 + 2. With times
        // 0 there is no upper end, and nth 0 acts as 1.
        const bool fails = match >= nth && (rule.times == 0 || match < nth + rule.times);
        if (fails && !failure) {
            // When several rules fail the same call, the one added first chooses the status.
            failure = rule.status != 0 ? rule.status : defaultStatus;
        }
    }
    // The limit bounds the record, not the failures: beyond it, calls still fail but are no longer
    // listed. The occurrence stored counts each reach of the call, not the rule's matches.
    if (failure && injected_.size() < kKeptInjections) {
        injected_.push_back(FaultPoint{call, occurrence});
    }
    return failure;
}

std::vector<FaultPoint> FaultInjector::Reached() const
{
    std::lock_guard lock(mutex_);
    std::vector<FaultPoint> points;
    points.reserve(reached_.size());
    for (const ReachedCall& reached : reached_) {
        // The mutex keeps the list of calls fixed, but calls no rule names still count without it.
        // Under load the numbers are therefore read one after another, not at a single instant.
        points.push_back(FaultPoint{reached.call, reached.occurrences.load()});
    }
    return points;
}

std::vector<FaultPoint> FaultInjector::Injected() const
{
    std::lock_guard lock(mutex_);
    return injected_;
}

}  // namespace vxa
