// Counted strings, the text helpers and the status names.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/host/text.h"
#include "platform/ntkernel.h"
#include "tests/support/fixture.h"

namespace vxa::test {
namespace {

// Checks the kernel's counted-string routines, the UTF-8 and UTF-16 helpers, and the lookup
// between status codes and names. Counted wraps a std::u16string without copying it, so the string
// must outlive the UNICODE_STRING and must not be resized meanwhile. Both of its lengths are bytes
// without a terminator: "Com3" gives 8 and 8. Strings that a routine allocates are released with
// RtlFreeUnicodeString, after which the tests expect the machine's pool to be empty.
UNICODE_STRING Counted(const std::u16string& text)
{
    return UNICODE_STRING{static_cast<USHORT>(text.size() * sizeof(WCHAR)),
                          static_cast<USHORT>(text.size() * sizeof(WCHAR)), const_cast<PWSTR>(text.data())};
}

TEST_F(MachineTest, InitUnicodeStringCountsBytesWithoutTheTerminator)
{
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, u"COM3");
    EXPECT_EQ(text.Length, 8);
    // Unlike Counted, the routine includes the terminator in MaximumLength: 8 bytes of text plus
    // 2.
    EXPECT_EQ(text.MaximumLength, 10);
    // A null source is valid and must clear all three fields, including the buffer pointer left by
    // the call before.
    RtlInitUnicodeString(&text, nullptr);
    EXPECT_EQ(text.Length, 0);
    EXPECT_EQ(text.MaximumLength, 0);
    EXPECT_EQ(text.Buffer, nullptr);
}

TEST_F(MachineTest, UpcaseIntoTheSameBufferAndIntoAnAllocatedOne)
{
    WCHAR buffer[] = u"com3\u00E9\u0451";
    // The text is 6 characters, while the array has a seventh for the terminator. Passing the same
    // string as source and destination has to work in place.
    UNICODE_STRING text = {6 * sizeof(WCHAR), sizeof(buffer), buffer};
    EXPECT_EQ(RtlUpcaseUnicodeString(&text, &text, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(FromCounted(text), u"COM3\u00C9\u0401");

    std::u16string source = u"\\??\\acpi#pnp0501";
    const UNICODE_STRING from = Counted(source);
    UNICODE_STRING upper = {};
    // With TRUE the routine allocates the destination buffer, seen below as one live pool block
    // that the caller must free.
    EXPECT_EQ(RtlUpcaseUnicodeString(&upper, &from, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(FromCounted(upper), u"\\??\\ACPI#PNP0501");
    EXPECT_EQ(machine().Pool().Live().size(), 1u);
    RtlFreeUnicodeString(&upper);
    EXPECT_EQ(upper.Buffer, nullptr);
    EXPECT_TRUE(machine().Pool().Live().empty());

    WCHAR small[2];
    UNICODE_STRING tooSmall = {0, sizeof(small), small};
    // The source needs 32 bytes for its 16 characters, and only 4 are offered with allocation
    // turned off.
    EXPECT_EQ(RtlUpcaseUnicodeString(&tooSmall, &from, FALSE), STATUS_BUFFER_OVERFLOW);

    // No status is given, so the routine's own failure, STATUS_NO_MEMORY, is what comes back.
    machine().Faults().AddRule({"RtlUpcaseUnicodeString"});
    EXPECT_EQ(RtlUpcaseUnicodeString(&upper, &from, TRUE), STATUS_NO_MEMORY);
}

TEST_F(MachineTest, CompareEqualAndPrefixHonourCase)
{
    std::u16string usb = u"\\??\\USB#VID_10C4&PID_EA60#0001";
    std::u16string prefix = u"\\??\\usb#vid_10c4&pid_ea60";
    std::u16string acpi = u"\\??\\ACPI#PNP0501#1";
    const UNICODE_STRING link = Counted(usb);
    // Matches the start of link except for case, so the last argument alone decides the first two
    // results.
    const UNICODE_STRING lower = Counted(prefix);
    const UNICODE_STRING other = Counted(acpi);
    EXPECT_TRUE(RtlPrefixUnicodeString(&lower, &link, TRUE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&lower, &link, FALSE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&link, &lower, TRUE)) << "the longer string is no prefix";
    EXPECT_FALSE(RtlEqualUnicodeString(&lower, &link, TRUE));
    EXPECT_GT(RtlCompareUnicodeString(&link, &other, TRUE), 0);
    EXPECT_LT(RtlCompareUnicodeString(&lower, &link, TRUE), 0) << "a prefix sorts first";

    std::u16string mixed = u"Com3";
    std::u16string upper = u"COM3";
    const UNICODE_STRING a = Counted(mixed);
    const UNICODE_STRING b = Counted(upper);
    EXPECT_TRUE(RtlEqualUnicodeString(&a, &b, TRUE));
    EXPECT_FALSE(RtlEqualUnicodeString(&a, &b, FALSE));
    EXPECT_EQ(RtlCompareUnicodeString(&a, &b, TRUE), 0);
}

struct IntegerCase {
    const char16_t* text;
    ULONG base;
    NTSTATUS status;
    // Compared only when status is STATUS_SUCCESS; the rows that fail just put 0 here.
    ULONG value;
};

// MachineTest already brings the test base class, so only the parameter interface is added.
// TestWithParam would bring in that base a second time.
class ToIntegerTest : public MachineTest, public ::testing::WithParamInterface<IntegerCase> {};

TEST_P(ToIntegerTest, ConvertsAsTheKernelDoes)
{
    const IntegerCase& c = GetParam();
    std::u16string text = c.text;
    const UNICODE_STRING counted = Counted(text);
    // A value no row expects, so a call that reports success without writing the result is caught.
    ULONG value = 0xDEADBEEF;
    EXPECT_EQ(RtlUnicodeStringToInteger(&counted, c.base, &value), c.status) << ToUtf8(text);
    if (c.status == STATUS_SUCCESS) {
        EXPECT_EQ(value, c.value) << ToUtf8(text);
    }
}

// Base 0 takes the base from a 0x, 0o or 0b prefix, and a bare leading zero stays decimal, so
// "017" is 17. With an explicit base, reading stops at the first character that is no digit:
// "0x1F" in base 16 gives 0, and "778" in base 8 gives 7 * 8 + 7 = 63. No digits at all is still a
// success with 0. 4295005696 is 2^32 + 38400, which would look like a sensible baud rate if it
// wrapped.
INSTANTIATE_TEST_SUITE_P(Table, ToIntegerTest,
                         ::testing::Values(IntegerCase{u"921600", 10, STATUS_SUCCESS, 921600},
                                           IntegerCase{u"  +38400", 10, STATUS_SUCCESS, 38400},
                                           IntegerCase{u"-1", 10, STATUS_SUCCESS, 0xFFFFFFFF},
                                           IntegerCase{u"115200baud", 10, STATUS_SUCCESS, 115200},
                                           IntegerCase{u"abc", 10, STATUS_SUCCESS, 0},
                                           IntegerCase{u"", 10, STATUS_SUCCESS, 0},
                                           IntegerCase{u"0x1F", 0, STATUS_SUCCESS, 31},
                                           IntegerCase{u"0o17", 0, STATUS_SUCCESS, 15},
                                           IntegerCase{u"0b101", 0, STATUS_SUCCESS, 5},
                                           IntegerCase{u"017", 0, STATUS_SUCCESS, 17},
                                           IntegerCase{u"ff", 16, STATUS_SUCCESS, 255},
                                           IntegerCase{u"0x1F", 16, STATUS_SUCCESS, 0},
                                           IntegerCase{u"778", 8, STATUS_SUCCESS, 63},
                                           IntegerCase{u"1012", 2, STATUS_SUCCESS, 5},
                                           IntegerCase{u"4294967295", 10, STATUS_SUCCESS, 0xFFFFFFFF},
                                           IntegerCase{u"4295005696", 10, STATUS_INTEGER_OVERFLOW, 0},
                                           IntegerCase{u"12", 7, STATUS_INVALID_PARAMETER, 0}));

TEST_F(MachineTest, ToIntegerReadsOnlyTheCountedCharacters)
{
    std::u16string text = u"38400999";
    // The length covers 5 of the 8 characters. The digits behind it must be ignored, since a
    // counted string need not be terminated.
    const UNICODE_STRING counted = {5 * sizeof(WCHAR), 5 * sizeof(WCHAR), text.data()};
    ULONG value = 0;
    EXPECT_EQ(RtlUnicodeStringToInteger(&counted, 10, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 38400u);
    EXPECT_EQ(RtlUnicodeStringToInteger(&counted, 10, nullptr), STATUS_ACCESS_VIOLATION);
}

TEST_F(MachineTest, CopyAndDuplicate)
{
    std::u16string source = u"VXAGNSS1";
    const UNICODE_STRING from = Counted(source);
    WCHAR buffer[5] = {u'x', u'x', u'x', u'x', u'x'};
    // MaximumLength admits 4 of the 5 elements. The last x is a guard showing that nothing is
    // written past the limit, not even a terminator.
    UNICODE_STRING into = {0, 4 * sizeof(WCHAR), buffer};
    RtlCopyUnicodeString(&into, &from);
    EXPECT_EQ(FromCounted(into), u"VXAG") << "cut at MaximumLength";
    EXPECT_EQ(buffer[4], u'x');

    UNICODE_STRING copy = {};
    EXPECT_EQ(RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, &from, &copy), STATUS_SUCCESS);
    EXPECT_EQ(FromCounted(copy), source);
    // The flag adds room for a terminator that Length does not count: 16 bytes of text, 18 in all.
    EXPECT_EQ(copy.MaximumLength, from.Length + sizeof(WCHAR));
    EXPECT_EQ(copy.Buffer[source.size()], 0);
    RtlFreeUnicodeString(&copy);
    EXPECT_TRUE(machine().Pool().Live().empty());
    EXPECT_EQ(RtlDuplicateUnicodeString(0x10, &from, &copy), STATUS_INVALID_PARAMETER);
}

TEST(TextTest, Utf8AndUtf16RoundTrip)
{
    const std::u16string wide = u"Gr\u00FC\u00DFe \u20AC \U0001F6F0";
    // The literals are split because a hex escape takes in every hex digit that follows, so \x9F
    // directly before an e would become another number. The last character lies beyond U+FFFF: a
    // surrogate pair in UTF-16, four bytes in UTF-8.
    EXPECT_EQ(ToUtf8(wide), "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x9B\xB0");
    EXPECT_EQ(ToUtf16(ToUtf8(wide)), wide);
    EXPECT_EQ(ToUtf16("a\xFF" "b"), u"a\uFFFDb") << "a stray byte is replaced, not dropped";
    // Half a surrogate pair has no UTF-8 form, so it becomes U+FFFD, whose bytes are EF BF BD.
    EXPECT_EQ(ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");
    EXPECT_EQ(Lower(u"\\DosDevices\\VXAGNSS1 \u00C9\u0178"), u"\\dosdevices\\vxagnss1 \u00E9\u00FF");
    EXPECT_EQ(GuidText(GUID_DEVINTERFACE_COMPORT), "{86E0D1E0-8089-11D0-9CE4-08003E301F73}");
}

// Every status code the platform declares has its name, both ways.
TEST(TextTest, EveryDeclaredStatusHasItsName)
{
    const std::string self = __FILE__;
    // Cuts this file's own relative path off __FILE__ to find the source root. The test therefore
    // depends on the path given to the compiler and on the sources being readable when it runs;
    // moving this file means changing the string here.
    const std::string root = self.substr(0, self.size() - std::string("tests/platform/strings_test.cpp").size());
    std::ifstream header(root + "platform/ntstatus.h");
    ASSERT_TRUE(header.good());
    // Lines of the form "inline constexpr NTSTATUS NAME = MakeStatus(0x...);".
    int count = 0;
    for (std::string line; std::getline(header, line);) {
        const size_t name = line.find("STATUS_");
        const size_t make = line.find(" = MakeStatus(0x");
        if (name == std::string::npos || make == std::string::npos || name > make) {
            continue;
        }
        const std::string declared = line.substr(name, make - name);
        // " = MakeStatus(" is 14 characters, so the text passed on starts at 0x, and stoul stops
        // at the closing bracket.
        const auto value = static_cast<NTSTATUS>(std::stoul(line.substr(make + 14), nullptr, 16));
        NTSTATUS parsed = 0;
        EXPECT_TRUE(StatusFromName(declared, &parsed)) << declared;
        EXPECT_EQ(parsed, value) << declared;
        // STATUS_WAIT_0 has the same value as STATUS_SUCCESS, and a value can be turned back into
        // only one name.
        if (declared != "STATUS_WAIT_0") {
            EXPECT_EQ(StatusName(value), declared);
        }
        ++count;
    }
    // Guards against a change in the header's layout that would make the loop skip every line and
    // pass without checking anything.
    EXPECT_GT(count, 40);
    NTSTATUS parsed = 0;
    EXPECT_TRUE(StatusFromName("STATUS_OBJECT_NO_LONGER_EXISTS", &parsed));
    EXPECT_EQ(static_cast<ULONG>(parsed), 0xC0190021u);
    // Codes without a name go both ways as hexadecimal text.
    EXPECT_TRUE(StatusFromName("0xC0001234", &parsed));
    EXPECT_EQ(StatusName(parsed), "0xC0001234");
    EXPECT_FALSE(StatusFromName("STATUS_NO_SUCH_THING", &parsed));
}

}  // namespace
}  // namespace vxa::test
