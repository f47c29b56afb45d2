/*
 * Tests a script under injected failures by running it in forked child processes, first unchanged
 * and then once for each chosen fault point. A child sends a line-based report through a pipe; the
 * parent polls the pipes, reaps the children and turns report and exit status into a verdict. The
 * unchanged run must come out clean first, because its report supplies the points that the later
 * runs are numbered by. A run number is one above its point's index, and 0 is the unchanged run.
 * Verdicts stay in the order of the runs and decide the summary and the exit status.
 */
#include "tools/sweep.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <ostream>
#include <sstream>

#ifdef VXA_COVERAGE
// A run's process ends with _exit, which skips the coverage counters' own
// exit handler; they are written out first, so the sweep's runs count.
extern "C" void __gcov_dump();
#endif

namespace vxa::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Caps the detail records of one report; matching lines after the fortieth are not sent.
constexpr size_t kMaxDetails = 40;

std::string PointText(const FaultPoint& point) { return point.call + "#" + std::to_string(point.occurrence); }

// Gives the point as a script line: the point shown as X#3 by PointText becomes "fail X nth 3".
std::string ReproduceText(const FaultPoint& point)
{
    return "fail " + point.call + " nth " + std::to_string(point.occurrence);
}

// Repeats write until the whole text is out, since a pipe may take only part of it. An interrupted
// write is tried again; any other failure ends the report early without a word, and the parent
// judges what it got.
void WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        done += static_cast<size_t>(written);
    }
}

// The child's side: one run, then its health, the points it reached and
// the lines that explain a failure, one record a line.
[[noreturn]] void RunChild(const Script& script, const RunOptions& options, int fd)
{
    std::ostringstream output;
    RunHealth health;
    {
        // The inner scope destroys the console before output is read below.
        Console console(output);
        RunScript(script, options, console, &health);
    }
    // Judge reads these four numbers back by position: breaches, hung, loaded, leaks. A change of
    // order here needs the same change there.
    std::string report = "health " + std::to_string(health.breaches) + " " + std::to_string(health.hung ? 1 : 0) +
                         " " + std::to_string(health.driverLoaded ? 1 : 0) + " " + std::to_string(health.leaks) + "\n";
    for (const FaultPoint& point : health.reached) {
        report += "reached " + point.call + " " + std::to_string(point.occurrence) + "\n";
    }
    for (const FaultPoint& point : health.injected) {
        report += "injected " + point.call + " " + std::to_string(point.occurrence) + "\n";
    }
    // What the runner said about breaches, hangs and leaks: its FAIL lines
    // and the indented details under them.
    std::istringstream lines(output.str());
    size_t details = 0;
    bool keep = false;
    for (std::string line; std::getline(lines, line) && details < kMaxDetails;) {
        if (line.starts_with("FAIL ")) {
            // A FAIL line decides for itself and for the indented lines under it. Other failures,
            // such as a missed expectation, switch keep off, so their details are left out as
            // well.
            keep = line.find("verifier breach") != std::string::npos || line.find("hang:") != std::string::npos ||
                   line.find("leaks") != std::string::npos;
        } else if (!line.starts_with("    ")) {
            // A line that is neither FAIL nor indented ends the block, so later indented text is
            // not taken for its details.
            keep = false;
            continue;
        }
        if (keep) {
            report += "detail " + line + "\n";
            ++details;
        }
    }
    WriteAll(fd, report);
    close(fd);
#ifdef VXA_COVERAGE
    __gcov_dump();
#endif
    // The forked child holds copies of the parent's buffers and static objects. Leaving with _exit
    // keeps it from flushing or destroying them a second time.
    _exit(0);
}

struct Verdict {
    // Starts as false, so a run whose process could not be started counts as not clean without
    // further work.
    bool clean = false;
    // The failure made something the script waits for later impossible:
    // the machine went quiet with every thread idle. Ends cleanly.
    bool impossible = false;
    // Empty for an ordinary clean end; set for every unclean one and for an impossible one.
    std::string why;
    std::vector<std::string> details;
    std::vector<FaultPoint> reached;
    bool injected = false;
};

