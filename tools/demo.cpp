/*
 * Plays one fixed story on a simulated machine and prints it as it goes. Run calls the chapters in
 * order, from loading the driver to unloading it, and each returns whether it held. They share the
 * machine, the client handle opened in OpenAndPower and the breach count, so each chapter relies
 * on the state the one before it left. Callbacks set in the constructor print what the debugger,
 * the traces, the verifier and the sensor report between the story's own lines.
 */
#include "tools/demo.h"

#include <cstdio>
#include <ostream>

#include "driver/ioctl.h"
#include "platform/host/framework.h"
#include "platform/host/text.h"
#include "platform/host/trace.h"
#include "sim/board.h"
#include "sim/sim_machine.h"
#include "platform/host/client.h"
#include "tools/control_codes.h"
#include "tools/nmea.h"
#include "tools/report.h"

namespace vxa::tools {
namespace {

constexpr char16_t kPassThrough[] = u"\\??\\VXAGNSS1";
// The two digits after the star are the NMEA checksum, the XOR of the characters between $ and *
// in hex: "PVXA,START" gives 0x73. A change to the text needs a new checksum.
constexpr char kStartCommand[] = "$PVXA,START*73\r\n";
// Also sets the read limit in ReadPositions, which gives up after three reads for each epoch
// wanted.
constexpr int kEpochsShown = 5;

class Demo {
public:
    Demo(const RunOptions& options, std::ostream& out) : console_(out)
    {
        Machine& host = machine_.Host();
        // A breach is only counted and printed here and does not interrupt the running step. Run
        // looks at the count at the end, so one breach makes the exit status 1 even when each
        // chapter returned true.
        host.Checks().SetHandler([this](const Breach& breach) {
            ++breaches_;
            Say("  !! verifier: " + breach.Report());
        });
        host.Debugger().SetSink([this](const std::string& text) { Say("     debugger| " + Trimmed(text)); });
        host.Tracing().SetSink([this](const std::string& line) { Say("     trace| " + line); });
        if (options.trace) {
            host.Tracing().SetPrint(true);
            host.Tracing().Enable(options.trace->first, options.trace->second);
        }
        machine_.Pnp().Sensor().SetSink(
            [this](const std::string& line) { Say("     the location-sensor driver hears: " + line); });
    }

    // These two sinks capture this, so they are taken off before the members are destroyed; the
    // machine's own teardown then prints nothing through them.
    ~Demo()
    {
        machine_.Host().Debugger().SetSink(nullptr);
        machine_.Host().Tracing().SetSink(nullptr);
    }

    int Run()
    {
        Banner();
        // The && chain stops at the first chapter that fails, and the later ones are skipped
        // because they need its results: ReadPositions, for one, uses handle_ without a null
        // check.
        const bool told = Load() && Start() && OpenAndPower() && ReadPositions() && SleepAndWake() && CloseAndUnload();
        Say("");
        if (!told || breaches_ > 0) {
            Say("The demo did not go as told" + std::string(breaches_ > 0 ? " (see the verifier's reports above)" : "") +
                ".");
            return 1;
        }
        Say("That was " + Clock() + " of virtual time on the simulated machine.");
        return 0;
    }

private:
    static std::string Trimmed(std::string text)
    {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
            text.pop_back();
        }
        return text;
    }

    void Say(const std::string& line) { console_.Line(line); }

    void Chapter(const std::string& title)
    {
        Say("");
        Say("[" + Clock() + "] " + title);
    }

    std::string Clock()
    {
        // Measured from the clock's start time, so the story begins near zero. The cast to double
        // keeps the fraction: two and a half times kTicksPerSecond prints as "2.500 s".
        const Ticks elapsed = machine_.Host().Clock().Now() - machine_.Host().Clock().StartTime();
        char text[32];
        std::snprintf(text, sizeof(text), "%.3f s", static_cast<double>(elapsed) / kTicksPerSecond);
        return text;
    }

