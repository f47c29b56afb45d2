#include "tools/serve.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <ostream>
#include <thread>

#include "driver/ioctl.h"
#include "platform/host/client.h"
#include "platform/host/framework.h"
#include "platform/host/host_alarm.h"
#include "platform/host/trace.h"
#include "platform/serial.h"
#include "sim/sim_machine.h"
#include "tools/commands.h"
#include "tools/control_channel.h"
#include "tools/control_codes.h"
#include "tools/handlers.h"
#include "tools/line_pacing.h"
#include "tools/pty_link.h"
#include "tools/quiet_timer.h"
#include "tools/script.h"

namespace vxa::tools {
namespace {

constexpr char16_t kPassThrough[] = u"\\??\\VXAGNSS1";
constexpr auto kPowerDownBound = std::chrono::seconds(1);
constexpr auto kPowerDownPoll = std::chrono::milliseconds(5);
// The client's line settings are looked at while bytes flow either way, at
// most this often, and every kQuietLook while none do: a look of its own
// costs a thread switch. Longer than the receiver's epoch, so the bursts of
// a running receiver keep it off.
constexpr auto kSettingsPoll = std::chrono::milliseconds(100);
constexpr auto kQuietLook = std::chrono::milliseconds(1500);
constexpr int kBackstopMs = 1000;  // between looks for a client's open
constexpr auto kRetryAfterFailure = std::chrono::milliseconds(100);

constexpr std::string_view kLiveCommands[] = {
    "sleep", "hibernate", "wake",       "idle",        "chip off",  "chip on",     "chip baud", "chip replay",
    "comport add", "comport remove", "comport query-remove", "fail", "trace enable", "trace print", "uart fail",
    "uart hang", "uart clear", "uart in-queue", "gpio fail", "gpio hang", "gpio clear", "dt", "expect",
};

// What a client's reader and its read's completion routine share: the
// terminal's pacer and the reader's next wake. The routine holds it weakly,
// so a read that completes once the client has gone touches nothing.
//
// Thread-safety: ReadCompleted runs on whatever thread completed the read,
// Stop on any thread, the rest on the reader.
class ReadHandOff {
public:
    using Clock = std::chrono::steady_clock;

    explicit ReadHandOff(LinePacer::TryWrite tryWrite) : pacer_(std::move(tryWrite)) {}

    LinePacer& Pacer() { return pacer_; }

    void ReadStarted()
    {
        std::lock_guard lock(mutex_);
        readEnded_ = false;
    }

    // The read's bytes go to the pacer at once. The reader is woken when
    // what the pacer kept is due, else at once to send the next read, or
    // after a pause when the read failed with nothing (asleep, removed or
    // failing: rather than spin).
    void ReadCompleted(const IoResult& read, unsigned long baud, Clock::duration pauseAfterFailure)
    {
        std::optional<Clock::time_point> drainAt;
        if (!read.data.empty() && !stopped_.load()) {
            drainAt = pacer_.Offer(read.data, baud);
        }
        const bool failed = read.data.empty() && !NT_SUCCESS(read.status);
        const Clock::time_point wake = failed ? Clock::now() + pauseAfterFailure : drainAt.value_or(Clock::now());
        std::lock_guard lock(mutex_);
        readEnded_ = true;
        if (!wake_ || wake < *wake_) {
            wake_ = wake;
            alarm_.Set(wake);
        }
    }

    // Sleeps until a wake the routine asked for has come: false at the stop.
    bool AwaitWake()
    {
        while (!stopped_.load()) {
            alarm_.Sleep();
            std::lock_guard lock(mutex_);
            if (wake_ && Clock::now() >= *wake_) {
                wake_.reset();
                return true;
            }
        }
        return false;
    }
    bool ReadEnded()
    {
        std::lock_guard lock(mutex_);
        return readEnded_;
    }

