// The verifier and fault injection built into the double.
//
// Verifier: a breach names its rule (the names of the rule list), the object
// and the driver's call site. Every breach is kept and passed to the handler
// (the runner fails the script, the test fixture fails the test); with no
// handler set it is printed on stderr. The double then refuses the offending
// operation instead of corrupting its state, so the run can end cleanly.
//
// Fault injection: every platform call that can fail asks Check() with its
// platform name and its interesting arguments. Rules pick calls by name, by
// occurrence (nth, times), by argument, or every call from the nth on.
//
// Thread-safety: all members may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/callsite.h"
#include "platform/ntdef.h"

namespace vxa {

struct Breach {
    std::string rule;    // e.g. "DoubleCompletion"
    std::string object;  // e.g. "WDFREQUEST 0x... (read)"
    std::string site;    // "file:line (function)" of the driver's call
    std::string detail;
    std::string Report() const;
};

std::string FormatSite(const CallSite& site);

class Verifier {
public:
    using Handler = std::function<void(const Breach&)>;
    void SetHandler(Handler handler);
    void Report(const std::string& rule, const std::string& object, const CallSite& site,
                const std::string& detail);
    std::vector<Breach> Breaches() const;
    bool Clean() const;
    void Clear();

    // KmdfIrql: called by every platform entry point with its own limit.
    // Returns false after reporting a breach.
    bool CheckIrql(const char* call, KIRQL maxIrql, const CallSite& site);

    // Lock tracking (LockPairs, LockOrder, WaitLockIrql): locks are identified
    // by address and described by name.
    void OnAcquire(const void* lock, const std::string& name, const CallSite& site);
    // A wait lock's acquire in two steps, so a wait is watched. The attempt
    // records the lock-order edges (LockOrder) and the wait; it returns false
    // after a Deadlock report when the wait closes a cycle of owners and
    // waiters (the acquire must then fail instead of waiting for ever).
    // OnAcquired follows once the lock is taken; OnAcquireAbandoned when the
    // wait ended without it.
    bool OnAcquireAttempt(const void* lock, const std::string& name, const CallSite& site);
    void OnAcquired(const void* lock, const std::string& name, const CallSite& site);
    void OnAcquireAbandoned();
    void OnRelease(const void* lock, const std::string& name, const CallSite& site);
    // A driver callback is about to run on the calling thread at its IRQL.
    void OnCallbackEnter();
    // The callback returned: LockPairs (a lock still held) and IrqlBalance
    // (not back at the IRQL it was called at; the IRQL is then restored).
    void OnCallbackReturn(const char* callback, const CallSite& site);
    // IrqlBalance: inside a callback, false (after a report) when newIrql
    // is below the IRQL the innermost callback was called at. So a
    // completion routine cannot lower its IRQL to block either.
    bool MayLowerIrqlTo(KIRQL newIrql, const char* call, const CallSite& site);
    bool HeldByCurrentThread(const void* lock) const;
    bool CurrentThreadHoldsAnyLock() const;
    // A lock that is gone: its address may be reused by another lock, which
    // must not inherit its place in the lock-order graph.
    void OnLockDestroyed(const void* lock);

private:
    struct HeldLock {
        const void* lock;
        std::string name;
        std::string site;
        std::string thread;  // the holder's name
    };
    // Reports a recursive acquire; records the order edges. False after a report.
    bool CheckAttemptLocked(std::unique_lock<std::mutex>& guard, const void* lock, const std::string& name,
                            const std::string& where);
    // The cycle of owners and waiters a wait for lock closes, described; empty if none.
    std::string DeadlockCycleLocked(const void* lock) const;
    struct Edge {
        std::string firstName;
        std::string thenName;
        std::string site;  // where the second lock was taken with the first held
    };
    void ReportLocked(std::unique_lock<std::mutex>& lock, Breach breach);
    // A path of edges from one lock to another in the lock-order graph, empty if none.
    std::vector<const Edge*> PathLocked(const void* from, const void* to) const;

    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<Breach> breaches_;
    std::map<std::pair<const void*, const void*>, Edge> lockOrder_;  // (first, then) -> first seen
    std::map<std::thread::id, std::vector<HeldLock>> held_;            // by thread, in acquisition order
    std::atomic<size_t> heldCount_{0};  // every entry of held_, changed under mutex_
    std::map<std::thread::id, HeldLock> waiting_;                      // the lock each thread waits for
};

struct FaultArg {
    const char* name;
    ULONGLONG value;
};

struct FaultRule {
    std::string call;            // platform name, e.g. "WdfIoTargetOpen"
    NTSTATUS status = 0;         // 0: the call's usual failure status
    ULONG nth = 1;               // first matching occurrence that fails (1-based)
    ULONG times = 1;             // how many in a row; 0 = every one from nth on
    std::optional<std::pair<std::string, ULONGLONG>> argument;  // e.g. {"access", 0x1F0000}
};

struct FaultPoint {
    std::string call;
    ULONG occurrence;  // 1-based count of that call so far
};

// An injection point: a platform call that can fail, and the names of the
// arguments a rule may select it by.
struct FaultPointName {
    const char* call;
    std::vector<const char*> arguments;
};
// Every injection point of the double, sorted by name.
const std::vector<FaultPointName>& KnownFaultPoints();
// Why a rule's call or argument name selects nothing (with the nearest
// known names), or nothing when both are known.
std::optional<std::string> UnknownFaultName(const std::string& call, const std::string* argument);

class FaultInjector {
public:
    void AddRule(FaultRule rule);
    void ClearRules();
    // Returns the status to fail with, or nothing. defaultStatus is the
    // call's usual failure (STATUS_INSUFFICIENT_RESOURCES for allocations).
    // A call no rule names is counted without a lock.
    std::optional<NTSTATUS> Check(const char* call, NTSTATUS defaultStatus,
                                  std::initializer_list<FaultArg> args = {});
    // Every call reached so far, in the order first reached, each with the
    // number of times it was reached (its points are occurrences 1 to that
    // number): what a sweep fails one by one. Kept as one count per call, so
    // the bookkeeping stays the same size however long the run.
    std::vector<FaultPoint> Reached() const;
    // The failures injected so far, in order: the first kKeptInjections of
    // them, so a rule failing every call of a long run stays bounded.
    static constexpr size_t kKeptInjections = 4096;
    std::vector<FaultPoint> Injected() const;

private:
    struct ActiveRule {
        FaultRule rule;
        ULONG matches = 0;
    };
    // One call reached: made on its first reach, never moved or freed.
    struct ReachedCall {
        explicit ReachedCall(const char* name) : call(name) {}
        const std::string call;
        std::atomic<ULONG> occurrences{0};
        std::atomic<bool> named{false};  // a rule names it: checked under the lock
    };
    // Calls name themselves by literals: the text's address finds its call
    // without the lock, in slots filled once under it. The text is still
    // compared, as an address may be reused.
    struct Slot {
        std::atomic<const char*> address{nullptr};
        std::atomic<ReachedCall*> call{nullptr};
    };
    static constexpr size_t kSlots = 256;
    static constexpr size_t kProbes = 8;
    ReachedCall* Cached(const char* call) const;
    ReachedCall& ReachedLocked(const char* call);
    bool NamedLocked(const std::string& call) const;

    mutable std::mutex mutex_;
    std::vector<ActiveRule> rules_;
    std::map<std::string, ReachedCall*, std::less<>> index_;  // call -> its record in reached_
    std::deque<ReachedCall> reached_;                          // in the order first reached
    std::array<Slot, kSlots> slots_;
    std::vector<FaultPoint> injected_;
};

}  // namespace vxa
