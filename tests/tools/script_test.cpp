/*
 * Tests the step from script text to commands, with no machine and no driver. A good line becomes
 * a Command that holds its definition, its typed arguments, an optional expectation and sometimes
 * a prepared value worked out in advance. A bad line becomes an error with its file, line and
 * reason. Commands that name a file read it during parsing, so those tests write their files to a
 * folder of their own first, parse with that folder as the base and then remove it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "tools/commands.h"
#include "tools/script.h"

namespace vxa::tools {
namespace {

// The last argument is the folder that relative file names start from. The error cases that name a
// single dot therefore mean the temp folder itself.
Script Parse(const std::string& source) { return ParseScript(source, "t.vxs", std::filesystem::temp_directory_path()); }

// The one command of a one-line script; fails the test on a parse error.
Command ParseOne(const std::string& line)
{
    Script script = Parse(line);
    EXPECT_TRUE(script.errors.empty()) << line << ": " << (script.errors.empty() ? "" : script.errors[0].Text());
    EXPECT_EQ(script.commands.size(), 1u) << line;
    // The command is returned by value because the script ends with this function. With no
    // command, the empty one avoids calling front() on an empty list; the test has failed by then
    // anyway.
    return script.commands.empty() ? Command{} : script.commands.front();
}

TEST(ScriptParser, FindsTheLongestCommandAndItsArguments)
{
    // Arguments are looked up by the names in the usage line, so renaming one there means changing
    // it here as well.
    Command os = ParseOne("os 6.1.7601 \"Service Pack 1\"");
    EXPECT_EQ(os.definition->words, "os");
    // The outer brackets are needed: the macro would otherwise split the value at its commas.
    EXPECT_EQ(os.args.Get("MAJOR.MINOR.BUILD").version, (std::array<ULONG, 3>{6, 1, 7601}));
    EXPECT_EQ(os.args.Get("TEXT").token.text, "Service Pack 1");

    // Both os and os no-rtlgetversion are commands. The longer one has to win, or the second word
    // would be taken for a bad version number.
    EXPECT_EQ(ParseOne("os no-rtlgetversion").definition->words, "os no-rtlgetversion");

    // Options are accepted in any order: here times comes before nth, with the argument condition
    // between them. The condition is split at the equals sign into a name and a number.
    Command fail = ParseOne("fail WdfIoTargetOpen STATUS_ACCESS_DENIED times 0 access=0x1F0000 nth 2");
    EXPECT_EQ(fail.args.Get("CALL").token.text, "WdfIoTargetOpen");
    EXPECT_EQ(fail.args.Get("STATUS").status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(fail.args.Get("nth").number, 2u);
    EXPECT_EQ(fail.args.Get("times").number, 0u);
    EXPECT_EQ(fail.args.Get("ARG=VALUE").name, "access");
    EXPECT_EQ(fail.args.Get("ARG=VALUE").number, 0x1F0000u);

    Command bare = ParseOne("fail WdfDeviceCreate");
    // Has tells an argument that was left out from one that was given.
    EXPECT_FALSE(bare.args.Has("STATUS"));
    // A status may also be given as a number; 0xC0000022 is STATUS_ACCESS_DENIED.
    EXPECT_EQ(ParseOne("fail WdfDeviceCreate 0xC0000022").args.Get("STATUS").status, STATUS_ACCESS_DENIED);

    // Inside quotes a backslash is written twice in the script and once in the result. The C++
    // literal doubles it again, hence the four.
    Command node = ParseOne("node - ACPI\\VEN_VXA&DEV_6180 \"ACPI\\\\VXA6180\"");
    EXPECT_EQ(node.args.Get("ENUM").token.text, "-");
    ASSERT_EQ(node.args.All("HWID").size(), 2u);
    EXPECT_EQ(node.args.All("HWID")[1].token.text, "ACPI\\VXA6180");
    // An argument that may repeat can also be missing, and then gives an empty list.
    EXPECT_TRUE(ParseOne("node ACPI").args.All("HWID").empty());

    Command fdo = ParseOne("expect fdo AsicBaudRates {115200,   921600}");
    // A list in braces is one argument despite its spaces, and a run of spaces inside it shrinks
    // to one.
    EXPECT_EQ(fdo.args.Get("VALUE").token.text, "{115200, 921600}");

    Command traced = ParseOne("trace enable 0x3FF information");
    // The cast throws unless the stored type is exactly UCHAR, so the type matters as much as the
    // value: information is level 4.
    EXPECT_EQ(std::any_cast<UCHAR>(traced.args.prepared), 4);
}

TEST(ScriptParser, ActionsCarryWhatTheyAreExpectedToGive)
{
    // The stored text stops before the arrow and loses the spaces and the trailing comment.
    Command add = ParseOne("add   => STATUS_INSUFFICIENT_RESOURCES  # device create fails");
    EXPECT_EQ(add.text, "add");
    // Has to end the test on failure, since the lines below read through the optional.
    ASSERT_TRUE(add.expected);
    EXPECT_EQ(add.expected->status, STATUS_INSUFFICIENT_RESOURCES);
    // A count that was not given stays empty, which is different from expecting 0 bytes.
    EXPECT_FALSE(add.expected->bytes);

    Command full = ParseOne("load \"a b\" => 0 2 x:0101");
    EXPECT_EQ(full.text, "load \"a b\"");
    EXPECT_EQ(full.expected->status, STATUS_SUCCESS);
    EXPECT_EQ(full.expected->bytes, 2u);
    EXPECT_EQ(full.expected->data, (std::vector<UCHAR>{1, 1}));

    // Data may be given as quoted text and without a byte count.
    Command text = ParseOne("load => STATUS_SUCCESS \"ok\"");
    EXPECT_EQ(text.expected->data, (std::vector<UCHAR>{'o', 'k'}));
}

TEST(ScriptParser, ReportsFileLineAndReasonForEachBadLine)
{
    struct Case {
        const char* line;
        const char* error;
    };
    // Each error is only a part of the full message, so a case may stop where the rest depends on
    // lists elsewhere. Several values sit just past a limit: index 24 in an array of 24, or
    // 0x100000000, which would become 0 if it were cut to 32 bits. In the STATUS_NOPE case the
    // status is optional, so the message gives both the unexpected word and the reason it did not
    // fit.
    const Case cases[] = {
        {"frobnicate", "unknown command 'frobnicate'"},
        {"expect bananas 3", "unknown command 'expect bananas': expect takes "},
        {"reg", "unknown command 'reg': reg takes add, delete, deny, import"},
        {"os 6.1", "MAJOR.MINOR.BUILD: expected a version MAJOR.MINOR.BUILD, not '6.1' (usage: os MAJOR.MINOR.BUILD [TEXT])"},
        {"os 6.1.x", "MAJOR.MINOR.BUILD: expected a version MAJOR.MINOR.BUILD, not '6.1.x' (usage: os MAJOR.MINOR.BUILD [TEXT])"},
        {"os 6.1.7601 \"a\" \"b\"", "unexpected 'b' (usage: os MAJOR.MINOR.BUILD [TEXT])"},
        {"load a b", "unexpected 'b' (usage: load [REGISTRY_PATH])"},
        {"add now", "unexpected 'now' (usage: add)"},
        {"fail", "missing CALL (usage: fail CALL [STATUS] [nth N] [times N] [ARG=VALUE])"},
        {"fail X STATUS_NOPE",
         "unexpected 'STATUS_NOPE' (STATUS: expected a status name or number, not 'STATUS_NOPE') (usage: fail CALL "
         "[STATUS] [nth N] [times N] [ARG=VALUE])"},
        {"fail X nth", "'nth' needs a value (usage: fail CALL [STATUS] [nth N] [times N] [ARG=VALUE])"},
        {"fail X nth two", "nth: expected a number (decimal or 0x), not 'two' (usage: fail CALL [STATUS] [nth N] [times N] [ARG=VALUE])"},
        {"fail X nth 1 nth 2", "'nth' given twice (usage: fail CALL [STATUS] [nth N] [times N] [ARG=VALUE])"},
        {"fail WdfDeviceCreate nth 0", "nth counts from 1"},
        {"fail WdfDeviceCreate STATUS_SUCCESS", "a call is failed with a failure status, not STATUS_SUCCESS"},
        // A misspelt rule would inject nothing and let the script pass.
        {"fail WdfIoTargetOpenn", "no platform call named WdfIoTargetOpenn can be failed; nearest: WdfIoTargetOpen, "},
        {"fail wdfrequestsend", "nearest: WdfRequestSend"},
        {"fail WdfIoTargetOpen acces=0x1F0000", "WdfIoTargetOpen has no argument acces; nearest: access"},
        {"fail WdfRequestSend access=1", "WdfRequestSend is failed by occurrence only; it has no argument access"},
        {"trace enable 0x3FF loud", "LEVEL: expected a number or critical, error, warning, information, verbose, not 'loud'"},
        {"trace print maybe", "MODE: expected on|off, not 'maybe' (usage: trace print on|off)"},
        {"dt PDO_SOMETHING", "RECORD: expected FDO_EXTENSION"},
        {"expect fdo Nope 1", "FDO_EXTENSION has no field 'Nope'"},
        {"expect fdo AsicBaudRates 921600", "AsicBaudRates takes a list such as {1, 2}, not '921600'"},
        {"expect fdo AsicBaudRates {1,}", "AsicBaudRates takes a list such as {1, 2}, not '{1,}'"},
        {"expect fdo AsicBaudRates[24] 0", "'AsicBaudRates[24]': AsicBaudRates has 24 entries"},
        {"expect fdo AsicBaudRateCount[0] 0", "'AsicBaudRateCount[0]': only array fields take an index [N]"},
        {"expect fdo ComPortName.Size 0", "'ComPortName.Size': ComPortName has no member 'Size'"},
        {"expect fdo InstanceNameValid yes", "InstanceNameValid takes a number (or TRUE/FALSE), not 'yes'"},
        {"expect fdo UartTarget \"x\"", "UartTarget takes NULL, nonnull or a number, not 'x'"},
        {"expect fdo OpenCount", "missing VALUE (usage: expect fdo FIELD VALUE)"},
        {"expect leaks", "missing N (usage: expect leaks N)"},
        {"expect leaks 0 => STATUS_SUCCESS", "'expect leaks' is not an action and takes no '=>'"},
        {"add =>", "'=>' needs an expected status"},
        {"=> STATUS_SUCCESS", "'=>' needs a command before it"},
        {"add => SUCCESS", "after '=>': expected a status name or number, not 'SUCCESS'"},
        {"add => STATUS_SUCCESS 2 x:01", "after '=>': 2 bytes expected but the data has 1"},
        {"add => STATUS_SUCCESS 2 x:0101 extra", "after '=>': unexpected 'extra' (expected STATUS [BYTES] [DATA])"},
        {"reg add BOGUS", "unknown registry key 'BOGUS': use HKLM\\..., \\Registry\\Machine\\... or DEVICE, PARAMETERS, RADIO"},
        {"reg add DEVICE /t REG_SZ", "/t and /d need a value: /v NAME or /ve"},
        {"reg add DEVICE /v A /ve", "give either /v NAME or /ve, not both"},
        {"reg add DEVICE /v A /t REG_WORD /d 1",
         "unknown value type 'REG_WORD': use REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY or "
         "REG_NONE"},
        {"reg add DEVICE /v A /t REG_DWORD /d 0x100000000",
         "REG_DWORD data must be a 32-bit number (decimal or 0x), not '0x100000000'"},
        {"reg add DEVICE /v A /t REG_BINARY /d 0g", "'0g' is not hex data"},
        {"reg add DEVICE /v A /t REG_BINARY /d 012", "hex data needs an even number of digits"},
        {"reg add DEVICE /v A /t REG_SZ /d x:41", "x: data is for REG_BINARY and REG_NONE; REG_SZ takes text"},
        {"reg import missing.reg", "cannot read "},
        {"reg import .", "it is a folder"},
        {"chip replay .", "it is a folder"},
        {"chip replay /dev/zero", "cannot read /dev/zero: it is a device, not a file"},
        // Buffers are allocated before a request is sent: sizes are checked first.
        {"read 0xFFFFFFFF", "LEN 0xFFFFFFFF is larger than the 1048576 bytes a buffer may have"},
        {"read 0x100000000", "LEN 0x100000000 is larger than the 1048576 bytes a buffer may have"},
        {"ioctl IOCTL_SERIAL_GET_BAUD_RATE out 0xFFFFFFFF", "out 0xFFFFFFFF is larger than the 1048576 bytes"},
        {"child ioctl IOCTL_GPS_GET_GPIO out 0x10000000", "out 0x10000000 is larger than the"},
        {"write \"open", "column 7: unterminated quote"},
    };
    for (const Case& c : cases) {
        // The comment line in front puts the bad line second, which shows that lines without a
        // command are counted too.
        const Script script = Parse(std::string("# a comment line first\n") + c.line);
        // One bad line gives exactly one error, without further errors caused by the first.
        ASSERT_EQ(script.errors.size(), 1u) << c.line;
        EXPECT_EQ(script.errors[0].line, 2u) << c.line;
        const std::string text = script.errors[0].Text();
        // A result of 0 means that the text starts with this prefix.
        EXPECT_EQ(text.rfind("t.vxs:2: ", 0), 0u) << text;
        EXPECT_NE(text.find(c.error), std::string::npos) << c.line << "\n  got: " << text;
        // A line with an error leaves no command behind that could be run.
        EXPECT_TRUE(script.commands.empty()) << c.line;
    }
}

TEST(ScriptParser, ReadsRegistryDataOnceWhenTheScriptIsParsed)
{
    // One folder per process: suites of several builds may run at once.
    const auto folder = std::filesystem::temp_directory_path() / ("vxa_script_test." + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    {
        // Both streams close at the end of this block, so the contents are on disk before the
        // parser opens the files.
        std::ofstream good(folder / "good.reg");
        good << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\X]\r\n\"A\"=dword:00000001\r\n";
        std::ofstream bad(folder / "bad.reg");
        bad << "not a registry file\n";
    }
    const Script good = ParseScript("reg import good.reg\n", "s.vxs", folder);
    ASSERT_TRUE(good.errors.empty()) << good.errors[0].Text();
    // The prepared value holds the text of the file itself, so running the command later does not
    // need the file.
    EXPECT_NE(std::any_cast<std::string>(good.commands[0].args.prepared).find("dword:00000001"), std::string::npos);

    const Script bad = ParseScript("reg import bad.reg\n", "s.vxs", folder);
    ASSERT_EQ(bad.errors.size(), 1u);
    // The message names the script and its line first, then the imported file.
    EXPECT_EQ(bad.errors[0].Text().rfind("s.vxs:1: bad.reg: ", 0), 0u) << bad.errors[0].Text();

    // The command is copied out before the temporary script is destroyed. The digits 000201 become
    // the bytes 0, 2 and 1.
    Command value = ParseScript("reg add DEVICE /v ResourceConfig /t REG_BINARY /d x:000201", "s.vxs", folder).commands[0];
    EXPECT_EQ(std::any_cast<RegistryValue>(value.args.prepared).data, (std::vector<UCHAR>{0, 2, 1}));
    std::filesystem::remove_all(folder);
}

TEST(ScriptParser, SkipsAByteOrderMarkAndTakesTheLargestBuffer)
{
    // The three bytes at the start are the UTF-8 byte order mark. The last escape ends at the
    // letter l only because l is no hex digit; a first command starting with a to f would be drawn
    // into it. Both sizes are the limit itself, as 0x100000 is 1048576, so the limit is still
    // allowed.
    const Script script = Parse("\xEF\xBB\xBFload\nread 1048576\nioctl IOCTL_SERIAL_GET_BAUD_RATE out 0x100000\n");
    ASSERT_TRUE(script.errors.empty()) << script.errors[0].Text();
    ASSERT_EQ(script.commands.size(), 3u);
    // Shows that the mark did not become part of the first word.
    EXPECT_EQ(script.commands[0].text, "load");
}

// A replay the chip could draw nothing from would leave a script waiting
// for sentences that never come.
TEST(ScriptParser, AReplayFileNeedsOneNmeaSentence)
{
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vxa-replay-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    {
        // Each stream is a temporary that closes its file at the end of its statement, before the
        // parser reads it.
        std::ofstream(folder / "none.nmea") << "no sentence here\r\n\r\n";
        // The junk line shows that one sentence anywhere is enough. Its checksum is the XOR of the
        // characters between the dollar sign and the star: the letters give 0x56, the fourteen
        // commas cancel out, and the seven zeros turn it into 0x66.
        std::ofstream(folder / "one.nmea") << "junk\r\n$GPGGA,000000,,,,,0,,,,,,,,*66\r\n";
    }
    const Script none = ParseScript("chip replay none.nmea\n", "s.vxs", folder);
    ASSERT_EQ(none.errors.size(), 1u);
    EXPECT_NE(none.errors[0].Text().find("none.nmea holds no NMEA sentence"), std::string::npos)
        << none.errors[0].Text();
    const Script one = ParseScript("chip replay one.nmea\n", "s.vxs", folder);
    EXPECT_TRUE(one.errors.empty()) << one.errors[0].Text();
    std::filesystem::remove_all(folder);
}

TEST(ScriptParser, AnUnreadableScriptIsOneErrorWithoutALine)
{
    // No line was read, so the message goes from the path straight to the reason, with no line
    // number between them. The end of it is the system's own text for a missing file.
    const Script script = LoadScript("/nonexistent/folder/none.vxs");
    ASSERT_EQ(script.errors.size(), 1u);
    EXPECT_EQ(script.errors[0].Text(), "/nonexistent/folder/none.vxs: cannot read the script: No such file or directory");

    const Script folder = LoadScript(std::filesystem::temp_directory_path().string());
    ASSERT_EQ(folder.errors.size(), 1u);
    // Only a part is compared, because the path of the temp folder differs between machines.
    EXPECT_NE(folder.errors[0].Text().find("cannot read the script: it is a folder"), std::string::npos);
}

}  // namespace
}  // namespace vxa::tools
