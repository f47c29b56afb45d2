// The machine the double serves: one instance per simulated machine, made
// current for its lifetime so the platform's entry points (free functions
// the driver calls) find it. It is the platform's one registry of state,
// as the real kernel's globals are.
//
// Thread-safety: components are safe to use from any registered thread; the
// Machine itself is built and torn down by one thread while no other runs.
#pragma once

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

// Pool blocks by tag, for PoolTracking.
class PoolTracker {
public:
    struct Block {
        SIZE_T size;
        ULONG tag;
        std::string site;
    };
    PVOID Allocate(SIZE_T size, ULONG tag, const CallSite& site);
    // Returns false (after a breach) for an unknown block or a tag mismatch.
    bool Free(PVOID block, std::optional<ULONG> tag, const CallSite& site);
    std::vector<Block> Live() const;
    static std::string TagText(ULONG tag);

private:
    mutable std::mutex mutex_;
    std::map<PVOID, Block> blocks_;
};

// Debugger output: every DbgPrint line, kept and passed to a sink.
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
};

struct MachineOptions {
    ClockMode clock = ClockMode::Virtual;
    Ticks startTime = 0;  // 0: a fixed default (2026-12-22 09:00:00 UTC)
};

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The machine the platform's entry points serve; fatal if none.
    static Machine& Current();
    static Machine* CurrentOrNull();

    Scheduler& Clock() { return scheduler_; }
    SystemInfo& System() { return system_; }
    RegistryStore& Registry() { return registry_; }
    PoolTracker& Pool() { return pool_; }
    DebugOutput& Debugger() { return debugger_; }
    Verifier& Checks() { return verifier_; }
    FaultInjector& Faults() { return faults_; }
    TraceFacility& Tracing() { return *tracing_; }
    ObjectNamespace& Namespace() { return *namespace_; }
    Framework& Fx() { return *framework_; }

private:
    Scheduler scheduler_;
    SystemInfo system_;
    RegistryStore registry_;
    PoolTracker pool_;
    DebugOutput debugger_;
    Verifier verifier_;
    FaultInjector faults_;
    std::unique_ptr<ObjectNamespace> namespace_;
    std::unique_ptr<TraceFacility> tracing_;
    std::unique_ptr<Framework> framework_;
};

}  // namespace vxa
