/*
 * Pins the exact text a run prints: result lines, data bytes, mismatch messages and FAIL lines.
 * The formatting functions are called directly with made-up results, so no script runs here. The
 * last test parses a script, but only to show that the parser and StatusText know the same status
 * names.
 */
#include <gtest/gtest.h>

#include "tools/report.h"
#include "tools/script.h"

namespace vxa::tools {
namespace {

TEST(Report, ResultLinesShowStatusCodeBytesAndData)
{
    EXPECT_EQ(ResultLine(7, "load", {STATUS_SUCCESS, 0, {}}), "7: load -> STATUS_SUCCESS (0x00000000) 0 bytes");
    EXPECT_EQ(ResultLine(12, "add", {STATUS_INSUFFICIENT_RESOURCES, 0, {}}),
              "12: add -> STATUS_INSUFFICIENT_RESOURCES (0xC000009A) 0 bytes");
    // The bytes come first in hex, then as text with the line end escaped, so the result stays on
    // one line.
    EXPECT_EQ(ResultLine(3, "read 4", {STATUS_SUCCESS, 4, {'$', 'G', '\r', '\n'}}),
              "3: read 4 -> STATUS_SUCCESS (0x00000000) 4 bytes x:24470D0A \"$G\\r\\n\"");
    EXPECT_EQ(ResultLine(4, "ioctl X", {STATUS_SUCCESS, 2, {0x01, 0xFF}}),
              "4: ioctl X -> STATUS_SUCCESS (0x00000000) 2 bytes x:01FF");
}

TEST(Report, DataIsHexAndTextOnlyWhenPrintable)
{
    // Empty data still gives the bare prefix here, while a result line without data leaves it out.
    EXPECT_EQ(DataText({}), "x:");
    // A tab counts as text and is escaped, as are the quote and the backslash.
    EXPECT_EQ(DataText({'a', '"', '\\', '\t'}), "x:61225C09 \"a\\\"\\\\\\t\"");
    // One unprintable byte is enough to drop the text for the whole buffer.
    EXPECT_EQ(DataText({'a', 0x00}), "x:6100");
    EXPECT_EQ(DataText({'a', 0x7F}), "x:617F");
}

TEST(Report, AMismatchNamesWhatWasExpectedAndWhatCame)
{
    const ActionResult result{STATUS_SUCCESS, 2, {0x01, 0x00}};
    struct Case {
        // Status, byte count and data, in that order. An empty count or data means that part is
        // not compared.
        Expected expected;
        std::optional<std::string> message;
    };
    // A message names only the parts the expectation gave, on both sides. Differing data is
    // located by its first unequal byte, counted from 0: 0101 against 0100 differs from byte 1.
    const Case cases[] = {
        {{STATUS_SUCCESS, {}, {}}, std::nullopt},
        {{STATUS_SUCCESS, 2, {}}, std::nullopt},
        {{STATUS_SUCCESS, 2, std::vector<UCHAR>{0x01, 0x00}}, std::nullopt},
        {{STATUS_TIMEOUT, {}, {}}, "expected STATUS_TIMEOUT, got STATUS_SUCCESS"},
        {{STATUS_SUCCESS, 1, {}}, "expected STATUS_SUCCESS 1 bytes, got STATUS_SUCCESS 2 bytes"},
        {{STATUS_SUCCESS, 2, std::vector<UCHAR>{0x01, 0x01}},
         "expected STATUS_SUCCESS 2 bytes x:0101, got STATUS_SUCCESS 2 bytes x:0100 (the data differs from byte 1)"},
        {{STATUS_SUCCESS, {}, std::vector<UCHAR>{'O', 'K'}},
         "expected STATUS_SUCCESS x:4F4B \"OK\", got STATUS_SUCCESS x:0100 (the data differs from byte 0)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckExpected(c.expected, result), c.message);
    }
    EXPECT_EQ(FailLine("s.vxs", 9, "expected X, got Y"), "FAIL s.vxs:9: expected X, got Y");
}

}  // namespace
}  // namespace vxa::tools

namespace vxa::tools {
namespace {

// Scripts name the common I/O, device and power failures, not only those
// the driver returns itself.
TEST(Report, ScriptsNameCommonDeviceFailures)
{
    const Script script = ParseScript(
        "uart fail IOCTL_SERIAL_PURGE STATUS_IO_DEVICE_ERROR\n"
        "fail WdfIoTargetOpen STATUS_DEVICE_NOT_READY\n"
        "load => STATUS_DEVICE_HARDWARE_ERROR\n",
        "t.vxs", ".");
    // gtest evaluates the streamed part only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(script.errors.empty()) << script.errors.front().Text();
    EXPECT_EQ(StatusText(static_cast<NTSTATUS>(0xC0000185)), "STATUS_IO_DEVICE_ERROR (0xC0000185)");
    EXPECT_EQ(StatusText(static_cast<NTSTATUS>(0xC00000A3)), "STATUS_DEVICE_NOT_READY (0xC00000A3)");
}

}  // namespace
}  // namespace vxa::tools