    void Stop()
    {
        stopped_.store(true);
        alarm_.Ring();
    }
    bool Stopped() const { return stopped_.load(); }

private:
    LinePacer pacer_;
    HostAlarm alarm_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;  // guards readEnded_ and wake_
    bool readEnded_ = false;
    std::optional<Clock::time_point> wake_;
};

// The link's path taken by one serve: an advisory lock on PATH.lock, which
// holds the serve's process ID for the message another serve gives.
class LinkLock {
public:
    static std::optional<LinkLock> Acquire(const std::string& link, std::string* error)
    {
        const std::string path = link + ".lock";
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                *error = "cannot create the lock " + path + ": " + std::strerror(errno);
                return std::nullopt;
            }
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                char pid[32] = {};
                const ssize_t got = pread(fd, pid, sizeof(pid) - 1, 0);
                close(fd);
                *error = link + " is served by another vxagnss-sim serve" +
                         (got > 0 ? " (process " + std::string(pid, strcspn(pid, "\n")) + ")" : std::string()) +
                         "; stop it or choose another path";
                return std::nullopt;
            }
            // The holder before us may have removed the file after we opened it.
            struct stat held {};
            struct stat named {};
            if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino) {
                const std::string pid = std::to_string(getpid()) + "\n";
                if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) < 0) {
                    // The process ID is only for messages.
                }
                return LinkLock(fd, path);
            }
            close(fd);
        }
        *error = "the lock " + path + " keeps changing; is another serve starting?";
        return std::nullopt;
    }

    ~LinkLock()
    {
        if (fd_ >= 0) {
            unlink(path_.c_str());
            close(fd_);
        }
    }
    LinkLock(LinkLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }
    LinkLock& operator=(LinkLock&&) = delete;
    LinkLock(const LinkLock&) = delete;
    LinkLock& operator=(const LinkLock&) = delete;

private:
    LinkLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
};

std::string Trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

std::optional<std::string> DefaultGroup()
{
    return getgrnam("dialout") != nullptr ? std::optional<std::string>("dialout") : std::nullopt;
}

class Server {
public:
    Server(const ServeOptions& options, std::ostream& out, std::ostream& err)
        : options_(options), console_(out), err_(err), machine_(MachineOptions{ClockMode::Real, 0}),
          session_{machine_, std::filesystem::current_path()}
    {
        Machine& host = machine_.Host();
        host.Checks().SetHandler([this](const Breach& breach) {
            ++breaches_;
            console_.Line("verifier: " + breach.Report());
        });
        host.Debugger().SetSink([this](const std::string& text) { console_.Line("  dbg| " + Trimmed(text)); });
        host.Tracing().SetSink([this](const std::string& line) { console_.Line("  trc| " + line); });
        if (options.run.trace) {
            host.Tracing().SetPrint(true);
            host.Tracing().Enable(options.run.trace->first, options.run.trace->second);
        }
        session_.console = [this](const std::string& line) { console_.Line(line); };
    }

    int Run(const sigset_t& stopSignals)
    {
        std::string error;
        std::optional<LinkLock> lock = LinkLock::Acquire(options_.ptyPath, &error);
        if (!lock) {
            err_ << "vxagnss-sim: " << error << "\n";
            return 2;
        }
        std::optional<ControlSocket> control =
            options_.controlSocket ? ControlSocket::Listen(*options_.controlSocket, &error) : std::nullopt;
        if (options_.controlSocket && !control) {
            err_ << "vxagnss-sim: " << error << "\n";
            return 2;
        }
        const PtyAccess access{options_.mode, options_.group ? options_.group : DefaultGroup()};
        std::optional<PtyLink> pty = PtyLink::Create(options_.ptyPath, access, &error);
        if (!pty) {
            err_ << "vxagnss-sim: " << error << "\n";
            return 2;
        }
        if (options_.boardScript && !SetUpBoard(*options_.boardScript)) {
            return 2;
        }
        pty->SetSpeed(machine_.Devices().Chip().BaudRate());
        if (!BringUp()) {
            Shutdown();
            return 1;
        }
        console_.Line("serving: " + pty->Path() + " -> " + pty->SlaveName() + " (" + pty->AccessText() +
                      "); the pass-through opens when a client opens it; Ctrl-C or SIGTERM stops");
        if (control) {
            console_.Line("control: " + control->Path() + " takes commands (vxagnss-sim ctl " + control->Path() +
                          " COMMAND)");
        }
        Serve(*pty, control ? &*control : nullptr, stopSignals);
        console_.Line("stopping: unloading the driver");
        const bool clean = Shutdown();
        console_.Line("summary: " + std::to_string(clients_) + " client(s), " + std::to_string(bytesToClients_) +
                      " bytes to clients, " + std::to_string(bytesFromClients_) + " bytes from them, " +
                      std::to_string(machine_.Devices().Chip().Epochs()) + " epochs sent by the receiver, " +
                      std::to_string(breaches_.load()) + " verifier breach(es)");
        console_.Line(clean ? "stopped cleanly; " + pty->Path() + " removed" : "stopped, but not cleanly");
        return clean ? 0 : 1;
    }

private:
    // The script's commands run on this machine, as `run` would run them.
    bool SetUpBoard(const std::string& path)
    {
        const Script script = LoadScript(path);
        for (const ParseError& problem : script.errors) {
            err_ << problem.Text() << "\n";
        }
        if (!script.errors.empty()) {
            return false;
        }
        session_.folder = script.folder;
        for (const Command& command : script.commands) {
            const Outcome outcome = command.definition->run(session_, command);
            if (outcome.failure || outcome.hung) {
                err_ << script.file << ":" << command.line << ": "
                     << (outcome.failure ? *outcome.failure : std::string("hang")) << "\n";
                return false;
            }
        }
        return true;
    }

