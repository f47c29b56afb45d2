#include "tools/cli.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <ostream>
#include <thread>
#include <vector>

#include "platform/tracefacility.h"
#include "tools/args.h"
#include "tools/commands.h"
#include "tools/demo.h"
#include "tools/runner.h"
#include "tools/serve.h"
#include "tools/sweep.h"

namespace vxa::tools {
namespace {

constexpr std::string_view kUsage =
    "usage: vxagnss-sim [--trace FLAGS[:LEVEL]] [demo | run FILE... | serve ... | sweep [--jobs N] FILE]\n"
    "       vxagnss-sim --help | --version\n";

constexpr std::string_view kVerbs =
    "\n"
    "verbs:\n"
    "  demo               a built-in session on the default board, in virtual time (also with no verb)\n"
    "  run FILE...        runs scenario scripts; exit status 0 when every expectation held,\n"
    "                     1 when one failed, 2 when a script cannot be read or parsed\n"
    "  serve --pty PATH [--board-script FILE]\n"
    "                     real time: the driver on the default board (or the one the script sets up), the\n"
    "                     receiver powered, the pass-through bridged to a pseudo-terminal linked at PATH;\n"
    "                     Ctrl-C or SIGTERM unloads the driver and removes the link\n"
    "  sweep FILE         fault-injection sweep of a scenario: one run as written to find the injection\n"
    "                     points it reaches, then one run failing each point in turn; every run must end\n"
    "                     without a crash, a verifier breach, a hang or a leak (exit status 1 otherwise)\n"
    "\n"
    "options:\n"
    "  --jobs N               sweep: runs at the same time (default: one per processor)\n"
    "  --trace FLAGS[:LEVEL]  enables the driver's trace flags (a number) up to LEVEL (1-5 or critical,\n"
    "                         error, warning, information, verbose; default verbose) and prints the events\n"
    "  --help, --version\n"
    "\n"
    "scenario scripts: one command per line, '#' starts a comment, \"text\" with \\r \\n \\t \\\\ \\\" \\xHH,\n"
    "x:HEX data, numbers decimal or 0x; an action may end in '=> STATUS [BYTES] [DATA]'.\n"
    "Expectations on debugger lines and trace events look at the current driver session (since the\n"
    "last load). Commands:\n";

void PrintHelp(std::ostream& out)
{
    out << kUsage << kVerbs;
    for (const CommandSpec& definition : Commands()) {
        const std::string usage = Usage(definition.words, definition.params);
        out << "  " << usage << "\n      " << definition.help << "\n";
    }
}

// "0x3FF" or "0x3FF:4" or "0x3FF:information".
bool ParseTraceOption(std::string_view text, RunOptions* options)
{
    const size_t colon = text.find(':');
    ULONGLONG flags = 0;
    if (!ParseNumber(text.substr(0, colon), &flags) || flags > 0xFFFFFFFFull) {
        return false;
    }
    std::optional<UCHAR> level = TRACE_LEVEL_VERBOSE;
    if (colon != std::string_view::npos) {
        level = ParseTraceLevel(text.substr(colon + 1));
    }
    if (!level) {
        return false;
    }
    options->trace = std::make_pair(static_cast<ULONG>(flags), *level);
    return true;
}

int Usage(std::ostream& err, const std::string& problem)
{
    err << "vxagnss-sim: " << problem << "\n" << kUsage;
    return 2;
}

}  // namespace

int RunCommandLine(std::span<const std::string> arguments, std::ostream& out, std::ostream& err)
{
    RunOptions options;
    std::vector<std::string> words;
    unsigned sweepJobs = std::max(1u, std::thread::hardware_concurrency());
    std::optional<std::string> ptyPath;
    std::optional<std::string> boardScript;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            PrintHelp(out);
            return 0;
        }
        if (argument == "--version") {
            out << "vxagnss-sim " << VXA_VERSION << "\n";
            return 0;
        }
        if (argument == "--trace" || argument.starts_with("--trace=")) {
            const bool inline_value = argument.size() > 7;
            if (!inline_value && i + 1 >= arguments.size()) {
                return Usage(err, "--trace needs FLAGS[:LEVEL]");
            }
            const std::string value = inline_value ? argument.substr(8) : arguments[++i];
            if (!ParseTraceOption(value, &options)) {
                return Usage(err, "--trace takes FLAGS[:LEVEL], such as 0x3FF:4, not '" + value + "'");
            }
            continue;
        }
        if (argument == "--pty" || argument == "--board-script") {
            if (i + 1 >= arguments.size()) {
                return Usage(err, argument + " needs a path");
            }
            (argument == "--pty" ? ptyPath : boardScript) = arguments[++i];
            continue;
        }
        if (argument == "--jobs") {
            ULONGLONG jobs = 0;
            if (i + 1 >= arguments.size() || !ParseNumber(arguments[i + 1], &jobs) || jobs == 0 || jobs > 256) {
                return Usage(err, "--jobs takes a number of runs from 1 to 256");
            }
            sweepJobs = static_cast<unsigned>(jobs);
            ++i;
            continue;
        }
        if (argument.starts_with("--")) {
            return Usage(err, "unknown option '" + argument + "'");
        }
        words.push_back(argument);
    }

    const std::string verb = words.empty() ? "demo" : words.front();
    if (verb == "demo") {
        if (words.size() > 1) {
            return Usage(err, "demo takes no arguments");
        }
        return RunDemo(options, out);
    }
    if (verb == "run") {
        if (words.size() < 2) {
            return Usage(err, "run needs at least one script");
        }
        std::vector<Script> scripts;
        for (size_t i = 1; i < words.size(); ++i) {
            scripts.push_back(LoadScript(words[i]));
        }
        return RunScripts(scripts, options, out);
    }
    if (verb == "sweep") {
        if (words.size() != 2) {
            return Usage(err, "sweep takes one script");
        }
        SweepOptions sweep;
        sweep.run = options;
        sweep.jobs = sweepJobs;
        sweep.interactive = &out == &std::cout && isatty(STDOUT_FILENO) != 0;
        return RunSweep(LoadScript(words[1]), sweep, out);
    }
    if (verb == "serve") {
        if (words.size() != 1 || !ptyPath) {
            return Usage(err, "serve takes --pty PATH [--board-script FILE]");
        }
        ServeOptions serve;
        serve.run = options;
        serve.ptyPath = *ptyPath;
        serve.boardScript = boardScript;
        return RunServe(serve, out, err);
    }
    return Usage(err, "unknown verb '" + verb + "'");
}

}  // namespace vxa::tools
