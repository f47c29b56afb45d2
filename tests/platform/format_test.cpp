// The kernel's bounded formatters and debugger output.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/host/text.h"
#include "platform/ntkernel.h"
#include "tests/support/fixture.h"

namespace vxa::test {
namespace {

// Counts elements, not bytes. The narrow tests pass sizeof(text), which is the same number for
// char, but the wide ones must pass kRoom itself, because sizeof a WCHAR array would claim twice
// the room there is.
constexpr size_t kRoom = 128;

// Each case carries its whole formatter call as a callable, since a variadic argument list with
// its mixed types can't be stored as data. The callable gets the buffer and its capacity from the
// test body.
struct NarrowCase {
    const char* expected;
    std::function<NTSTATUS(char*, size_t)> print;
};

class NarrowFormatTest : public MachineTest, public ::testing::WithParamInterface<NarrowCase> {};

TEST_P(NarrowFormatTest, PrintsAsTheKernelFormatterDoes)
{
    char text[kRoom];
    // Success also means the text fitted, so a new case must expect fewer than kRoom characters to
    // leave room for the terminator.
    EXPECT_EQ(GetParam().print(text, sizeof(text)), STATUS_SUCCESS);
    EXPECT_STREQ(text, GetParam().expected);
}

// Counted strings whose buffers go on past their Length.
WCHAR wideBuffer[] = u"GnssDevice-and-more";
// Length is in bytes and covers the 10 characters of "GnssDevice". A formatter that ran on to the
// terminator instead of stopping at Length would print "-and-more" too.
const UNICODE_STRING counted = {10 * sizeof(WCHAR), sizeof(wideBuffer), wideBuffer};
char ansiBuffer[] = "vxagnss-and-more";
// Length 7 covers "vxagnss"; ANSI characters are one byte each, so no scaling is needed.
const ANSI_STRING countedAnsi = {7, sizeof(ansiBuffer), ansiBuffer};

// Tests are named by position, case0, case1 and so on, so inserting a case in the middle renames
// those after it.
INSTANTIATE_TEST_SUITE_P(
    Conversions, NarrowFormatTest,
    ::testing::Values(
        NarrowCase{"-5|7|4294967295",
                   [](char* t, size_t n) { return RtlStringCchPrintfA(t, n, "%d|%i|%u", -5, 7, 4294967295u); }},
        NarrowCase{"ff FF 0xff 0XFF 0 377 0377",
                   [](char* t, size_t n) {
                       // The # prefix is left off for zero, so %#x of 0 gives a bare "0", while
                       // octal 255 becomes "0377".
                       return RtlStringCchPrintfA(t, n, "%x %X %#x %#X %#x %o %#o", 255, 255, 255, 255, 0, 255, 255);
                   }},
        NarrowCase{"   42|42   |00042|+42| 42|-0042",
                   [](char* t, size_t n) {
                       // The sign counts toward the width: %05d of -42 is a minus, two zeros and
                       // two digits.
                       return RtlStringCchPrintfA(t, n, "%5d|%-5d|%05d|%+d|% d|%05d", 42, 42, 42, 42, 42, -42);
                   }},
        NarrowCase{"007||    -007|  7",
                   [](char* t, size_t n) { return RtlStringCchPrintfA(t, n, "%.3d|%.0d|%8.3d|%03.1d", 7, 0, -7, 7); }},
        NarrowCase{"   9|9   |ab|abcdef",
                   [](char* t, size_t n) {
                       // Each * takes an int ahead of the value it applies to. A negative
                       // precision counts as none given, so -1 prints all of "abcdef" where 2
                       // prints "ab".
                       return RtlStringCchPrintfA(t, n, "%*d|%-*d|%.*s|%.*s", 4, 9, 4, 9, 2, "abcdef", -1, "abcdef");
                   }},
        NarrowCase{"9   |",
                   [](char* t, size_t n) { return RtlStringCchPrintfA(t, n, "%*d|", -4, 9); }},
        NarrowCase{"123456789ab|-1|18446744073709551615|5|7fffffffffffffff",
                   [](char* t, size_t n) {
                       // The size prefix decides how many bytes are read from the argument list,
                       // so each argument must have exactly that width; a mismatch would also
                       // garble the ones after it.
                       return RtlStringCchPrintfA(t, n, "%I64x|%I64d|%llu|%I32u|%llx", 0x123456789ABull, -1ll,
                                                  18446744073709551615ull, 5u, 0x7FFFFFFFFFFFFFFFll);
                   }},
        NarrowCase{"0000000000abcdef|00000000000000FF",
                   [](char* t, size_t n) {
                       return RtlStringCchPrintfA(t, n, "%0*I64x|%016I64X", 16, 0xABCDEFull, 0xFFull);
                   }},
        NarrowCase{"-2|65535|2345|-3|ffffffff",
                   [](char* t, size_t n) {
                       // The h prefix keeps the low 16 bits, so 0x12345 prints as 2345. LONG and
                       // ULONG match the 32 bits that l stands for here.
                       return RtlStringCchPrintfA(t, n, "%hd|%hu|%hx|%ld|%lx", -2, 65535, 0x12345, LONG{-3},
                                                  ULONG{0xFFFFFFFF});
                   }},
        NarrowCase{"ab|nar|wide|ws|ls|hs|  x|y  ",
                   [](char* t, size_t n) {
                       // In the narrow formatter plain %c and %s take narrow text and the capitals
                       // take wide; w and l force wide, h forces narrow.
                       return RtlStringCchPrintfA(t, n, "%c%C|%s|%S|%ws|%ls|%hs|%3c|%-3C", 'a', u'b', "nar", u"wide",
                                                  u"ws", u"ls", "hs", 'x', u'y');
                   }},
        NarrowCase{"GnssDevice|vxagnss|Gn|   vxagnss",
                   [](char* t, size_t n) {
                       // Precision cuts a counted string further, to "Gn", and width 10 pads the 7
                       // characters of "vxagnss" with three spaces.
                       return RtlStringCchPrintfA(t, n, "%wZ|%Z|%.2wZ|%10Z", &counted, &countedAnsi, &counted,
                                                  &countedAnsi);
                   }},
        NarrowCase{"(null)|(null)|(null)|(null)",
                   [](char* t, size_t n) {
                       // A counted string that exists but has a null Buffer prints like a null
                       // pointer to one.
                       const UNICODE_STRING empty = {0, 0, nullptr};
                       return RtlStringCchPrintfA(t, n, "%s|%ws|%wZ|%wZ", static_cast<const char*>(nullptr),
                                                  static_cast<const WCHAR*>(nullptr),
                                                  static_cast<const UNICODE_STRING*>(nullptr), &empty);
                   }},
        // %p prints every digit of a pointer: 16 on x64, 8 on x86.
        NarrowCase{sizeof(void*) == 8 ? "0000000000001234|    00000000000000AB" : "00001234|            000000AB",
                   [](char* t, size_t n) {
                       // Width pads with spaces outside the fixed digits: %20p adds 4 spaces to 16
                       // digits on x64, 12 to 8 digits on x86.
                       return RtlStringCchPrintfA(t, n, "%p|%20p", reinterpret_cast<void*>(0x1234),
                                                  reinterpret_cast<void*>(0xAB));
                   }},
        NarrowCase{"100%|a:b|Tue, Dec 22, 2026: 09:00:00.000",
                   [](char* t, size_t n) {
                       // An unknown conversion character stands for itself.
                       return RtlStringCchPrintfA(t, n, "100%%|a%:b|%s, %s %02d, %0d%: %02d:%02d:%02d.%03d", "Tue",
                                                  "Dec", 22, 2026, 9, 0, 0, 0);
                   }},
        NarrowCase{"GnssDevice  |        wide|",
                   [](char* t, size_t n) { return RtlStringCchPrintfA(t, n, "%-12wZ|%12ws|", &counted, u"wide"); }},
        NarrowCase{"Gr\xC3\xBC\xC3\x9F""e 1.50",
                   [](char* t, size_t n) { return RtlStringCchPrintfA(t, n, "%ws %.2f", u"Gr\u00FC\u00DFe", 1.5); }}),
    [](const ::testing::TestParamInfo<NarrowCase>& info) { return "case" + std::to_string(info.index); });

// More zeros of precision than any number has digits.
TEST_F(MachineTest, PrecisionBeyondEveryNumbersDigitsZeroFills)
{
    // The result takes 200 + 1 + 180 characters and a terminator, more than kRoom holds.
    char text[512];
    EXPECT_EQ(RtlStringCchPrintfA(text, sizeof(text), "%.200d|%#.180o", 7, 8u), STATUS_SUCCESS);
    // Octal 8 is "10", so 178 zeros make up the 180 digits. The # adds nothing, as the number
    // already starts with a zero.
    EXPECT_EQ(std::string(text), std::string(199, '0') + "7|" + std::string(178, '0') + "10");
}

TEST_F(MachineTest, PercentNStoresNothing)
{
    char text[kRoom];
    // Starts at a value other than 2, the count a storing %n would write after "ab".
    int target = 7;
    EXPECT_EQ(RtlStringCchPrintfA(text, sizeof(text), "ab%ncd", &target), STATUS_SUCCESS);
    EXPECT_STREQ(text, "abcd");
    EXPECT_EQ(target, 7);
}

TEST_F(MachineTest, WideFormatterSwapsTheMeaningOfUpperCaseConversions)
{
    WCHAR text[kRoom];
    EXPECT_EQ(RtlStringCchPrintfW(text, kRoom, u"%d.%d.%d %ws", 6, 2, 9200, u"Service Pack 1"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"6.2.9200 Service Pack 1");
    EXPECT_EQ(RtlStringCchPrintfW(text, kRoom, u"%s|%S|%hs|%c|%C|%wZ|%Z|%I64X", u"wide", "narrow", "h", u'w', 'n',
                                  &counted, &countedAnsi, 0xABCull),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"wide|narrow|h|w|n|GnssDevice|vxagnss|ABC");
    // Narrow text is decoded as UTF-8, so the pair C3 BC becomes the single character U+00FC. The
    // literal is split before "e" because a hex escape would otherwise swallow it as another
    // digit.
    EXPECT_EQ(RtlStringCchPrintfW(text, kRoom, u"%S", "Gr\xC3\xBC\xC3\x9F" "e"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text), u"Gr\u00FC\u00DFe");
}

TEST_F(MachineTest, TruncationTerminatesAndReportsOverflow)
{
    char text[8];
    // The filler makes a write past the stated capacity of 5 visible at text[5].
    std::fill(std::begin(text), std::end(text), 'x');
    EXPECT_EQ(RtlStringCchPrintfA(text, 5, "%s", "abcdefg"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(text, "abcd");
    EXPECT_EQ(text[5], 'x') << "nothing past the capacity";
    EXPECT_EQ(RtlStringCchPrintfA(text, 5, "%d", 1234), STATUS_SUCCESS) << "exactly fits with its terminator";
    EXPECT_STREQ(text, "1234");
    // The Cb variants count bytes: 3 bytes hold two digits and the terminator.
    EXPECT_EQ(RtlStringCbPrintfA(text, 3, "%d", 1234), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(text, "12");

    WCHAR wide[8];
    // The odd ninth byte can't hold half a WCHAR and is ignored, which leaves three characters and
    // the terminator.
    EXPECT_EQ(RtlStringCbPrintfW(wide, 9, u"%s", u"abcdef"), STATUS_BUFFER_OVERFLOW) << "9 bytes hold 4 characters";
    EXPECT_EQ(std::u16string(wide), u"abc");
    EXPECT_EQ(RtlStringCchPrintfW(wide, 1, u"%s", u"a"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(wide[0], 0);
}

TEST_F(MachineTest, ZeroCapacityOrMissingArgumentsAreInvalid)
{
    char text[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(RtlStringCchPrintfA(text, 0, "%d", 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(text[0], 'x') << "nothing written";
    // One byte is less than one WCHAR, so this is zero capacity as well.
    EXPECT_EQ(RtlStringCbPrintfW(reinterpret_cast<PWSTR>(text), 1, u"a"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchPrintfA(nullptr, 4, "a"), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCchPrintfA(text, sizeof(text), nullptr), STATUS_INVALID_PARAMETER);
    // With a usable buffer, a missing format still leaves an empty string behind.
    EXPECT_EQ(text[0], 0);
}

TEST_F(MachineTest, UnicodeStringPrintfFillsTheBufferUpToMaximumLength)
{
    WCHAR buffer[6] = {u'-', u'-', u'-', u'-', u'-', u'-'};
    // MaximumLength admits 4 of the 6 characters, so the last two dashes reveal an overrun.
    UNICODE_STRING text = {0, 4 * sizeof(WCHAR), buffer};
    EXPECT_EQ(RtlUnicodeStringPrintf(&text, u"%ws%d", u"ab", 7), STATUS_SUCCESS);
    EXPECT_EQ(FromCounted(text), u"ab7");
    EXPECT_EQ(RtlUnicodeStringPrintf(&text, u"%ws", u"hello"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(FromCounted(text), u"hell");
    EXPECT_EQ(buffer[4], u'-') << "a counted string needs no terminator";
    UNICODE_STRING none = {0, 0, buffer};
    EXPECT_EQ(RtlUnicodeStringPrintf(&none, u"a"), STATUS_INVALID_PARAMETER);
}

TEST_F(MachineTest, LengthAndCopyStayWithinTheirBounds)
{
    SIZE_T length = 99;
    // The limit includes the terminator, so three characters need a limit of at least 4.
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 4, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 3, &length), STATUS_INVALID_PARAMETER) << "no terminator within 3";
    // Failure resets the length to zero instead of leaving the earlier 3.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RtlStringCchLengthA("abc", 0, &length), STATUS_INVALID_PARAMETER);

    WCHAR copy[4];
    EXPECT_EQ(RtlStringCchCopyW(copy, 4, u"abc"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(copy), u"abc");
    EXPECT_EQ(RtlStringCchCopyW(copy, 4, u"abcd"), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(copy), u"abc");
}

TEST_F(MachineTest, DebuggerOutputSplitsIntoLines)
{
    std::vector<std::string> sunk;
    machine().Debugger().SetSink([&](const std::string& line) { sunk.push_back(line); });
    DbgPrint("Driver: %wZ: ", &counted);
    EXPECT_TRUE(machine().Debugger().Lines().empty()) << "a line is complete at its line end";
    // The first line end completes the text held over from the previous call; the second ends a
    // line of its own. Line ends are not kept in the stored lines.
    DbgPrint("OS: %ws\nsecond\n", u"6.2");
    const std::vector<std::string> expected = {"Driver: GnssDevice: OS: 6.2", "second"};
    EXPECT_EQ(machine().Debugger().Lines(), expected);
    EXPECT_EQ(sunk, expected);
}

}  // namespace
}  // namespace vxa::test
