#include "tools/serve.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ostream>

#include "driver/ioctl.h"
#include "platform/host/framework.h"
#include "platform/host/trace.h"
#include "sim/sim_machine.h"
#include "platform/host/client.h"
#include "tools/commands.h"
#include "tools/handlers.h"
#include "tools/pty_link.h"
#include "tools/script.h"

namespace vxa::tools {
namespace {

constexpr char16_t kPassThrough[] = u"\\??\\VXAGNSS1";
constexpr ULONG kReadLength = 4096;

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
        if (options_.boardScript && !SetUpBoard(*options_.boardScript)) {
            return 2;
        }
        if (!BringUp()) {
            Shutdown();
            return 1;
        }
        std::string error;
        std::optional<PtyLink> pty = PtyLink::Create(options_.ptyPath, &error);
        if (!pty) {
            err_ << "vxagnss-sim: " << error << "\n";
            Shutdown();
            return 1;
        }
        console_.Line("serving: " + pty->Path() + " -> " + pty->SlaveName() +
                      " carries the receiver's NMEA; Ctrl-C or SIGTERM stops");
        Bridge(*pty, stopSignals);
        console_.Line("stopping: closing the pass-through and unloading the driver");
        const bool clean = Shutdown();
        console_.Line(clean ? "stopped cleanly; " + pty->Path() + " removed" : "stopped, but not cleanly");
        return clean ? 0 : 1;
    }

private:
    static std::string Trimmed(std::string text)
    {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

    // The script's commands run on this machine, as `run` would run them.
    bool SetUpBoard(const std::string& path)
    {
        const Script script = LoadScript(path);
        for (const ParseError& error : script.errors) {
            err_ << error.Text() << "\n";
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

    bool Control(const std::vector<UCHAR>& input)
    {
        const IoResult result = handle_->DeviceControl(IOCTL_GPS_SET_GPIO, input, 0);
        return !result.hung && NT_SUCCESS(result.status);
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
        if (!Step(pnp.Start(), "start")) {
            return false;
        }
        const NTSTATUS opened = ClientFile::Open(kPassThrough, GENERIC_READ | GENERIC_WRITE, &handle_);
        if (!NT_SUCCESS(opened)) {
            err_ << "vxagnss-sim: the pass-through did not open: " << StatusText(opened) << "\n";
            return false;
        }
        // Power the receiver: REGPU/nSTANDBY, then RESET, high. A chip behind
        // a COM port is powered already and the codes go to the port.
        if (!machine_.FdoExtension()->UseComPortTarget &&
            (!Control({REGPU_NSTANDBY_PIN, STATE_HIGH}) || !Control({RESET_PIN, STATE_HIGH}))) {
            err_ << "vxagnss-sim: the receiver could not be powered\n";
            return false;
        }
        // The pass-through delivers data only once a write has completed.
        handle_->Write({'\r', '\n'});
        return true;
    }

    void Bridge(PtyLink& pty, const sigset_t& stopSignals)
    {
        Scheduler& clock = machine_.Host().Clock();
        Thread fromDevice(clock, "bridge from the device", [this, &pty] {
            while (!stopping_.load()) {
                const IoResult read = handle_->Read(kReadLength);
                if (read.hung) {
                    return;
                }
                if (!read.data.empty()) {
                    pty.Write(read.data.data(), read.data.size());
                }
            }
        });
        Thread toDevice(clock, "bridge to the device", [this, &pty] {
            while (!stopping_.load()) {
                const std::vector<unsigned char> bytes = pty.Read(100);
                if (!bytes.empty()) {
                    handle_->Write(std::vector<UCHAR>(bytes.begin(), bytes.end()));
                }
            }
        });
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stopping_.store(true);
        fromDevice.Join();
        toDevice.Join();
    }

    bool Shutdown()
    {
        if (handle_) {
            handle_->Close();
            handle_.reset();
        }
        CloseClients(session_);
        bool clean = true;
        if (machine_.Pnp().DriverLoaded()) {
            const sim::PnpStep step = machine_.Pnp().Unload();
            clean = step.wait == WaitResult::Signaled;
        }
        const size_t leaks = machine_.Host().Fx().LiveObjects().size() + machine_.Host().Pool().Live().size();
        return clean && leaks == 0 && breaches_ == 0;
    }

    const ServeOptions& options_;
    Console console_;
    std::ostream& err_;
    sim::SimMachine machine_;
    Session session_;
    std::unique_ptr<ClientFile> handle_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> breaches_{0};
};

}  // namespace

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
