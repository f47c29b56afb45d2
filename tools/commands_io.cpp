// Requests on the pass-through device, as a client program sends them:
// open and close, reads, writes and device controls, requests left pending
// and later waited for or cancelled; and the passing of virtual time.
#include <algorithm>
#include <map>

#include "platform/host/text.h"
#include "platform/wdf.h"
#include "tools/client.h"
#include "tools/control_codes.h"
#include "tools/handlers.h"
#include "tools/nmea.h"

namespace vxa::tools {

inline constexpr char16_t kPassThroughName[] = u"\\??\\VXAGNSS1";

// One open of the pass-through, kept after its close so expectations on
// what it read still find it.
struct ClientOpen {
    std::string name;
    std::unique_ptr<ClientFile> handle;
    std::vector<UCHAR> read;  // every byte its reads returned, in order
};

struct ClientPending {
    std::shared_ptr<PendingIo> request;
    std::unique_ptr<Thread> thread;  // the requester's thread, for `async`
    ClientOpen* open = nullptr;      // reads: where the data goes
    bool read = false;
};

struct ClientState {
    std::vector<std::unique_ptr<ClientOpen>> opens;
    std::map<std::string, ClientPending> pending;
    size_t unnamed = 0;
    std::unique_ptr<ClientFile> child;  // the child's upper driver's way in
    PDEVICE_OBJECT childDevice = nullptr;

    // The handle a request goes to: the one named, or the last one opened
    // that is still open.
    ClientOpen* Find(const std::optional<std::string>& name)
    {
        for (auto it = opens.rbegin(); it != opens.rend(); ++it) {
            if (name ? (*it)->name == *name && (*it)->handle : (*it)->handle != nullptr) {
                return it->get();
            }
        }
        return nullptr;
    }