    bool Step(const sim::PnpStep& step, const std::string& what)
    {
        const bool done = step.wait == WaitResult::Signaled && NT_SUCCESS(step.status);
        if (!done) {
            err_ << "vxagnss-sim: " << what << " failed: " << StatusText(step.status) << "\n";
        }
        return done;
    }

    bool BringUp()
    {
        sim::PnpManager& pnp = machine_.Pnp();
        if (!pnp.DriverLoaded() &&
            !Step(pnp.Load(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vxagnss"), "driver entry")) {
            return false;
        }
        if (pnp.FunctionDevice() == nullptr && !Step(pnp.Add(), "device add")) {
            return false;
        }
        return Step(pnp.Start(), "start");
    }

    // ------------------------------------------------------------ one client's open

    // The receiver's power is the system's business for a GNSS program: up
    // at the open, REGPU/nSTANDBY then RESET high; to standby at the last
    // close, RESET then REGPU/nSTANDBY low, so each client's run starts
    // with a receiver coming up. A chip behind a COM port is always powered.
    bool GpioPowered() { return machine_.FdoExtension()->UseComPortTarget == FALSE; }

    std::optional<std::string> OpenPassThrough()
    {
        std::unique_ptr<ClientFile> handle;
        const NTSTATUS opened = ClientFile::Open(kPassThrough, GENERIC_READ | GENERIC_WRITE, &handle);
        if (!NT_SUCCESS(opened)) {
            return "the pass-through did not open: " + StatusText(opened);
        }
        if (GpioPowered()) {
            for (const UCHAR pin : {REGPU_NSTANDBY_PIN, RESET_PIN}) {
                const IoResult result = handle->DeviceControl(IOCTL_GPS_SET_GPIO, {pin, STATE_HIGH}, 0);
                if (result.hung || !NT_SUCCESS(result.status)) {
                    handle->Close();
                    return "the receiver could not be powered: " + StatusText(result.status);
                }
            }
        }
        std::lock_guard lock(handleMutex_);
        handle_ = std::move(handle);
        return std::nullopt;
    }

    // A sleeping device holds the requests; after a bound they are given up
    // and the receiver stays up, so a close while asleep still ends. True
    // when the receiver went to standby.
    bool PowerDownReceiver(ClientFile& handle)
    {
        if (!GpioPowered()) {
            return false;
        }
        for (const UCHAR pin : {RESET_PIN, REGPU_NSTANDBY_PIN}) {
            const std::shared_ptr<PendingIo> pending =
                handle.DeviceControlAsync(IOCTL_GPS_SET_GPIO, {pin, STATE_LOW}, 0);
            const auto deadline = std::chrono::steady_clock::now() + kPowerDownBound;
            while (!pending->Done() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(kPowerDownPoll);
            }
            if (!pending->Done()) {
                pending->Cancel();
            }
            const IoResult result = pending->Wait();
            if (result.hung || !NT_SUCCESS(result.status)) {
                console_.Line("the receiver stays powered: its standby request ended " + StatusText(result.status));
                return false;
            }
        }
        return true;
    }

    // Whose line the terminal's settings are: a COM port's, which the driver
    // leaves to its client; the serial controller's line the driver sets up
    // itself for the receiver (AsicBaudRate), and a client's speed there (a
    // GNSS program probing a pty) would only garble it.
    bool ComPortLine() { return !GpioPowered(); }

    // The client's line settings as serial control codes through the driver.
    void ApplySettings(const std::optional<termios>& before, const termios& after)
    {
        for (const SerialRequest& request : SerialRequestsFor(before, after)) {
            const IoResult result = handle_->DeviceControl(request.code, request.input, 0);
            console_.Line("line: " + request.what + " -> " + ControlCodeName(request.code) + " " +
                          StatusText(result.status));
        }
        const ULONG speed = BaudOf(cfgetospeed(&after));
        const ULONG chip = machine_.Devices().Chip().BaudRate();
        if (speed != 0 && speed != chip &&
            (!before || BaudOf(cfgetospeed(&*before)) != speed)) {
            console_.Line("warning: the port now runs at " + std::to_string(speed) + " baud but the receiver sends at " +
                          std::to_string(chip) + "; its data arrives garbled until the speeds match (stty -F " +
                          options_.ptyPath + " " + std::to_string(chip) + ")");
        }
    }

    void Connect(PtyLink& pty)
    {
        ++clients_;
        connectedAt_ = std::chrono::steady_clock::now();
        clientBytesTo_ = clientBytesFrom_ = 0;
        if (const std::optional<std::string> problem = OpenPassThrough()) {
            console_.Line("client opened " + pty.Path() + ", but " + *problem);
            return;
        }
        // A COM port is in an unknown state: it gets every setting.
        settings_ = pty.ClientSettings();
        if (settings_ && ComPortLine()) {
            ApplySettings(std::nullopt, *settings_);
            // What the port took in at its old settings is garbage to the client.
            const ULONG purge = SERIAL_PURGE_RXCLEAR;
            const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&purge);
            handle_->DeviceControl(IOCTL_SERIAL_PURGE, std::vector<UCHAR>(bytes, bytes + sizeof(purge)), 0);
        }
        // The pass-through delivers data only once a write of the open has completed.
        handle_->Write({'\r', '\n'});
        quiet_.Touch();
        handOff_ = std::make_shared<ReadHandOff>([this, &pty](std::span<const unsigned char> bytes) {
            const size_t taken = pty.TryWrite(bytes.data(), bytes.size());
            CountToClient(taken);
            return taken;
        });
        reader_.emplace(machine_.Host().Clock(), "serve: device to terminal",
                        [this, &pty, handOff = handOff_] { ReadDevice(pty, handOff); });
        console_.Line("client connected: " + pty.Path() + " opened; pass-through open, receiver powered");
    }

    void Disconnect(PtyLink& pty)
    {
        {
            std::lock_guard lock(handleMutex_);
            if (handOff_) {
                handOff_->Stop();
            }
            if (pendingRead_) {
                pendingRead_->Cancel();
            }
        }
        if (reader_) {
            reader_->Join();
            reader_.reset();
        }
        const size_t lost = handOff_ ? handOff_->Pacer().Overrun() : 0;
        handOff_.reset();
        std::unique_ptr<ClientFile> handle;
        {
            std::lock_guard lock(handleMutex_);
            handle = std::move(handle_);
        }
        const bool standby = handle && PowerDownReceiver(*handle);
        if (handle) {
            handle->Close();
        }
        pty.Flush();
        settings_.reset();
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - connectedAt_).count();
        console_.Line("client disconnected: " + pty.Path() + " closed after " + std::to_string(seconds) + " s (" +
                      std::to_string(clientBytesTo_.load()) + " bytes to it, " + std::to_string(clientBytesFrom_) +
                      " from it" +
                      (lost != 0 ? ", " + std::to_string(lost) + " lost: it did not read them in time" : "") + "); " +
                      (standby ? "receiver to standby, " : "") + "pass-through closed");
    }

