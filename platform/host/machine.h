// The machine the double serves: one instance per simulated machine, made
// current for its lifetime so the platform's entry points (free functions
// the driver calls) find it. It is the platform's one registry of state,
// as the real kernel's globals are.
//
// Thread-safety: components are safe to use from any registered thread; the
// Machine itself is built and torn down by one thread while no other runs.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/host/checks.h"
#include "platform/host/exec.h"
#include "platform/host/registry.h"
#include "platform/ntkernel.h"

namespace vxa {

class Framework;
class TraceFacility;
class ObjectNamespace;
class InterfaceNotifications;

// What the system reports about itself.
struct SystemInfo {
    ULONG majorVersion = 10;
    ULONG minorVersion = 0;
    ULONG buildNumber = 19045;
    std::u16string servicePack;
    bool hasRtlGetVersion = true;
    bool hasRtlQueryRegistryValuesEx = true;
    bool hasTraceRoutines = true;
    Ticks timeZoneBias = 0;  // local = system - bias (100 ns units)
};

// Pool blocks by tag, for PoolTracking. New blocks are filled with a
// pattern, as pool memory is never zeroed; freed ones are filled again
// before they go back to the host.
class PoolTracker {
public:
    explicit PoolTracker(Verifier& checks) : checks_(checks) {}
    ~PoolTracker();
    PoolTracker(const PoolTracker&) = delete;
    PoolTracker& operator=(const PoolTracker&) = delete;

    struct Block {
        SIZE_T size;
        ULONG tag;
        std::string site;
    };
    PVOID Allocate(SIZE_T size, ULONG tag, const CallSite& site);
    // Returns false (after a breach) for an unknown block or a tag mismatch.
    bool Free(PVOID block, std::optional<ULONG> tag, const CallSite& site);
    std::vector<Block> Live() const;
    // The four characters in memory order, others as \xNN: "VGps".
    static std::string TagText(ULONG tag);

private:
    Verifier& checks_;
    mutable std::mutex mutex_;
    std::map<PVOID, Block> blocks_;
};

// Debugger output: every DbgPrint line, kept and passed to a sink. Text is
// split into lines at '\n' (which the lines do not keep); a line is
// complete, kept and passed on when its '\n' arrives. The sink is called
// without the output's lock, one line at a time, in order.
class DebugOutput {
public:
    using Sink = std::function<void(const std::string& text)>;
    void SetSink(Sink sink);
    void Print(const std::string& text);
    std::vector<std::string> Lines() const;

private:
    mutable std::mutex mutex_;
    Sink sink_;
    std::vector<std::string> lines_;
    std::string partial_;
    std::mutex sinkMutex_;  // keeps lines in order at the sink
};

// 2026-12-22 09:00:00 UTC, the power-on time of a virtual machine.
inline constexpr Ticks kDefaultStartTime = 134424036000000000;

struct MachineOptions {
    ClockMode clock = ClockMode::Virtual;
    Ticks startTime = 0;  // 0: kDefaultStartTime in virtual mode, the host's time in real mode
    std::optional<Exploration> exploration;  // virtual mode only: one thread at a time, chosen from a seed
};

// Build and destroy a machine on a thread that is not registered with its
// scheduler; the destructor registers itself for the teardown of the
// framework and the other components.
class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the platform's entry points serve; fatal if none. Inline:
    // every platform call asks for it.
    static Machine& Current()
    {
        Machine* machine = current_.load();
        if (machine == nullptr) [[unlikely]] {
            NoMachine();
        }
        return *machine;
    }
    static Machine* CurrentOrNull() { return current_.load(); }

    Scheduler& Clock() { return scheduler_; }
    SystemInfo& System() { return system_; }
    RegistryStore& Registry() { return registry_; }
    PoolTracker& Pool() { return pool_; }
    DebugOutput& Debugger() { return debugger_; }
    KeyHandleTable& KeyHandles() { return keyHandles_; }
    Verifier& Checks() { return verifier_; }
    FaultInjector& Faults() { return faults_; }
    TraceFacility& Tracing() { return *tracing_; }
    ObjectNamespace& Namespace() { return *namespace_; }
    InterfaceNotifications& Notifications() { return *notifications_; }
    Framework& Fx() { return *framework_; }

    // KeQuerySystemTime calls so far: what tells a test whether a path took
    // a timestamp.
    ULONGLONG SystemTimeQueries() const { return systemTimeQueries_.load(); }
    void CountSystemTimeQuery() { systemTimeQueries_.fetch_add(1, std::memory_order_relaxed); }

private:
    [[noreturn, gnu::cold]] static void NoMachine();

    static std::atomic<Machine*> current_;
    Scheduler scheduler_;
    SystemInfo system_;
    Verifier verifier_;
    FaultInjector faults_;
    RegistryStore registry_;
    KeyHandleTable keyHandles_;
    PoolTracker pool_;
    DebugOutput debugger_;
    std::unique_ptr<ObjectNamespace> namespace_;
    std::unique_ptr<InterfaceNotifications> notifications_;
    std::unique_ptr<TraceFacility> tracing_;
    std::unique_ptr<Framework> framework_;
    std::atomic<ULONGLONG> systemTimeQueries_{0};
};

}  // namespace vxa
