/*
 * Runs parsed scripts one after another and turns what their commands report into printed lines,
 * totals and an exit status. RunScripts refuses the whole batch on a parse error, then RunScript
 * gives each script a ScriptRun with a machine of its own. That object executes the commands in
 * order, waits for the machine to be quiet after each, prints what ReportOutcome made of the
 * outcome and then looks for new breaches. A breach or a hang sets stopped_, after which no
 * further command runs and the machine is shut down.
 */
#include "tools/runner.h"

#include <optional>
#include <ostream>
#include <sstream>

#include "platform/host/checks.h"
#include "platform/host/framework.h"
#include "platform/host/machine.h"
#include "platform/host/trace.h"
#include "sim/sim_machine.h"
#include "tools/commands.h"
#include "tools/handlers.h"

namespace vxa::tools {
namespace {

// Console::Line adds the line end itself, so trailing ones are removed here to avoid blank lines.
// Line breaks inside the text stay.
std::string WithoutNewline(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream input(text);
    for (std::string line; std::getline(input, line);) {
        // getline takes off the line feed, and WithoutNewline the carriage return a CRLF pair
        // leaves behind.
        lines.push_back(WithoutNewline(line));
    }
    return lines;
}

// Exploration has to be known when the machine is built; trace and fault rules are set on the
// finished machine in the constructor of ScriptRun.
MachineOptions MachineFor(const RunOptions& options)
{
    MachineOptions machine;
    machine.exploration = options.exploration;
    return machine;
}

// One script's run on its machine.
class ScriptRun {
public:
    ScriptRun(const Script& script, const RunOptions& options, Console& console)
        : script_(script), options_(options), console_(console), machine_(MachineFor(options)), session_{machine_, script.folder}
    {
        Machine& host = machine_.Host();
        // The verifier keeps every breach; the run reports them between commands.
        host.Checks().SetHandler([](const Breach&) {});
        host.Debugger().SetSink([this](const std::string& text) { Say("  dbg| " + WithoutNewline(text)); });
        host.Tracing().SetSink([this](const std::string& line) { Say("  trc| " + line); });
        host.Tracing().SetPrint(true);
        session_.console = [this](const std::string& line) { Say(line); };
        if (options.trace) {
            host.Tracing().Enable(options.trace->first, options.trace->second);
        }
        for (const FaultRule& rule : options.faults) {
            host.Faults().AddRule(rule);
        }
        // Comes last, so the callback gets a machine that already has its sinks, tracing and fault
        // rules.
        if (options.prepare) {
            options.prepare(machine_);
        }
    }

    // A hung machine's threads unwind when the machine is torn down: their
    // waits end as hung once nothing else can run.
    ~ScriptRun()
    {
        // Both sinks call into this object, so they are taken off before its members are
        // destroyed.
        machine_.Host().Debugger().SetSink(nullptr);
        machine_.Host().Tracing().SetSink(nullptr);
    }

    // Ends in one of two ways. After a stop, ShutDownAfterStop closes the clients and unloads the
    // driver without adding failures; otherwise both happen here, and a hang or breach found in
    // the unload still fails the script.
    ScriptTotals Run()
    {
        for (const Command& command : script_.commands) {
            Execute(command);
            if (stopped_) {
                break;
            }
        }
        if (stopped_) {
            ShutDownAfterStop();
        } else {
            CloseClients(session_);
        }
        if (!stopped_ && machine_.Pnp().DriverLoaded()) {
            Say("end of script: unloading the driver");
            const sim::PnpStep step = machine_.Pnp().Unload();
            machine_.Host().Clock().WaitUntilQuiet("the machine to be quiet after the unload");
            if (step.wait == WaitResult::Hung) {
                ReportHang(script_.commands.empty() ? 0 : script_.commands.back().line, "driver unload");
            } else {
                ReportBreaches(script_.commands.empty() ? 0 : script_.commands.back().line);
            }
        }
        const Scheduler& clock = machine_.Host().Clock();
        if (clock.Exploring()) {
            console_.Line("exploration: " + ExplorationText(*clock.Exploring()) + ", " +
                          std::to_string(clock.Choices()) + " choices");
        }
        return totals_;
    }

    RunHealth Health()
    {
        // Set only by ShutDownAfterStop. A hang or breach in the ordinary unload at the end leaves
        // it empty, and the state is then read as it is now.
        if (healthAtStop_) {
            return *healthAtStop_;
        }
        return HealthNow();
    }

private:
    RunHealth HealthNow()
    {
        Machine& host = machine_.Host();
        RunHealth health;
        health.breaches = host.Checks().Breaches().size();
        health.hung = hung_;
        health.driverLoaded = machine_.Pnp().DriverLoaded();
        // Counts everything alive at the time of the call. At a stop that is before the shutdown,
        // so the number has to be read together with driverLoaded.
        health.leaks = host.Fx().LiveObjects().size() + host.Pool().Live().size();
        health.reached = host.Faults().Reached();
        health.injected = host.Faults().Injected();
        return health;
    }