    // One read at the device at a time, its bytes to the terminal from its
    // completion routine (see line_pacing.h): the reader wakes when the
    // routine's piece has crossed the line, sends the next read and writes
    // what the pacer kept.
    void ReadDevice(PtyLink& pty, const std::shared_ptr<ReadHandOff>& handOff)
    {
        bool reading = StartRead(handOff);
        while (reading && handOff->AwaitWake()) {
            if (handOff->ReadEnded()) {
                reading = StartRead(handOff);
            }
            handOff->Pacer().Drain(
                machine_.Devices().Chip().BaudRate(),
                [&](std::span<const unsigned char> piece) {
                    pty.Write(piece.data(), piece.size());
                    CountToClient(piece.size());
                },
                [&](std::chrono::steady_clock::time_point until) {
                    std::this_thread::sleep_until(until);
                    return !handOff->Stopped();
                });
            quiet_.Touch();
            CheckSettings(pty);
        }
        AwaitRead();
    }

    bool StartRead(const std::shared_ptr<ReadHandOff>& handOff)
    {
        std::lock_guard lock(handleMutex_);
        pendingRead_.reset();
        if (handOff->Stopped() || !handle_) {
            return false;
        }
        const ULONG baud = machine_.Devices().Chip().BaudRate();
        handOff->ReadStarted();
        std::weak_ptr<ReadHandOff> weak = handOff;
        pendingRead_ =
            handle_->ReadAsync(static_cast<ULONG>(LineReadLength(baud)), [weak, baud](const IoResult& read) {
                if (const std::shared_ptr<ReadHandOff> alive = weak.lock()) {
                    alive->ReadCompleted(read, baud, kRetryAfterFailure);
                }
            });
        return true;
    }

