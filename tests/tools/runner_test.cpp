// The runner end to end on small scripts: what it prints, how it counts, and
// how a breach ends a script. Each script runs on a fresh machine with the
// verifier on; the exit status is 1 on any breach.
#include <gtest/gtest.h>

#include <sstream>

#include "platform/host/machine.h"
#include "sim/sim_machine.h"
#include "tools/runner.h"

namespace vxa::tools {
namespace {

// What one call of RunText gave: the exit status and the text of the two streams, kept apart.
struct RunResult {
    int status;
    std::string output;
    std::string errors;

    // Matches the exact text, line ends and indents included, so one string that spans two lines
    // also proves that they follow each other directly.
    bool Has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

// Runs one script under the name t.vxs, which is why the FAIL lines below start with it. Parse
// errors are not checked here: such a source gives status 2 and an empty output.
RunResult RunText(const std::string& source, RunOptions options = {})
{
    std::vector<Script> scripts;
    scripts.push_back(ParseScript(source, "t.vxs", "."));
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunScripts(scripts, options, out, err);
    return {status, out.str(), err.str()};
}

TEST(Runner, PrintsResultLinesDebuggerOutputAndTheCount)
{
    const RunResult run = RunText(
        "load => STATUS_SUCCESS\n"
        "add\n"
        "expect fdo AsicBaudRates {921600}\n"
        "dt FDO_EXTENSION\n"
        "unload => STATUS_SUCCESS\n"
        "expect leaks 0\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.Has("1: load -> STATUS_SUCCESS (0x00000000) 0 bytes\n")) << run.output;
    EXPECT_TRUE(run.Has("  dbg| Driver: vxagnss: OS: ")) << run.output;
    EXPECT_TRUE(run.Has("2: add -> STATUS_SUCCESS (0x00000000) 0 bytes\n")) << run.output;
    EXPECT_TRUE(run.Has("3: expect fdo AsicBaudRates {921600} -> ok\n")) << run.output;
    // The text runs over the line end, so the dump has to follow its command at once, with the
    // fields in from the margin.
    EXPECT_TRUE(run.Has("4: dt FDO_EXTENSION\n    ChildListLock = 0x")) << run.output;
    EXPECT_TRUE(run.Has("    AsicBaudRates = {921600}\n")) << run.output;
    EXPECT_TRUE(run.Has("  dbg| -DriverCleanup: Unloaded Driver: vxagnss")) << run.output;
    // Four expectations: two "=>" and two expect lines.
    EXPECT_TRUE(run.output.ends_with("\n4 passed, 0 failed\n")) << run.output;
}

TEST(Runner, AFailedExpectationIsReportedAndTheRunGoesOn)
{
    const RunResult run = RunText(
        "load => STATUS_TIMEOUT\n"
        "add\n"
        "expect fdo AsicBaudRates {115200, 921600}\n"
        "expect dbgprint \"no such line\"\n"
        "expect no-dbgprint \"Driver: vxagnss: OS:\"\n"
        "expect leaks 0\n"
        "unload\n"
        "expect leaks 0\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.Has("FAIL t.vxs:1: expected STATUS_TIMEOUT, got STATUS_SUCCESS\n")) << run.output;
    EXPECT_TRUE(run.Has("FAIL t.vxs:3: expected AsicBaudRates = {115200, 921600}, got {921600}\n")) << run.output;
    EXPECT_TRUE(run.Has("FAIL t.vxs:4: expected a debugger line containing \"no such line\", got none\n"))
        << run.output;
    EXPECT_TRUE(run.Has("FAIL t.vxs:5: expected no debugger line containing \"Driver: vxagnss: OS:\", got \"Driver: "
                        "vxagnss: OS: \"\n"))
        << run.output;
    // Before unload the driver's objects are alive, listed by type and site.
    EXPECT_TRUE(run.Has("FAIL t.vxs:6: expected 0 leaks, got ")) << run.output;
    // The check ends before the site itself, which depends on where the object is created in the
    // source.
    EXPECT_TRUE(run.Has("    WDFDEVICE created at ")) << run.output;
    EXPECT_TRUE(run.output.ends_with("\n1 passed, 5 failed\n")) << run.output;
}

TEST(Runner, TraceEventsPrintWhenEnabledAndAreSearchedEitherWay)
{
    const RunResult printed = RunText(
        "trace enable 0x1 information\n"
        "load\n"
        "expect trace \"driver object created\"\n"
        "expect no-trace \"never traced\"\n");
    EXPECT_EQ(printed.status, 0) << printed.output;
    EXPECT_TRUE(printed.Has("  trc| ")) << printed.output;

    // Switching the printing off only hides the events. They are still recorded, so the search
    // finds the same text as above.
    const RunResult quiet = RunText(
        "trace enable 0x1 information\n"
        "trace print off\n"
        "load\n"
        "expect trace \"driver object created\"\n");
    EXPECT_EQ(quiet.status, 0) << quiet.output;
    EXPECT_FALSE(quiet.Has("  trc| ")) << quiet.output;

    // Nothing is enabled by default, unless the run enables it.
    const RunResult untraced = RunText("load\nexpect no-trace \"driver object created\"\n");
    EXPECT_EQ(untraced.status, 0) << untraced.output;
    RunOptions options;
    // The same setting as the script's trace enable line, given from outside: the mask 0x1 and
    // level 4, which is what the parser makes of the word information.
    options.trace = std::make_pair(0x1u, static_cast<UCHAR>(4));
    const RunResult traced = RunText("load\nexpect trace \"driver object created\"\n", options);
    EXPECT_EQ(traced.status, 0) << traced.output;
}

TEST(Runner, ExpectationsOnOutputLookAtTheCurrentDriverSession)
{
    // The first session prints lines with vxagnss in them, so the no-dbgprint check passes only
    // because the second load starts a new session. The name given to load then appears in the new
    // session's output.
    const RunResult run = RunText(
        "load\n"
        "unload\n"
        "load \"Other\"\n"
        "expect no-dbgprint \"Driver: vxagnss:\"\n"
        "expect dbgprint \"Driver: Other: Other\"\n");
    EXPECT_EQ(run.status, 0) << run.output;
}

TEST(Runner, WhatTheScriptLeavesLoadedIsUnloadedAtItsEnd)
{
    // Leaving the driver loaded is no failure by itself, so the status stays 0.
    const RunResult run = RunText("load\nadd\n");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.Has("end of script: unloading the driver\n  dbg| -DriverCleanup: ")) << run.output;
}

TEST(Runner, ABreachFailsTheScriptAndStopsIt)
{
    RunOptions options;
    options.prepare = [](sim::SimMachine& machine) {
        machine.Host().Checks().Report("DoubleCompletion", "WDFREQUEST 0x1234", CallSite::current(), "completed twice");
    };
    const RunResult run = RunText("load\nadd\nexpect leaks 0\n", options);
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.Has("FAIL t.vxs:1: verifier breach, the run of this script stops\n")) << run.output;
    EXPECT_TRUE(run.Has("DoubleCompletion")) << run.output;
    EXPECT_FALSE(run.Has("2: add")) << run.output;
    EXPECT_TRUE(run.output.ends_with("\n0 passed, 1 failed\n")) << run.output;
}

// A breach at any instant of a busy run ends it in order: the report, then
// the handles closed and the driver unloaded before the machine is taken
// apart (no thread left running driver code on it), the summary line and
// exit status 1. CTest runs this under the sanitizers too.
TEST(Runner, ABreachAtAnyInstantOfABusyRunEndsItInOrder)
{
    // Leaves requests pending at several points (N, R, W and R2) and goes through sleep and wake,
    // so the breach meets different work in progress. There are no expectations in it, so the
    // totals show the breach alone.
    const std::string hub =
        "trace print off\nload\nadd\nstart\nchild ioctl IOCTL_SYSPWR_STATE out 8 async as N\nopen\n"
        "ioctl IOCTL_GPS_SET_GPIO in x:0101\nioctl IOCTL_GPS_SET_GPIO in x:0001\nwrite \"$PVXA*00\\r\\n\"\n"
        "read 4096 async as R\nwrite \"$PVXA*00\\r\\n\" async as W\nadvance 300ms\nread 4096\nidle\n"
        "read 100 async as R2\nadvance 200ms\nsleep\nwake\nread 4096\nclose\nunload\n";
    // Takes COM3 away in the middle of the run, adds COM4 and ends with a surprise removal, so the
    // stop can also fall while the port is gone.
    const std::string comPort =
        "trace print off\nreg add DEVICE /v ResourceConfig /t REG_BINARY /d 04\ncomport add COM3 acpi chip\n"
        "load\nadd\nstart\nopen\nwrite \"$PVXA*00\\r\\n\"\nread 4096 async as R\nadvance 300ms\n"
        "comport remove COM3\nread 100\ncomport add COM4 acpi chip\nread 4096\nadvance 500ms\n"
        "surprise-remove\nadvance 1s\nclose\nunload\n";
    // Walks over pointers so that the comparison with &hub below can tell which script is running.
    for (const std::string* source : {&hub, &comPort}) {
        // Fifteen instants for each of two scripts make thirty runs, each on its own machine. A
        // script has to let simulated time reach the instant before it ends; otherwise no breach
        // is reported and the checks fail.
        for (int ms = 100; ms <= 1500; ms += 100) {
            RunOptions options;
            options.prepare = [ms](sim::SimMachine& machine) {
                Scheduler& clock = machine.Host().Clock();
                // The timer takes a point in time, not a delay, so the current time is added: with
                // ms at 300 it fires 300 simulated milliseconds after the preparation. The
                // callback keeps a reference to the machine's checks, which works because the
                // clock that runs it belongs to the same machine.
                clock.AddTimer(clock.Now() + ms * kTicksPerMillisecond, [&checks = machine.Host().Checks()] {
                    checks.Report("DoubleCompletion", "WDFREQUEST planted", CallSite::current(), "completed twice");
                });
            };
            const RunResult run = RunText(*source, options);
            // Thirty runs share these checks, so each message names the script and the instant.
            const std::string what = (source == &hub ? "hub, breach at " : "COM port, breach at ") +
                                     std::to_string(ms) + " ms\n" + run.output;
            EXPECT_EQ(run.status, 1) << what;
            EXPECT_TRUE(run.Has("verifier breach, the run of this script stops")) << what;
            EXPECT_TRUE(run.Has("the run stopped: closing its handles and unloading the driver")) << what;
            EXPECT_TRUE(run.Has("dbg| -DriverCleanup: Unloaded")) << what;
            // Closing the handles and unloading must add no failure of their own, so the count
            // stays at one.
            EXPECT_TRUE(run.output.ends_with("\n0 passed, 1 failed\n")) << what;
        }
    }
}

// A hang stops the run the same way; the run is judged as it stood at the
// stop (hung, driver loaded), while its device's objects are reclaimed by
// the unload rather than left for the machine's teardown.
TEST(Runner, AHangEndsTheRunInOrderAndTheDriverIsStillUnloaded)
{
    const Script script = ParseScript("trace print off\nload\nadd\nstart\n"
                                      "child ioctl IOCTL_SYSPWR_STATE out 8 async as N\nopen\n"
                                      "read 500 async as R\nwait N\n",
                                      "t.vxs", ".");
    std::ostringstream out;
    Console console(out);
    RunHealth health;
    // Calls RunScript directly instead of going through RunText, because the state of the run
    // comes back through the health argument.
    const ScriptTotals totals = RunScript(script, {}, console, &health);
    EXPECT_EQ(totals.failed, 1u);
    EXPECT_TRUE(health.hung);
    EXPECT_TRUE(health.driverLoaded);
    const std::string output = out.str();
    EXPECT_NE(output.find("FAIL t.vxs:8: hang: 'wait N' can no longer finish"), std::string::npos) << output;
    // This position is where the next two searches start, so they look only at what was printed
    // after the stop.
    const size_t stop = output.find("the run stopped: closing its handles and unloading the driver");
    // Has to end the test on failure: a search that starts at npos finds nothing, and the check
    // for no verifier line would then pass without having looked.
    ASSERT_NE(stop, std::string::npos) << output;
    EXPECT_NE(output.find("dbg| -DriverCleanup: Unloaded", stop), std::string::npos) << output;
    EXPECT_EQ(output.find("verifier:", stop), std::string::npos) << "the shutdown found nothing more: " << output;
}

TEST(Runner, ASetupOrAnActionThatCannotBeDoneFailsAndTheRunGoesOn)
{
    // Three cases in one: a setup that has no key to delete, an action without an open handle, and
    // a load that still works after both.
    const RunResult run = RunText("reg delete RADIO\nread 4 => STATUS_SUCCESS\nload => STATUS_SUCCESS\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.Has("FAIL t.vxs:1: no registry key ")) << run.output;
    // No arrow follows the command, since there is no result to show. The reason is reported
    // instead of a comparison with the expected status.
    EXPECT_TRUE(run.Has("2: read 4\nFAIL t.vxs:2: no open handle (open first)\n")) << run.output;
    EXPECT_TRUE(run.Has("3: load -> STATUS_SUCCESS")) << run.output;
}

TEST(Runner, ScriptsThatCannotBeParsedRunNothingAndExitWithTwo)
{
    // The good script stands between the bad ones, so its silence shows that the errors of the
    // whole list are gathered before anything runs.
    std::vector<Script> scripts;
    scripts.push_back(ParseScript("load\nbogus\nadd => NOPE\nexpect fdo OpenCont 0\nlod\nexpect nmae\n", "bad.vxs",
                                  "."));
    scripts.push_back(ParseScript("load => STATUS_SUCCESS\n", "good.vxs", "."));
    scripts.push_back(LoadScript("/nonexistent/none.vxs"));
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(RunScripts(scripts, {}, out, err), 2);
    EXPECT_EQ(out.str(), "") << "nothing runs, not even good.vxs";
    const std::string errors = err.str();
    // Every bad line of a file is reported, not just the first. A hint appears only where a known
    // word is close: lod gets one, while the line end right after 'bogus' shows that it gets none.
    for (const char* reason : {"bad.vxs:2: unknown command 'bogus'\n",
                               "bad.vxs:3: after '=>': expected a status name or number, not 'NOPE'\n",
                               "bad.vxs:4: FDO_EXTENSION has no field 'OpenCont' (did you mean 'OpenCount'?)",
                               "bad.vxs:5: unknown command 'lod' (did you mean 'load'?)",
                               "bad.vxs:6: unknown command 'expect nmae' (did you mean 'nmea'?)",
                               "/nonexistent/none.vxs: cannot read the script"}) {
        EXPECT_NE(errors.find(reason), std::string::npos) << reason << "\n" << errors;
    }
}

// A chip at another rate than the line: what is read is garbage, and the
// check counts it, with or without a '$' among it.
TEST(Runner, ExpectNmeaCountsGarbageAsOutsideSentences)
{
    const RunResult run = RunText(
        "chip baud 115200\nload\nadd\nstart\nopen\nioctl IOCTL_GPS_SET_GPIO in x:0101\n"
        "ioctl IOCTL_GPS_SET_GPIO in x:0001\nwrite \"\\r\\n\"\nadvance 2s\nread 64\nexpect nmea 1\n");
    EXPECT_EQ(run.status, 1) << run.output;
    const size_t fail = run.output.find("FAIL t.vxs:11: expected at least 1 whole sentences");
    // Without a match the search below would start at npos and pass without looking.
    ASSERT_NE(fail, std::string::npos) << run.output;
    // The leading space matters: without it, a count such as 10 would match as well.
    EXPECT_EQ(run.output.find(" 0 bytes outside sentences", fail), std::string::npos) << run.output;
}

TEST(Runner, ResultLinesShowASetNumberOfDataBytesAndQuietShowsOnlyFailures)
{
    const std::string script =
        "load\nadd\nstart\nopen\nioctl IOCTL_GPS_SET_GPIO in x:0101\nioctl IOCTL_GPS_SET_GPIO in x:0001\n"
        "write \"\\r\\n\"\nadvance 2s\nread 4096\nexpect fdo OpenCount 7\nclose\n";
    const RunResult normal = RunText(script);
    const size_t read = normal.output.find("9: read 4096 -> STATUS_SUCCESS");
    ASSERT_NE(read, std::string::npos) << normal.output;
    // Cuts out the one result line, so the length limit is not measured on the whole output.
    const std::string line = normal.output.substr(read, normal.output.find('\n', read) - read);
    // The shortened text closes its quote before the dots and the number of bytes left out.
    EXPECT_NE(line.find("\" ... (+"), std::string::npos) << line;
    EXPECT_LT(line.size(), 200u) << line;

    RunOptions full;
    // Lifts the limit, so neither this read nor another result line may be cut.
    full.dataBytes = kAllData;
    const RunResult all = RunText(script, full);
    EXPECT_EQ(all.output.find(" ... (+"), std::string::npos);
    EXPECT_NE(all.output.find("$GPGGA"), std::string::npos) << all.output;

    RunOptions quiet;
    quiet.quiet = true;
    const RunResult failures = RunText(script, quiet);
    EXPECT_EQ(failures.status, 1);
    // Compares the whole output, so a single extra line fails the test. The empty line that comes
    // before the totals in a normal run is gone too.
    EXPECT_EQ(failures.output, "FAIL t.vxs:10: expected OpenCount = 7, got 1\n0 passed, 1 failed\n");
}

}  // namespace
}  // namespace vxa::tools
