/*
 * Turns the program's arguments into one call of the demo, script, sweep, serve, fuzz or control
 * code and returns its exit status. RunCommandLine first has ParseArguments sort everything into a
 * Request, options into typed fields and the remaining words into a list whose first entry is the
 * verb. It then answers version and help requests itself, and otherwise Dispatch checks the verb's
 * words and hands over the matching options. Parsing finishes before anything is dispatched, so
 * options may stand before or after the verb. Errors in usage end in one line on the error stream
 * and status 2.
 */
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
#include "tools/control_channel.h"
#include "tools/demo.h"
#include "tools/explore.h"
#include "tools/fuzz.h"
#include "tools/runner.h"
#include "tools/serve.h"
#include "tools/sweep.h"

namespace vxa::tools {
namespace {

// Printed together with kOverview when help is asked for without a verb.
constexpr std::string_view kUsage =
    "usage: vxagnss-sim [OPTIONS] [demo | run FILE... | serve --pty PATH ... | sweep FILE | ctl SOCKET COMMAND...]\n"
    "       vxagnss-sim VERB --help | --help | --version\n";

constexpr std::string_view kOverview =
    "\n"
    "verbs:\n"
    "  demo           a built-in session on the default board, in virtual time (also with no verb)\n"
    "  run FILE...    runs scenario scripts ('run --help' lists the scenario language's commands)\n"
    "  serve          real time: the driver's pass-through as a serial device on a pseudo-terminal\n"
    "  sweep FILE     fault-injection sweep of a scenario\n"
    "  fuzz           runs generated scenarios and cuts a failing one down to a short script\n"
    "  ctl SOCKET CMD sends a scenario command to a running serve\n"
    "\n"
    "options:\n"
    "  --trace FLAGS[:LEVEL]  enables the driver's trace flags (a number) up to LEVEL (1-5 or critical,\n"
    "                         error, warning, information, verbose; default verbose) and prints the events\n"
    "  --data-bytes N         result lines show at most N data bytes and count the rest (default 32)\n"
    "  --full-data            result lines show all their data\n"
    "  --quiet                run: prints only failures and the summary\n"
    "  --help, --version\n"
    "\n"
    "Exit statuses: 0 success; 1 an expectation failed, a verifier breach, a hang, a leak or an unclean\n"
    "shutdown; 2 a usage error, or a script, path or socket that cannot be used (one line on standard\n"
    "error says which). 'vxagnss-sim VERB --help' tells each verb's own.\n";

struct VerbHelp {
    std::string_view verb;
    std::string_view text;
};

// Help is looked up here by verb, while Dispatch decides which verbs run and kVerbs which are
// suggested, so a new verb needs all three. The text for run ends in "Commands:" because PrintHelp
// appends the command table to it.
constexpr VerbHelp kVerbHelp[] = {
    {"demo",
     "usage: vxagnss-sim [--trace FLAGS[:LEVEL]] demo\n"
     "\n"
     "A built-in session on the default board in virtual time, told as a story: the driver's banners,\n"
     "the device's start, a client opening the pass-through and powering the receiver over GPIO, NMEA\n"
     "sentences with the decoded position, a sleep and wake with the child's power-state notifications,\n"
     "the close and a leak-free unload.\n"
     "\n"
     "Exit status: 0 when every step did what the story says, 1 otherwise.\n"},
    {"run",
     "usage: vxagnss-sim [--trace FLAGS[:LEVEL]] [--data-bytes N | --full-data] [--quiet]\n"
     "                   [--seed N] [--explore K] [--strategy random|pct] run FILE...\n"
     "\n"
     "Runs scenario scripts, each on a fresh machine in virtual time, printing one result line per\n"
     "action and 'N passed, M failed' at the end. Every script is read and checked before any runs.\n"
     "\n"
     "Exit status: 0 when every expectation held, 1 when one failed (or a verifier breach or a hang\n"
     "stopped a script), 2 when a script cannot be read or parsed (file, line and reason on standard\n"
     "error; nothing runs).\n"
     "\n"
     "  --seed N               one thread of the machine at a time, the interleaving chosen from seed N\n"
     "                         (the same seed gives the same run); with --explore, the first seed\n"
     "  --explore K            each script under K seeds, quietly, until one fails; that run is printed\n"
     "                         with the --seed that replays it\n"
     "  --strategy random|pct  the choice at each step: uniform (default), or by priorities drawn from\n"
     "                         the seed and lowered at a few steps (probabilistic concurrency testing)\n"
     "\n"
     "Scenario scripts: one command per line, '#' starts a comment, \"text\" with \\r \\n \\t \\\\ \\\" \\xHH,\n"
     "x:HEX data, numbers decimal or 0x, durations 20ms or 1.1s; an action may end in\n"
     "'=> STATUS [BYTES] [DATA]'. Expectations on debugger lines and trace events look at the current\n"
     "driver session (since the last load). Commands:\n"},
    {"serve",
     "usage: vxagnss-sim serve --pty PATH [--board-script FILE] [--mode OCTAL] [--group NAME]\n"
     "                         [--control SOCKET]\n"
     "\n"
     "Real time: the driver on the default board (or the one the script sets up), bridged to a\n"
     "pseudo-terminal linked at PATH, which behaves as the pass-through's serial port: a client's open\n"
     "of PATH opens the pass-through, its last close closes it, and a speed, character size, parity,\n"
     "stop bits or flow control set on it (stty, a GNSS program's baud hunting) is sent through the\n"
     "driver as the matching serial control code. The receiver is powered at each open and put to\n"
     "standby at the last close.\n"
     "\n"
     "  --board-script FILE  scenario commands that set up the board first (reg, comport, chip, ...)\n"
     "  --mode OCTAL         permissions of the terminal (default 0660)\n"
     "  --group NAME         its group (default dialout when it exists, so gpsd's own user can open it)\n"
     "  --control SOCKET     a Unix socket (owner only) taking scenario commands while serving: sleep,\n"
     "                       wake, idle, chip off|on, comport ..., fail, trace enable, dt, expect ...;\n"
     "                       commands are also read from standard input when it is a terminal\n"
     "\n"
     "Prints a line when a client opens or closes the port and a summary on exit. Ctrl-C or SIGTERM\n"
     "unloads the driver and removes the link.\n"
     "\n"
     "Exit status: 0 after a clean shutdown; 1 when the driver could not be brought up or did not go\n"
     "down cleanly (a breach, a leak); 2 for a usage error, an unusable path, a link another serve\n"
     "holds, or a board script that cannot be read or fails.\n"},
    {"sweep",
     "usage: vxagnss-sim sweep [--jobs N] [--max-points N] FILE\n"
     "\n"
     "Runs the scenario once as written to find every platform call it reaches, then once per call\n"
     "with that call failing, each run in a child process of its own, with a progress line and a\n"
     "summary. Every run must end cleanly: no crash, no verifier breach, no hang, no leak.\n"
     "\n"
     "  --jobs N   runs at the same time (default: one per processor)\n"
     "  --max-points N  a fixed budget: at most N of the points, spread evenly over them\n"
     "\n"
     "A point after which the script waits for something the failure ruled out (the machine quiet with\n"
     "every thread idle, the script's wait the only one) is reported as IMPOSSIBLE and ends cleanly.\n"
     "\n"
     "Exit status: 0 when every run ended cleanly, 1 when one did not, 2 when the script cannot be\n"
     "read or parsed.\n"},
    {"fuzz",
     "usage: vxagnss-sim fuzz [--seed N] [--runs K] [--steps S] [--out FILE]\n"
     "\n"
     "Stateful fuzzing of whole machines: each run generates a random but valid scenario from its seed\n"
     "(opens and closes, reads, writes and control codes sync and async, cancels, sleep, hibernate,\n"
     "idle and wake, stop and start, removals, COM ports arriving and leaving, fault rules), ending\n"
     "with the close, the unload and 'expect leaks 0', and runs it. A run fails on a verifier breach, a\n"
     "hang or a leak; its script is then cut down to the shortest that fails the same way and written\n"
     "to FILE.\n"
     "\n"
     "  --seed N   the first run's seed (default 1); run i uses N + i\n"
     "  --runs K   the number of runs (default 100)\n"
     "  --steps S  commands between the start and the end of each life (default 40)\n"
     "  --out FILE where the minimised script goes (default fuzz-failure.vxs)\n"
     "\n"
     "Exit status: 0 when every run ended cleanly, 1 when one did not (its script written).\n"},
    {"ctl",
     "usage: vxagnss-sim ctl SOCKET COMMAND...\n"
     "\n"
     "Sends one scenario command to the serve listening on SOCKET (its --control) and prints the\n"
     "result lines it answers, as run would print them. Quote the command or give its words.\n"
     "Example: vxagnss-sim ctl /tmp/gnss.ctl sleep\n"
     "\n"
     "Exit status: 0 when the command ran and its expectation held, 1 when it failed, 2 when the\n"
     "socket cannot be reached or the command is not understood.\n"},
};

// Used to suggest a verb for a mistyped one and to decide whether an error line may name the
// verb's own help.
constexpr std::string_view kVerbs[] = {"demo", "run", "serve", "sweep", "fuzz", "ctl"};
// Read only for suggestions. ParseArguments decides what is accepted, so an option left out here
// still works but is never offered for a typo.
constexpr std::string_view kOptions[] = {"--trace",   "--data-bytes", "--full-data", "--quiet", "--pty",
                                         "--board-script", "--mode", "--group",     "--control", "--jobs",
                                         "--help",    "--version",    "--seed",      "--explore", "--strategy", "--runs", "--steps", "--out", "--max-points"};

void PrintCommands(std::ostream& out)
{
    // Usage here is the one that formats a command's declaration, not the error reporter of the
    // same name further down. The list comes from the table the commands are declared in, so it
    // follows that table without edits to the help text.
    for (const CommandSpec& definition : Commands()) {
        out << "  " << Usage(definition.words, definition.params) << "\n      " << definition.help << "\n";
    }
}

// Returns 2 without printing anything when the verb is unknown, and leaves the message to the
// caller, which has the error stream.
int PrintHelp(std::ostream& out, const std::optional<std::string>& verb)
{
    if (!verb) {
        out << kUsage << kOverview;
        return 0;
    }
    for (const VerbHelp& help : kVerbHelp) {
        if (help.verb == *verb) {
            out << help.text;
            if (help.verb == "run") {
                PrintCommands(out);
            }
            return 0;
        }
    }
    return 2;
}

// "0x3FF" or "0x3FF:4" or "0x3FF:information".
bool ParseTraceOption(std::string_view text, RunOptions* options)
{
    // For 0x3FF:4 the part before the colon gives the flags and the part after it the level. With
    // no colon, substr takes the whole text and the level stays verbose.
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
    // Written only once both parts are valid, so a refused option leaves the trace setting as it
    // was.
    options->trace = std::make_pair(static_cast<ULONG>(flags), *level);
    return true;
}

// One line: what is wrong, and where the usage is told.
int Usage(std::ostream& err, const std::string& problem, std::string_view verb = {})
{
    // With the verb sweep the line ends in "(see vxagnss-sim sweep --help)", and with none in
    // "(see vxagnss-sim --help)". The returned 2 is the exit status for usage errors, so callers
    // can return this call directly.
    err << "vxagnss-sim: " << problem << " (see vxagnss-sim " << (verb.empty() ? "" : std::string(verb) + " ")
        << "--help)\n";
    return 2;
}

// What the command line asked for, verbs and options apart.
struct Request {
    // Shared by several verbs. Dispatch copies it into the options of the chosen verb only after
    // parsing, since --trace or --data-bytes may come last.
    RunOptions run;
    // The verb and its operands in the order given, except that --version is put in front.
    std::vector<std::string> words;
    bool help = false;
    // hardware_concurrency may return 0 when the count is unknown, and the sweep needs at least
    // one job.
    unsigned sweepJobs = std::max(1u, std::thread::hardware_concurrency());
    ServeOptions serve;
    // Kept apart from ServeOptions so that Dispatch can tell a missing --pty from a given one.
    std::optional<std::string> ptyPath;
    ExploreOptions explore;
    FuzzOptions fuzz;
    // 0 means the option was not given, as --max-points itself refuses 0.
    size_t maxPoints = 0;
    // These two flags record that the option was present, which the value alone cannot show: a
    // seed equal to the default still asks for a seeded run.
    bool seedGiven = false;
    bool exploreGiven = false;
};

// Returns an error text, or nothing with *request filled. Words after a
// `ctl SOCKET` are the command's own, options included.
std::optional<std::string> ParseArguments(std::span<const std::string> arguments, Request* request)
{
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        // Worked out anew for each argument, as it turns true once ctl and the socket have been
        // collected. So "ctl --help" asks for help, while in "ctl SOCKET --help" the last word
        // belongs to the command. A lone "-" counts as a word too.
        const bool ctlCommand = request->words.size() >= 2 && request->words.front() == "ctl";
        if (ctlCommand || !argument.starts_with("-") || argument == "-") {
            request->words.push_back(argument);
            continue;
        }
        // Both --jobs=4 and --jobs 4 are accepted. The name is cut at the first '=', so a value
        // may itself contain one.
        const size_t equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        std::optional<std::string> inlineValue;
        if (equals != std::string::npos) {
            inlineValue = argument.substr(equals + 1);
        }
        // Call it at most once per option: without an inline value it advances i, so that the loop
        // does not read the value as an argument of its own. The next argument is taken as it
        // stands, even if it starts with a dash. Nothing comes back only when the arguments have
        // run out; "--out=" gives an empty text.
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) {
                return inlineValue;
            }
            if (i + 1 >= arguments.size()) {
                return std::nullopt;
            }
            return arguments[++i];
        };
        if (name == "--help" || name == "-h") {
            request->help = true;
        } else if (name == "--version") {
            // Put at the front so that RunCommandLine finds it by looking at the first word,
            // whatever verb came before it.
            request->words.insert(request->words.begin(), "--version");
        } else if (name == "--trace") {
            const std::optional<std::string> text = value();
            if (!text) {
                return "--trace needs FLAGS[:LEVEL]";
            }
            if (!ParseTraceOption(*text, &request->run)) {
                return "--trace takes FLAGS[:LEVEL], such as 0x3FF:4, not '" + *text + "'";
            }
        } else if (name == "--data-bytes") {
            const std::optional<std::string> text = value();
            ULONGLONG bytes = 0;
            // The missing value is tested first because the later conditions dereference it. The
            // same order holds in the other numeric options.
            if (!text || !ParseNumber(*text, &bytes) || bytes > 1000000) {
                return "--data-bytes takes a number of bytes from 0 to 1000000";
            }
            request->run.dataBytes = static_cast<size_t>(bytes);
        } else if (name == "--full-data") {
            // Writes the same field as --data-bytes, so the later of the two wins.
            request->run.dataBytes = kAllData;
        } else if (name == "--quiet" || name == "-q") {
            request->run.quiet = true;
        } else if (name == "--pty" || name == "--board-script" || name == "--control" || name == "--group") {
            const std::optional<std::string> text = value();
            // An empty value, as in "--pty=", is refused like a missing one.
            if (!text || text->empty()) {
                return name + (name == "--group" ? " needs a group name" : " needs a path");
            }
            if (name == "--pty") {
                request->ptyPath = *text;
            } else if (name == "--board-script") {
                request->serve.boardScript = *text;
            } else if (name == "--control") {
                request->serve.controlSocket = *text;
            } else {
                request->serve.group = *text;
            }
        } else if (name == "--mode") {
            const std::optional<std::string> text = value();
            char* end = nullptr;
            // strtoul stops at the first character that is not an octal digit and leaves end
            // there, so 0680 stops at the 8 and is refused below, while 0660 is read to its end.
            const unsigned long mode = text ? std::strtoul(text->c_str(), &end, 8) : 0;
            // The test for a missing value has to stay first: end is still null in that case and
            // must not be dereferenced. The upper limit admits the nine permission bits and
            // nothing above them, so 4755 is refused.
            if (!text || text->empty() || *end != '\0' || mode > 0777) {
                return "--mode takes permissions in octal, such as 0660";
            }
            request->serve.mode = static_cast<unsigned>(mode);
        } else if (name == "--seed" || name == "--explore") {
            const std::optional<std::string> text = value();
            ULONGLONG number = 0;
            // The two options share their parsing and differ in range: --explore counts seeds and
            // needs 1 to 1000000, while --seed takes any number, 0 included. The flag then selects
            // the field to write and the marker to set.
            const bool explore = name == "--explore";
            if (!text || !ParseNumber(*text, &number) || (explore && (number == 0 || number > 1000000))) {
                return explore ? "--explore takes a number of seeds from 1 to 1000000" : "--seed takes a number";
            }
            (explore ? request->explore.seeds : request->explore.firstSeed) = number;
            (explore ? request->exploreGiven : request->seedGiven) = true;
        } else if (name == "--max-points") {
            const std::optional<std::string> text = value();
            ULONGLONG number = 0;
            if (!text || !ParseNumber(*text, &number) || number == 0 || number > 1000000) {
                return "--max-points takes a number from 1 to 1000000";
            }
            request->maxPoints = static_cast<size_t>(number);
        } else if (name == "--runs" || name == "--steps") {
            const std::optional<std::string> text = value();
            ULONGLONG number = 0;
            if (!text || !ParseNumber(*text, &number) || number == 0 || number > 1000000) {
                return name + " takes a number from 1 to 1000000";
            }
            if (name == "--runs") {
                request->fuzz.runs = number;
            } else {
                request->fuzz.steps = static_cast<size_t>(number);
            }
        } else if (name == "--out") {
            const std::optional<std::string> text = value();
            if (!text || text->empty()) {
                return "--out needs a path";
            }
            request->fuzz.out = *text;
        } else if (name == "--strategy") {
            const std::optional<std::string> text = value();
            // A missing value equals neither word, so it ends in the error branch, where value_or
            // turns it into an empty name. The strategy has an effect only for run, and there only
            // together with --seed or --explore.
            if (text == "random") {
                request->explore.strategy = ExploreStrategy::RandomWalk;
            } else if (text == "pct") {
                request->explore.strategy = ExploreStrategy::Priority;
            } else {
                return "--strategy takes random or pct, not '" + text.value_or("") + "'";
            }
        } else if (name == "--jobs") {
            const std::optional<std::string> text = value();
            ULONGLONG jobs = 0;
            // The limit of 256 applies to a given number only, not to the default taken from the
            // processor count.
            if (!text || !ParseNumber(*text, &jobs) || jobs == 0 || jobs > 256) {
                return "--jobs takes a number of runs from 1 to 256";
            }
            request->sweepJobs = static_cast<unsigned>(jobs);
        } else {
            // The message shows the argument in full, but the suggestion compares the name without
            // its value: --job=4 is looked up as --job, one letter away from --jobs.
            return "unknown option '" + argument + "'" + DidYouMean(name, kOptions);
        }
    }
    return std::nullopt;
}

