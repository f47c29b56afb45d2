// Runs scenario scripts, each on a fresh simulated machine, printing result
// lines, failures, and the driver's debugger output ("  dbg| ") and enabled
// trace events ("  trc| ") as they happen.
//
// A verifier breach or a hang fails the script with its report and ends
// that script's run. Whatever the script leaves loaded is unloaded at its
// end (breaches found then still fail it).
#pragma once

#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/checks.h"
#include "platform/host/exec.h"
#include "platform/ntdef.h"
#include "tools/commands.h"
#include "tools/report.h"
#include "tools/script.h"

namespace vxa::sim {
class SimMachine;
}

namespace vxa::tools {

// Output shared by the runner and the machine's threads.
class Console {
public:
    explicit Console(std::ostream& out) : out_(out) {}
    void Line(std::string_view text);

private:
    std::mutex mutex_;
    std::ostream& out_;
};

struct RunOptions {
    std::optional<std::pair<ULONG, UCHAR>> trace;  // flags and level enabled from the start
    std::vector<FaultRule> faults;                 // injected before the first command (sweeps)
    // Called on each fresh machine before the first command.
    std::function<void(sim::SimMachine&)> prepare;
    size_t dataBytes = kDefaultDataBytes;  // data bytes a result line shows (kAllData: all)
    bool quiet = false;                    // only failures and the summary
    // One thread at a time, the interleaving chosen from this seed.
    std::optional<Exploration> exploration;
};

// How a run ended beyond its expectations: what a sweep requires of every
// run is no breach, no hang and nothing left alive once the driver is gone.
struct RunHealth {
    size_t breaches = 0;
    bool hung = false;
    bool driverLoaded = false;  // the run stopped with the driver still loaded
    size_t leaks = 0;           // live framework objects and pool blocks at the end
    std::vector<FaultPoint> reached;
    std::vector<FaultPoint> injected;
};

struct ScriptTotals {
    size_t passed = 0;
    size_t failed = 0;
};

// What one command's outcome prints, as `run` prints it (a hang aside):
// result or head lines, and FAIL lines with their details.
struct ReportLine {
    std::string text;
    bool failure = false;
};
struct CommandReport {
    std::vector<ReportLine> lines;
    size_t passed = 0;
    size_t failed = 0;
};
CommandReport ReportOutcome(std::string_view file, const Command& command, const Outcome& outcome,
                            size_t dataBytes);

ScriptTotals RunScript(const Script& script, const RunOptions& options, Console& console,
                       RunHealth* health = nullptr);

// Writes each script's parse errors to err; true when there was one, and
// then nothing may run.
bool ReportParseErrors(const std::vector<Script>& scripts, std::ostream& err);

// Exit status: 0 every expectation held, 1 one failed, 2 a script could not
// be read or parsed: then nothing runs, and each reason goes to err.
// Otherwise ends with the line "N passed, M failed".
int RunScripts(const std::vector<Script>& scripts, const RunOptions& options, std::ostream& out,
               std::ostream& err);

}  // namespace vxa::tools
