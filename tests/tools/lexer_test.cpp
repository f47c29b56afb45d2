/*
 * Checks how script lines are cut into tokens and how the numbers and durations in them are read.
 * Most tests walk a table: Lex takes a line and yields either tokens plus the code without its
 * comment, or an error with a column and a reason. Describe turns the tokens into one short
 * string, so a whole line's result compares in a single step. ParseNumber and ParseDuration are
 * tested apart from Lex, on bare text.
 */
#include <gtest/gtest.h>

#include "tools/lexer.h"

namespace vxa::tools {
namespace {

// Tokens written compactly: W:word Q:quoted H:hexdata =>
std::string Describe(const LexedLine& lexed)
{
    std::string text;
    for (const Token& token : lexed.tokens) {
        // A token of a kind other than these three gets no prefix, so the arrow shows as its own
        // text, =>.
        const char* kind = token.kind == TokenKind::Word     ? "W:"
                           : token.kind == TokenKind::Quoted ? "Q:"
                           : token.kind == TokenKind::HexData ? "H:"
                                                              : "";
        std::string shown;
        for (char c : token.text) {
            // Bytes outside printable ASCII appear as decimal numbers in angle brackets: a
            // carriage return becomes <13>, a zero byte <0>. The cast keeps a byte such as 0xFF
            // from showing as a negative number where char is signed.
            shown += (c >= 0x20 && c < 0x7F) ? std::string(1, c) : "<" + std::to_string(static_cast<unsigned char>(c)) + ">";
        }
        text += (text.empty() ? "" : " ") + std::string(kind) + shown;
    }
    return text;
}

struct GoodLine {
    const char* line;
    const char* tokens;
    // The line without its comment and outer blanks; blanks between tokens stay as written.
    const char* code;
};

TEST(Lexer, SplitsLinesIntoTokens)
{
    // The rows fix some easily missed rules. A hash starts a comment even inside a word, so a#b
    // leaves a, but not inside quotes. The arrow counts only when it stands alone: add=>x is one
    // word. x: with no digits is valid, empty hex data, and a carriage return at the end of the
    // line is dropped.
    const GoodLine cases[] = {
        {"", "", ""},
        {"   \t ", "", ""},
        {"# only a comment", "", ""},
        {"load", "W:load", "load"},
        {"  add   => STATUS_SUCCESS  ", "W:add => W:STATUS_SUCCESS", "add   => STATUS_SUCCESS"},
        {"reg add DEVICE /v X /t REG_BINARY /d 000201 # wiring",
         "W:reg W:add W:DEVICE W:/v W:X W:/t W:REG_BINARY W:/d W:000201",
         "reg add DEVICE /v X /t REG_BINARY /d 000201"},
        {"write \"a#b\" # the hash inside quotes stays", "W:write Q:a#b", "write \"a#b\""},
        {"write \"\\r\\n\\t\\\\\\\"\"", "W:write Q:<13><10><9>\\\"", "write \"\\r\\n\\t\\\\\\\"\""},
        {"write \"\\x41\\x00z\"", "W:write Q:A<0>z", "write \"\\x41\\x00z\""},
        {"write x:01AbfF", "W:write H:x:01AbfF", "write x:01AbfF"},
        {"write x:", "W:write H:x:", "write x:"},
        {"node ACPI ACPI\\VEN_VXA&DEV_6180", "W:node W:ACPI W:ACPI\\VEN_VXA&DEV_6180", "node ACPI ACPI\\VEN_VXA&DEV_6180"},
        {"add=>x", "W:add=>x", "add=>x"},
        {"os 6.1.7601 \"Service Pack 1\"\r", "W:os W:6.1.7601 Q:Service Pack 1", "os 6.1.7601 \"Service Pack 1\""},
        {"a#b", "W:a", "a"},
    };
    for (const GoodLine& c : cases) {
        const LexedLine lexed = Lex(c.line);
        ASSERT_FALSE(lexed.error) << c.line << ": " << lexed.error->reason;
        EXPECT_EQ(Describe(lexed), c.tokens) << c.line;
        EXPECT_EQ(lexed.code, c.code) << c.line;
    }
}

TEST(Lexer, HexDataAndQuotedTextCarryTheirBytes)
{
    const LexedLine lexed = Lex("write x:00FF7f \"A\\x00\"");
    ASSERT_FALSE(lexed.error);
    EXPECT_EQ(lexed.tokens[1].bytes, (std::vector<UCHAR>{0x00, 0xFF, 0x7F}));
    EXPECT_EQ(lexed.tokens[2].bytes, (std::vector<UCHAR>{'A', 0x00}));
    // Columns count from 1: "write " fills 1 to 6, x:00FF7f fills 7 to 14, and after a blank the
    // opening quote stands at 16.
    EXPECT_EQ(lexed.tokens[1].column, 7u);
    EXPECT_EQ(lexed.tokens[2].column, 16u);
}

struct BadLine {
    const char* line;
    size_t column;
    const char* reason;
};

TEST(Lexer, ReportsWhereAndWhyALineIsMalformed)
{
    // The column points at the cause. An open quote is reported where it began, column 7, but a
    // backslash with nothing after it at its own place, 25. A bad digit is reported itself (G at
    // 10), while an odd count points to the first digit, 9.
    const BadLine cases[] = {
        {"write \"open", 7, "unterminated quote"},
        {"write \"ends in backslash\\", 25, "unterminated quote"},
        {"write \"\\q\"", 8, "unknown escape \\q (use \\r \\n \\t \\\\ \\\" or \\xHH)"},
        {"write \"\\0\"", 8, "unknown escape \\0 (use \\r \\n \\t \\\\ \\\" or \\xHH)"},
        {"write \"\\x4\"", 8, "\\x needs two hex digits"},
        {"write \"\\xG0\"", 8, "\\x needs two hex digits"},
        {"write x:0G", 10, "'G' is not a hex digit"},
        {"write x:012", 9, "hex data needs an even number of digits"},
        {"write ab\"cd\"", 9, "a quote may only start a token"},
        {"write \"ab\"cd", 11, "expected a blank after the closing quote"},
    };
    for (const BadLine& c : cases) {
        const LexedLine lexed = Lex(c.line);
        // This has to stop the test on failure, since the lines below read through lexed.error.
        ASSERT_TRUE(lexed.error) << c.line;
        EXPECT_EQ(lexed.error->column, c.column) << c.line;
        EXPECT_EQ(lexed.error->reason, c.reason) << c.line;
    }
}

TEST(Lexer, NumbersAreDecimalOrHexadecimal)
{
    struct Case {
        const char* text;
        bool ok;
        ULONGLONG value;
    };
    // 18446744073709551615 is the largest 64-bit value; one more must be refused and not wrap to
    // 0. A prefix without digits, a sign or trailing letters make the whole text invalid.
    const Case cases[] = {
        {"0", true, 0},
        {"921600", true, 921600},
        {"0x1F0000", true, 0x1F0000},
        {"0XffFFffFF", true, 0xFFFFFFFF},
        {"18446744073709551615", true, 18446744073709551615ull},
        {"18446744073709551616", false, 0},
        {"0x", false, 0},
        {"", false, 0},
        {"12a", false, 0},
        {"-1", false, 0},
        {"0x1G", false, 0},
    };
    for (const Case& c : cases) {
        ULONGLONG value = 0;
        EXPECT_EQ(ParseNumber(c.text, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

TEST(Lexer, DurationsCarryAUnitAndMayHaveAFraction)
{
    struct Case {
        const char* text;
        bool ok;
        Ticks ticks;
    };
    // Half a millisecond is 5000 ticks, so a millisecond is 10000, and 1.23456ms comes to 12345.6
    // ticks, rounded up to 12346. A fraction needs digits on both sides of its point, and a unit
    // is required even though 0s is a valid duration.
    const Case cases[] = {
        {"20ms", true, 20 * kTicksPerMillisecond},
        {"1.1s", true, 11 * kTicksPerSecond / 10},
        {"10s", true, 10 * kTicksPerSecond},
        {"0.5ms", true, 5000},
        {"1.23456ms", true, 12346},  // rounded to the nearest tick
        {"0s", true, 0},
        {"20", false, 0},
        {"ms", false, 0},
        {"1.s", false, 0},
        {".5s", false, 0},
        {"1.2.3s", false, 0},
        {"0x10ms", false, 0},
        {"5min", false, 0},
        {"-1s", false, 0},
    };
    for (const Case& c : cases) {
        Ticks ticks = 0;
        EXPECT_EQ(ParseDuration(c.text, &ticks), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ticks, c.ticks) << c.text;
        }
    }
}

}  // namespace
}  // namespace vxa::tools
