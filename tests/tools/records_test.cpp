/*
 * Checks how the record tools show and compare the fields of an FDO_EXTENSION. The fixture builds
 * one known record. Its helpers look a field path up in FdoExtensionLayout and then read or
 * compare that field in the record. The tests change the record between calls, so each check sees
 * the bytes as they are at that moment. gtest makes a new fixture for each test, so no change
 * carries over to the next one.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "driver/context.h"
#include "tools/records.h"

namespace vxa::tools {
namespace {

// A record as device add leaves it, with a few fields set the way tests
// of the configuration do.
class RecordsTest : public ::testing::Test {
protected:
    // The zeroing has to come first, as it would wipe the values set after it.
    void SetUp() override
    {
        // Array entries past the count are shown when they are not zero, so leftover bytes would
        // turn {921600} into a longer list.
        std::memset(&record_, 0, sizeof(record_));
        record_.AsicBaudRates[0] = 921600;
        record_.AsicBaudRateCount = 1;
        // Length 0 and MaximumLength 512: an empty string with room in its buffer. The pointer
        // leads into record_ itself, so a copy of the record would still point at this one.
        record_.ComPortName = {0, 512, record_.ComPortNameBuffer};
        std::u16string name = u"Sensors\\VxaGNSSLocationSensor_VXA_6180_0001";
        // The copy writes no terminator; the zeroes from the memset end the string.
        std::copy(name.begin(), name.end(), record_.InstanceName);
        record_.InstanceNameValid = TRUE;
        record_.UartConnectionId.QuadPart = 0x1;
        record_.OpenCount = -1;
    }

    // Hands the field's reader the whole record, not the field's address, and formats the result.
    // Only path.field is used, so callers pass plain field names without an index or member.
    std::string Shown(const char* field)
    {
        FieldPath path;
        EXPECT_FALSE(ParseFieldPath(FdoExtensionLayout(), field, &path));
        return Display(path.field->read(&record_));
    }

    // Goes through parsing, the form check and the comparison in that order. The first two give
    // something only on an error, and CompareField only on a mismatch, hence the negated return.
    // Set quoted for text that a script would put in quotes.
    bool Holds(const char* field, const char* value, bool quoted = false)
    {
        FieldPath path;
        EXPECT_FALSE(ParseFieldPath(FdoExtensionLayout(), field, &path)) << field;
        const ExpectedValue expected{quoted, value};
        EXPECT_FALSE(CheckExpectedForm(path, expected)) << field << " " << value;
        return !CompareField(path, &record_, expected);
    }

    FDO_EXTENSION record_;
};

TEST_F(RecordsTest, ShowsEveryFieldInDeclarationOrder)
{
    const std::vector<std::string> lines = DumpRecord(FdoExtensionLayout(), &record_);
    // One line per field lets the first and last lines be matched with the first and last fields.
    ASSERT_EQ(lines.size(), FdoExtensionLayout().fields.size());
    EXPECT_EQ(lines.front(), "ChildListLock = 0x00000000");
    // No field is left out: between two neighbours there is only padding.
    const auto& fields = FdoExtensionLayout().fields;
    EXPECT_EQ(lines.back(), std::string(fields.back().name) + " = 0x00000000");
    for (size_t i = 1; i < fields.size(); ++i) {
        // The first byte after the previous field. With an alignment of 8, a field ending at 12
        // may be followed by one at 16 (gap 4) but not by one at 20 (gap 8). An overlap fails both
        // checks, because the unsigned difference wraps to a huge value.
        const size_t end = fields[i - 1].offset + fields[i - 1].size;
        EXPECT_GE(fields[i].offset, end) << fields[i].name;
        EXPECT_LT(fields[i].offset - end, alignof(LONGLONG)) << fields[i].name;
    }
    const RecordField& last = fields.back();
    // The same limit for the end of the structure: a large field added last without a layout entry
    // fails here.
    EXPECT_LT(sizeof(FDO_EXTENSION) - (last.offset + last.size), alignof(LONGLONG));
}

TEST_F(RecordsTest, DisplaysValuesAsADebuggerDoes)
{
    // Backslashes are shown as they are; the doubled one is only C++ spelling.
    EXPECT_EQ(Shown("InstanceName"), "\"Sensors\\VxaGNSSLocationSensor_VXA_6180_0001\"");
    EXPECT_EQ(Shown("InstanceNameValid"), "1");
    EXPECT_EQ(Shown("ComPortName"), "\"\"");
    EXPECT_EQ(Shown("UartConnectionId"), "0x1");
    EXPECT_EQ(Shown("OpenCount"), "-1");
    EXPECT_EQ(Shown("AsicBaudRates"), "{921600}");
    EXPECT_EQ(Shown("ResourceSequence"), "{}");
}

// The number of entries shown is the larger of the count and the position after the last nonzero
// entry, limited to the array's size. With a count of 0 and a 1 at index 2, three entries appear.
TEST_F(RecordsTest, ArraysShowTheCountedEntriesAndAnyStoredBeyond)
{
    record_.AsicBaudRates[1] = 115200;
    record_.AsicBaudRateCount = 2;
    EXPECT_EQ(Shown("AsicBaudRates"), "{921600, 115200}");

    // Entries the count leaves out are still shown when they hold a value.
    record_.ResourceSequence[2] = GPIOReset;
    EXPECT_EQ(Shown("ResourceSequence"), "{0, 0, 1}");
    // A count beyond what is stored shows the zero entries it claims.
    record_.ResourceSequence[2] = 0;
    record_.ResourceSequence[0] = TraditionalComXUart;
    record_.ResourceSequenceLength = 2;
    EXPECT_EQ(Shown("ResourceSequence"), "{4, 0}");
    // A corrupt count never reads past the array.
    record_.ResourceSequenceLength = 99;
    EXPECT_EQ(Shown("ResourceSequence"), "{4, 0, 0, 0}");
}

TEST_F(RecordsTest, ComparesByTheFieldsKind)
{
    EXPECT_TRUE(Holds("AsicBaudRates", "{921600}"));
    EXPECT_TRUE(Holds("AsicBaudRates", "{ 921600 }"));
    // Two entries are neither the shown form, which has one, nor the full array of 24.
    EXPECT_FALSE(Holds("AsicBaudRates", "{921600, 0}"));
    // 0xE1000 is 921600, so the base a number is written in does not matter.
    EXPECT_TRUE(Holds("AsicBaudRates[0]", "0xE1000"));
    EXPECT_TRUE(Holds("AsicBaudRates[23]", "0"));
    EXPECT_TRUE(Holds("InstanceNameValid", "TRUE"));
    EXPECT_TRUE(Holds("UseComPortTarget", "0"));
    EXPECT_FALSE(Holds("UseComPortTarget", "1"));
    EXPECT_TRUE(Holds("OpenCount", "-1"));
    EXPECT_TRUE(Holds("UartConnectionId", "1"));
    EXPECT_TRUE(Holds("UartTarget", "NULL"));
    EXPECT_FALSE(Holds("UartTarget", "nonnull"));
    EXPECT_TRUE(Holds("ComPortName", "", true));
    EXPECT_TRUE(Holds("ComPortName.MaximumLength", "512"));
    EXPECT_TRUE(Holds("ComPortName.Length", "0"));
    EXPECT_TRUE(Holds("InstanceName", "Sensors\\VxaGNSSLocationSensor_VXA_6180_0001", true));
    // A prefix is not enough: the whole string has to match.
    EXPECT_FALSE(Holds("InstanceName", "Sensors\\VxaGNSSLocationSensor", true));

    // The address is made up, so this works only while the tools treat a pointer as a plain value.
    record_.PhysicalDeviceObject = reinterpret_cast<PDEVICE_OBJECT>(0x1000);
    EXPECT_TRUE(Holds("PhysicalDeviceObject", "nonnull"));
    EXPECT_TRUE(Holds("PhysicalDeviceObject", "0x1000"));
    EXPECT_EQ(Shown("PhysicalDeviceObject"), "0x00001000");
}

// Arrays match as dt shows them or in full; numbers written signed or
// unsigned of the field's own width.
TEST_F(RecordsTest, ValuesMatchAsDtShowsThemOrInFullAndInEitherSign)
{
    record_.ResourceSequence[1] = 2;
    record_.ResourceSequence[2] = 1;
    record_.ResourceSequenceLength = 3;
    // Sets the top bit, so the same 64 bits read as 0x8000000000000002 unsigned and as
    // -9223372036854775806 signed.
    record_.ResetGpioConnectionId.QuadPart = static_cast<LONGLONG>(0x8000000000000002ull);
    record_.OpenCount = -1;
    EXPECT_EQ(Shown("ResourceSequence"), "{0, 2, 1}");
    EXPECT_EQ(Shown("ResetGpioConnectionId"), "0x8000000000000002");
    // The false cases are near misses. 0x1FFFFFFFF would equal -1 if cut to 32 bits, 0x102 would
    // equal 2 if cut to a byte, and 2 is only the low part of the connection id.
    const struct {
        const char* field;
        const char* value;
        bool holds;
    } cases[] = {
        {"ResourceSequence", "{0, 2, 1}", true},
        {"ResourceSequence", "{0, 2, 1, 0}", true},
        {"ResourceSequence", "{0, 2}", false},
        {"ResourceSequence", "{0, 2, 1, 0, 0}", false},
        {"ResetGpioConnectionId", "0x8000000000000002", true},
        {"ResetGpioConnectionId", "-9223372036854775806", true},
        {"ResetGpioConnectionId", "2", false},
        {"OpenCount", "-1", true},
        {"OpenCount", "0xFFFFFFFF", true},
        {"OpenCount", "0x1FFFFFFFF", false},
        {"ResourceSequence[1]", "2", true},
        {"ResourceSequence[1]", "0x102", false},
    };
    // Unlike Holds, this leaves out CheckExpectedForm, so CompareField alone has to turn the false
    // cases down.
    for (const auto& c : cases) {
        FieldPath path;
        ASSERT_FALSE(ParseFieldPath(FdoExtensionLayout(), c.field, &path));
        const ExpectedValue expected{false, c.value};
        EXPECT_EQ(!CompareField(path, &record_, expected), c.holds) << c.field << " " << c.value;
    }
}

TEST_F(RecordsTest, CountedStringsShowNoMoreThanTheirBufferHolds)
{
    const std::u16string text = u"COM3";
    std::copy(text.begin(), text.end(), record_.ComPortNameBuffer);
    // Length counts bytes, not characters: four UTF-16 units make 8.
    record_.ComPortName.Length = 8;
    EXPECT_EQ(Shown("ComPortName"), "\"COM3\"");
    // Length claims 8 bytes but MaximumLength allows 4, so two characters are shown.
    record_.ComPortName = {8, 4, record_.ComPortNameBuffer};
    EXPECT_EQ(Shown("ComPortName"), "\"CO\"");
    // A null buffer shows as empty text, whatever the lengths say.
    record_.ComPortName = {8, 8, nullptr};
    EXPECT_EQ(Shown("ComPortName"), "\"\"");
}

TEST_F(RecordsTest, MismatchesShowWhatTheRecordHolds)
{
    FieldPath path;
    ASSERT_FALSE(ParseFieldPath(FdoExtensionLayout(), "AsicBaudRates", &path));
    // A mismatch returns the held value in its display form, without the expected one; the caller
    // adds that to its message.
    EXPECT_EQ(CompareField(path, &record_, {false, "{115200, 921600}"}), "{921600}");
    ASSERT_FALSE(ParseFieldPath(FdoExtensionLayout(), "InstanceName", &path));
    EXPECT_EQ(CompareField(path, &record_, {true, "x"}), "\"Sensors\\VxaGNSSLocationSensor_VXA_6180_0001\"");
}

}  // namespace
}  // namespace vxa::tools
