/*
 * Runs the simulator's command line inside the test process and judges it as a shell user would:
 * by exit status, standard output and standard error. Invoke feeds an argument list to
 * RunCommandLine with two string streams in place of the real ones, and the tests search the
 * captured text for fragments instead of comparing it whole. The statuses they hold it to are 0
 * for success, 1 for a script that ran and failed, and 2 for a mistake in the arguments or an
 * unreadable script. The exploration test also writes its own scripts into a temporary folder and
 * removes it at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "tools/cli.h"

namespace vxa::tools {
namespace {

struct Invocation {
    int status;
    std::string out;
    std::string err;
};

// The arguments leave out the program's name: the first element is already the verb or an option.
// Each call gets fresh streams, so one call's text cannot satisfy a check on another.
Invocation Invoke(std::vector<std::string> arguments)
{
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunCommandLine(arguments, out, err);
    return {status, out.str(), err.str()};
}

TEST(CommandLine, HelpAndVersion)
{
    const Invocation help = Invoke({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: vxagnss-sim"), std::string::npos);
    EXPECT_NE(help.out.find("Exit statuses: 0 success"), std::string::npos) << help.out;

    // Each verb has its own help; only run's lists the scenario language.
    const Invocation run = Invoke({"run", "--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.out.find("fail CALL [STATUS] [nth N] [times N] [ARG=VALUE]"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("reg add KEY [/v NAME] [/ve] [/t TYPE] [/d DATA] [/f]"), std::string::npos) << run.out;
    // run is left out because it is the one verb whose help must contain the scenario commands,
    // which the loop forbids in the others. The last check ties the two levels together: a verb
    // with its own help must also be named in the general help.
    for (const char* verb : {"demo", "serve", "sweep", "ctl"}) {
        const Invocation own = Invoke({verb, "--help"});
        EXPECT_EQ(own.status, 0) << verb;
        EXPECT_NE(own.out.find(std::string("usage: vxagnss-sim ")), std::string::npos) << own.out;
        EXPECT_NE(own.out.find("Exit status: 0 "), std::string::npos) << own.out;
        EXPECT_EQ(own.out.find("fail CALL"), std::string::npos) << verb << " repeats the scenario commands";
        EXPECT_NE(help.out.find(verb), std::string::npos) << verb;
    }

    const Invocation version = Invoke({"--version"});
    EXPECT_EQ(version.status, 0);
    // rfind from position 0 can match only at the very start, so this is a prefix test. The next
    // check asks for some digit and no particular number, so a new version leaves the test valid.
    EXPECT_EQ(version.out.rfind("vxagnss-sim ", 0), 0u);
    EXPECT_NE(version.out.find_first_of("0123456789"), std::string::npos);
}

TEST(CommandLine, MistakesExitWithTwoAndSayWhy)
{
    // Each message is a fragment that standard error must contain. Options are tried both before
    // and after the verb. Rows naming x.vxs need no such file: the bad option has to be what is
    // reported, and the one-line check below leaves no room for a second complaint. In 0999 the
    // digit 9 is not octal; in 0x3FF:loud the flags are a number and the level is not.
    const struct {
        std::vector<std::string> arguments;
        const char* message;
    } cases[] = {
        {{"frobnicate"}, "unknown verb 'frobnicate'"},
        {{"sever", "--pty", "/tmp/x"}, "unknown verb 'sever' (did you mean 'serve'?)"},
        {{"run", "--quite", "x.vxs"}, "unknown option '--quite' (did you mean '--quiet'?)"},
        {{"--data-bytes", "many", "run", "x.vxs"}, "--data-bytes takes a number of bytes"},
        {{"serve", "--pty", "/tmp/x", "--mode", "0999"}, "--mode takes permissions in octal"},
        {{"serve", "--pty", "/nonexistent/dir/gnss"}, "the folder /nonexistent/dir does not exist"},
        {{"serve", "--pty", "/etc/hostname"}, "exists and is not a link of an earlier serve"},
        {{"ctl", "/nonexistent/ctl.sock", "sleep"}, "cannot reach a serve at /nonexistent/ctl.sock"},
        {{"sweep", "/nonexistent/none.vxs"}, "/nonexistent/none.vxs: cannot read the script"},
        {{"run"}, "run needs at least one script"},
        {{"--trace"}, "--trace needs FLAGS[:LEVEL]"},
        {{"--trace", "lots", "run", "x.vxs"}, "--trace takes FLAGS[:LEVEL]"},
        {{"--trace", "0x3FF:loud", "demo"}, "--trace takes FLAGS[:LEVEL]"},
        {{"--colour"}, "unknown option '--colour'"},
        {{"demo", "extra"}, "demo takes no arguments"},
        {{"serve"}, "serve takes --pty PATH [--board-script FILE]"},
        {{"ctl", "/tmp/x.sock"}, "ctl takes SOCKET COMMAND..."},
        {{"sweep"}, "sweep takes one script"},
        {{"--jobs", "0", "sweep", "x.vxs"}, "--jobs takes a number of runs from 1 to 256"},
        {{"--explore", "0", "run", "x.vxs"}, "--explore takes a number of seeds from 1 to 1000000"},
        {{"--seed", "many", "run", "x.vxs"}, "--seed takes a number"},
        {{"--strategy", "fair", "run", "x.vxs"}, "--strategy takes random or pct, not 'fair'"},
        {{"fuzz", "x.vxs"}, "fuzz takes no scripts: it writes its own"},
        {{"--runs", "0", "fuzz"}, "--runs takes a number from 1 to 1000000"},
    };
    for (const auto& c : cases) {
        const Invocation run = Invoke(c.arguments);
        EXPECT_EQ(run.status, 2) << c.message;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Exactly one newline means one finished line: a message followed by the usage text would
        // fail here, and so would one without a line end.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
        EXPECT_EQ(run.out, "") << c.message;
    }
}

// --explore runs a script under one seed after another and stops at the
// first that fails, printing the command that replays it; --seed replays.
TEST(CommandLine, ExploreTriesSeedsAndNamesTheOneThatFails)
{
    // The process id keeps test processes running at the same time out of each other's folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vxa-explore-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string good = (folder / "good.vxs").string();
    const std::string bad = (folder / "bad.vxs").string();
    // The stream is a temporary, destroyed at the end of the statement, so the script is flushed
    // and closed before a run reads it.
    std::ofstream(good) << "load\nadd => STATUS_SUCCESS\nstart => STATUS_SUCCESS\nunload\nexpect leaks 0\n";
    std::ofstream(bad) << "load\nadd => STATUS_TIMEOUT\n";

    // Without --seed the count starts at 1, so this tries seeds 1, 2 and 3. The report shows the
    // pct strategy as its priority depth.
    const Invocation passing = Invoke({"run", "--explore", "3", "--strategy", "pct", good});
    EXPECT_EQ(passing.status, 0) << passing.out;
    EXPECT_NE(passing.out.find(good + ": 3 seeds from 1 (priority depth 3), every run passed"), std::string::npos)
        << passing.out;

    // Five seeds from 40 would reach 44, but the script expects a timeout from an add that
    // succeeds, so seed 40 fails already and is the one named. With no --strategy the report says
    // random walk, and the replay command carries only the seed.
    const Invocation failing = Invoke({"run", "--explore", "5", "--seed", "40", bad});
    EXPECT_EQ(failing.status, 1);
    EXPECT_NE(failing.out.find("FAIL "), std::string::npos) << failing.out;
    EXPECT_NE(failing.out.find(bad + ": seed 40, random walk fails (1 failed); replay: vxagnss-sim run --seed 40 " +
                               bad),
              std::string::npos)
        << failing.out;

    // A seed without --explore makes a single run, and the output then describes the exploration
    // it used.
    const Invocation replay = Invoke({"run", "--seed", "40", "--strategy", "pct", good});
    EXPECT_EQ(replay.status, 0);
    EXPECT_NE(replay.out.find("exploration: seed 40, priority depth 3, "), std::string::npos) << replay.out;
    std::filesystem::remove_all(folder);
}

TEST(CommandLine, RunExitsWithTwoForAnUnreadableScript)
{
    const Invocation run = Invoke({"run", "/nonexistent/none.vxs"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("/nonexistent/none.vxs: cannot read the script"), std::string::npos) << run.err;
}

TEST(CommandLine, TheDemoTellsTheDriversLifeFromLoadToALeakFreeUnload)
{
    // No arguments at all must behave like the verb demo. The first element spells out its type
    // because the type of the braced list is deduced from it.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"demo"}}) {
        const Invocation demo = Invoke(arguments);
        EXPECT_EQ(demo.status, 0) << demo.out;
        for (const char* told : {"prepare-hardware: STATUS_SUCCESS", "IOCTL_GPS_SET_GPIO x:0101", " UTC 2026-12-22, ",
                                 "D0Exit for PowerActionSleep", "D0Entry for ",
                                 "Left behind: 0 framework objects, 0 pool blocks."}) {
            EXPECT_NE(demo.out.find(told), std::string::npos) << told << "\n" << demo.out;
        }
    }
    // Options without a verb still run something: flags 0x1 at level 4 must bring trace lines into
    // standard output.
    EXPECT_NE(Invoke({"--trace", "0x1:4"}).out.find("trace| "), std::string::npos);
}

}  // namespace
}  // namespace vxa::tools
