// Looking at the driver and checking what it did: its context record, its
// debugger output and trace events, and what it left behind.
#include "platform/host/framework.h"
#include "platform/host/machine.h"
#include "platform/host/trace.h"
#include "tools/handlers.h"
#include "tools/records.h"

namespace vxa::tools {
namespace {

// PrepareExpectFdo builds this once while the script is parsed, and RunExpectFdo reads it back
// from the command's prepared value. Both sides must name exactly this type, because std::any_cast
// matches the stored type and converts nothing.
struct FieldExpectation {
    FieldPath path;
    ExpectedValue value;
};

// An outcome counts as a failed check because its failure text is set; the result stays empty and
// hung stays false.
Outcome Failed(std::string why)
{
    Outcome outcome;
    outcome.failure = std::move(why);
    return outcome;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The first item of the current driver session (from the mark on) whose
// text contains what is wanted.
template <typename Item, typename Text>
std::optional<std::string> FindContaining(const std::vector<Item>& items, size_t from, const std::string& wanted,
                                          Text text)
{
    // A mark at or past the end makes the loop run zero times, so nothing is found. An empty
    // wanted text matches the first item from the mark on, since find returns 0 for it.
    for (size_t i = from; i < items.size(); ++i) {
        // The match is made on the projected text, and that same text is returned as a copy. For
        // debugger lines it therefore carries the line end that FindDebugLine appends.
        std::string candidate = text(items[i]);
        if (candidate.find(wanted) != std::string::npos) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string WithoutNewline(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// A debugger line is searched with the line end DbgPrint wrote, so a TEXT
// ending in \n matches the end of a line.
std::optional<std::string> FindDebugLine(Session& session, const std::string& wanted)
{
    return FindContaining(session.machine.Host().Debugger().Lines(), session.debugMark, wanted,
                          [](const std::string& line) { return line + "\n"; });
}

std::optional<std::string> FindTraceEvent(Session& session, const std::string& wanted)
{
    // EventsSince has already applied the session's mark, so the search starts at index 0; using
    // the mark again as an index would skip events.
    return FindContaining(session.machine.Host().Tracing().EventsSince(session.traceMark), 0, wanted,
                          [](const TraceEvent& event) { return event.text; });
}

}  // namespace

Outcome RunDt(Session& session, const Command& command)
{
    const RecordLayout* layout = FindLayout(command.args.Get("RECORD").token.text);
    const bool child = layout != nullptr && std::string_view(layout->typeName) == "PDO_EXTENSION";
    // The record pointer must belong to the type the layout describes, because DumpRecord gets
    // only an untyped address. Both arms are cast to const void* since a conditional expression
    // needs one common type.
    const void* record = child ? static_cast<const void*>(ChildExtension(session))
                               : static_cast<const void*>(session.machine.FdoExtension());
    if (layout == nullptr || record == nullptr) {
        return Failed(std::string(child ? "no child device" : "no function device") + ", so no " +
                      command.args.Get("RECORD").token.text + (child ? " (start the device first)" : " (add it first)"));
    }
    Outcome outcome;
    outcome.lines = DumpRecord(*layout, record);
    return outcome;
}

// Resolving the field path and checking the value's form here makes a misspelt field an error of
// the script's text, reported before the script's commands run.
std::optional<std::string> PrepareExpectFdo(const ParseContext&, Args& args)
{
    FieldExpectation expectation;
    if (auto error = ParseFieldPath(FdoExtensionLayout(), args.Get("FIELD").token.text, &expectation.path)) {
        return error;
    }
    const Token& value = args.Get("VALUE").token;
    // The quoted flag travels with the text, so that the comparison can tell "5" from 5 and a
    // failure message can show the value as the script wrote it.
    expectation.value = ExpectedValue{value.kind == TokenKind::Quoted, value.text};
    if (auto error = CheckExpectedForm(expectation.path, expectation.value)) {
        return error;
    }
    args.prepared = expectation;
    return std::nullopt;
}

Outcome RunExpectFdo(Session& session, const Command& command)
{
    const auto& expectation = std::any_cast<const FieldExpectation&>(command.args.prepared);
    const FDO_EXTENSION* record = session.machine.FdoExtension();
    if (record == nullptr) {
        return Failed("expected " + expectation.path.text + " of FDO_EXTENSION, got no function device");
    }
    // CompareField returns the actual value only when it differs; an empty optional means that the
    // field matches.
    if (auto got = CompareField(expectation.path, record, expectation.value)) {
        const std::string wanted = expectation.value.quoted ? Quoted(expectation.value.text) : expectation.value.text;
        return Failed("expected " + expectation.path.text + " = " + wanted + ", got " + *got);
    }
    return Outcome{};
}

Outcome RunExpectDbgPrint(Session& session, const Command& command)
{
    const std::string& wanted = command.args.Get("TEXT").token.text;
    if (!FindDebugLine(session, wanted)) {
        return Failed("expected a debugger line containing " + Quoted(wanted) + ", got none");
    }
    return Outcome{};
}

Outcome RunExpectNoDbgPrint(Session& session, const Command& command)
{
    const std::string& wanted = command.args.Get("TEXT").token.text;
    if (auto line = FindDebugLine(session, wanted)) {
        // FindDebugLine returned the line with an added line end, which is stripped so that the
        // closing quote stays on the same line of the message.
        return Failed("expected no debugger line containing " + Quoted(wanted) + ", got " +
                      Quoted(WithoutNewline(*line)));
    }
    return Outcome{};
}

Outcome RunExpectTrace(Session& session, const Command& command)
{
    const std::string& wanted = command.args.Get("TEXT").token.text;
    if (!FindTraceEvent(session, wanted)) {
        return Failed("expected a trace event containing " + Quoted(wanted) + ", got none");
    }
    return Outcome{};
}

Outcome RunExpectNoTrace(Session& session, const Command& command)
{
    const std::string& wanted = command.args.Get("TEXT").token.text;
    if (auto text = FindTraceEvent(session, wanted)) {
        return Failed("expected no trace event containing " + Quoted(wanted) + ", got " + Quoted(*text));
    }
    return Outcome{};
}

// The count is framework objects plus pool blocks, and it must match exactly, so fewer than N
// fails as well. With N = 0, two live objects and one block give 3: the check fails and lists
// three detail lines, objects first. The session's marks play no part here.
Outcome RunExpectLeaks(Session& session, const Command& command)
{
    Machine& host = session.machine.Host();
    const std::vector<LiveObject> objects = host.Fx().LiveObjects();
    const std::vector<PoolTracker::Block> blocks = host.Pool().Live();
    const ULONGLONG expected = command.args.Get("N").number;
    const ULONGLONG live = objects.size() + blocks.size();
    if (live == expected) {
        return Outcome{};
    }
    Outcome outcome = Failed("expected " + std::to_string(expected) + " leaks, got " + std::to_string(live));
    for (const LiveObject& object : objects) {
        outcome.lines.push_back(object.type + " created at " + object.site);
    }
    for (const PoolTracker::Block& block : blocks) {
        outcome.lines.push_back("pool block '" + PoolTracker::TagText(block.tag) + "' of " + std::to_string(block.size) +
                                " bytes allocated at " + block.site);
    }
    return outcome;
}

}  // namespace vxa::tools