    // Prints only when the condition fails and hands it back, so a chapter can end with "return
    // Check(...)" or leave early on a false result.
    bool Check(bool holds, const std::string& what)
    {
        if (!holds) {
            Say("  !! " + what);
        }
        return holds;
    }

    bool StepDone(const sim::PnpStep& step, const std::string& what)
    {
        // A hang is looked at first: the step never finished, so the clock's hang report is
        // printed in place of its status.
        if (step.wait == WaitResult::Hung) {
            Say("  !! " + what + " never finished:");
            Say(machine_.Host().Clock().LastHangReport());
            return false;
        }
        Say("  " + what + ": " + StatusText(step.status));
        return Check(NT_SUCCESS(step.status), what + " failed");
    }

    void Banner()
    {
        Say("vxagnss-sim demo: the GNSS receiver's bus driver on a simulated machine, in virtual time");
        Say("");
        Say("The board: an ACPI node " + ToUtf8(sim::kReceiverInstancePath) + " for the receiver chip. Its resources");
        Say("name a UART connection (ID 0x1) to a serial controller and two GPIO connections (0x2 and 0x3) to a");
        Say("GPIO controller, wired to the chip's RESET and REGPU/nSTANDBY inputs. The chip runs only while both");
        Say("are high; then it sends NMEA 0183 sentences once a second at 921600 baud. Everything the driver");
        Say("calls is our double of the framework and the kernel, with its verifier on throughout.");
    }