// A hang the script's own later expectations caused: besides the script's
// wait, every blocked thread the report names waits for its next piece of
// work (a work queue's next item, a hardware model's idle wait).
bool OnlyTheScriptWaits(const std::vector<std::string>& details)
{
    bool listed = false;
    for (const std::string& line : details) {
        const size_t waits = line.find("\" waits for ");
        if (waits == std::string::npos) {
            continue;
        }
        listed = true;
        // The searched text, from the closing quote to the last space, is 12 characters long, so
        // what starts at the name of the thing waited for.
        const std::string what = line.substr(waits + 12);
        // The size test asks for something before " idle", which is itself 5 characters.
        const bool idle = what == "the next work item" || what == "the next timer" ||
                          (what.size() > 5 && what.ends_with(" idle"));
        if (!idle) {
            return false;
        }
    }
    // With no thread listed there is no evidence that the machine was idle, so the hang counts as
    // a real one.
    return listed;
}

// Reads what a child reported and how it ended.
Verdict Judge(const std::string& report, int waitStatus, bool stuck, std::chrono::seconds limit)
{
    Verdict verdict;
    bool reported = false;
    size_t breaches = 0;
    size_t leaks = 0;
    int hung = 0;
    int loaded = 0;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "health") {
            // Becomes true only if all four numbers parse; a health line cut short leaves the run
            // as one that ended without reporting.
            reported = static_cast<bool>(fields >> breaches >> hung >> loaded >> leaks);
        } else if (kind == "reached" || kind == "injected") {
            FaultPoint point{};
            if (fields >> point.call >> point.occurrence) {
                if (kind == "injected") {
                    verdict.injected = true;
                }
                // A call reached n times is n points.
                for (ULONG occurrence = 1; kind == "reached" && occurrence <= point.occurrence; ++occurrence) {
                    // A record "reached X 3" adds X#1, X#2 and X#3, each of which can later get a
                    // run of its own.
                    verdict.reached.push_back(FaultPoint{point.call, occurrence});
                }
            }
        } else if (kind == "detail") {
            // Skips "detail " (7 characters) and keeps the rest as it is, including the
            // indentation that the field reader would drop.
            verdict.details.push_back(line.substr(7));
        }
    }
    // The first matching cause wins, so the order matters. A stuck child was killed with SIGKILL
    // and would otherwise be called a crash, and the reported numbers only count once the process
    // is known to have ended normally. Leaks are named last, when the driver did get unloaded.
    if (stuck) {
        verdict.why = "did not finish within " + std::to_string(limit.count()) + " s of wall time";
    } else if (WIFSIGNALED(waitStatus)) {
        verdict.why = "crashed: " + std::string(strsignal(WTERMSIG(waitStatus)));
    } else if (!WIFEXITED(waitStatus) || WEXITSTATUS(waitStatus) != 0) {
        verdict.why = "ended with exit status " + std::to_string(WEXITSTATUS(waitStatus));
    } else if (!reported) {
        verdict.why = "ended without reporting";
    } else if (breaches > 0) {
        verdict.why = std::to_string(breaches) + " verifier breach" + (breaches > 1 ? "es" : "");
    } else if (hung != 0 && OnlyTheScriptWaits(verdict.details)) {
        verdict.clean = true;
        verdict.impossible = true;
        verdict.why = "impossible: the script waits for what the failure ruled out, the machine idle";
    } else if (hung != 0) {
        verdict.why = "hang";
    } else if (loaded != 0) {
        verdict.why = "the driver was still loaded at the end";
    } else if (leaks > 0) {
        verdict.why = std::to_string(leaks) + " framework object" + (leaks > 1 ? "s" : "") +
                      " or pool block" + (leaks > 1 ? "s" : "") + " left alive";
    } else {
        verdict.clean = true;
    }
    return verdict;
}

struct Child {
    size_t index = 0;  // 0: the run as written; i: the run that fails point i-1
    pid_t pid = -1;
    // Read end of the child's pipe. Poll sets it to -1 when reading is over, which tells RunAll to
    // reap the child.
    int fd = -1;
    std::string report;
    Clock::time_point started;
    bool stuck = false;
};

// Holds the points found by the first run, which OptionsFor and Progress look up by run number.
// Script, options and stream are kept by reference and must outlive the object.
class Sweep {
public:
    Sweep(const Script& script, const SweepOptions& options, std::ostream& out)
        : script_(script), options_(options), out_(out)
    {
    }