    // The routine has run once the read has completed.
    void AwaitRead()
    {
        std::shared_ptr<PendingIo> read;
        {
            std::lock_guard lock(handleMutex_);
            read = std::move(pendingRead_);
        }
        if (read) {
            read->Wait();
        }
    }

    void CountToClient(size_t count)
    {
        clientBytesTo_ += count;
        bytesToClients_ += count;
    }

    // ------------------------------------------------------------ the threads of serve

    void Bridge(PtyLink& pty)
    {
        bool connected = false;
        while (!stopping_.load()) {
            const bool present = connected ? pty.ClientPresent() : pty.WaitForClient(kBackstopMs, &stop_);
            if (present && !connected) {
                Connect(pty);
                connected = true;
            } else if (!present && connected) {
                Disconnect(pty);
                connected = false;
            }
            if (!connected) {
                continue;
            }
            // Woken by the client's bytes or its close, else once the device
            // has been quiet for a while.
            const std::vector<unsigned char> bytes = pty.Read(-1, &stop_, quiet_.Descriptor());
            if (!bytes.empty() && handle_) {
                handle_->Write(std::vector<UCHAR>(bytes.begin(), bytes.end()));
                clientBytesFrom_ += bytes.size();
                bytesFromClients_ += bytes.size();
            }
            CheckSettings(pty);
            quiet_.Touch();  // it has just looked
        }
        if (connected) {
            Disconnect(pty);
        }
    }

    // A change of the client's line settings goes to a COM port; on the
    // board's own line it is only reported. Called by the bridge and the
    // reader alike; a look comes at most every kSettingsPoll.
    void CheckSettings(PtyLink& pty)
    {
        std::lock_guard lock(settingsMutex_);
        const auto now = std::chrono::steady_clock::now();
        if (!handle_ || now < nextSettingsCheck_) {
            return;
        }
        nextSettingsCheck_ = now + kSettingsPoll;
        const std::optional<termios> current = pty.ClientSettings();
        if (!current || !settings_ || SerialRequestsFor(settings_, *current).empty()) {
            return;
        }
        if (ComPortLine()) {
            ApplySettings(settings_, *current);
        } else {
            console_.Line("line: the client set speed " + std::to_string(BaudOf(cfgetospeed(&*current))) +
                          "; the serial controller keeps the rate the driver configured");
        }
        settings_ = current;
    }

    ControlReply Execute(const std::string& line)
    {
        std::lock_guard lock(commandMutex_);
        const Script script = ParseScript(line, "ctl", std::filesystem::current_path());
        ControlReply reply;
        for (const ParseError& problem : script.errors) {
            reply.lines.push_back(problem.Text());
            reply.status = 2;
        }
        if (reply.status == 0 && script.commands.empty()) {
            reply = {{"no command given"}, 2};
        }
        if (reply.status != 0) {
            return reply;
        }
        const Command& command = script.commands.front();
        if (!TakesLiveCommand(command.definition->words)) {
            return {{"'" + std::string(command.definition->words) +
                     "' cannot be used while serving; live commands: sleep, hibernate, wake, idle, chip, comport, "
                     "fail, trace, uart, gpio, dt, expect"},
                    2};
        }
        const size_t breachesBefore = breaches_.load();
        const Outcome outcome = command.definition->run(session_, command);
        const CommandReport report = ReportOutcome("ctl", command, outcome, options_.run.dataBytes);
        for (const ReportLine& text : report.lines) {
            reply.lines.push_back(text.text);
        }
        if (breaches_.load() != breachesBefore) {
            reply.lines.push_back("FAIL ctl:1: verifier breach (reported by serve)");
        }
        reply.status = report.failed > 0 || breaches_.load() != breachesBefore ? 1 : 0;
        console_.Line("ctl: " + command.text + (reply.status == 0 ? " -> done" : " -> failed"));
        return reply;
    }

