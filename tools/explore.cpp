/*
 * Repeats each script under consecutive seeds until one fails or the seeds run out. Seed builds
 * the exploration for a run, RunScript plays it into a buffer, and only a failing run's buffer
 * reaches the console, together with the command that ReplayOptions completes. A failing script
 * does not stop the ones after it.
 */
#include "tools/explore.h"

#include <chrono>
#include <ostream>
#include <sstream>

namespace vxa::tools {

Exploration ExploreOptions::Seed(ULONGLONG seed) const
{
    Exploration exploration;
    exploration.seed = seed;
    exploration.strategy = strategy;
    return exploration;
}

std::string ReplayOptions(const Exploration& exploration)
{
    // The random walk adds no option, so a replay without --strategy has to mean that walk.
    std::string text = "--seed " + std::to_string(exploration.seed);
    switch (exploration.strategy) {
    case ExploreStrategy::RandomWalk:
        break;
    case ExploreStrategy::Priority:
        text += " --strategy pct";
        break;
    }
    return text;
}

int ExploreScripts(const std::vector<Script>& scripts, const ExploreOptions& options, std::ostream& out,
                   std::ostream& err)
{
    if (ReportParseErrors(scripts, err)) {
        return 2;
    }
    Console console(out);
    bool failed = false;
    for (const Script& script : scripts) {
        console.Line("== " + script.file);
        const auto started = std::chrono::steady_clock::now();
        bool scriptFailed = false;
        // With firstSeed 5 and seeds 3 the runs use 5, 6 and 7; a failure at 6 leaves 7 out.
        for (ULONGLONG i = 0; i < options.seeds && !scriptFailed; ++i) {
            RunOptions run = options.run;
            run.exploration = options.Seed(options.firstSeed + i);
            // A fresh buffer for each seed, so the output of passing runs is dropped and a failure
            // shows its own run alone.
            std::ostringstream quiet;
            Console captured(quiet);
            const ScriptTotals totals = RunScript(script, run, captured);
            if (totals.failed == 0) {
                continue;
            }
            scriptFailed = true;
            std::string text = quiet.str();
            // One trailing newline is removed because the console ends the line itself; otherwise
            // a blank line would follow the run.
            if (!text.empty() && text.back() == '\n') {
                text.pop_back();
            }
            console.Line(text);
            console.Line(script.file + ": " + ExplorationText(*run.exploration) + " fails (" +
                         std::to_string(totals.failed) + " failed); replay: vxagnss-sim run " +
                         ReplayOptions(*run.exploration) + " " + script.file);
        }
        if (!scriptFailed) {
            // Keeps what follows the first ", ", so "a, b" gives "b". This relies on
            // ExplorationText putting that separator before the strategy.
            const std::string strategy = ExplorationText(options.First());
            std::ostringstream line;
            line.precision(1);
            line << std::fixed << script.file << ": " << options.seeds << " seed" << (options.seeds == 1 ? "" : "s")
                 << " from " << options.firstSeed << " (" << strategy.substr(strategy.find(", ") + 2)
                 << "), every run passed in "
                 << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << " s";
            console.Line(line.str());
        }
        failed = failed || scriptFailed;
    }
    return failed ? 1 : 0;
}

}  // namespace vxa::tools
