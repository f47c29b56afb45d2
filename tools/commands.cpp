/*
 * Holds the table of script commands and finds the row that a tokenized line calls for. A row ties
 * a command's words to its arguments, kind, help text, optional Prepare function and the Run
 * function that carries it out. A lookup compares the line's leading tokens with every row and
 * keeps the match with the most words, then hands back that row and the number of tokens its words
 * used, so the caller knows where the arguments start. The table is built once, on first use, and
 * is read-only afterwards, so lookups share no changing state.
 */
#include "tools/commands.h"

#include "tools/handlers.h"

namespace vxa::tools {
namespace {

using enum ArgType;
using enum Presence;
using enum CommandKind;

// The table lives inside the function so that it exists before its first use, whatever order other
// globals are initialized in; when threads race for the first call, one builds it and the others
// wait. The vector is const and never grows, so pointers to its rows stay good until static
// objects are destroyed at exit. Some Prepare functions serve several rows, so a change to one
// reaches them all: PrepareUartRates serves uart rates, uart baud and chip baud, and PrepareIoctl
// serves both ioctl and child ioctl.
const std::vector<CommandSpec>& Table()
{
    // A row gives words, arguments, kind, help, Prepare function or nullptr, and Run function. An
    // argument gives name, type and presence, then true if the script writes the name itself as a
    // keyword, then the choices split by '|', then a placeholder for the value after the keyword.
    // So {"nth", Number, Optional, true, {}, "N"} allows 'nth 3', while {"KEY", Text} takes a bare
    // value. Separate the words of a command with exactly one blank and leave none at the ends,
    // since WordCount and BeginsWith both rely on that. The kind belongs to the row, not its
    // section: cancel and advance are Setup among Action rows.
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

        {"resource",
         {{"KIND", Word}, {"ID", Number, Optional}}, Setup,
         "appends a descriptor to the node's resource lists: uart|i2c|spi|gpio ID, interrupt, memory; none: an empty "
         "list. The first resource line of a script, or after an unload, starts a new list (default: uart 0x1, "
         "gpio 0x2, gpio 0x3, interrupt); the chip's RESET and REGPU/nSTANDBY are the first two GPIO connections",
         PrepareResource, RunResource},
        {"uart rates", {{"R", Number, AnyNumber}}, Setup,
         "the baud rates the serial controller accepts (none: any from 300 to 3200000)", PrepareUartRates,
         RunUartRates},
        {"uart baud", {{"R", Number}}, Setup, "the serial controller's current rate (default 115200)",
         PrepareUartRates, RunUartBaud},
        {"uart fail", {{"CODE", Word}, {"STATUS", Status}}, Setup, "the serial controller fails a control code",
         PrepareCodeArgument, RunUartFail},
        {"uart fail-after",
         {{"KIND", Choice, Required, false, "read|write"},
          {"STATUS", Status},
          {"after", Duration, Optional, true, {}, "T"}},
         Setup,
         "each read or write the serial controller accepts pends, then fails with STATUS once it has waited T "
         "(default 0), with what it moved so far, unless it ended first",
         nullptr, RunUartFailAfter},
        {"uart hang", {{"CODE", Word}}, Setup, "the serial controller never answers a control code until cancelled",
         PrepareCodeArgument, RunUartHang},
        {"uart in-queue", {{"N", Number}}, Setup, "the AmountInInQueue IOCTL_SERIAL_GET_COMMSTATUS reports",
         nullptr, RunUartInQueue},
        {"uart inline", {{"PERCENT", Number}}, Setup,
         "the share (percent, spread evenly) of the requests the serial controllers answer at once whose "
         "completion comes inside the send, on the sender's thread (default 0)",
         PreparePercent, RunUartInline},
        {"uart clear", {}, Setup, "takes back uart fail, uart fail-after, uart hang and uart in-queue", nullptr, RunUartClear},
        {"gpio fail", {{"OPERATION", Choice, Required, false, "read|write"}, {"STATUS", Status}}, Setup,
         "the GPIO controller fails every read or write of its pins", nullptr, RunGpioFail},
        {"gpio hang", {}, Setup, "the GPIO controller answers nothing until a request is cancelled", nullptr,
         RunGpioHang},
        {"gpio inline", {{"PERCENT", Number}}, Setup,
         "the share (percent, spread evenly) of requests the GPIO controller completes inside the send, on the "
         "sender's thread (default 0)",
         PreparePercent, RunGpioInline},
        {"gpio clear", {}, Setup, "takes back gpio fail and gpio hang", nullptr, RunGpioClear},
        {"hub deny", {{"ID", Number}, {"ACCESS", Number}}, Setup,
         "the Resource Hub refuses to open that connection with that desired access", PrepareHubDeny, RunHubDeny},
        {"chip baud", {{"R", Number}}, Setup, "the receiver chip's UART rate (default 921600)", PrepareUartRates,
         RunChipBaud},
        {"chip replay", {{"FILE", Text}}, Setup,
         "the chip replays an NMEA file (relative to the script's folder), one epoch a second", PrepareChipReplay,
         RunChipReplay},
        {"chip off", {}, Setup, "the chip sends nothing", nullptr, RunChipOff},
        {"chip on", {}, Setup, "the chip sends its built-in trajectory again", nullptr, RunChipOn},

        {"comport add",
         {{"NAME", Word},
          {"KIND", Choice, Required, false, "acpi|usb|other"},
          {"PORTNAME", Text, AnyNumber},
          {"no-key", Flag, Optional, true},
          {"chip", Flag, Optional, true}},
         Setup,
         "a COM port: PORTNAME (default NAME), tty=PATH (a real tty behind it), no-key (its hardware key cannot be "
         "opened), chip (the receiver chip moves behind it, powered); present at start when added before, arriving "
         "when added later",
         PrepareComPortAdd, RunComPortAdd},
        {"comport remove", {{"NAME", Word}}, Setup, "the COM port goes away (interface removal, remove-complete)",
         nullptr, RunComPortRemove},
        {"comport query-remove", {{"NAME", Word}, {"ANSWER", Choice, Required, false, "ok|veto"}}, Look,
         "asks the port's openers first; veto: another party refuses", nullptr, RunComPortQueryRemove},

        // ---------------------------------------------------------- Plug and Play
        {"load", {{"REGISTRY_PATH", Text, Optional}}, Action,
         "driver entry (default \\Registry\\Machine\\System\\CurrentControlSet\\Services\\vxagnss)", nullptr, RunLoad},
        {"add", {}, Action, "device add for the receiver node", nullptr, RunAdd},
        {"start", {}, Action, "starts the device (prepare-hardware, D0 entry), then its child", nullptr, RunStart},
        {"stop", {}, Action, "query-stop, then stop: D0 exit and release-hardware", nullptr, RunStop},
        {"remove", {}, Action, "query-remove, then removal; the node has no device afterwards", nullptr, RunRemove},
        {"surprise-remove", {}, Action, "the device is gone without asking: its surprise removal, and its removal once no handle is open (at "
         "the last close; until then the handles' requests fail and add is refused)", nullptr,
         RunSurpriseRemove},
        {"sleep", {}, Action, "the system sleeps (PowerActionSleep, the device to D3)", nullptr, RunSleep},
        {"hibernate", {}, Action, "the system hibernates (PowerActionHibernate)", nullptr, RunHibernate},
        {"shutdown", {}, Action, "the system shuts down (PowerActionShutdown)", nullptr, RunShutdown},
        {"idle", {}, Action, "the device idles in S0 by the policy it assigned", nullptr, RunIdle},
        {"wake", {}, Action, "back to the working state: the system wakes, or the idle device powers up", nullptr,
         RunWake},
        {"sensor", {{"MODE", Choice, Required, false, "on|off"}}, Setup,
         "binds or unbinds the location-sensor model on the child; it keeps one notification pending and prints "
         "each it receives",
         nullptr, RunSensor},
        {"unload", {}, Action, "removes the device and unloads the driver", nullptr, RunUnload},

        // ---------------------------------------------------------- the pass-through, as a client uses it
        {"open", {{"as", Word, Optional, true, {}, "H"}}, Action,
         "opens the pass-through device by its DOS name; H names the handle", nullptr, RunOpen},
        {"close", {{"H", Word, Optional}}, Action, "closes a handle (default: the last one opened)", nullptr,
         RunClose},
        {"write",
         {{"DATA", Any}, {"async", Flag, Optional, true}, {"as", Word, Optional, true, {}, "R"},
          {"on", Word, Optional, true, {}, "H"}},
         Action, "writes the data; 'async as R' leaves it pending", PrepareWrite, RunWrite},
        {"read",
         {{"LEN", Number}, {"async", Flag, Optional, true}, {"as", Word, Optional, true, {}, "R"},
          {"on", Word, Optional, true, {}, "H"}},
         Action, "reads up to LEN bytes; 'async as R' leaves it pending", PrepareRead, RunRead},
        {"ioctl",
         {{"CODE", Word},
          {"in", Any, Optional, true, {}, "DATA"},
          {"out", Number, Optional, true, {}, "LEN"},
          {"async", Flag, Optional, true},
          {"as", Word, Optional, true, {}, "R"},
          {"on", Word, Optional, true, {}, "H"}},
         Action, "a device control by name or number, with an input buffer and an output length", PrepareIoctl,
         RunIoctl},
        {"child ioctl",
         {{"CODE", Word},
          {"in", Any, Optional, true, {}, "DATA"},
          {"out", Number, Optional, true, {}, "LEN"},
          {"async", Flag, Optional, true},
          {"as", Word, Optional, true, {}, "R"}},
         Action, "a device control sent to the GPS-function child, as its upper driver would", PrepareIoctl,
         RunChildIoctl},
        {"wait", {{"R", Word}}, Action, "waits for a pending request and prints its result", nullptr, RunWait},
        {"cancel", {{"R", Word}}, Setup, "cancels a pending request", nullptr, RunCancel},
        {"advance", {{"DURATION", Duration}}, Setup, "moves virtual time on", nullptr, RunAdvance},

        // ---------------------------------------------------------- looking and checking
        {"expect pending", {{"R", Word}}, Check, "the request has not completed yet", nullptr, RunExpectPending},
        {"expect elapsed", {{"DURATION", Duration}, {"within", Duration, Optional, true, {}, "T"}}, Check,
         "the last action took DURATION of virtual time (within T, default 100ms)", nullptr, RunExpectElapsed},
        {"expect nmea", {{"N", Number}}, Check,
         "the last handle's reads hold at least N whole NMEA sentences with valid checksums, exactly as the chip "
         "sent them",
         nullptr, RunExpectNmea},
        {"dt", {{"RECORD", Choice, Required, false, "FDO_EXTENSION|PDO_EXTENSION"}}, Look,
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
        {"expect uart baud", {{"R", Number}}, Check, "the serial controller's current rate", nullptr,
         RunExpectUartBaud},
        {"expect uart sent", {{"CODE", Word}, {"N", Number}}, Check,
         "how often the serial controller received a control code since the last load", PrepareCodeArgument,
         RunExpectUartSent},
        {"expect uart codes", {{"CODE", Word, AnyNumber}}, Check,
         "the control codes the serial controller received since the last open, in order", PrepareCodeList,
         RunExpectUartCodes},
        {"expect uart input", {{"CODE", Word}, {"DATA", Any}}, Check,
         "the input buffer of the last such control code since the last load", PrepareCodeAndData,
         RunExpectUartInput},
        {"expect uart handflow", {{"CONTROL", Number}, {"REPLACE", Number}}, Check,
         "the serial controller's ControlHandShake and FlowReplace", nullptr, RunExpectUartHandflow},
        {"expect uart rx", {{"DATA", Any}}, Check, "the bytes the chip received since the last open",
         PrepareDataArgument, RunExpectUartRx},
        {"expect gpio",
         {{"LINE", Choice, Required, false, "reset|standby"}, {"LEVEL", Choice, Required, false, "high|low"}}, Check,
         "a line's level as the chip sees it", nullptr, RunExpectGpio},
        {"expect chip", {{"STATE", Choice, Required, false, "running|stopped"}}, Check,
         "whether the chip runs (both its inputs high, or powered behind a COM port)", nullptr, RunExpectChip},
        {"expect target",
         {{"TARGET", Choice, Required, false, "uart|reset|standby"},
          {"STATE", Choice, Required, false, "open|started|stopped|absent"},
          {"WHERE", Word, Optional}},
         Check,
         "the driver's target: open (started or not), started, stopped, absent; WHERE: hub (the Resource Hub's "
         "serial controller) or the COM port it reaches",
         nullptr, RunExpectTarget},
        {"expect idle", {{"STATE", Choice, Required, false, "enabled|disabled"}}, Check,
         "the S0-idle policy the device assigned", nullptr, RunExpectIdle},
        {"expect child",
         {{"WHAT", Choice, Required, false,
           "absent|present|hardware-id|compatible-id|instance-id|description|location"},
          {"TEXT", Text, Optional}},
         Check,
         "whether the GPS-function child exists, or its identity as the system reads it (hardware-id also checks "
         "the device ID)",
         PrepareExpectChild, RunExpectChild},
        {"expect leaks", {{"N", Number}}, Check, "live framework objects plus live pool blocks (after unload)",
         nullptr, RunExpectLeaks},
    };
    // Returned by reference because FindCommand hands out pointers into this vector; a copy made
    // for each call would leave them dangling.
    return table;
}

// Counts the words of a table entry by its blanks, so the result equals the number of tokens
// BeginsWith consumed for the same entry. This holds only for words separated by single blanks:
// "expect uart baud" has two blanks and gives 3, and "uart fail-after" gives 2 because a hyphen
// does not separate. A trailing blank would add one to the count although BeginsWith uses no token
// for it, and the arguments would then seem to start one token too late.
size_t WordCount(std::string_view words)
{
    // Starts at 1 because the last word has no blank after it; an empty string would therefore
    // also count as one word.
    size_t count = 1;
    for (char c : words) {
        count += c == ' ' ? 1 : 0;
    }
    return count;
}

// Tells whether the line starts with all the words of a table entry, one token for each word.
// Tokens beyond the entry are ignored, since they are the command's arguments: the tokens reg, add
// and a key match "reg add". Whole tokens are compared, with case, so "uart fail" does not match a
// line that begins uart fail-after. An empty entry would match every line, even one without
// tokens.
bool BeginsWith(std::span<const Token> tokens, std::string_view words)
{
    size_t index = 0;
    // Each pass takes one word off the front of the view and moves on one token; only the local
    // view shrinks, the table's text is untouched.
    while (!words.empty()) {
        const size_t blank = words.find(' ');
        // The length test must come first, as it keeps tokens[index] within the span when the line
        // is shorter than the entry. A token of another kind fails even if its text is the same,
        // so only plain words can name a command. For the last word blank is npos, and substr(0,
        // npos) yields all that is left.
        if (index >= tokens.size() || tokens[index].kind != TokenKind::Word ||
            tokens[index].text != words.substr(0, blank)) {
            return false;
        }
        ++index;
        // The npos case needs its own branch: npos + 1 wraps round to 0, so substr would return
        // the same last word again. The loop would then compare it with the following tokens until
        // one differed or they ran out, and no entry would ever match.
        words = blank == std::string_view::npos ? std::string_view() : words.substr(blank + 1);
    }
    return true;
}

}  // namespace

// A view of the whole table in the order it is written, without copying; it stays valid as long as
// the table does.
std::span<const CommandSpec> Commands() { return Table(); }

// Finds the command a line begins with, preferring the entry with the most words, and returns
// nullptr if none fits. On success *wordCount is the number of leading tokens that name the
// command; without a match it is not written, so callers must test the pointer before using it.
// For the tokens expect, uart, baud, 9600 the result is the "expect uart baud" row with a count of
// 3, which makes 9600 the first argument. The returned row belongs to the table and must not be
// freed.
const CommandSpec* FindCommand(std::span<const Token> tokens, size_t* wordCount)
{
    const CommandSpec* best = nullptr;
    // Goes through the whole table without stopping at the first match, so a longer command is
    // found wherever its row stands.
    for (const CommandSpec& definition : Table()) {
        // The null test guards the read of *wordCount, which holds nothing meaningful until the
        // first match has set it. The longest match matters for "os" and "os no-rtlgetversion":
        // the line os no-rtlgetversion fits the first with count 1, then the second with 2, which
        // replaces it; otherwise no-rtlgetversion would be taken as the version argument of os.
        // The comparison is strict, so if two rows had the same words the earlier one would win
        // and the later could not be reached.
        if (BeginsWith(tokens, definition.words) && (best == nullptr || WordCount(definition.words) > *wordCount)) {
            best = &definition;
            *wordCount = WordCount(definition.words);
        }
    }
    // Still nullptr for an empty line, because every entry has at least one word and so needs at
    // least one token.
    return best;
}

}  // namespace vxa::tools