    // Commands typed at serve's own terminal.
    void ReadTerminal()
    {
        std::string line;
        while (!stopping_.load()) {
            if (!StopSignal::Await(STDIN_FILENO, POLLIN, -1, &stop_)) {
                continue;
            }
            char c = 0;
            if (read(STDIN_FILENO, &c, 1) != 1) {
                return;
            }
            if (c != '\n') {
                line += c;
                continue;
            }
            if (line.find_first_not_of(" \t\r") != std::string::npos) {
                for (const std::string& text : Execute(line).lines) {
                    console_.Line(text);
                }
            }
            line.clear();
        }
    }

    void Serve(PtyLink& pty, ControlSocket* control, const sigset_t& stopSignals)
    {
        Scheduler& clock = machine_.Host().Clock();
        Thread bridge(clock, "serve: terminal bridge", [this, &pty] { Bridge(pty); });
        std::optional<Thread> controller;
        if (control != nullptr) {
            controller.emplace(clock, "serve: control channel", [this, control] {
                while (!stopping_.load()) {
                    control->ServeOne(-1, [this](const std::string& line) { return Execute(line); }, &stop_);
                }
            });
        }
        std::optional<Thread> terminal;
        if (isatty(STDIN_FILENO) != 0) {
            terminal.emplace(clock, "serve: terminal commands", [this] { ReadTerminal(); });
        }
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stopping_.store(true);
        stop_.Raise();
        bridge.Join();
        if (controller) {
            controller->Join();
        }
        if (terminal) {
            terminal->Join();
        }
    }

    bool Shutdown()
    {
        CloseClients(session_);
        bool clean = true;
        if (machine_.Pnp().DriverLoaded()) {
            const sim::PnpStep step = machine_.Pnp().Unload();
            clean = step.wait == WaitResult::Signaled;
        }
        const size_t leaks = machine_.Host().Fx().LiveObjects().size() + machine_.Host().Pool().Live().size();
        if (leaks != 0) {
            console_.Line("leaks: " + std::to_string(leaks) + " framework objects and pool blocks left behind");
        }
        return clean && leaks == 0 && breaches_ == 0;
    }

    const ServeOptions& options_;
    Console console_;
    std::ostream& err_;
    sim::SimMachine machine_;
    Session session_;
    std::mutex commandMutex_;  // one live command at a time

    std::mutex handleMutex_;  // guards handle_'s replacement and pendingRead_
    std::unique_ptr<ClientFile> handle_;
    std::shared_ptr<PendingIo> pendingRead_;
    std::optional<Thread> reader_;
    std::shared_ptr<ReadHandOff> handOff_;  // the connected client's
    std::mutex settingsMutex_;  // guards settings_ and nextSettingsCheck_ once the reader runs
    std::optional<termios> settings_;  // the client's, as last sent to the port
    std::chrono::steady_clock::time_point nextSettingsCheck_;
    QuietTimer quiet_{kQuietLook};  // put off by the device's bytes: the bridge's look while none flow

    std::atomic<bool> stopping_{false};
    StopSignal stop_;  // raised with stopping_: ends the threads' waits for descriptors
    std::atomic<size_t> breaches_{0};
    size_t clients_ = 0;
    std::chrono::steady_clock::time_point connectedAt_;
    std::atomic<size_t> clientBytesTo_{0};
    size_t clientBytesFrom_ = 0;
    std::atomic<size_t> bytesToClients_{0};
    size_t bytesFromClients_ = 0;
};

}  // namespace

bool TakesLiveCommand(std::string_view words)
{
    for (std::string_view live : kLiveCommands) {
        if (words == live || (words.starts_with(live) && words.size() > live.size() && words[live.size()] == ' ')) {
            return true;
        }
    }
    return false;
}

int RunServe(const ServeOptions& options, std::ostream& out, std::ostream& err)
{
    // Blocked before any thread starts, so every thread inherits the mask
    // and only the main thread takes the signal, with sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int status = Server(options, out, err).Run(stopSignals);
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    return status;
}

}  // namespace vxa::tools