    // A run that stopped (a breach, a hang) still ends in order: its
    // handles closed and the driver unloaded, so no thread of the machine is
    // left running driver code while the machine is taken apart. The run
    // is judged as it stood at the stop; what the shutdown finds is shown.
    void ShutDownAfterStop()
    {
        const size_t line = script_.commands.empty() ? 0 : script_.commands.back().line;
        // Has to come before the handles are closed and the driver is unloaded, since the unload
        // changes driverLoaded and both steps can change the counts.
        healthAtStop_ = HealthNow();
        // Printed even when quiet: it ends the failure's indented details.
        console_.Line("the run stopped: closing its handles and unloading the driver");
        CloseClients(session_);
        Scheduler& clock = machine_.Host().Clock();
        clock.WaitUntilQuiet("the machine to be quiet after the handles were closed");
        if (machine_.Pnp().DriverLoaded()) {
            const sim::PnpStep step = machine_.Pnp().Unload();
            clock.WaitUntilQuiet("the machine to be quiet after the unload");
            // A second hang is only printed: the failure that stopped the run is already counted,
            // and the health was taken above.
            if (step.wait == WaitResult::Hung) {
                console_.Line("    the unload after the stop hung too:");
                for (const std::string& text : SplitLines(clock.LastHangReport())) {
                    console_.Line("    " + text);
                }
            }
        }
        // stopped_ is set by now, so this prints new breaches without counting another failure.
        ReportBreaches(line);
    }

    // What is not a failure: left out with --quiet.
    void Say(const std::string& text)
    {
        if (!options_.quiet) {
            console_.Line(text);
        }
    }

    // Counts one failure however many details there are, and prints even when quiet.
    void Fail(size_t line, const std::string& message, const std::vector<std::string>& details = {})
    {
        ++totals_.failed;
        console_.Line(FailLine(script_.file, line, message));
        for (const std::string& detail : details) {
            console_.Line("    " + detail);
        }
    }

    void Execute(const Command& command)
    {
        const Ticks started = machine_.Host().Clock().Now();
        const Outcome outcome = command.definition->run(session_, command);
        // What the command set going (an arrival handled on the system
        // worker, a removal's callbacks, a completion) is done before the
        // next line looks: every script runs the same way each time.
        machine_.Host().Clock().WaitUntilQuiet("the machine to be quiet after line " + std::to_string(command.line));
        // The time covers the action and the settling after it. Other kinds of command leave the
        // last action's value in place, so a check that follows can still look at it.
        if (command.definition->kind == CommandKind::Action) {
            session_.lastElapsed = machine_.Host().Clock().Now() - started;
        }
        // Returns before ReportOutcome, so the hang is the only failure counted and the line's
        // expectation is not compared. Breaches found along with the hang are printed later, by
        // ShutDownAfterStop.
        if (command.definition->kind == CommandKind::Action && outcome.hung) {
            ReportHang(command.line, command.text);
            return;
        }
        const CommandReport report = ReportOutcome(script_.file, command, outcome, options_.dataBytes);
        for (const ReportLine& line : report.lines) {
            if (line.failure || !options_.quiet) {
                console_.Line(line.text);
            }
        }
        totals_.passed += report.passed;
        totals_.failed += report.failed;
        // Comes after the command's own lines, so a breach is shown below the command during which
        // it was found.
        ReportBreaches(command.line);
    }

    // The machine hands out the full list of breaches each time, and reportedBreaches_ tells how
    // many were already shown. With 2 shown and 5 in the list, entries 2 to 4 are printed. However
    // many are new, they make a single failure.
    void ReportBreaches(size_t line)
    {
        const std::vector<Breach> breaches = machine_.Host().Checks().Breaches();
        if (breaches.size() <= reportedBreaches_) {
            return;
        }
        std::vector<std::string> details;
        for (size_t i = reportedBreaches_; i < breaches.size(); ++i) {
            for (const std::string& text : SplitLines(breaches[i].Report())) {
                details.push_back(text);
            }
        }
        // Must be taken before reportedBreaches_ moves up, or it would be 0.
        const size_t count = breaches.size() - reportedBreaches_;
        reportedBreaches_ = breaches.size();
        if (stopped_) {
            // A breach found while the machine shuts down after an earlier one.
            for (const std::string& detail : details) {
                console_.Line("    " + detail);
            }
            return;
        }
        Fail(line, "verifier breach" + std::string(count > 1 ? "es" : "") + ", the run of this script stops",
             details);
        stopped_ = true;
    }

    // stopped_ ends the loop in Run, while hung_ only feeds RunHealth.
    void ReportHang(size_t line, const std::string& what)
    {
        hung_ = true;
        Fail(line, "hang: '" + what + "' can no longer finish, the run of this script stops",
             SplitLines(machine_.Host().Clock().LastHangReport()));
        stopped_ = true;
    }