    // Pending requests are cancelled and waited for, then the handles
    // closed, as the system does when a program ends.
    void CloseAll()
    {
        for (auto& [name, pending] : pending) {
            (void)name;
            pending.request->Cancel();
            pending.request->Wait();
        }
        pending.clear();
        child.reset();
        childDevice = nullptr;
        for (auto& open : opens) {
            if (open->handle) {
                open->handle->Close();
                open->handle.reset();
            }
        }
    }
};

namespace {

Outcome Failed(std::string why)
{
    Outcome outcome;
    outcome.failure = std::move(why);
    return outcome;
}

ClientState& Client(Session& session)
{
    if (!session.client) {
        session.client = std::make_shared<ClientState>();
    }
    return *session.client;
}

std::optional<std::string> OptionalWord(const Args& args, std::string_view name)
{
    return args.Has(name) ? std::optional<std::string>(args.Get(name).token.text) : std::nullopt;
}

Outcome FromResult(const IoResult& result)
{
    Outcome outcome;
    outcome.hung = result.hung;
    outcome.result = ActionResult{result.status, result.information, result.data};
    return outcome;
}

void Deliver(ClientOpen* open, const IoResult& result)
{
    if (open != nullptr) {
        open->read.insert(open->read.end(), result.data.begin(), result.data.end());
    }
}

// Sends one request: at once on the runner's thread, or with `async as R`
// from a requester thread of its own, left pending once its dispatch has
// returned.
Outcome Send(Session& session, const Command& command, ClientFile* handle, ClientOpen* open, const ClientIo& io,
             const std::string& what)
{
    ClientState& client = Client(session);
    const bool read = io.major == IoMajor::Read;
    if (!command.args.Has("as")) {
        const IoResult result = StartIo(*handle, io)->Wait();
        if (read && !result.hung) {
            Deliver(open, result);
        }
        return FromResult(result);
    }
    const std::string name = command.args.Get("as").token.text;
    if (client.pending.count(name) != 0) {
        return Failed("request " + name + " is still pending (wait or cancel it first)");
    }
    Machine& host = session.machine.Host();
    auto slot = std::make_shared<std::shared_ptr<PendingIo>>();
    auto submitted = std::make_shared<Event>(host.Clock(), Event::Kind::Notification);
    ClientPending pending;
    pending.thread = std::make_unique<Thread>(host.Clock(), "client " + name, [handle, io, slot, submitted] {
        *slot = StartIo(*handle, io);
        submitted->Set();
    });
    Outcome outcome;
    if (submitted->Wait(std::nullopt, what + " submitted", true) == WaitResult::Hung) {
        outcome.hung = true;
        return outcome;
    }
    pending.request = *slot;
    pending.open = open;
    pending.read = read;
    if (pending.request->Done()) {
        // Finished at once (refused, or answered without waiting): nothing is
        // left pending, yet `wait` still shows the result.
        const IoResult result = pending.request->Wait();
        outcome = FromResult(result);
    } else {
        outcome.result = ActionResult{STATUS_PENDING, 0, {}};
    }
    client.pending.emplace(name, std::move(pending));
    return outcome;
}

// A request on the pass-through, through the handle named by "on H" or the
// last one opened.
Outcome SendOnHandle(Session& session, const Command& command, const ClientIo& io, const std::string& what)
{
    ClientOpen* open = Client(session).Find(OptionalWord(command.args, "on"));
    if (open == nullptr) {
        return Failed("no open handle" + std::string(command.args.Has("on") ? " " + command.args.Get("on").token.text
                                                                               : "") + " (open first)");
    }
    return Send(session, command, open->handle.get(), open, io, what);
}

ClientIo DeviceControl(const Command& command)
{
    ClientIo io;
    io.major = IoMajor::DeviceControl;
    io.code = std::any_cast<ULONG>(command.args.prepared);
    if (command.args.Has("in")) {
        io.input = command.args.Get("in").token.bytes;
    }
    io.outputLength = command.args.Has("out") ? static_cast<ULONG>(command.args.Get("out").number) : 0;
    return io;
}

ClientPending* FindPending(Session& session, const Command& command, Outcome* outcome)
{
    const std::string& name = command.args.Get("R").token.text;
    ClientState& client = Client(session);
    auto found = client.pending.find(name);
    if (found == client.pending.end()) {
        *outcome = Failed("no pending request " + name);
        return nullptr;
    }
    return &found->second;
}

// A request's output buffer is allocated, and zeroed, before it is sent: a
// length is refused when the script is parsed unless the buffer is one a
// serial client would use.
constexpr unsigned long long kMaxBufferBytes = 1ull << 20;

std::optional<std::string> CheckBufferLength(const Args& args, const char* name)
{
    if (args.Has(name) && args.Get(name).number > kMaxBufferBytes) {
        return std::string(name) + " " + args.Get(name).token.text + " is larger than the " +
               std::to_string(kMaxBufferBytes) + " bytes a buffer may have";
    }
    return std::nullopt;
}

}  // namespace

void CloseClients(Session& session)
{
    if (session.client) {
        session.client->CloseAll();
    }
}

std::optional<std::string> PrepareAsync(const ParseContext&, Args& args)
{
    if (args.Has("async") != args.Has("as")) {
        return "a pending request is written 'async as NAME'";
    }
    return std::nullopt;
}

std::optional<std::string> PrepareIoctl(const ParseContext& context, Args& args)
{
    if (auto error = PrepareAsync(context, args)) {
        return error;
    }
    if (args.Has("in")) {
        const Token& data = args.Get("in").token;
        if (data.kind != TokenKind::Quoted && data.kind != TokenKind::HexData) {
            return "in: expected \"text\" or x:HEX data, not '" + data.text + "'";
        }
    }
    if (auto error = CheckBufferLength(args, "out")) {
        return error;
    }
    return PrepareCodeArgument(context, args);
}

std::optional<std::string> PrepareRead(const ParseContext& context, Args& args)
{
    if (auto error = PrepareAsync(context, args)) {
        return error;
    }
    return CheckBufferLength(args, "LEN");
}

std::optional<std::string> PrepareWrite(const ParseContext& context, Args& args)
{
    if (auto error = PrepareAsync(context, args)) {
        return error;
    }
    return PrepareDataArgument(context, args);
}

Outcome RunOpen(Session& session, const Command& command)
{
    ClientState& client = Client(session);
    const std::string name =
        command.args.Has("as") ? command.args.Get("as").token.text : "#" + std::to_string(++client.unnamed);
    if (client.Find(name) != nullptr) {
        return Failed("handle " + name + " is open already");
    }
    session.uartLogAtOpen = session.machine.Devices().Uart().ControlLog().size();
    session.chipRxAtOpen = session.machine.Devices().Chip().Received().size();
    auto open = std::make_unique<ClientOpen>();
    open->name = name;
    const NTSTATUS status = ClientFile::Open(kPassThroughName, GENERIC_READ | GENERIC_WRITE, &open->handle);
    if (NT_SUCCESS(status)) {
        client.opens.push_back(std::move(open));
    }
    Outcome outcome;
    outcome.result = ActionResult{status, 0, {}};
    return outcome;
}

Outcome RunClose(Session& session, const Command& command)
{
    ClientState& client = Client(session);
    ClientOpen* open = client.Find(OptionalWord(command.args, "H"));
    if (open == nullptr) {
        return Failed("no open handle" + std::string(command.args.Has("H") ? " " + command.args.Get("H").token.text
                                                                              : ""));
    }
    open->handle->Close();
    open->handle.reset();
    Outcome outcome;
    outcome.result = ActionResult{STATUS_SUCCESS, 0, {}};
    return outcome;
}

Outcome RunRead(Session& session, const Command& command)
{
    ClientIo io;
    io.major = IoMajor::Read;
    io.outputLength = static_cast<ULONG>(command.args.Get("LEN").number);
    return SendOnHandle(session, command, io, "read of " + std::to_string(io.outputLength) + " bytes");
}

Outcome RunWrite(Session& session, const Command& command)
{
    ClientIo io;
    io.major = IoMajor::Write;
    io.input = command.args.Get("DATA").token.bytes;
    return SendOnHandle(session, command, io, "write of " + std::to_string(io.input.size()) + " bytes");
}

Outcome RunIoctl(Session& session, const Command& command)
{
    const ClientIo io = DeviceControl(command);
    return SendOnHandle(session, command, io, ControlCodeName(io.code));
}

// As the child's upper driver sends it: straight to the child's device.
Outcome RunChildIoctl(Session& session, const Command& command)
{
    const WDFDEVICE child = ChildDevice(session);
    PDEVICE_OBJECT object = child == nullptr ? nullptr : WdfDeviceWdmGetDeviceObject(child);
    if (object == nullptr || object->PlatformData == nullptr) {
        return Failed("no child device to send to (start the device first)");
    }
    ClientState& client = Client(session);
    if (!client.child || client.childDevice != object) {
        client.child = ClientFile::Attach(object);
        client.childDevice = object;
    }
    const ClientIo io = DeviceControl(command);
    return Send(session, command, client.child.get(), nullptr, io, "child " + ControlCodeName(io.code));
}

Outcome RunWait(Session& session, const Command& command)
{
    Outcome outcome;
    ClientPending* pending = FindPending(session, command, &outcome);
    if (pending == nullptr) {
        return outcome;
    }
    const std::string& name = command.args.Get("R").token.text;
    const IoResult result = pending->request->Wait();
    if (result.hung) {
        outcome.hung = true;
        return outcome;
    }
    if (pending->read) {
        Deliver(pending->open, result);
    }
    outcome = FromResult(result);
    Client(session).pending.erase(name);
    return outcome;
}

Outcome RunCancel(Session& session, const Command& command)
{
    Outcome outcome;
    if (ClientPending* pending = FindPending(session, command, &outcome)) {
        pending->request->Cancel();
    }
    return outcome;
}

Outcome RunExpectPending(Session& session, const Command& command)
{
    Outcome outcome;
    ClientPending* pending = FindPending(session, command, &outcome);
    if (pending != nullptr && pending->request->Done()) {
        const IoResult result = pending->request->Wait();
        outcome.failure = "expected request " + command.args.Get("R").token.text + " pending, got " +
                          StatusText(result.status) + " " + std::to_string(result.information) + " bytes";
    }
    return outcome;
}

Outcome RunAdvance(Session& session, const Command& command)
{
    session.machine.Host().Clock().SleepFor(command.args.Get("DURATION").duration, "advance");
    return Outcome{};
}

Outcome RunExpectElapsed(Session& session, const Command& command)
{
    const Ticks expected = command.args.Get("DURATION").duration;
    const Ticks within = command.args.Has("within") ? command.args.Get("within").duration : 100 * kTicksPerMillisecond;
    const Ticks elapsed = session.lastElapsed;
    if (elapsed < expected - within || elapsed > expected + within) {
        auto ms = [](Ticks ticks) { return std::to_string(ticks / kTicksPerMillisecond) + " ms"; };
        return Failed("expected the last action to take " + ms(expected) + " (within " + ms(within) + "), got " +
                      ms(elapsed));
    }
    return Outcome{};
}

// Whole sentences with valid checksums, in what the handle's reads returned
// from the first sentence start on, and those bytes exactly as the chip put
// them on its line: nothing lost, nothing repeated.
Outcome RunExpectNmea(Session& session, const Command& command)
{
    ClientState& client = Client(session);
    if (client.opens.empty()) {
        return Failed("no handle was opened");
    }
    const std::vector<UCHAR>& read = client.opens.back()->read;
    const std::string_view text(reinterpret_cast<const char*>(read.data()), read.size());
    // Reading may begin inside a sentence: what comes before the first '$'
    // is forgiven only when it is such a sentence's tail ("...*HH\r\n").
    const size_t start = std::min(text.find('$'), text.size());
    const std::string_view lead = text.substr(0, start);
    const bool tail = lead.size() >= 5 && lead.ends_with("\r\n") && lead[lead.size() - 5] == '*' &&
                      std::all_of(lead.begin(), lead.end() - 2, [](char c) { return c >= 0x20 && c < 0x7F; });
    NmeaStream stream;
    stream.Feed(text.substr(start));
    const size_t outside = stream.SkippedBytes() + (lead.empty() || tail ? 0 : lead.size());
    const ULONGLONG wanted = command.args.Get("N").number;
    if (stream.Sentences() < wanted || stream.BadChecksums() != 0 || outside != 0) {
        return Failed("expected at least " + std::to_string(wanted) + " whole sentences with valid checksums, got " +
                      std::to_string(stream.Sentences()) + " (" + std::to_string(stream.BadChecksums()) +
                      " with a bad checksum, " + std::to_string(outside) + " bytes outside sentences)");
    }
    const std::vector<UCHAR> sent = session.machine.Devices().Chip().Sent();
    if (std::search(sent.begin(), sent.end(), read.begin(), read.end()) == sent.end()) {
        return Failed("the " + std::to_string(read.size()) +
                      " bytes read are not one run of what the chip sent: a byte was lost, repeated or changed");
    }
    return Outcome{};
}

}  // namespace vxa::tools
