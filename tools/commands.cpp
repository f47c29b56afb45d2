#include "tools/commands.h"

#include "tools/handlers.h"

namespace vxa::tools {
namespace {

using enum ArgType;
using enum Presence;
using enum CommandKind;

const std::vector<CommandSpec>& Table()
{
    static const std::vector<CommandSpec> table = {
        // ---------------------------------------------------------- the machine before and while it runs
        {"os", {{"MAJOR.MINOR.BUILD", Version}, {"TEXT", Text, Optional}}, Setup,
         "the version the system reports, with its service-pack text (default 10.0.19045)", nullptr, RunOsVersion},
        {"os no-rtlgetversion", {}, Setup, "the routine lookup does not find RtlGetVersion", nullptr,
         RunOsWithoutRtlGetVersion},
        {"node", {{"ENUM", Text}, {"HWID", Text, AnyNumber}}, Setup,
         "the receiver node's enumerator name and hardware IDs ('-' when unreadable)", nullptr, RunNode},
        {"reg add",
         {{"KEY", Text},
          {"/v", Text, Optional, true, {}, "NAME"},
          {"/ve", Flag, Optional, true},
          {"/t", Word, Optional, true, {}, "TYPE"},
          {"/d", Any, Optional, true, {}, "DATA"},
          {"/f", Flag, Optional, true}},
         Setup, "adds a key, or a value (/v NAME, /ve for the default value) of type /t with data /d", PrepareRegAdd,
         RunRegAdd},
        {"reg delete",
         {{"KEY", Text}, {"/v", Text, Optional, true, {}, "NAME"}, {"/ve", Flag, Optional, true},
          {"/f", Flag, Optional, true}},
         Setup, "deletes a key with its subkeys, or one value", PrepareRegDelete, RunRegDelete},
        {"reg deny", {{"KEY", Text}}, Setup, "makes a key fail to open", PrepareRegKey, RunRegDeny},
        {"reg import", {{"FILE", Text}}, Setup, "imports a .reg file (relative to the script's folder)",
         PrepareRegImport, RunRegImport},
        {"fail",
         {{"CALL", Word},
          {"STATUS", Status, Optional},
          {"nth", Number, Optional, true, {}, "N"},
          {"times", Number, Optional, true, {}, "N"},
          {"ARG=VALUE", Assignment, Optional}},
         Setup, "fault injection: CALL fails (from its nth call, times in a row, 0 = every one after)", PrepareFail,
         RunFail},
        {"trace enable", {{"FLAGS", Number}, {"LEVEL", Word}}, Setup,
         "enables the driver's trace flags up to a level (1-5 or critical, error, warning, information, verbose)",
         PrepareTraceEnable, RunTraceEnable},
        {"trace print", {{"MODE", Choice, Required, false, "on|off"}}, Setup,
         "prints enabled trace events as they happen (on by default)", nullptr, RunTracePrint},

        // ---------------------------------------------------------- Plug and Play
        {"load", {{"REGISTRY_PATH", Text, Optional}}, Action,
         "driver entry (default \\Registry\\Machine\\System\\CurrentControlSet\\Services\\vxagnss)", nullptr, RunLoad},
        {"add", {}, Action, "device add for the receiver node", nullptr, RunAdd},
        {"unload", {}, Action, "removes the device and unloads the driver", nullptr, RunUnload},

        // ---------------------------------------------------------- looking and checking
        {"dt", {{"RECORD", Choice, Required, false, "FDO_EXTENSION"}}, Look,
         "prints every field of the record, Name = value", nullptr, RunDt},
        {"expect fdo", {{"FIELD", Word}, {"VALUE", Rest}}, Check,
         "a field of FDO_EXTENSION (FIELD, FIELD[i] or FIELD.Length): number, \"string\", {a, b}, NULL or nonnull",
         PrepareExpectFdo, RunExpectFdo},
        {"expect dbgprint", {{"TEXT", Text}}, Check,
         "a debugger line of this driver session contains TEXT (a final \\n matches the line's end)", nullptr,
         RunExpectDbgPrint},
        {"expect no-dbgprint", {{"TEXT", Text}}, Check, "no debugger line of this driver session contains TEXT",
         nullptr, RunExpectNoDbgPrint},
        {"expect trace", {{"TEXT", Text}}, Check, "a trace event of this driver session contains TEXT", nullptr,
         RunExpectTrace},
        {"expect no-trace", {{"TEXT", Text}}, Check, "no trace event of this driver session contains TEXT", nullptr,
         RunExpectNoTrace},
        {"expect leaks", {{"N", Number}}, Check, "live framework objects plus live pool blocks (after unload)",
         nullptr, RunExpectLeaks},
    };
    return table;
}

size_t WordCount(std::string_view words)
{
    size_t count = 1;
    for (char c : words) {
        count += c == ' ' ? 1 : 0;
    }
    return count;
}

bool BeginsWith(std::span<const Token> tokens, std::string_view words)
{
    size_t index = 0;
    while (!words.empty()) {
        const size_t blank = words.find(' ');
        if (index >= tokens.size() || tokens[index].kind != TokenKind::Word ||
            tokens[index].text != words.substr(0, blank)) {
            return false;
        }
        ++index;
        words = blank == std::string_view::npos ? std::string_view() : words.substr(blank + 1);
    }
    return true;
}

}  // namespace

std::span<const CommandSpec> Commands() { return Table(); }

const CommandSpec* FindCommand(std::span<const Token> tokens, size_t* wordCount)
{
    const CommandSpec* best = nullptr;
    for (const CommandSpec& spec : Table()) {
        if (BeginsWith(tokens, spec.words) && (best == nullptr || WordCount(spec.words) > *wordCount)) {
            best = &spec;
            *wordCount = WordCount(spec.words);
        }
    }
    return best;
}

}  // namespace vxa::tools