    int Run()
    {
        out_ << "sweep of " << script_.file << ": a run as written, to find the injection points\n";
        const Verdict plain = RunAll({0}).front();
        // As written, no failure can be what made the script's wait impossible.
        if (!plain.clean || plain.impossible) {
            // The stored reason for an impossible run speaks of a failure, but nothing was
            // injected here, so it is called a plain hang.
            out_ << "the run as written does not end cleanly (" << (plain.impossible ? "hang" : plain.why)
                 << "); no point was swept\n";
            PrintDetails(plain);
            out_ << "0 passed, 1 failed\n";
            return 1;
        }
        // Must be filled before the second RunAll, because every run number above 0 indexes this
        // list.
        points_ = plain.reached;
        std::vector<size_t> runs;
        const size_t swept =
            options_.maxPoints != 0 ? std::min(options_.maxPoints, points_.size()) : points_.size();
        for (size_t i = 0; i < swept; ++i) {
            // Spreads the budget evenly by integer division: 10 points with a budget of 4 give the
            // runs 1, 3, 6 and 8. Without a budget it yields 1, 2, 3 and so on. With no points the
            // loop is not entered, so nothing is divided by zero.
            runs.push_back(1 + i * points_.size() / swept);
        }
        out_ << points_.size() << " injection points reached; one run for each";
        if (swept < points_.size()) {
            out_ << " of " << swept << " spread over them (--max-points)";
        }
        out_ << ", failing it\n";
        const std::vector<Verdict> verdicts = RunAll(runs);
        size_t clean = 0;
        size_t notReached = 0;
        size_t impossible = 0;
        for (const Verdict& verdict : verdicts) {
            clean += verdict.clean ? 1 : 0;
            notReached += verdict.injected ? 0 : 1;
            impossible += verdict.impossible ? 1 : 0;
        }
        const size_t unclean = verdicts.size() - clean;
        out_ << "summary: " << points_.size() << " points, " << verdicts.size() << " swept, " << clean
             << " runs ended cleanly, " << unclean
             << " did not";
        if (notReached > 0) {
            out_ << " (" << notReached << " runs did not reach their point)";
        }
        if (impossible > 0) {
            out_ << "; " << impossible << " of the clean runs stopped where the script waited for what the failure "
                 << "ruled out";
        }
        out_ << "\n" << clean << " passed, " << unclean << " failed\n";
        out_.flush();
        return unclean > 0 ? 1 : 0;
    }

private:
    RunOptions OptionsFor(size_t index) const
    {
        RunOptions options = options_.run;
        // Run 0 keeps the caller's options alone; any other run adds one rule behind the faults
        // already in them, for a single failure at the point's occurrence.
        if (index > 0) {
            const FaultPoint& point = points_[index - 1];
            FaultRule rule;
            rule.call = point.call;
            rule.nth = point.occurrence;
            rule.times = 1;
            options.faults.push_back(rule);
        }
        return options;
    }

