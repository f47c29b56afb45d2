// The board's hardware: the node's resource list, the serial and GPIO
// controllers, the Resource Hub and the receiver chip; and what they saw.

#include "platform/host/text.h"
#include "sim/hw/nmea.h"
#include "tools/control_codes.h"
#include "tools/handlers.h"
#include "tools/script.h"

namespace vxa::tools {
namespace {

using sim::ResourceKind;
using sim::hw::GpioOperation;

Outcome Done() { return Outcome{}; }

Outcome Failed(std::string why)
{
    Outcome outcome;
    outcome.failure = std::move(why);
    return outcome;
}

sim::hw::SerialController& Uart(Session& session) { return session.machine.Devices().Uart(); }

// Works only for commands whose parse step stored a single ULONG, as PrepareCodeArgument does. Any
// other stored type, such as the vector from PrepareCodeList, makes any_cast throw.
ULONG Code(const Command& command) { return std::any_cast<ULONG>(command.args.prepared); }

// Checks each value given for the parameter, because the handlers later narrow the number to 32
// bits. 0xFFFFFFFF passes; 0x100000000 is refused here, where the cast would have turned it into
// 0.
std::optional<std::string> CheckFits32(const Args& args, std::string_view name)
{
    for (const ArgValue& value : args.All(name)) {
        if (value.number > 0xFFFFFFFFull) {
            return std::string(name) + " is a 32-bit number, not " + value.token.text;
        }
    }
    return std::nullopt;
}

// Only the token's form is checked. The bytes themselves stay in the token, where Data picks them
// up at run time, so nothing has to be stored as a prepared value.
std::optional<std::string> CheckData(const Args& args, std::string_view name)
{
    const Token& token = args.Get(name).token;
    if (token.kind != TokenKind::Quoted && token.kind != TokenKind::HexData) {
        return std::string(name) + ": expected \"text\" or x:HEX data, not '" + token.text + "'";
    }
    return std::nullopt;
}

std::vector<UCHAR> Data(const Command& command, std::string_view name) { return command.args.Get(name).token.bytes; }

// The word "none" is left out on purpose: PrepareResource accepts it separately, and RunResource
// takes the failed lookup to mean that there is nothing to add. A new kind also needs a case in
// IsConnection and a mention in PrepareResource's error text.
const std::vector<std::pair<std::string_view, ResourceKind>> kResourceKinds = {
    {"uart", ResourceKind::Uart},          {"i2c", ResourceKind::I2c},
    {"spi", ResourceKind::Spi},            {"gpio", ResourceKind::Gpio},
    {"interrupt", ResourceKind::Interrupt}, {"memory", ResourceKind::Memory},
};

std::optional<ResourceKind> FindResourceKind(std::string_view word)
{
    for (const auto& [name, kind] : kResourceKinds) {
        if (name == word) {
            return kind;
        }
    }
    return std::nullopt;
}

// Decides whether a resource line must carry an ID or must not. The switch has no default, so a
// compiler that warns about unhandled enumerators will point here when a kind is added; the final
// return covers values outside the enumeration.
bool IsConnection(ResourceKind kind)
{
    switch (kind) {
    case ResourceKind::Uart:
    case ResourceKind::I2c:
    case ResourceKind::Spi:
    case ResourceKind::Gpio:
        return true;
    case ResourceKind::Interrupt:
    case ResourceKind::Memory:
        return false;
    }
    return false;
}

// Empty received data is spelled out as "nothing", so that the message does not end in a blank.
std::string DataDifference(const std::vector<UCHAR>& expected, const std::vector<UCHAR>& got)
{
    return "expected " + DataText(expected) + ", got " + (got.empty() ? std::string("nothing") : DataText(got));
}

}  // namespace

// ---------------------------------------------------------------- the node's resources

std::optional<std::string> PrepareCodeArgument(const ParseContext&, Args& args)
{
    const std::string& text = args.Get("CODE").token.text;
    const std::optional<ULONG> code = ControlCodeFromText(text);
    if (!code) {
        return "CODE: expected a control code name or number, not '" + text + "'";
    }
    // Stored as a plain ULONG because Code casts to exactly that type.
    args.prepared = *code;
    return std::nullopt;
}

// For "none" the lookup finds no kind, so it counts as not being a connection and an ID after it
// is refused, just as for interrupt and memory. The four connection kinds are refused without one.
std::optional<std::string> PrepareResource(const ParseContext&, Args& args)
{
    const std::string& kind = args.Get("KIND").token.text;
    const bool none = kind == "none";
    const std::optional<ResourceKind> found = FindResourceKind(kind);
    if (!none && !found) {
        return "KIND: expected uart, i2c, spi, gpio, interrupt, memory or none, not '" + kind + "'";
    }
    const bool connection = found && IsConnection(*found);
    if (connection && !args.Has("ID")) {
        return kind + " needs its connection ID";
    }
    if (!connection && args.Has("ID")) {
        return kind + " takes no connection ID";
    }
    return std::nullopt;
}

// Builds the list up line by line. The first line drops the defaults, later ones append: "uart"
// with ID 1 followed by "gpio" with ID 2 leaves exactly those two. A first line of "none" leaves
// an empty list, while a later "none" adds nothing and removes nothing.
Outcome RunResource(Session& session, const Command& command)
{
    std::vector<sim::ResourceSpec>& resources = session.resources;
    if (!session.resourcesListed) {
        resources.clear();
    }
    session.resourcesListed = true;
    if (const std::optional<ResourceKind> kind = FindResourceKind(command.args.Get("KIND").token.text)) {
        // Interrupt and memory resources have no ID, as PrepareResource enforces, and are recorded
        // with 0.
        const ULONGLONG id = command.args.Has("ID") ? command.args.Get("ID").number : 0;
        resources.push_back(sim::ResourceSpec{*kind, id});
    }
    // The receiver's hardware description and the device wiring are both given the complete list
    // after each line. Updating only one would let what the driver is told differ from what the
    // simulated devices are wired to.
    sim::SetResources(session.machine.Hardware().receiver, resources);
    session.machine.Devices().WireResources(resources);
    return Done();
}

// ---------------------------------------------------------------- the serial controller

std::optional<std::string> PrepareUartRates(const ParseContext&, Args& args) { return CheckFits32(args, "R"); }

// The rates are collected first and handed over in one call, so the controller gets the whole set
// at once. PrepareUartRates has already bounded each number, so the cast loses nothing.
Outcome RunUartRates(Session& session, const Command& command)
{
    std::vector<ULONG> rates;
    for (const ArgValue& rate : command.args.All("R")) {
        rates.push_back(static_cast<ULONG>(rate.number));
    }
    Uart(session).SetAcceptedRates(std::move(rates));
    return Done();
}

Outcome RunUartBaud(Session& session, const Command& command)
{
    Uart(session).SetBaudRate(static_cast<ULONG>(command.args.Get("R").number));
    return Done();
}

Outcome RunUartFail(Session& session, const Command& command)
{
    Uart(session).FailCode(Code(command), command.args.Get("STATUS").status);
    return Done();
}

Outcome RunUartFailAfter(Session& session, const Command& command)
{
    // Any word other than "read" selects writes here, so the parameter's definition has to limit
    // what may be written. Without an "after" the delay is 0.
    const IoMajor kind = command.args.Get("KIND").token.text == "read" ? IoMajor::Read : IoMajor::Write;
    const Ticks after = command.args.Has("after") ? command.args.Get("after").duration : 0;
    Uart(session).FailAfterAccepting(kind, command.args.Get("STATUS").status, after);
    return Done();
}

Outcome RunUartHang(Session& session, const Command& command)
{
    Uart(session).HangCode(Code(command));
    return Done();
}

Outcome RunUartInQueue(Session& session, const Command& command)
{
    Uart(session).ReportInQueue(static_cast<ULONG>(command.args.Get("N").number));
    return Done();
}

// Both ends of the range are accepted: 100 passes and 101 is refused. The check comes before the
// handlers' cast to unsigned, so a huge number cannot wrap into a small share.
std::optional<std::string> PreparePercent(const ParseContext&, Args& args)
{
    const ArgValue& percent = args.Get("PERCENT");
    if (percent.number > 100) {
        return "PERCENT: expected a share from 0 to 100, not " + percent.token.text;
    }
    return std::nullopt;
}

Outcome RunUartInline(Session& session, const Command& command)
{
    session.machine.Devices().CompleteSerialInline(static_cast<unsigned>(command.args.Get("PERCENT").number));
    return Done();
}

Outcome RunGpioInline(Session& session, const Command& command)
{
    session.machine.Devices().CompleteGpioInline(static_cast<unsigned>(command.args.Get("PERCENT").number));
    return Done();
}

// Undoes the code faults and the reported queue length. The share set by RunUartInline is kept by
// the devices object, and this handler makes no call to change it.
Outcome RunUartClear(Session& session, const Command&)
{
    Uart(session).ClearCodeFaults();
    // An empty optional withdraws the override. Passing 0 instead would be a report of its own,
    // namely an empty queue.
    Uart(session).ReportInQueue(std::nullopt);
    return Done();
}

// ---------------------------------------------------------------- the GPIO controller

Outcome RunGpioFail(Session& session, const Command& command)
{
    const GpioOperation operation =
        command.args.Get("OPERATION").token.text == "read" ? GpioOperation::Read : GpioOperation::Write;
    session.machine.Devices().Gpio().SetFailure(operation, command.args.Get("STATUS").status);
    return Done();
}

// Stays in force for later requests until RunGpioClear switches it off; there is no count or
// duration.
Outcome RunGpioHang(Session& session, const Command&)
{
    session.machine.Devices().Gpio().SetHang(true);
    return Done();
}

// Failures are set per operation, so reads and writes each need their own reset, and the hang is a
// third, separate setting. A further GpioOperation would need a line here too.
Outcome RunGpioClear(Session& session, const Command&)
{
    sim::hw::GpioController& gpio = session.machine.Devices().Gpio();
    gpio.SetFailure(GpioOperation::Read, std::nullopt);
    gpio.SetFailure(GpioOperation::Write, std::nullopt);
    gpio.SetHang(false);
    return Done();
}

// ---------------------------------------------------------------- the Resource Hub

std::optional<std::string> PrepareHubDeny(const ParseContext&, Args& args) { return CheckFits32(args, "ACCESS"); }

// ACCESS is narrowed to a 32-bit mask, which PrepareHubDeny has made sure it fits. The ID is
// passed on at its full width.
Outcome RunHubDeny(Session& session, const Command& command)
{
    session.machine.Devices().Hub().Deny(command.args.Get("ID").number,
                                         static_cast<ACCESS_MASK>(command.args.Get("ACCESS").number));
    return Done();
}

// ---------------------------------------------------------------- the receiver chip

Outcome RunChipBaud(Session& session, const Command& command)
{
    session.machine.Devices().Chip().SetBaudRate(static_cast<ULONG>(command.args.Get("R").number));
    return Done();
}

// The file is read when the script is parsed, relative to its folder.
std::optional<std::string> PrepareChipReplay(const ParseContext& context, Args& args)
{
    // The path operator drops the left side when the right side is absolute, so an absolute FILE
    // is used as it stands and only a relative one is looked up in the script's folder.
    const std::filesystem::path path = context.folder / args.Get("FILE").token.text;
    std::string text;
    if (auto error = ReadInputFile(path, &text)) {
        return "cannot read " + path.string() + ": " + *error;
    }
    // The chip would replay nothing and the script wait for sentences that
    // never come.
    if (sim::hw::nmea::GroupEpochs(text).empty()) {
        return path.string() + " holds no NMEA sentence (a line starting with '$' or '!')";
    }
    // The whole text is kept with the command, so running it needs no disk access and a change to
    // the file after parsing has no effect. The move comes last because the sentence check above
    // still reads the text.
    args.prepared = std::move(text);
    return std::nullopt;
}

Outcome RunChipReplay(Session& session, const Command& command)
{
    session.machine.Devices().Chip().ReplayText(std::any_cast<const std::string&>(command.args.prepared));
    return Done();
}

Outcome RunChipOff(Session& session, const Command&)
{
    session.machine.Devices().Chip().EmitNothing();
    return Done();
}

// Asks for the trajectory whatever the chip was doing before; it does not pass the text of an
// earlier replay again.
Outcome RunChipOn(Session& session, const Command&)
{
    session.machine.Devices().Chip().EmitTrajectory();
    return Done();
}

// ---------------------------------------------------------------- COM ports

namespace {

// Carries the parsed options from PrepareComPortAdd to RunComPortAdd. The chip flag sits outside
// the options because AddComPort takes it as an argument of its own.
struct ComPortRequest {
    sim::hw::ComPortOptions options;
    bool chip = false;
};

// Writes to the outcome only when the port is not found, so a caller returns that outcome on null
// and otherwise goes on with its own.
sim::hw::ComPort* FindPort(Session& session, const Command& command, Outcome* outcome)
{
    const std::string& name = command.args.Get("NAME").token.text;
    sim::hw::ComPort* port = session.machine.Devices().FindComPort(name);
    if (port == nullptr) {
        *outcome = Failed("no COM port named " + name + " (comport add it first)");
    }
    return port;
}

// Arrival and removal happen on a system thread, as the system's own
// Plug and Play work does.
Outcome OnSystemWorker(Session& session, const std::string& what, std::function<void()> work)
{
    // The caller blocks until the work has run or the machine reports that it cannot finish. Such
    // a hang is reported as a failure with the name of the step, not through the outcome's hung
    // flag.
    Outcome outcome;
    if (session.machine.SystemWorker().RunAndWait(std::move(work), what) == WaitResult::Hung) {
        outcome.failure = "hang: " + what + " can no longer finish";
    }
    return outcome;
}

}  // namespace

// PORTNAME gathers the loose words at the end, in either order: at most one tty=PATH and at most
// one port name. For "tty=/dev/ttyS0 COM7" the first word gives the path "/dev/ttyS0", by dropping
// its first four characters, and the second becomes the PortName.
std::optional<std::string> PrepareComPortAdd(const ParseContext&, Args& args)
{
    ComPortRequest request;
    request.options.label = args.Get("NAME").token.text;
    const std::string& kind = args.Get("KIND").token.text;
    // Words other than "acpi" and "usb" fall through to Other without an error.
    request.options.kind = kind == "acpi" ? sim::hw::ComPortKind::Acpi
                           : kind == "usb" ? sim::hw::ComPortKind::Usb
                                           : sim::hw::ComPortKind::Other;
    request.options.keyReadable = !args.Has("no-key");
    request.chip = args.Has("chip");
    for (const ArgValue& extra : args.All("PORTNAME")) {
        const std::string& text = extra.token.text;
        // Only a bare word is read as a tty option. A quoted "tty=..." is taken as a port name,
        // which lets a script use such a name deliberately.
        if (extra.token.kind == TokenKind::Word && text.starts_with("tty=")) {
            // A length of 4 means "tty=" with no path behind it. That and a second tty option get
            // the same message.
            if (request.options.ttyPath || text.size() == 4) {
                return "give one tty=PATH";
            }
            request.options.ttyPath = text.substr(4);
        } else if (request.options.portName) {
            return "unexpected '" + text + "': the port has its PortName already";
        } else {
            request.options.portName = ToUtf16(text);
        }
    }
    // Checked after the loop because the tty may come anywhere among the words. Both would be the
    // far end of the same port.
    if (request.chip && request.options.ttyPath) {
        return "a port carries the chip or a tty, not both";
    }
    args.prepared = request;
    return std::nullopt;
}

Outcome RunComPortAdd(Session& session, const Command& command)
{
    const auto& request = std::any_cast<const ComPortRequest&>(command.args.prepared);
    std::string error;
    // On failure the port pointer is null and the reason is in the error text, which becomes the
    // command's failure unchanged.
    sim::hw::ComPort* port = session.machine.Devices().AddComPort(request.options, request.chip, &error);
    if (port == nullptr) {
        return Failed(error);
    }
    // A real tty that goes away takes its port with it, as unplugging does.
    port->SetTtyGoneHandler([&worker = session.machine.SystemWorker(), port] { worker.Post([port] { port->Remove(); }); });
    // The arrival runs only after the tty handler is installed, so a tty lost while the port is
    // arriving is noticed as well. That handler posts to the same worker without waiting and keeps
    // the raw port pointer, so the port object must outlive any removal still queued.
    return OnSystemWorker(session, "COM port " + request.options.label + " arriving", [port] { port->Arrive(); });
}

// Removes the port without asking its openers first; RunComPortQueryRemove is the variant in which
// they can object.
Outcome RunComPortRemove(Session& session, const Command& command)
{
    Outcome outcome;
    sim::hw::ComPort* port = FindPort(session, command, &outcome);
    if (port == nullptr) {
        return outcome;
    }
    return OnSystemWorker(session, "COM port " + command.args.Get("NAME").token.text + " leaving",
                          [port] { port->Remove(); });
}

// Asks before removing, with ANSWER choosing whether another party objects. A veto is a legitimate
// answer and is printed as a line, so a script can exercise it without the command counting as
// failed; a port that is not present is a failure.
Outcome RunComPortQueryRemove(Session& session, const Command& command)
{
    Outcome outcome;
    sim::hw::ComPort* port = FindPort(session, command, &outcome);
    if (port == nullptr) {
        return outcome;
    }
    const bool veto = command.args.Get("ANSWER").token.text == "veto";
    sim::hw::RemovalOutcome result = sim::hw::RemovalOutcome::NotPresent;
    outcome = OnSystemWorker(session, "query-remove of COM port " + command.args.Get("NAME").token.text,
                             [port, veto, &result] { result = port->QueryRemove(veto); });
    switch (result) {
    case sim::hw::RemovalOutcome::Removed:
        outcome.lines.push_back("removed");
        break;
    case sim::hw::RemovalOutcome::VetoedByObserver:
        outcome.lines.push_back("vetoed by an opener");
        break;
    case sim::hw::RemovalOutcome::VetoedByOther:
        outcome.lines.push_back("vetoed by another party");
        break;
    case sim::hw::RemovalOutcome::VetoedByOpenHandle:
        outcome.lines.push_back("vetoed: an opener agreed but kept its handle open");
        break;
    case sim::hw::RemovalOutcome::NotPresent:
        outcome.failure = "COM port " + command.args.Get("NAME").token.text + " is not present";
        break;
    }
    return outcome;
}

// ---------------------------------------------------------------- what the hardware saw

Outcome RunExpectUartBaud(Session& session, const Command& command)
{
    const ULONG expected = static_cast<ULONG>(command.args.Get("R").number);
    const ULONG rate = Uart(session).BaudRate();
    if (rate != expected) {
        return Failed("expected the controller at " + std::to_string(expected) + " baud, got " + std::to_string(rate));
    }
    return Done();
}

// The log is never cut at a load; the load only records an index. With 12 records and a mark of 9,
// records 9, 10 and 11 are looked at. The count must match exactly, so N = 0 asserts that the code
// was not received.
Outcome RunExpectUartSent(Session& session, const Command& command)
{
    const ULONG code = Code(command);
    const std::vector<sim::hw::SerialControlRecord> log = Uart(session).ControlLog();
    ULONGLONG count = 0;
    for (size_t i = session.uartLogAtLoad; i < log.size(); ++i) {
        count += log[i].code == code ? 1 : 0;
    }
    const ULONGLONG expected = command.args.Get("N").number;
    if (count != expected) {
        return Failed("expected " + ControlCodeName(code) + " received " + std::to_string(expected) +
                      " times since the last load, got " + std::to_string(count));
    }
    return Done();
}

// Searches from the newest record back, so the latest request with this code decides. An earlier
// one with the right data does not rescue a later one with the wrong data.
Outcome RunExpectUartInput(Session& session, const Command& command)
{
    const ULONG code = Code(command);
    const std::vector<sim::hw::SerialControlRecord> log = Uart(session).ControlLog();
    // The index runs one ahead of the record it reads, so the unsigned counter stops properly even
    // when the mark is 0. With 5 records and a mark of 3, it reads record 4, then record 3.
    for (size_t i = log.size(); i > session.uartLogAtLoad; --i) {
        if (log[i - 1].code == code) {
            const std::vector<UCHAR> expected = Data(command, "DATA");
            if (log[i - 1].input != expected) {
                return Failed(ControlCodeName(code) + ": " + DataDifference(expected, log[i - 1].input));
            }
            return Done();
        }
    }
    return Failed("expected " + ControlCodeName(code) + " since the last load, got none");
}

// One unknown name refuses the whole list. The codes keep the order in which they were written,
// because RunExpectUartCodes compares order as well as content.
std::optional<std::string> PrepareCodeList(const ParseContext&, Args& args)
{
    std::vector<ULONG> codes;
    for (const ArgValue& value : args.All("CODE")) {
        const std::optional<ULONG> code = ControlCodeFromText(value.token.text);
        if (!code) {
            return "CODE: expected a control code name or number, not '" + value.token.text + "'";
        }
        codes.push_back(*code);
    }
    args.prepared = codes;
    return std::nullopt;
}

// Compares the full sequence since the last open, not since the load. Repeats count: if codes A
// and B are expected and A, B, B arrived, the check fails. An empty expectation holds only when
// nothing was received.
Outcome RunExpectUartCodes(Session& session, const Command& command)
{
    const auto& expected = std::any_cast<const std::vector<ULONG>&>(command.args.prepared);
    const std::vector<sim::hw::SerialControlRecord> log = Uart(session).ControlLog();
    std::vector<ULONG> got;
    for (size_t i = session.uartLogAtOpen; i < log.size(); ++i) {
        got.push_back(log[i].code);
    }
    if (got == expected) {
        return Done();
    }
    auto names = [](const std::vector<ULONG>& codes) {
        std::string text;
        for (ULONG code : codes) {
            text += (text.empty() ? "" : " ") + ControlCodeName(code);
        }
        return text.empty() ? std::string("none") : text;
    };
    return Failed("expected the codes since the last open to be " + names(expected) + ", got " + names(got));
}

Outcome RunExpectUartHandflow(Session& session, const Command& command)
{
    const SERIAL_HANDFLOW handflow = Uart(session).Handflow();
    const ULONGLONG control = command.args.Get("CONTROL").number;
    const ULONGLONG replace = command.args.Get("REPLACE").number;
    // The wanted values are compared at 64 bits, so a number too large for the 32-bit fields fails
    // to match and is not cut down to fit. The Xon and Xoff limits in the same structure are not
    // looked at.
    if (handflow.ControlHandShake != control || handflow.FlowReplace != replace) {
        // The longest message is 82 characters, with two 16-digit and two 8-digit numbers, so it
        // fits with its terminator. Lengthening the wording means counting again, since snprintf
        // would cut it off silently.
        char text[96];
        std::snprintf(text, sizeof(text), "expected handflow 0x%llX 0x%llX, got 0x%X 0x%X",
                      static_cast<unsigned long long>(control), static_cast<unsigned long long>(replace),
                      static_cast<unsigned>(handflow.ControlHandShake), static_cast<unsigned>(handflow.FlowReplace));
        return Failed(text);
    }
    return Done();
}

std::optional<std::string> PrepareDataArgument(const ParseContext&, Args& args) { return CheckData(args, "DATA"); }

// The code takes the single prepared slot, while the data stays in its token. RunExpectUartInput
// therefore gets the two from different places, through Code and Data.
std::optional<std::string> PrepareCodeAndData(const ParseContext& context, Args& args)
{
    if (auto error = CheckData(args, "DATA")) {
        return error;
    }
    return PrepareCodeArgument(context, args);
}

Outcome RunExpectUartRx(Session& session, const Command& command)
{
    const std::vector<UCHAR> received = session.machine.Devices().Chip().Received();
    // The mark is limited to the current size, because an iterator past the end would be undefined
    // behaviour. With a mark of 10 and only 4 bytes held, the range starts at the end and is
    // empty.
    const std::vector<UCHAR> since(received.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(session.chipRxAtOpen, received.size())),
                                   received.end());
    const std::vector<UCHAR> expected = Data(command, "DATA");
    // The bytes must match as a whole; extra bytes before or after the expected ones fail the
    // check.
    if (since != expected) {
        return Failed("what the chip received since the last open: " + DataDifference(expected, since));
    }
    return Done();
}

