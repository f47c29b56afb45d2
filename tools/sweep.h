// The fault-injection sweep: a script runs once as written to find the
// injection points it reaches, then once for each point with that call
// failing at that occurrence. Every run must end cleanly: no crash, no
// verifier breach, no hang, nothing left alive once the driver is unloaded.
// Expectations are not counted: a failed call changes what the script sees.
//
// Each run is a child process of its own, so a crash ends that run only and
// is reported as such; runs go on in parallel, one per job.
#pragma once

#include <chrono>
#include <iosfwd>

#include "tools/runner.h"
#include "tools/script.h"

namespace vxa::tools {

struct SweepOptions {
    RunOptions run;
    unsigned jobs = 1;
    std::chrono::seconds runLimit{120};  // wall time one run may take before it counts as stuck
    bool interactive = false;            // the progress line rewrites itself
    size_t maxPoints = 0;                // a fixed budget: at most this many points, spread evenly (0: all)
};

// Exit status: 0 every run ended cleanly, 1 one did not, 2 the script could
// not be read or parsed.
int RunSweep(const Script& script, const SweepOptions& options, std::ostream& out);

}  // namespace vxa::tools
