// Wait locks (real waits on the machine's scheduler, so a blocked thread
// lets virtual time move) and spin locks (raise to DISPATCH_LEVEL), with the
// verifier's lock rules.
#include <thread>

#include "platform/framework/impl.h"
#include "platform/host/checks.h"

namespace vxa::fx {
namespace {

// A lock's address may be reused by the next one: the verifier must forget it.
void ForgetLock(const void* lock)
{
    if (auto* machine = Machine::CurrentOrNull()) {
        machine->Checks().OnLockDestroyed(lock);
    }
}

}  // namespace

FxWaitLock::~FxWaitLock() { ForgetLock(this); }

bool FxWaitLock::TryClaim(ThreadState* claimant)
{
    ThreadState* expected = nullptr;
    if (!owner_.compare_exchange_strong(expected, claimant)) {
        return false;
    }
    std::lock_guard lock(nameMutex_);
    ownerName_ = claimant->name;
    return true;
}

std::string FxWaitLock::WaitText() const
{
    std::lock_guard lock(nameMutex_);
    return Describe() + " held by " + (ownerName_.empty() ? std::string("an unnamed thread") : ownerName_);
}

void FxWaitLock::OnCleanup()
{
    if (owner_.load() != nullptr) {
        ReportBreach("LockPairs", Describe(), CreatedAt(), "deleted while a thread still holds it");
    }
}

FxSpinLock::~FxSpinLock() { ForgetLock(this); }

void FxSpinLock::Acquire(KIRQL previousIrql)
{
    ThreadState* self = &CurrentThread();
    Scheduler* scheduler = self->scheduler;
    const bool exploring = scheduler != nullptr && scheduler->Exploring().has_value();
    for (;;) {
        ThreadState* expected = nullptr;
        if (owner_.compare_exchange_weak(expected, self)) {
            break;
        }
        if (exploring) {
            // One thread runs at a time: the spinner waits for the holder
            // to be chosen and let go.
            const std::function<bool()> free = [this] { return owner_.load() == nullptr; };
            scheduler->WaitUntil(free, std::nullopt, Describe() + " to be released", false);
        } else {
            std::this_thread::yield();  // the holder runs at DISPATCH_LEVEL and never blocks
        }
    }
    previousIrql_ = previousIrql;
}

KIRQL FxSpinLock::Release()
{
    KIRQL previous = previousIrql_;
    owner_.store(nullptr);
    if (Scheduler* scheduler = CurrentThread().scheduler; scheduler != nullptr && scheduler->Exploring()) {
        scheduler->Notify();
    }
    return previous;
}

void FxSpinLock::OnCleanup()
{
    if (owner_.load() != nullptr) {
        ReportBreach("LockPairs", Describe(), CreatedAt(), "deleted while a thread still holds it");
    }
}

namespace {

template <typename Lock, typename H>
NTSTATUS CreateLockObject(PWDF_OBJECT_ATTRIBUTES attributes, H* handle, const char* call, const CallSite& site)
{
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (handle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *handle = nullptr;
    NTSTATUS status = ObjectTable::CheckAttributes(attributes, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    auto lock = std::make_shared<Lock>(site);
    status = Objects().Insert(lock, attributes, DriverAsParent(), call, site);
    if (NT_SUCCESS(status)) {
        *handle = lock->template HandleAs<H>();
    }
    return status;
}

// The lock a release call names, once the verifier has seen the release;
// NULL when there is none or the caller does not hold it (LockPairs).
template <typename Lock, typename H>
std::shared_ptr<Lock> LockToRelease(H handle, const char* call, const CallSite& site)
{
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return nullptr;
    }
    auto lock = Objects().Get<Lock>(handle, call, site);
    if (lock == nullptr) {
        return nullptr;
    }
    const bool owned = lock->OwnedByCurrentThread();
    Machine::Current().Checks().OnRelease(lock.get(), lock->Describe(), site);
    return owned ? lock : nullptr;
}

std::optional<Ticks> DeadlineOf(const LONGLONG* timeout)
{
    if (timeout == nullptr) {
        return std::nullopt;
    }
    auto& clock = Machine::Current().Clock();
    // Negative: relative to now; positive: an absolute system time.
    return *timeout < 0 ? clock.Now() - *timeout : *timeout;
}

}  // namespace
}  // namespace vxa::fx

using namespace vxa;
using namespace vxa::fx;

NTSTATUS WdfWaitLockCreate(PWDF_OBJECT_ATTRIBUTES LockAttributes, WDFWAITLOCK* Lock, CallSite site)
{
    return CreateLockObject<FxWaitLock>(LockAttributes, Lock, "WdfWaitLockCreate", site);
}

NTSTATUS WdfWaitLockAcquire(WDFWAITLOCK Lock, PLONGLONG Timeout, CallSite site)
{
    constexpr const char* call = "WdfWaitLockAcquire";
    // The IRQL limit of the call is the try-acquire's; waiting needs PASSIVE_LEVEL (WaitLockIrql).
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto lock = Objects().Get<FxWaitLock>(Lock, call, site);
    if (lock == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (CurrentThread().irql > PASSIVE_LEVEL) {
        ReportBreach("WaitLockIrql", lock->Describe(), site,
                     "acquired at IRQL " + std::to_string(CurrentThread().irql) + "; wait locks need PASSIVE_LEVEL");
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto& verifier = Machine::Current().Checks();
    if (lock->OwnedByCurrentThread()) {
        verifier.OnAcquire(lock.get(), lock->Describe(), site);  // reports the recursion (LockPairs)
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Only an acquire with a time limit can fail on the real platform.
    if (Timeout != nullptr) {
        if (auto failure = InjectedFailure(call, STATUS_TIMEOUT)) {
            return *failure;
        }
    }
    ThreadState* self = &CurrentThread();
    if (lock->TryClaim(self)) {
        verifier.OnAcquire(lock.get(), lock->Describe(), site);
        return STATUS_SUCCESS;
    }
    if (Timeout != nullptr && *Timeout == 0) {
        return STATUS_TIMEOUT;
    }
    // The wait is watched: one that closes a cycle of owners and waiters is
    // reported at once and fails, where the platform would hang for ever.
    if (!verifier.OnAcquireAttempt(lock.get(), lock->Describe(), site)) {
        return STATUS_POSSIBLE_DEADLOCK;
    }
    auto result = Machine::Current().Clock().WaitUntil([&lock, self] { return lock->TryClaim(self); },
                                                       DeadlineOf(Timeout), lock->WaitText(), false);
    if (result != WaitResult::Signaled) {
        verifier.OnAcquireAbandoned();
        return STATUS_TIMEOUT;
    }
    verifier.OnAcquired(lock.get(), lock->Describe(), site);
    return STATUS_SUCCESS;
}

VOID WdfWaitLockRelease(WDFWAITLOCK Lock, CallSite site)
{
    if (auto lock = LockToRelease<FxWaitLock>(Lock, "WdfWaitLockRelease", site)) {
        lock->Free();
        Machine::Current().Clock().Notify();
    }
}

NTSTATUS WdfSpinLockCreate(PWDF_OBJECT_ATTRIBUTES SpinLockAttributes, WDFSPINLOCK* SpinLock, CallSite site)
{
    return CreateLockObject<FxSpinLock>(SpinLockAttributes, SpinLock, "WdfSpinLockCreate", site);
}

VOID WdfSpinLockAcquire(WDFSPINLOCK SpinLock, CallSite site)
{
    constexpr const char* call = "WdfSpinLockAcquire";
    if (!EnterCall(call, DISPATCH_LEVEL, site)) {
        return;
    }
    auto lock = Objects().Get<FxSpinLock>(SpinLock, call, site);
    if (lock == nullptr) {
        return;
    }
    if (lock->OwnedByCurrentThread()) {
        // Spinning would never end; the verifier reports the recursion (LockPairs).
        Machine::Current().Checks().OnAcquire(lock.get(), lock->Describe(), site);
        return;
    }
    auto& thread = CurrentThread();
    KIRQL previous = thread.irql;
    thread.irql = DISPATCH_LEVEL;
    lock->Acquire(previous);
    Machine::Current().Checks().OnAcquire(lock.get(), lock->Describe(), site);
}

VOID WdfSpinLockRelease(WDFSPINLOCK SpinLock, CallSite site)
{
    if (auto lock = LockToRelease<FxSpinLock>(SpinLock, "WdfSpinLockRelease", site)) {
        CurrentThread().irql = lock->Release();
    }
}