Outcome RunExpectGpio(Session& session, const Command& command)
{
    const sim::hw::ReceiverChip& chip = session.machine.Devices().Chip();
    const bool reset = command.args.Get("LINE").token.text == "reset";
    // A LINE other than "reset" reads the standby input, and a LEVEL other than "high" means low.
    // The levels are read at the chip's end, so they show what reached it and not what the driver
    // asked for.
    const bool high = reset ? chip.ResetHigh() : chip.StandbyHigh();
    const bool expectedHigh = command.args.Get("LEVEL").token.text == "high";
    if (high != expectedHigh) {
        return Failed("expected the chip's " + std::string(reset ? "RESET" : "REGPU/nSTANDBY") + " input " +
                      (expectedHigh ? "high" : "low") + ", got " + (high ? "high" : "low"));
    }
    return Done();
}

// Compares the chip's state at this moment. It does not wait for a change, so a script has to let
// enough virtual time pass first.
Outcome RunExpectChip(Session& session, const Command& command)
{
    const bool running = session.machine.Devices().Chip().Running();
    const bool expected = command.args.Get("STATE").token.text == "running";
    if (running != expected) {
        return Failed(std::string("expected the chip ") + (expected ? "running" : "stopped") + ", got " +
                      (running ? "running" : "stopped"));
    }
    return Done();
}

}  // namespace vxa::tools