    // Held by reference: the script, the options and the console must outlive this object.
    const Script& script_;
    const RunOptions& options_;
    Console& console_;
    // Must stay declared before session_, which is initialised with it. Members are destroyed in
    // reverse order, so the machine also outlasts the session.
    sim::SimMachine machine_;
    Session session_;
    ScriptTotals totals_;
    size_t reportedBreaches_ = 0;
    bool stopped_ = false;
    bool hung_ = false;
    std::optional<RunHealth> healthAtStop_;
};

std::string Summary(const ScriptTotals& totals)
{
    return std::to_string(totals.passed) + " passed, " + std::to_string(totals.failed) + " failed";
}

}  // namespace

// Builds the lines and counts for one command without printing, so the caller can drop the lines
// not marked as failure. What is counted depends on the kind: a setup or a look can only add a
// failure, an action with a result counts only when the line has an expectation, and a check
// counts as either passed or failed.
CommandReport ReportOutcome(std::string_view file, const Command& command, const Outcome& outcome,
                            size_t dataBytes)
{
    CommandReport report;
    const std::string head = std::to_string(command.line) + ": " + command.text;
    auto say = [&report](std::string text) { report.lines.push_back({std::move(text), false}); };
    auto fail = [&](const std::string& message, const std::vector<std::string>& details) {
        ++report.failed;
        report.lines.push_back({FailLine(file, command.line, message), true});
        for (const std::string& detail : details) {
            report.lines.push_back({"    " + detail, true});
        }
    };
    auto count = [&](const std::optional<std::string>& failure, const std::vector<std::string>& details) {
        if (failure) {
            fail(*failure, details);
        } else {
            ++report.passed;
        }
    };
    switch (command.definition->kind) {
    case CommandKind::Setup:
        say(head);
        if (outcome.failure) {
            fail(*outcome.failure, outcome.lines);
        }
        break;
    case CommandKind::Action:
        if (!outcome.result) {
            // Could not be done (no handle open, no child yet): no result to show or compare.
            say(head);
            // Fails whatever the line expects, even an error status, because there is no status to
            // compare. The outcome's own reason goes first, then the hang, then the general text.
            fail(outcome.failure.value_or(outcome.hung ? "hang" : "the action gave no result"), outcome.lines);
            break;
        }
        say(ResultLine(command.line, command.text, *outcome.result, dataBytes));
        if (command.expected) {
            count(CheckExpected(*command.expected, *outcome.result, dataBytes), {});
        }
        break;
    case CommandKind::Check:
        // A failed check gets no head line; its FAIL line already names the file and line.
        if (!outcome.failure) {
            say(head + " -> ok");
        }
        count(outcome.failure, outcome.lines);
        break;
    case CommandKind::Look:
        say(head);
        // What a look found goes out as ordinary lines, so quiet hides it, while a failure of the
        // look itself is still shown.
        for (const std::string& line : outcome.lines) {
            say("    " + line);
        }
        if (outcome.failure) {
            fail(*outcome.failure, {});
        }
        break;
    }
    return report;
}

void Console::Line(std::string_view text)
{
    // Held over text, line end and flush, so lines from different threads do not mix. The flush
    // passes each line on at once instead of leaving it in the stream's buffer.
    std::lock_guard lock(mutex_);
    out_ << text << '\n';
    out_.flush();
}

ScriptTotals RunScript(const Script& script, const RunOptions& options, Console& console, RunHealth* health)
{
    ScriptRun run(script, options, console);
    const ScriptTotals totals = run.Run();
    // Read while run still exists, because its machine goes away when this function returns.
    if (health != nullptr) {
        *health = run.Health();
    }
    return totals;
}

bool ReportParseErrors(const std::vector<Script>& scripts, std::ostream& err)
{
    // Goes through all scripts instead of returning at the first error, so one attempt shows every
    // mistake.
    bool unreadable = false;
    for (const Script& script : scripts) {
        for (const ParseError& error : script.errors) {
            err << error.Text() << "\n";
            unreadable = true;
        }
    }
    return unreadable;
}

int RunScripts(const std::vector<Script>& scripts, const RunOptions& options, std::ostream& out,
               std::ostream& err)
{
    // A bad line in the last script keeps even the first from running.
    if (ReportParseErrors(scripts, err)) {
        return 2;
    }
    Console console(out);
    ScriptTotals all;
    for (const Script& script : scripts) {
        if (!options.quiet) {
            console.Line("== " + script.file);
        }
        const ScriptTotals totals = RunScript(script, options, console);
        // With a single script this line would only repeat the final summary.
        if (scripts.size() > 1 && !options.quiet) {
            console.Line(script.file + ": " + Summary(totals));
        }
        all.passed += totals.passed;
        all.failed += totals.failed;
    }
    console.Line(Summary(all));
    // Only failures decide: a script that checks nothing and fails nowhere gives "0 passed, 0
    // failed" and status 0.
    return all.failed > 0 ? 1 : 0;
}

}  // namespace vxa::tools
