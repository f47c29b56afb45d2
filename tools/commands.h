// The scenario language's commands, one table entry each: the words that
// name it, its parameters, its kind, an optional parse-time step (checks
// that need more than the parameter types, conversions done once) and the
// handler that carries it out on the session's machine.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_machine.h"
#include "tools/args.h"
#include "tools/report.h"
#include "tools/script.h"

namespace vxa::tools {

enum class CommandKind {
    Setup,   // changes the machine; prints nothing of its own
    Action,  // prints a result line and may carry "=>"
    Check,   // an expectation: counts as passed or failed
    Look,    // prints what it shows
};

struct ClientState;  // the pass-through's handles and pending requests (commands_io.cpp)

// What handlers share during one script's run.
struct Session {
    sim::SimMachine& machine;
    std::filesystem::path folder;
    // Debugger lines and trace events from these on belong to the current
    // driver session (from the last `load`); expectations search those.
    size_t debugMark = 0;
    ULONGLONG traceMark = 0;
    // Expectations on the serial controller count what it received since
    // the last `load`; the control codes in order, and what the chip
    // received, since the last `open`.
    size_t uartLogAtLoad = 0;
    size_t uartLogAtOpen = 0;
    size_t chipRxAtOpen = 0;
    // A `resource` line since the script began or the last `unload`: the
    // next one appends instead of starting a new list.
    bool resourcesListed = false;
    std::vector<sim::ResourceSpec> resources = sim::DefaultReceiverResources();
    // Virtual time the last action took (`expect elapsed`).
    Ticks lastElapsed = 0;
    std::shared_ptr<ClientState> client;
    // Prints a line among the run's output, marked as the caller chooses.
    std::function<void(const std::string& line)> console;
};

struct Outcome {
    std::optional<ActionResult> result;  // actions
    std::optional<std::string> failure;  // a check that did not hold, a command that could not be done
    std::vector<std::string> lines;      // what a look shows, details of a failure
    bool hung = false;                   // the machine went quiet before the command finished
};

struct ParseContext {
    std::filesystem::path folder;
};

using PrepareFn = std::optional<std::string> (*)(const ParseContext& context, Args& args);
using RunFn = Outcome (*)(Session& session, const Command& command);

struct CommandSpec {
    std::string_view words;
    std::vector<Param> params;
    CommandKind kind;
    std::string_view help;
    PrepareFn prepare;  // may be NULL
    RunFn run;
};

std::span<const CommandSpec> Commands();

// The entry whose words begin the tokens, the longest such; *wordCount is
// the number of tokens its words take.
const CommandSpec* FindCommand(std::span<const Token> tokens, size_t* wordCount);

}  // namespace vxa::tools
