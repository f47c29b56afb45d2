// `vxagnss-sim fuzz`: stateful fuzzing of whole machines. Each run generates
// a random but valid scenario from its seed (opens and closes, reads, writes
// and control codes sync and async, cancels, power moves, stop and start,
// removals, COM ports coming and going, fault rules), ending with a close,
// the unload and `expect leaks 0`, and runs it. A run fails on a verifier
// breach, a hang or a leak; its script is then cut down to the shortest one
// that still fails the same way, and written out.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>

#include "platform/ntdef.h"
#include "tools/runner.h"

namespace vxa::tools {

struct FuzzOptions {
    RunOptions run;
    ULONGLONG firstSeed = 1;
    ULONGLONG runs = 100;
    size_t steps = 40;                       // commands between the start and the end of the life
    std::filesystem::path out = "fuzz-failure.vxs";  // where a minimised failing script goes
};

// The script of one seed.
std::string GenerateFuzzScript(ULONGLONG seed, size_t steps);

// What went wrong in a run, the same words for the same fault ("breach
// InvalidReqAccess", "hang", "leak"); nothing for a clean run.
std::optional<std::string> FuzzVerdict(const std::string& script, const RunOptions& options);

// The shortest script, by dropping lines, that still gives the verdict.
std::string MinimiseFuzzScript(const std::string& script, const std::string& verdict, const RunOptions& options);

// Exit status: 0 every run clean, 1 a run failed (its minimised script
// written to options.out).
int RunFuzz(const FuzzOptions& options, std::ostream& out);

}  // namespace vxa::tools
