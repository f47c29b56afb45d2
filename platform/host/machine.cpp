// The machine: its components, the pool, the debugger output.
#include "platform/host/machine.h"
#include "platform/host/notifications.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/host/framework.h"
#include "platform/host/names.h"
#include "platform/host/trace.h"

namespace vxa {

namespace {

// System time of 1970-01-01, where the host's clock starts.
constexpr Ticks kUnixEpochTicks = 116444736000000000;

// Fresh pool is never zeroed, and freed pool is not left as it was: both
// patterns make a read of memory the driver did not write stand out.
constexpr UCHAR kFreshPoolFill = 0xA5;
constexpr UCHAR kFreedPoolFill = 0xDD;

// A nonzero startTime wins in either clock mode. Otherwise real mode converts the host's
// nanoseconds since 1970 to 100 ns ticks: one second after the epoch is 1,000,000,000 / 100 =
// 10,000,000 ticks on top of kUnixEpochTicks.
Ticks StartTimeFor(const MachineOptions& options)
{
    if (options.startTime != 0) {
        return options.startTime;
    }
    switch (options.clock) {
    case ClockMode::Virtual:
        return kDefaultStartTime;
    case ClockMode::Real:
        return kUnixEpochTicks + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                         .count() /
                                     100;
    }
    return kDefaultStartTime;
}

// The entry is NULL when the tracker does not know the block, so only the address can be given.
// The buffer holds the longest text: a tag takes at most 16 characters, four per escaped byte.
std::string BlockText(PVOID block, const PoolTracker::Block* entry)
{
    char text[96];
    if (entry == nullptr) {
        std::snprintf(text, sizeof(text), "pool block %p", block);
    } else {
        std::snprintf(text, sizeof(text), "pool block %p (%zu bytes, tag '%s')", block, entry->size,
                      PoolTracker::TagText(entry->tag).c_str());
    }
    return text;
}

}  // namespace

// ---------------------------------------------------------------- pool

PoolTracker::~PoolTracker()
{
    // Leaks are the framework's to report at unload; here the memory only
    // goes back to the host.
    for (const auto& [block, entry] : blocks_) {
        std::free(block);
    }
}

PVOID PoolTracker::Allocate(SIZE_T size, ULONG tag, const CallSite& site)
{
    // malloc may return NULL for a size of zero, which would look like exhaustion, so such a
    // request takes one byte. The block is still recorded with size 0.
    PVOID block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        return nullptr;
    }
    std::memset(block, kFreshPoolFill, size);
    std::lock_guard lock(mutex_);
    blocks_.emplace(block, Block{size, tag, FormatSite(site)});
    return block;
}

bool PoolTracker::Free(PVOID block, std::optional<ULONG> tag, const CallSite& site)
{
    // A unique_lock, so that both failure paths can let go of the tracker before they call into
    // the verifier.
    std::unique_lock lock(mutex_);
    const auto found = blocks_.find(block);
    if (found == blocks_.end()) {
        lock.unlock();
        checks_.Report("PoolTracking", BlockText(block, nullptr), site,
                       block == nullptr ? "a NULL pointer is freed"
                                        : "the block is not allocated: freed twice, or never allocated from the pool");
        return false;
    }
    // Without a tag the check is skipped. On a mismatch the entry stays in the map, so the block
    // remains valid and still shows up in Live.
    if (tag && *tag != found->second.tag) {
        // Copied, because another thread may erase the map's entry as soon as the lock is
        // released.
        const Block entry = found->second;
        lock.unlock();
        checks_.Report("PoolTracking", BlockText(block, &entry), site,
                       "freed with tag '" + TagText(*tag) + "', allocated with tag '" + TagText(entry.tag) + "' at " +
                           entry.site + "; the block is not freed");
        return false;
    }
    // The size is read before the erase destroys the entry, and the erase comes before the free:
    // once freed, the address can be handed to another thread's Allocate, whose emplace would do
    // nothing while the old key was still there.
    const SIZE_T size = found->second.size;
    blocks_.erase(found);
    lock.unlock();
    std::memset(block, kFreedPoolFill, size);
    std::free(block);
    return true;
}

std::vector<PoolTracker::Block> PoolTracker::Live() const
{
    std::lock_guard lock(mutex_);
    std::vector<Block> live;
    for (const auto& [block, entry] : blocks_) {
        live.push_back(entry);
    }
    return live;
}

