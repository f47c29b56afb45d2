// `run --explore K`: each script run under K seeds of exploration (one
// thread at a time, the interleaving chosen from the seed), quietly, until a
// seed makes it fail; that run is printed whole with the command that
// replays it (`run --seed N`).
#pragma once

#include <iosfwd>
#include <vector>

#include "platform/host/exec.h"
#include "tools/runner.h"
#include "tools/script.h"

namespace vxa::tools {

struct ExploreOptions {
    RunOptions run;
    ULONGLONG firstSeed = 1;
    ULONGLONG seeds = 1;
    ExploreStrategy strategy = ExploreStrategy::RandomWalk;

    Exploration First() const { return Seed(firstSeed); }
    Exploration Seed(ULONGLONG seed) const;
};

// "--seed 17" or "--seed 17 --strategy pct".
std::string ReplayOptions(const Exploration& exploration);

// Exit status as for run: 0 every seed of every script passed, 1 a seed
// failed a script, 2 a script could not be read or parsed (then nothing
// runs, and each reason goes to err).
int ExploreScripts(const std::vector<Script>& scripts, const ExploreOptions& options, std::ostream& out,
                   std::ostream& err);

}  // namespace vxa::tools