// Where serve will link its terminal must be usable before anything loads.
std::optional<std::string> CheckPtyPath(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path link(path);
    // A bare name such as gnss has an empty parent path, which stands for the current directory.
    const fs::path folder = link.parent_path().empty() ? fs::path(".") : link.parent_path();
    // The overload with an error code does not throw: a folder that cannot be examined gives false
    // and is reported like a missing one.
    if (!fs::is_directory(folder, error)) {
        return "--pty " + path + ": the folder " + folder.string() + " does not exist; create it or choose another path";
    }
    // Creating an entry in a folder takes both write and search permission on it.
    if (access(folder.c_str(), W_OK | X_OK) != 0) {
        return "--pty " + path + ": cannot create a link in " + folder.string() + " (no write permission)";
    }
    // symlink_status looks at the link itself and does not follow it. A link left by an earlier
    // serve is therefore recognised even if the terminal it pointed to is gone, and passes, while
    // a regular file or folder at the path is refused.
    const fs::file_status status = fs::symlink_status(link, error);
    if (fs::exists(status) && !fs::is_symlink(status)) {
        return "--pty " + path + ": exists and is not a link of an earlier serve; remove it or choose another path";
    }
    return std::nullopt;
}

int Dispatch(Request& request, std::ostream& out, std::ostream& err)
{
    std::vector<std::string>& words = request.words;
    // No words at all means the demo, so a command line of options alone runs it with those
    // options.
    const std::string verb = words.empty() ? "demo" : words.front();
    if (verb == "demo") {
        if (words.size() > 1) {
            return Usage(err, "demo takes no arguments", verb);
        }
        return RunDemo(request.run, out);
    }
    if (verb == "run") {
        if (words.size() < 2) {
            return Usage(err, "run needs at least one script", verb);
        }
        // All scripts are loaded before a runner is called. Parse errors stay inside each Script
        // and go to the runner with it; this branch does not look at them, unlike sweep below.
        std::vector<Script> scripts;
        for (size_t i = 1; i < words.size(); ++i) {
            scripts.push_back(LoadScript(words[i]));
        }
        // Exploring comes first because it uses --seed as well, as the first seed of its range.
        if (request.exploreGiven) {
            request.explore.run = request.run;
            return ExploreScripts(scripts, request.explore, out, err);
        }
        // Without --seed the exploration setting is left alone, so a plain run is not tied to a
        // seed.
        if (request.seedGiven) {
            request.run.exploration = request.explore.First();
        }
        return RunScripts(scripts, request.run, out, err);
    }
    if (verb == "sweep") {
        if (words.size() != 2) {
            return Usage(err, "sweep takes one script", verb);
        }
        const Script script = LoadScript(words[1]);
        // RunSweep refuses a script with errors too, but it has only the output stream to say so.
        // Checking here sends every error to the error stream before a sweep is set up.
        for (const ParseError& error : script.errors) {
            err << error.Text() << "\n";
        }
        if (!script.errors.empty()) {
            return 2;
        }
        SweepOptions sweep;
        sweep.run = request.run;
        sweep.jobs = request.sweepJobs;
        sweep.maxPoints = request.maxPoints;
        // Interactive takes both the real standard output and a terminal behind it. The address
        // comparison keeps a caller that passes its own stream, such as a string stream, from
        // counting as one just because the process has a terminal.
        sweep.interactive = &out == &std::cout && isatty(STDOUT_FILENO) != 0;
        return RunSweep(script, sweep, out);
    }
    if (verb == "serve") {
        // The script for serve comes through --board-script, so a word after the verb is an error
        // and not a file to load.
        if (words.size() != 1 || !request.ptyPath) {
            return Usage(err, "serve takes --pty PATH [--board-script FILE] [--mode OCTAL] [--group NAME] "
                              "[--control SOCKET]",
                         verb);
        }
        // The message names the path and the remedy, so it is printed directly, without the
        // pointer to the help that Usage would add.
        if (const std::optional<std::string> problem = CheckPtyPath(*request.ptyPath)) {
            err << "vxagnss-sim: " << *problem << "\n";
            return 2;
        }
        request.serve.run = request.run;
        request.serve.ptyPath = *request.ptyPath;
        return RunServe(request.serve, out, err);
    }
    if (verb == "fuzz") {
        if (words.size() != 1) {
            return Usage(err, "fuzz takes no scripts: it writes its own", verb);
        }
        request.fuzz.run = request.run;
        // Fuzzing shares --seed with run. The value is copied whether or not the option was given,
        // so the default first seed is the one in ExploreOptions and replaces any set in
        // FuzzOptions.
        request.fuzz.firstSeed = request.explore.firstSeed;
        return RunFuzz(request.fuzz, out);
    }
    if (verb == "ctl") {
        if (words.size() < 3) {
            return Usage(err, "ctl takes SOCKET COMMAND...", verb);
        }
        // Joins the words after the socket with single blanks: "ctl S expect leaks 0" sends
        // "expect leaks 0", the same text as when the command is given as one quoted argument.
        std::string command;
        for (size_t i = 2; i < words.size(); ++i) {
            command += (i > 2 ? " " : "") + words[i];
        }
        return RunControlClient(words[1], command, out, err);
    }
    return Usage(err, "unknown verb '" + verb + "'" + DidYouMean(verb, kVerbs));
}

}  // namespace