    bool Load()
    {
        Chapter("The system loads the driver: driver entry prints its banners on the kernel debugger.");
        return StepDone(machine_.Pnp().Load(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vxagnss"),
                        "driver entry");
    }

    bool Start()
    {
        Chapter("The receiver's node gets its function device, and the system starts it.");
        if (!StepDone(machine_.Pnp().Add(), "device add")) {
            return false;
        }
        Say("  The device publishes \\DosDevices\\VXAGNSS1 and the pass-through interface.");
        const sim::PnpStep start = machine_.Pnp().Start();
        // Both callback results are optional, and one that is absent is passed over. They are told
        // before StepDone judges the start, so a failed start still shows how far it came.
        if (start.prepareHardware) {
            Say("  prepare-hardware: " + StatusText(*start.prepareHardware) +
                ": it found the UART and both GPIO lines among the node's resources and opened each through");
            Say("  its Resource Hub path (\\Device\\RESOURCE_HUB\\0000000000000001, ...), then created the");
            Say("  GPS-function child.");
        }
        if (start.d0Entry) {
            Say("  D0 entry: " + StatusText(*start.d0Entry) + ": the three targets are started.");
        }
        if (!StepDone(start, "start")) {
            return false;
        }
        const FDO_EXTENSION* fdo = machine_.FdoExtension();
        if (!Check(fdo != nullptr && fdo->ChildCreated, "the child was not created")) {
            return false;
        }
        Say("  The child is enumerated; the location-sensor driver loads on it and keeps one power-state");
        Say("  notification (IOCTL_SYSPWR_STATE) pending, to hear when the device leaves or enters D0.");
        // Bound before any sleep, because SleepAndWake counts the notifications the sensor has
        // received.
        return Check(machine_.Pnp().Sensor().SetEnabled(true) == WaitResult::Signaled, "the sensor did not bind");
    }

    // One device control, told with its result.
    bool Control(ULONG code, std::vector<UCHAR> input, ULONG outputLength, const std::string& what,
                 std::vector<UCHAR>* output = nullptr)
    {
        const IoResult result = handle_->DeviceControl(code, input, outputLength);
        if (!Check(!result.hung, what + " never finished")) {
            return false;
        }
        Say("  " + ControlCodeName(code) + " " + DataText(input) + " (" + what + "): " + StatusText(result.status));
        // Filled before the status is judged, so the caller gets the data of a failed request too;
        // after a hang it is left untouched.
        if (output != nullptr) {
            *output = result.data;
        }
        return Check(NT_SUCCESS(result.status), what + " failed");
    }

    bool OpenAndPower()
    {
        Chapter("A GNSS program opens the pass-through device \\\\.\\VXAGNSS1.");
        const NTSTATUS opened = ClientFile::Open(kPassThrough, GENERIC_READ | GENERIC_WRITE, &handle_);
        Say("  open: " + StatusText(opened));
        if (!Check(NT_SUCCESS(opened), "the open failed")) {
            return false;
        }
        sim::hw::SerialController& uart = machine_.Devices().Uart();
        // Only the baud rate is read from the simulated controller. The data format and the flow
        // control are fixed text, to be kept in step with what the driver sets.
        Say("  On open the driver configured the UART line: " + std::to_string(uart.BaudRate()) +
            " baud, 8 data bits, no parity, one stop bit, CTS/RTS flow control.");

        Chapter("The program powers the receiver through the private GPIO control codes.");
        const UCHAR high = STATE_HIGH;
        // The input is two bytes, the pin and then its level. Both lines must be high for the chip
        // to run, and the || skips the second request when the first fails.
        if (!Control(IOCTL_GPS_SET_GPIO, {REGPU_NSTANDBY_PIN, high}, 0, "REGPU/nSTANDBY high") ||
            !Control(IOCTL_GPS_SET_GPIO, {RESET_PIN, high}, 0, "RESET high")) {
            return false;
        }
        std::vector<UCHAR> level;
        if (!Control(IOCTL_GPS_GET_GPIO, {RESET_PIN, 0}, 2, "read RESET back", &level)) {
            return false;
        }
        // The size is tested before level[1] is read. The printed word is for the reader only; the
        // chapter's result depends on whether the chip model runs.
        Say("  RESET reads " + std::string(level.size() == 2 && level[1] == STATE_HIGH ? "high" : "low") +
            "; the chip " + (machine_.Devices().Chip().Running() ? "is running" : "does not run") + ".");
        return Check(machine_.Devices().Chip().Running(), "the chip did not start");
    }

    bool ReadPositions()
    {
        Chapter("The program sends the receiver a command, then reads.");
        Say("  (The pass-through delivers data only once a write of this open has completed.)");
        // The - 1 leaves out the string's terminating NUL: the array has 17 bytes and 16 are sent,
        // the last two being the carriage return and line feed.
        const std::vector<UCHAR> command(kStartCommand, kStartCommand + sizeof(kStartCommand) - 1);
        const IoResult write = handle_->Write(command);
        if (!Check(!write.hung, "the write never finished")) {
            return false;
        }
        Say("  write " + DataText(command) + ": " + StatusText(write.status) + ", " +
            std::to_string(write.information) + " bytes");

        // Kept outside the loop so that they last from one read to the next: the stream gathers
        // its totals over all reads, and fix keeps fields from earlier sentences, such as the
        // date, which RMC carries and GGA does not.
        NmeaStream stream;
        NmeaFix fix;
        int epochs = 0;
        // Ends at five epochs or after 15 reads, whichever comes first, so a receiver that sends
        // no usable position cannot keep the demo reading forever.
        for (int reads = 0; epochs < kEpochsShown && reads < 3 * kEpochsShown; ++reads) {
            const IoResult read = handle_->Read(4096);
            if (!Check(!read.hung, "a read never finished")) {
                return false;
            }
            const std::vector<UCHAR>& data = read.data;
            stream.Feed(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
            bool position = false;
            for (const NmeaSentence& sentence : stream.Take()) {
                if (sentence.type == "GGA" || sentence.type == "RMC") {
                    Say("     " + sentence.text + (sentence.checksumValid ? "" : "   <- bad checksum"));
                }
                // The call stands left of the || so that it runs for each sentence. The other way
                // round, the first decoded position would short-circuit the rest of the batch and
                // their fields would not reach fix.
                position = DecodeNmeaFix(sentence, &fix) || position;
            }
            // An epoch is counted per read, not per sentence: a read that brings both GGA and RMC
            // counts once. Positions that come before a date is known are not counted.
            if (position && !fix.date.empty()) {
                ++epochs;
                Say("[" + Clock() + "] read " + std::to_string(data.size()) + " bytes: " + Describe(fix));
            }
        }
        Say("  " + std::to_string(stream.Sentences()) + " sentences, " + std::to_string(stream.BadChecksums()) +
            " with a bad checksum.");
        return Check(epochs == kEpochsShown && stream.BadChecksums() == 0, "the positions did not come through");
    }

    static std::string Describe(const NmeaFix& fix)
    {
        char text[160];
        // A missing altitude or speed prints as 0.0, and snprintf cuts the text at 159 characters
        // rather than overrun the buffer.
        std::snprintf(text, sizeof(text), "%s UTC %s, %s, altitude %.1f m, %s, %d satellites, %.1f knots",
                      fix.time.c_str(), fix.date.c_str(), PositionText(fix).c_str(), fix.altitude.value_or(0.0),
                      FixQualityText(fix.quality).c_str(), fix.satellites, fix.speedKnots.value_or(0.0));
        return text;
    }

    bool SleepAndWake()
    {
        Chapter("The system goes to sleep; the device leaves D0 and the child's notification is completed.");
        if (!StepDone(machine_.Pnp().Sleep(), "sleep")) {
            return false;
        }
        // Moves virtual time on between sleep and wake, so the clock in the next chapter heading
        // stands at least ten seconds later.
        machine_.Host().Clock().SleepFor(10 * kTicksPerSecond, "the system asleep");
        Chapter("Ten seconds later the system wakes.");
        if (!StepDone(machine_.Pnp().Wake(), "wake")) {
            return false;
        }
        Say("  The device's S0-idle policy lets it stay powered down until I/O needs it.");
        Chapter("The program reads again: the read brings the device back to D0.");
        const IoResult read = handle_->Read(4096);
        if (!Check(!read.hung, "the read never finished")) {
            return false;
        }
        Say("  read: " + StatusText(read.status) + ", " + std::to_string(read.information) + " bytes");
        Say("  Only what came after the wake: while the system slept the serial controller had no power,");
        Say("  and what the receiver sent meanwhile was lost, as on the board.");
        // Counted after the read, since it is the read that brings the device back to D0. At least
        // two are needed, one for leaving D0 and one for entering it.
        const size_t told = machine_.Pnp().Sensor().Notifications().size();
        return Check(told >= 2, "the sensor heard of " + std::to_string(told) + " transitions, not both");
    }

    bool CloseAndUnload()
    {
        Chapter("The program closes its handle; the system removes the device and unloads the driver.");
        handle_->Close();
        Say("  close: the last close stopped the targets and reset the traffic counters.");
        // The sensor keeps a notification pending on the child, so it is switched off before the
        // unload takes the device away.
        machine_.Pnp().Sensor().SetEnabled(false);
        if (!StepDone(machine_.Pnp().Unload(), "unload")) {
            return false;
        }
        // Counted only after the unload, because live objects and pool blocks are normal while the
        // driver is loaded. Either count above zero fails the demo.
        const size_t objects = machine_.Host().Fx().LiveObjects().size();
        const size_t blocks = machine_.Host().Pool().Live().size();
        Say("  Left behind: " + std::to_string(objects) + " framework objects, " + std::to_string(blocks) +
            " pool blocks.");
        return Check(objects == 0 && blocks == 0, "the driver leaked");
    }

    // Members are destroyed in reverse order, so handle_ goes before machine_, and console_
    // outlives the machine whose callbacks print to it.
    Console console_;
    sim::SimMachine machine_;
    std::unique_ptr<ClientFile> handle_;
    size_t breaches_ = 0;
};

}  // namespace

int RunDemo(const RunOptions& options, std::ostream& out) { return Demo(options, out).Run(); }

}  // namespace vxa::tools