    bool Spawn(size_t index, Child* child)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            return false;
        }
        const RunOptions options = OptionsFor(index);
        // Flushed before the fork so the child does not start with a copy of text still waiting to
        // be written.
        out_.flush();
        const pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        if (pid == 0) {
            close(fds[0]);
            RunChild(script_, options, fds[1]);
        }
        // The parent must drop its write end: the pipe reports its end only when no process holds
        // one open. It also keeps children forked later from inheriting it.
        close(fds[1]);
        child->index = index;
        child->pid = pid;
        child->fd = fds[0];
        child->started = Clock::now();
        return true;
    }

    // Runs the given runs, options_.jobs at a time; verdicts in the same order.
    std::vector<Verdict> RunAll(const std::vector<size_t>& runs)
    {
        std::vector<Verdict> verdicts(runs.size());
        std::deque<size_t> waiting;
        for (size_t i = 0; i < runs.size(); ++i) {
            waiting.push_back(i);
        }
        std::vector<Child> active;
        size_t finished = 0;
        // Zero jobs would never start a child, and the outer loop would wait forever on a queue
        // that does not shrink.
        const size_t jobs = options_.jobs == 0 ? 1 : options_.jobs;
        while (!waiting.empty() || !active.empty()) {
            while (!waiting.empty() && active.size() < jobs) {
                Child child;
                const size_t slot = waiting.front();
                if (!Spawn(runs[slot], &child)) {
                    verdicts[slot].why = "could not start a process: " + std::string(std::strerror(errno));
                    waiting.pop_front();
                    ++finished;
                    continue;
                }
                // From here index is the position in runs and verdicts, no longer the run number
                // Spawn stored; runs[child.index] gives that back. Children finish in any order,
                // and this puts each verdict in its place.
                child.index = slot;
                active.push_back(std::move(child));
                waiting.pop_front();
            }
            Poll(active);
            for (size_t i = 0; i < active.size();) {
                Child& child = active[i];
                if (child.fd >= 0) {
                    ++i;
                    continue;
                }
                int status = 0;
                while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
                }
                verdicts[child.index] = Judge(child.report, status, child.stuck, options_.runLimit);
                ++finished;
                // Run 0 has no point to name and is finished before points_ is filled, so it shows
                // no progress.
                if (runs[child.index] > 0) {
                    Progress(runs[child.index], verdicts[child.index], finished, runs.size());
                }
                // The next child moves into place i, so i is not advanced.
                active.erase(active.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        if (options_.interactive && runs.size() > 1) {
            out_ << "\n";
        }
        return verdicts;
    }

    // Reads what the children have written; a child whose pipe closed (or
    // that ran out of time, and is then killed) gets fd -1.
    void Poll(std::vector<Child>& active)
    {
        std::vector<pollfd> fds;
        for (const Child& child : active) {
            fds.push_back(pollfd{child.fd, POLLIN, 0});
        }
        // The wait ends after 200 ms even if no child writes, so the time limit below is still
        // checked for silent ones.
        if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) {
            return;
        }
        for (size_t i = 0; i < active.size(); ++i) {
            Child& child = active[i];
            // Takes at most one buffer from each child a round. A hang-up can arrive with data
            // still in the pipe, so the descriptor is closed only when read returns 0 or fails for
            // a reason other than an interruption.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                char buffer[8192];
                const ssize_t got = read(child.fd, buffer, sizeof(buffer));
                if (got > 0) {
                    child.report.append(buffer, static_cast<size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    close(child.fd);
                    child.fd = -1;
                }
            } else if (Clock::now() - child.started > options_.runLimit) {
                // SIGKILL cannot be caught or ignored, so the waitpid in RunAll gets its exit even
                // from a run that hangs.
                kill(child.pid, SIGKILL);
                child.stuck = true;
                close(child.fd);
                child.fd = -1;
            }
        }
    }

    void Progress(size_t run, const Verdict& verdict, size_t finished, size_t total)
    {
        if (verdict.impossible) {
            const FaultPoint& point = points_[run - 1];
            out_ << (options_.interactive ? "\r\033[K" : "") << "IMPOSSIBLE " << PointText(point)
                 << ": the script then waits for what the failure ruled out, with the machine idle ("
                 << (verdict.details.empty() ? std::string("?") : verdict.details.front()) << ")\n";
        }
        if (!verdict.clean) {
            ++unclean_;
            const FaultPoint& point = points_[run - 1];
            if (options_.interactive) {
                out_ << "\r\033[K";
            }
            out_ << "NOT CLEAN " << PointText(point) << ": " << verdict.why << " (reproduce with '"
                 << ReproduceText(point) << "' at the top of the script)\n";
            PrintDetails(verdict);
        }
        // Output that is not interactive gets a progress line after every 25th run and after the
        // last one only, which keeps logs short.
        const bool milestone = finished == total || finished % 25 == 0;
        if (options_.interactive || milestone) {
            out_ << (options_.interactive ? "\r\033[K" : "") << "sweep: " << finished << "/" << total << " runs, "
                 << unclean_ << " not clean" << (options_.interactive ? "" : "\n");
        }
        out_.flush();
    }

    void PrintDetails(const Verdict& verdict)
    {
        for (const std::string& detail : verdict.details) {
            out_ << "    " << detail << "\n";
        }
    }

    const Script& script_;
    const SweepOptions& options_;
    std::ostream& out_;
    std::vector<FaultPoint> points_;
    // Feeds the progress line only; Run counts the verdicts anew for the summary.
    size_t unclean_ = 0;
};

}  // namespace

int RunSweep(const Script& script, const SweepOptions& options, std::ostream& out)
{
    if (!script.errors.empty()) {
        for (const ParseError& error : script.errors) {
            out << error.Text() << "\n";
        }
        return 2;
    }
    // A child killed for its time must not take the sweep down with a
    // broken pipe.
    signal(SIGPIPE, SIG_IGN);
    return Sweep(script, options, out).Run();
}

}  // namespace vxa::tools