std::string PoolTracker::TagText(ULONG tag)
{
    std::string text;
    // Lowest byte first, which is memory order on a little-endian machine: 0x73704756 gives 56 47
    // 70 73, "VGps". A zero byte comes out as \x00.
    for (int shift = 0; shift < 32; shift += 8) {
        const auto c = static_cast<unsigned char>(tag >> shift);
        if (c >= 0x20 && c < 0x7F) {
            text.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            text += escaped;
        }
    }
    return text;
}

// ---------------------------------------------------------------- debugger

void DebugOutput::SetSink(Sink sink)
{
    // Same lock order as Print. Waiting for sinkMutex_ means that no Print is still delivering to
    // the old sink once this returns.
    std::lock_guard sinkLock(sinkMutex_);
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

void DebugOutput::Print(const std::string& text)
{
    // Held across the sink's calls so lines from several threads reach it
    // in the order they were kept.
    std::lock_guard sinkLock(sinkMutex_);
    std::vector<std::string> complete;
    Sink sink;
    {
        std::lock_guard lock(mutex_);
        partial_ += text;
        // Text may arrive in pieces: with "ab" kept from before, "c\nde\nf" completes "abc" and
        // "de" and leaves "f" for the next call.
        for (size_t end = partial_.find('\n'); end != std::string::npos; end = partial_.find('\n')) {
            complete.push_back(partial_.substr(0, end));
            partial_.erase(0, end + 1);
        }
        lines_.insert(lines_.end(), complete.begin(), complete.end());
        // The sink runs from a copy after mutex_ is released, so it may call Lines. It must not
        // call Print or SetSink, since this thread still holds sinkMutex_.
        sink = sink_;
    }
    if (sink) {
        for (const std::string& line : complete) {
            sink(line);
        }
    }
}

std::vector<std::string> DebugOutput::Lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

// ---------------------------------------------------------------- machine

Machine::Machine(MachineOptions options)
    : scheduler_(options.clock, StartTimeFor(options), options.exploration), pool_(verifier_)
{
    Machine* none = nullptr;
    // The exchange lets just one of two concurrent constructions claim the slot. It comes before
    // the components are built, so Current already finds this machine while their constructors
    // run.
    if (!current_.compare_exchange_strong(none, this)) {
        FatalError("a second vxa::Machine is being built while another exists; only one machine runs at a time");
    }
    namespace_ = std::make_unique<ObjectNamespace>();
    notifications_ = std::make_unique<InterfaceNotifications>(scheduler_);
    // The observer holds a plain pointer to the notifications, so the destructor has to clear it
    // before they are destroyed.
    namespace_->SetInterfaceObserver(
        [notifications = notifications_.get()](const DeviceInterface& entry, bool enabled) {
            notifications->Announce(entry, enabled);
        });
    tracing_ = std::make_unique<TraceFacility>(scheduler_);
    framework_ = std::make_unique<Framework>();
}

Machine::~Machine()
{
    ThreadState& self = CurrentThread();
    if (self.scheduler == &scheduler_) {
        FatalError("the machine is destroyed by thread \"" + self.name +
                   "\", which is still registered with it; end the registration first");
    }
    {
        // The framework's teardown may wait like any platform code.
        std::optional<ThreadRegistration> teardown;
        // A thread that already belongs to another scheduler keeps that registration. The one made
        // here ends with the enclosing block, while scheduler_ still exists.
        if (self.scheduler == nullptr) {
            teardown.emplace(scheduler_, "teardown");
        }
        // Workers first: a notification still on its way would otherwise
        // reach a driver whose framework objects are gone.
        namespace_->SetInterfaceObserver(nullptr);
        notifications_->Shutdown();
        // From here on the components go in the reverse of the order they were built.
        framework_.reset();
        tracing_.reset();
        notifications_.reset();
        namespace_.reset();
    }
    // Cleared only after the components are gone, so platform routines called during their
    // teardown still find the machine. The pool and the other plain members are destroyed after
    // this.
    current_.store(nullptr);
}

std::atomic<Machine*> Machine::current_{nullptr};

void Machine::NoMachine() { FatalError("a platform routine was called with no vxa::Machine alive"); }

}  // namespace vxa