// Writes to the given streams instead of the standard ones, so a caller can capture the output.
// The returned value is meant as the process's exit status.
int RunCommandLine(std::span<const std::string> arguments, std::ostream& out, std::ostream& err)
{
    Request request;
    if (const std::optional<std::string> problem = ParseArguments(arguments, &request)) {
        // Only words read before the faulty option are known here. "sweep --jobs 0 F" points to
        // the help of sweep, while "--jobs 0 sweep F" stops before the verb and points to the
        // general help. A first word that is not a verb also gets the general help, as it has none
        // of its own.
        const std::string verb = request.words.empty() ? "" : request.words.front();
        return Usage(err, *problem,
                     std::find(std::begin(kVerbs), std::end(kVerbs), verb) != std::end(kVerbs) ? verb : "");
    }
    // Tested before help, so the version is printed when both are asked for.
    if (!request.words.empty() && request.words.front() == "--version") {
        out << "vxagnss-sim " << VXA_VERSION << "\n";
        return 0;
    }
    if (request.help) {
        // Only the first word selects the help text; further words are ignored, so "run FILE
        // --help" prints the help of run and loads nothing.
        const std::optional<std::string> verb =
            request.words.empty() ? std::nullopt : std::optional<std::string>(request.words.front());
        // A result other than 0 means a verb was given and not found, so verb holds a value here.
        if (PrintHelp(out, verb) != 0) {
            return Usage(err, "unknown verb '" + *verb + "'" + DidYouMean(*verb, kVerbs));
        }
        return 0;
    }
    return Dispatch(request, out, err);
}

}  // namespace vxa::tools
