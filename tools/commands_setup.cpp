// Setting up the machine: system version, the receiver node, the registry,
// fault injection and the trace controller.

#include "platform/host/checks.h"
#include "platform/host/text.h"
#include "platform/host/trace.h"
#include "sim/registry_setup.h"
#include "tools/handlers.h"
#include "tools/script.h"

namespace vxa::tools {
namespace {

// Key names are checked when the script is parsed, against the board every
// machine starts with; they are resolved again on the run's own board.
const sim::Board& ParseTimeBoard()
{
    // A function-local static is built once, on the first call, and then shared by every parse. It
    // is const, so checking one key name cannot affect the next.
    static const sim::Board board;
    return board;
}

// PrepareRegKey has already turned down key names that do not resolve, so only the path is of
// interest here. It is worked out on the run's own hardware, which commands such as RunNode may
// have changed by then.
std::string ResolvedKey(Session& session, const Command& command)
{
    std::string path;
    sim::ResolveKey(command.args.Get("KEY").token.text, session.machine.Hardware(), &path);
    return path;
}

// The value name of /v NAME or /ve (the default value, named "").
std::optional<std::string> ValueName(const Args& args)
{
    // An empty string and nullopt mean different things to the callers: "" is the key's default
    // value, nullopt says that no value was named at all. /ve would win over /v, but both Prepare
    // functions refuse the pair beforehand.
    if (args.Has("/ve")) {
        return std::string();
    }
    if (args.Has("/v")) {
        return args.Get("/v").token.text;
    }
    return std::nullopt;
}

Outcome Done() { return Outcome{}; }

Outcome Failed(std::string why)
{
    Outcome outcome;
    outcome.failure = std::move(why);
    return outcome;
}

}  // namespace

Outcome RunOsVersion(Session& session, const Command& command)
{
    // For 6.1.7601 the parsed version array holds 6, 1 and 7601, in that order. A missing TEXT
    // clears the service pack, so one set by an earlier command does not linger.
    SystemInfo& system = session.machine.Host().System();
    const auto& version = command.args.Get("MAJOR.MINOR.BUILD").version;
    system.majorVersion = version[0];
    system.minorVersion = version[1];
    system.buildNumber = version[2];
    system.servicePack = command.args.Has("TEXT") ? ToUtf16(command.args.Get("TEXT").token.text) : std::u16string();
    return Done();
}

Outcome RunOsWithoutRtlGetVersion(Session& session, const Command&)
{
    session.machine.Host().System().hasRtlGetVersion = false;
    return Done();
}

Outcome RunNode(Session& session, const Command& command)
{
    PhysicalDevice& node = session.machine.Hardware().receiver;
    const Token& enumerator = command.args.Get("ENUM").token;
    // Only a bare word "-" stands for an unreadable property. A token of any other kind with the
    // same text is taken literally as the name "-".
    const bool enumeratorUnreadable = enumerator.kind == TokenKind::Word && enumerator.text == "-";
    node.enumeratorName = enumeratorUnreadable ? std::nullopt : std::optional<std::u16string>(ToUtf16(enumerator.text));

    const std::vector<ArgValue>& ids = command.args.All("HWID");
    // The dash counts as unreadable only when it is the sole ID. In a list such as "- ABC" it is
    // stored as an ordinary hardware ID.
    const bool idsUnreadable = ids.size() == 1 && ids[0].token.kind == TokenKind::Word && ids[0].token.text == "-";
    if (idsUnreadable) {
        node.hardwareIds = std::nullopt;
    } else {
        // An empty list is not the same as nullopt: with no HWID given, the property is readable
        // and holds no IDs.
        node.hardwareIds = std::vector<std::u16string>();
        for (const ArgValue& id : ids) {
            node.hardwareIds->push_back(ToUtf16(id.token.text));
        }
    }
    return Done();
}

std::optional<std::string> PrepareRegKey(const ParseContext&, Args& args)
{
    // Only the error matters at this point. The path is dropped because ResolvedKey computes it
    // again when the command runs.
    std::string path;
    return sim::ResolveKey(args.Get("KEY").token.text, ParseTimeBoard(), &path);
}

std::optional<std::string> PrepareRegAdd(const ParseContext& context, Args& args)
{
    if (auto error = PrepareRegKey(context, args)) {
        return error;
    }
    if (args.Has("/v") && args.Has("/ve")) {
        return "give either /v NAME or /ve, not both";
    }
    // Without a value name the command concerns the key alone, and prepared stays empty. RunRegAdd
    // makes the same ValueName test before its any_cast, so the cast is not tried on an empty any.
    if (!ValueName(args)) {
        if (args.Has("/t") || args.Has("/d")) {
            return "/t and /d need a value: /v NAME or /ve";
        }
        return std::nullopt;
    }
    // The type falls back to REG_SZ. A missing /d leaves the data empty, and ParseRegData decides
    // whether the type accepts that.
    const std::string type = args.Has("/t") ? args.Get("/t").token.text : "REG_SZ";
    std::string data;
    if (args.Has("/d")) {
        const Token& token = args.Get("/d").token;
        // This has to come before the prefix is cut off below; after that, hex digits could not be
        // told from plain text.
        if (token.kind == TokenKind::HexData && !sim::IsByteType(type)) {
            return "x: data is for REG_BINARY and REG_NONE; " + type + " takes text";
        }
        // The two characters dropped are the "x:" marker, so x:0a1b is parsed as 0a1b.
        data = token.kind == TokenKind::HexData ? token.text.substr(2) : token.text;
    }
    RegistryValue value;
    if (auto error = sim::ParseRegData(type, data, &value)) {
        return error;
    }
    args.prepared = value;
    return std::nullopt;
}

Outcome RunRegAdd(Session& session, const Command& command)
{
    // The value was parsed by PrepareRegAdd; name and value are therefore either both set or both
    // nullopt when they reach RegAdd.
    const std::optional<std::string> name = ValueName(command.args);
    std::optional<RegistryValue> value;
    if (name) {
        value = std::any_cast<RegistryValue>(command.args.prepared);
    }
    sim::RegAdd(session.machine.Host().Registry(), ResolvedKey(session, command), name, value);
    return Done();
}

std::optional<std::string> PrepareRegDelete(const ParseContext& context, Args& args)
{
    // Giving neither option is allowed: ValueName then yields nullopt, and RegDelete is called
    // without a value name.
    if (args.Has("/v") && args.Has("/ve")) {
        return "give either /v NAME or /ve, not both";
    }
    return PrepareRegKey(context, args);
}

Outcome RunRegDelete(Session& session, const Command& command)
{
    // Unlike the checks on the key name, this can still fail during the run, and the error becomes
    // the outcome's failure text.
    if (auto error = sim::RegDelete(session.machine.Host().Registry(), ResolvedKey(session, command),
                                    ValueName(command.args))) {
        return Failed(*error);
    }
    return Done();
}

Outcome RunRegDeny(Session& session, const Command& command)
{
    sim::RegDeny(session.machine.Host().Registry(), ResolvedKey(session, command));
    return Done();
}

// The file is read and checked when the script is parsed, so a missing or
// malformed file stops the script before anything runs.
std::optional<std::string> PrepareRegImport(const ParseContext& context, Args& args)
{
    const std::string name = args.Get("FILE").token.text;
    // A relative name is looked up under the context's folder. With an absolute one, the path
    // operator discards the folder and uses the name as it is.
    const std::filesystem::path path = context.folder / name;
    std::string text;
    if (auto error = ReadInputFile(path, &text)) {
        return "cannot read " + path.string() + ": " + *error;
    }
    // The import is tried on a throwaway store just to find errors. What is kept is the text, not
    // the store, so the run can import it on top of whatever the machine's registry holds by then.
    RegistryStore scratch;
    if (auto error = scratch.ImportRegText(text)) {
        return name + ": " + *error;
    }
    args.prepared = std::move(text);
    return std::nullopt;
}

Outcome RunRegImport(Session& session, const Command& command)
{
    // The cast copies the text out, so the command keeps its own and can be run again. An error
    // carries the file name in front, as it does at parse time.
    if (auto error = session.machine.Host().Registry().ImportRegText(std::any_cast<std::string>(command.args.prepared))) {
        return Failed(command.args.Get("FILE").token.text + ": " + *error);
    }
    return Done();
}

std::optional<std::string> PrepareFail(const ParseContext&, Args& args)
{
    // The pointer is null when no ARG=VALUE was given, so the call name is checked alone.
    const std::string* argument = args.Has("ARG=VALUE") ? &args.Get("ARG=VALUE").name : nullptr;
    if (auto unknown = UnknownFaultName(args.Get("CALL").token.text, argument)) {
        return unknown;
    }
    // NT_SUCCESS holds for every status whose top bit is clear, so informational codes are refused
    // too: 0x00000103 is turned down, 0xC0000001 passes.
    if (args.Has("STATUS") && NT_SUCCESS(args.Get("STATUS").status)) {
        return "a call is failed with a failure status, not " + StatusName(args.Get("STATUS").status);
    }
    if (args.Has("nth") && args.Get("nth").number == 0) {
        return "nth counts from 1";
    }
    // RunFail narrows both counts to ULONG. Without this limit 0x100000000 would be cut to 0
    // there.
    for (const char* count : {"nth", "times"}) {
        if (args.Has(count) && args.Get(count).number > 0xFFFFFFFFull) {
            return std::string(count) + " is too large";
        }
    }
    return std::nullopt;
}

Outcome RunFail(Session& session, const Command& command)
{
    const Args& args = command.args;
    FaultRule rule;
    rule.call = args.Get("CALL").token.text;
    // With no options the rule has status 0 and both counts at 1. The casts lose nothing, because
    // PrepareFail has refused larger numbers.
    rule.status = args.Has("STATUS") ? args.Get("STATUS").status : 0;
    rule.nth = args.Has("nth") ? static_cast<ULONG>(args.Get("nth").number) : 1;
    rule.times = args.Has("times") ? static_cast<ULONG>(args.Get("times").number) : 1;
    if (args.Has("ARG=VALUE")) {
        const ArgValue& argument = args.Get("ARG=VALUE");
        rule.argument = std::make_pair(argument.name, argument.number);
    }
    session.machine.Host().Faults().AddRule(rule);
    return Done();
}

std::optional<std::string> PrepareTraceEnable(const ParseContext&, Args& args)
{
    // RunTraceEnable casts the flags to ULONG, which would silently drop any higher bits.
    if (args.Get("FLAGS").number > 0xFFFFFFFFull) {
        return "FLAGS is a 32-bit mask";
    }
    const std::string& text = args.Get("LEVEL").token.text;
    // The level is stored as a UCHAR, and RunTraceEnable must ask for exactly that type: any_cast
    // throws on any other, even a wider integer.
    if (const std::optional<UCHAR> level = ParseTraceLevel(text)) {
        args.prepared = *level;
        return std::nullopt;
    }
    return "LEVEL: expected a number or critical, error, warning, information, verbose, not '" + text + "'";
}

Outcome RunTraceEnable(Session& session, const Command& command)
{
    session.machine.Host().Tracing().Enable(static_cast<ULONG>(command.args.Get("FLAGS").number),
                                            std::any_cast<UCHAR>(command.args.prepared));
    return Done();
}

Outcome RunTracePrint(Session& session, const Command& command)
{
    // Any MODE other than "on" turns printing off.
    session.machine.Host().Tracing().SetPrint(command.args.Get("MODE").token.text == "on");
    return Done();
}

}  // namespace vxa::tools
