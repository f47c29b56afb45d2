// The narrow texts of trace events: hex dumps, names of enumerated values,
// ordinals and the time of day.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/prototypes.h"
#include "platform/host/machine.h"
#include "platform/serial.h"
#include "tests/support/fixture.h"

namespace vxa::test {
namespace {

using DiagTest = MachineTest;

// Runs a dump into a buffer of TextLength bytes surrounded by guard bytes,
// so a write outside the buffer shows.
struct DumpResult {
    NTSTATUS status;
    // After success this is the text up to its terminator. After a failure it is the whole buffer,
    // so a caller can check that nothing was written.
    std::string text;
    bool guardsIntact;
};

// The length is a ULONG although FormatHexDump takes a USHORT, so that a caller can pass 0x10000
// and see it cut to 0. Empty data is passed as a null pointer.
DumpResult Dump(const std::vector<UCHAR>& data, ULONG dataLength, USHORT textLength)
{
    constexpr size_t kGuard = 8;
    // For a textLength of 7 the storage is 23 bytes: guards at 0 to 7, the buffer at 8 to 14 and
    // guards at 15 to 22.
    std::vector<char> storage(kGuard + textLength + kGuard, '#');
    char* text = storage.data() + kGuard;
    const NTSTATUS status =
        FormatHexDump(data.empty() ? nullptr : data.data(), static_cast<USHORT>(dataLength), text, textLength);
    bool guards = true;
    for (size_t i = 0; i < kGuard; ++i) {
        // One pass checks a byte on each side of the buffer, and the flag stays false once a guard
        // byte has changed.
        guards = guards && storage[i] == '#' && storage[kGuard + textLength + i] == '#';
    }
    std::string written;
    if (NT_SUCCESS(status)) {
        // strnlen stops at the end of the buffer, so a missing terminator does not pull guard
        // bytes into the text.
        written.assign(text, strnlen(text, textLength));
    } else {
        written.assign(text, textLength);  // untouched: all '#'
    }
    return {status, written, guards};
}

struct HexDumpCase {
    const char* name;
    std::vector<UCHAR> data;
    // The size of the buffer in bytes, including the terminator. Each data byte needs two digits
    // and a blank, so n bytes fit whole in 3n + 1.
    USHORT textLength;
    // When the text does not fit, the marker takes the last two places before the terminator. Two
    // bytes need 7: with 6 there are five characters, "01 " and the marker, and with 4 there are
    // three, "0" and the marker. Below that the marker itself is cut, down to an empty text for
    // length 1.
    const char* expected;
};

class HexDumpTest : public MachineTest, public ::testing::WithParamInterface<HexDumpCase> {};

TEST_P(HexDumpTest, WritesPairsOrCutsWithMarker)
{
    const HexDumpCase& c = GetParam();
    // The size comes from the vector, so these rows cover only matching pointers and lengths.
    // Missing input has its own test.
    const DumpResult result = Dump(c.data, static_cast<ULONG>(c.data.size()), c.textLength);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.text, c.expected);
    EXPECT_TRUE(result.guardsIntact);
}

INSTANTIATE_TEST_SUITE_P(Table, HexDumpTest,
                         ::testing::Values(HexDumpCase{"TwoBytesFit", {0x01, 0xAB}, 7, "01 AB "},
                                           HexDumpCase{"TwoBytesInSix", {0x01, 0xAB}, 6, "01 <<"},
                                           HexDumpCase{"TwoBytesInFive", {0x01, 0xAB}, 5, "01<<"},
                                           HexDumpCase{"TwoBytesInFour", {0x01, 0xAB}, 4, "0<<"},
                                           HexDumpCase{"OneByteInFour", {0x0A}, 4, "0A "},
                                           HexDumpCase{"LengthThree", {0x0A}, 3, "<<"},
                                           HexDumpCase{"LengthTwo", {0x0A}, 2, "<"},
                                           HexDumpCase{"LengthOne", {0x0A}, 1, ""},
                                           HexDumpCase{"UpperCaseDigits", {0xFE, 0x00, 0x7F}, 10, "FE 00 7F "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiagTest, HexDumpOfUartBufferSizes)
{
    // 342 bytes is one more than the buffer holds: 341 * 3 + 1 = 1024 fits exactly, while 342 * 3
    // + 1 = 1027 does not.
    std::vector<UCHAR> data(342);
    for (size_t i = 0; i < data.size(); ++i) {
        // The values repeat every 16 bytes, so the expected digits follow from the index: byte 339
        // is 0xA3 and byte 340 is 0xA4.
        data[i] = static_cast<UCHAR>(0xA0 + (i % 16));
    }

    const std::vector<UCHAR> whole(data.begin(), data.begin() + 341);
    const DumpResult fits = Dump(whole, 341, HEX_DUMP_TEXT_BYTES);
    EXPECT_EQ(fits.status, STATUS_SUCCESS);
    // 341 bytes give 1023 characters and the terminator takes the last place. The text ends in the
    // blank after the final pair, not in a marker.
    ASSERT_EQ(fits.text.size(), 1023u);
    EXPECT_EQ(fits.text.back(), ' ');
    EXPECT_EQ(fits.text.substr(0, 6), "A0 A1 ");
    EXPECT_TRUE(fits.guardsIntact);

    const DumpResult cut = Dump(data, 342, HEX_DUMP_TEXT_BYTES);
    EXPECT_EQ(cut.status, STATUS_SUCCESS);
    // The cut text has the same length as the full one, so length alone does not reveal a cut;
    // only the marker does. Its two characters leave 1021 for digits and blanks, and 340 pairs use
    // 1020 of them.
    ASSERT_EQ(cut.text.size(), 1023u);
    // 340 whole pairs, the first digit of the 341st byte (0xA4), then the marker.
    EXPECT_EQ(cut.text.substr(1017), "A3 A<<");
    EXPECT_TRUE(cut.guardsIntact);
}

TEST_F(DiagTest, HexDumpRefusesMissingInput)
{
    const std::vector<UCHAR> data = {0x01, 0x02};
    // 65,536 bytes: only the low 16 bits of the length count, which are 0.
    for (const DumpResult& result : {Dump(data, 0x10000, 16), Dump(data, 0, 16), Dump({}, 2, 16)}) {
        EXPECT_EQ(result.status, STATUS_UNSUCCESSFUL);
        // A refused call does not even write a terminator, so a caller must check the status
        // before using the buffer as a string.
        EXPECT_EQ(result.text, std::string(16, '#'));
    }
    EXPECT_EQ(FormatHexDump(data.data(), 2, nullptr, 16), STATUS_UNSUCCESSFUL);
    // A real pointer with length 0 shows that the length is checked on its own, before anything is
    // stored.
    char one = '#';
    EXPECT_EQ(FormatHexDump(data.data(), 2, &one, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(one, '#');
}

struct NameCase {
    const char* function;
    // The name functions share one signature, a ULONG in and a narrow string out, which lets a
    // single table drive them all.
    PCSTR (*name)(ULONG);
    // Some rows set bits above the low byte. 0x102 gives the same connection class as 2, and 0x184
    // the same resource type as 0x84, which is 132. WdfDevicePowerStateName does not mask: 0x101
    // is reported as 0x101.
    ULONG value;
    // OrdinalText pads to at least two places in both groups: 1 comes from the table as " 1st"
    // with a blank, and 4 from the fallback as "04th" with a zero.
    const char* expected;
};

class NameTest : public MachineTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(NameTest, GivesExactText)
{
    const NameCase& c = GetParam();
    // The tables have no name generator, so the framework only numbers the cases. The message
    // therefore gives the function and the value in hexadecimal.
    EXPECT_STREQ(c.name(c.value), c.expected) << c.function << "(0x" << std::hex << c.value << ")";
}

// Trailing spaces are part of the texts.
INSTANTIATE_TEST_SUITE_P(
    Tables, NameTest,
    ::testing::Values(
        NameCase{"ConnectionClassName", ConnectionClassName, 1, "CM_RESOURCE_CONNECTION_CLASS_GPIO  "},
        NameCase{"ConnectionClassName", ConnectionClassName, 2, "CM_RESOURCE_CONNECTION_CLASS_SERIAL "},
        NameCase{"ConnectionClassName", ConnectionClassName, 0x102, "CM_RESOURCE_CONNECTION_CLASS_SERIAL "},
        NameCase{"ConnectionTypeName", ConnectionTypeName, 1, "CM_RESOURCE_CONNECTION_TYPE_SERIAL_I2C  "},
        NameCase{"ConnectionTypeName", ConnectionTypeName, 2, "CM_RESOURCE_CONNECTION_TYPE_GPIO_IO OR SPI"},
        NameCase{"ConnectionTypeName", ConnectionTypeName, 3, "CM_RESOURCE_CONNECTION_TYPE_SERIAL_UART "},
        NameCase{"CmResourceTypeName", CmResourceTypeName, 0, "CmResourceTypeNull          "},
        NameCase{"CmResourceTypeName", CmResourceTypeName, 2, "CmResourceTypeInterrupt         "},
        NameCase{"CmResourceTypeName", CmResourceTypeName, 7, "CmResourceTypeMemoryLarge       "},
        NameCase{"CmResourceTypeName", CmResourceTypeName, 129, "CmResourceTypeDevicePrivate     "},
        NameCase{"CmResourceTypeName", CmResourceTypeName, 132, "CmResourceTypeConnection        "},
        NameCase{"CmResourceTypeName", CmResourceTypeName, 0x184, "CmResourceTypeConnection        "},
        NameCase{"PowerActionName", PowerActionName, 0, "PowerActionNone "},
        NameCase{"PowerActionName", PowerActionName, 1, "PowerActionReserved"},
        NameCase{"PowerActionName", PowerActionName, 3, "PowerActionHibernate"},
        NameCase{"PowerActionName", PowerActionName, 7, "PowerActionWarmEject"},
        NameCase{"SystemPowerStateName", SystemPowerStateName, 0, "PowerSystemUnspecified"},
        NameCase{"SystemPowerStateName", SystemPowerStateName, 1, "PowerSystemWorking    "},
        NameCase{"SystemPowerStateName", SystemPowerStateName, 4, "PowerSystemSleeping3  "},
        NameCase{"SystemPowerStateName", SystemPowerStateName, 7, "PowerSystemMaximum    "},
        NameCase{"WdfDevicePowerStateName", WdfDevicePowerStateName, 1, "WdfPowerDeviceD0"},
        NameCase{"WdfDevicePowerStateName", WdfDevicePowerStateName, 6, "WdfPowerDevicePrepareForHibernation"},
        NameCase{"WdfDevicePowerStateName", WdfDevicePowerStateName, 7, "WdfPowerDeviceMaximum"},
        NameCase{"OrdinalText", OrdinalText, 0, " 0th"},
        NameCase{"OrdinalText", OrdinalText, 1, " 1st"},
        NameCase{"OrdinalText", OrdinalText, 2, " 2nd"},
        NameCase{"OrdinalText", OrdinalText, 3, " 3rd"},
        NameCase{"SerialIoctlName", SerialIoctlName, IOCTL_SERIAL_SET_BAUD_RATE, "IOCTL_SERIAL_SET_BAUD_RATE      "},
        NameCase{"SerialIoctlName", SerialIoctlName, IOCTL_SERIAL_PURGE, "IOCTL_SERIAL_PURGE              "},
        NameCase{"SerialIoctlName", SerialIoctlName, IOCTL_SERIAL_CONFIG_SIZE, "IOCTL_SERIAL_CONFIG_SIZE         "},
        NameCase{"SerialIoctlName", SerialIoctlName, IOCTL_SERIAL_SET_FIFO_CONTROL,
                 "IOCTL_SERIAL_SET_FIFO_CONTROL   "},
        NameCase{"SerialIoctlName", SerialIoctlName, IOCTL_SERENUM_GET_PORT_NAME,
                 "IOCTL_SERENUM_GET_PORT_NAME     "}));

// Values outside a table are formatted into the function's own buffer;
// functions that look at the low byte show the low byte.
INSTANTIATE_TEST_SUITE_P(
    Fallbacks, NameTest,
    ::testing::Values(NameCase{"ConnectionClassName", ConnectionClassName, 7, "_UNKNOWN_CmClass_(07)"},
                      NameCase{"ConnectionTypeName", ConnectionTypeName, 0x10, "_UNKNOWN_ConnectionType_(16)"},
                      NameCase{"CmResourceTypeName", CmResourceTypeName, 9, "_UNKNOWN_CmResource_(09)     "},
                      NameCase{"PowerActionName", PowerActionName, 0x1234, "SYS_PWR_STATE_UNKNOWN(0x34)"},
                      NameCase{"SystemPowerStateName", SystemPowerStateName, 8, "SYS_PWR_STATE_UNKNOWN(0x08)"},
                      NameCase{"WdfDevicePowerStateName", WdfDevicePowerStateName, 9, "_UNKNOWN_WDF_PWR_(0x9)"},
                      NameCase{"WdfDevicePowerStateName", WdfDevicePowerStateName, 0x101,
                               "_UNKNOWN_WDF_PWR_(0x101)"},
                      NameCase{"OrdinalText", OrdinalText, 4, "04th"},
                      NameCase{"OrdinalText", OrdinalText, 12, "12th"},
                      NameCase{"OrdinalText", OrdinalText, 123, "123th"},
                      NameCase{"SerialIoctlName", SerialIoctlName, 0x1200D8, "SER_IOCTL_UNKNOWN(0x1200d8)"},
                      NameCase{"SerialIoctlName", SerialIoctlName, IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION,
                               "SER_IOCTL_UNKNOWN(0x1b00a0)"}));

TEST_F(DiagTest, SerialIoctlNamesCoverEveryCodeAtFixedWidth)
{
    std::vector<ULONG> codes;
    // The low two bits of a control code hold the transfer method, so a step of 4 moves to the
    // next function number. This range gives 0x98 / 4 + 1 = 39 codes. The next one, 0x1B00A0, is
    // expected among the fallbacks.
    for (ULONG code = 0x1B0004; code <= 0x1B009C; code += 4) {
        codes.push_back(code);
    }
    // The serial enumerator's codes use another device type and add four more.
    for (ULONG code = 0x370200; code <= 0x37020C; code += 4) {
        codes.push_back(code);
    }
    // 39 + 4 = 43. The count guards the loop bounds, since a shortened range would otherwise pass
    // with fewer codes checked.
    ASSERT_EQ(codes.size(), 43u);
    for (ULONG code : codes) {
        const std::string name = SerialIoctlName(code);
        // Names are padded to 32 characters, except IOCTL_SERIAL_CONFIG_SIZE, whose text is one
        // longer.
        EXPECT_EQ(name.size(), code == IOCTL_SERIAL_CONFIG_SIZE ? 33u : 32u) << name;
        // rfind with position 0 is a prefix test. The prefix covers both IOCTL_SERIAL_ and
        // IOCTL_SERENUM_, while a fallback begins with SER_IOCTL_ and would fail.
        EXPECT_EQ(name.rfind("IOCTL_SER", 0), 0u) << name;
    }
}

TEST_F(DiagTest, FallbackBufferBelongsToEachFunction)
{
    // A fallback returns a pointer into storage that the function keeps, so the caller must not
    // free it and has to copy the text if it is needed after the next fallback.
    const PCSTR action = PowerActionName(0x20);
    const PCSTR state = SystemPowerStateName(0x21);
    // Both functions use the same fallback wording, so only distinct addresses show that they do
    // not share a buffer.
    EXPECT_NE(action, state);
    EXPECT_STREQ(action, "SYS_PWR_STATE_UNKNOWN(0x20)");
    EXPECT_STREQ(state, "SYS_PWR_STATE_UNKNOWN(0x21)");
    // The next fallback of the same function reuses its buffer.
    EXPECT_EQ(PowerActionName(0x22), action);
    // The pointer from the first call now shows the text for 0x22, so two fallbacks of one
    // function cannot be used as arguments of the same message.
    EXPECT_STREQ(action, "SYS_PWR_STATE_UNKNOWN(0x22)");
}

TEST_F(DiagTest, TimeOfDayFormatsHoursToMilliseconds)
{
    LARGE_INTEGER time;
    // The value counts 100-nanosecond ticks since the start of 1601, so the last seven digits,
    // 0420000, are the 42 milliseconds.
    time.QuadPart = 130069660290420000LL;  // 2013-03-05 14:07:09.042 UTC
    char buffer[64];
    // 64 bytes is the smallest size accepted, although this text needs only 13 with its
    // terminator.
    ASSERT_EQ(FormatTimeOfDay(&time, buffer, sizeof(buffer)), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "14:07:09.042");
}

TEST_F(DiagTest, ShortTimestampIsUtcNotLocal)
{
    // The machine starts at 09:00:00 UTC; local time is five hours ahead.
    machine().System().timeZoneBias = -5LL * 3600 * kTicksPerSecond;
    char buffer[64];
    ASSERT_EQ(FormatShortTimestamp(buffer, sizeof(buffer)), STATUS_SUCCESS);
    // The bias is subtracted from UTC to get local time, so minus five hours would give 14:00.
    // Seeing 09:00 proves that no conversion took place.
    EXPECT_STREQ(buffer, "09:00:00.000");
}

TEST_F(DiagTest, TimestampsRefuseShortOrMissingBuffers)
{
    LARGE_INTEGER time;
    time.QuadPart = 130069660290420000LL;
    char buffer[64];
    std::memset(buffer, '#', sizeof(buffer));
    // All four formatters require 64 bytes whatever the length of their text, so 63 is refused
    // even though the longest form shown in these tests has 31 characters.
    EXPECT_EQ(FormatShortTimestamp(buffer, 63), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FormatTimeOfDay(&time, buffer, 63), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FormatLongTimestamp(buffer, 63), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FormatDateTime(&time, buffer, 63), STATUS_INVALID_PARAMETER);
    // The fill is intact after four refusals, so the size is checked before anything is written.
    EXPECT_EQ(std::string(buffer, sizeof(buffer)), std::string(64, '#'));

    // The sizes are valid from here on, which leaves the null pointer as the only reason for
    // refusal.
    EXPECT_EQ(FormatShortTimestamp(nullptr, 64), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FormatTimeOfDay(nullptr, buffer, 64), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FormatTimeOfDay(&time, nullptr, 64), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FormatLongTimestamp(nullptr, 64), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FormatDateTime(nullptr, buffer, 64), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(FormatDateTime(&time, nullptr, 64), STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace vxa::test
