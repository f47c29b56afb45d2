// Configuration from the registry: the wiring values of the hardware key (or
// of the Parameters key), the radio-management settings and their re-read.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/driver/driver_test.h"

namespace vxa::test {
namespace {

using ConfigurationTest = DriverTest;

// UTF-16LE bytes of text, without any terminator.
RegistryValue RawString(const std::u16string& text, ULONG type = REG_SZ)
{
    RegistryValue value;
    value.type = type;
    for (char16_t ch : text) {
        // Low byte first, so u'c' becomes 63 00. RegistryStore::String adds a terminator; this
        // helper exists for the cases that must go without one.
        value.data.push_back(static_cast<UCHAR>(ch & 0xFF));
        value.data.push_back(static_cast<UCHAR>(ch >> 8));
    }
    return value;
}

RegistryValue Bytes(std::vector<UCHAR> bytes) { return RegistryStore::Binary(std::move(bytes)); }

// REG_DWORD data of a chosen length. RegistryStore::Dword takes a ULONG and so cannot express the
// two-byte, five-byte or empty values that DwordTest needs.
RegistryValue DwordBytes(std::vector<UCHAR> bytes)
{
    RegistryValue value = RegistryStore::Binary(std::move(bytes));
    value.type = REG_DWORD;
    return value;
}

// The values to put under the hardware key, then what the device extension must hold after device
// add. The sequence lists all four slots, including those past sequenceLength, because a rejected
// configuration can still leave entries in them.
struct WiringCase {
    const char* name;
    std::map<std::string, RegistryValue> values;
    BOOLEAN comPortMode;
    ULONG sequenceLength;
    std::array<UCHAR, 4> sequence;
    ULONG enforcement;
    std::u16string comPortName;
};

class WiringTest : public DriverTest, public ::testing::WithParamInterface<WiringCase> {};

// Runs for each WiringCase of the three suites below. The values have to be in the registry before
// Add, since the test looks at what device add read and does not reload.
TEST_P(WiringTest, ReadsSequenceEnforcementAndComPort)
{
    const WiringCase& c = GetParam();
    for (const auto& [name, value] : c.values) {
        SetValue(kHardwareKey, name, value);
    }
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    ExpectNoTransientObjects();
    const PFDO_EXTENSION fdo = Fdo();
    // TRUE even for the Absent case: the flag tells that the key opened, not that it held any
    // value.
    EXPECT_TRUE(fdo->ConfigurationKeyOpened);
    EXPECT_EQ(fdo->UseComPortTarget, c.comPortMode);
    EXPECT_EQ(fdo->ResourceSequenceLength, c.sequenceLength);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // commas of the initializer would split the macro's arguments.
    EXPECT_EQ((std::array<UCHAR, 4>{fdo->ResourceSequence[0], fdo->ResourceSequence[1], fdo->ResourceSequence[2],
                                    fdo->ResourceSequence[3]}),
              c.sequence);
    EXPECT_EQ(fdo->ResourceSequenceEnforcement, c.enforcement);
    EXPECT_EQ(Text(fdo->ComPortName), c.comPortName);
    // Counted in bytes, so room for 256 characters. The longest value accepted from the registry
    // is shorter, as the ComPortToUse cases show.
    EXPECT_EQ(fdo->ComPortName.MaximumLength, 512);
    // The string must point into the extension's own buffer, even when no name was read.
    EXPECT_EQ(fdo->ComPortName.Buffer, fdo->ComPortNameBuffer);
}

// With its terminator this is 128 characters, 256 bytes.
const std::u16string k127(127, u'a');
// Stored without a terminator this is also 256 bytes, so the two buffer-filling cases differ in
// the terminator and not in size.
const std::u16string k128(128, u'a');

// Codes 0 to 3 keep hub mode; 4, 5 and 6 switch to COM-port mode and end the storing, though the
// length still counts every byte: {5, 6, 1} gives length 3 and slots {5, 0, 0, 0}. An unknown code
// makes the length 0 and leaves its own slot 0, but the scan goes on: {0, 9, 1} still stores the 1
// in slot 2, and {9, 5} still selects COM-port mode. Data of five bytes, no bytes or another type
// is rejected whole, with nothing stored.
INSTANTIATE_TEST_SUITE_P(
    ResourceConfig, WiringTest,
    ::testing::Values(
        WiringCase{"Absent", {}, FALSE, 0, {}, 0, u""},
        WiringCase{"HubSequence", {{"ResourceConfig", Bytes({0, 2, 1})}}, FALSE, 3, {0, 2, 1, 0}, 0, u""},
        WiringCase{"FourEntries", {{"ResourceConfig", Bytes({3, 2, 1, 0})}}, FALSE, 4, {3, 2, 1, 0}, 0, u""},
        WiringCase{"ComPortWithName",
                   {{"ResourceConfig", Bytes({4})}, {"ComPortToUse", RegistryStore::String(u"com3")}}, TRUE, 1,
                   {4, 0, 0, 0}, 0, u"COM3"},
        WiringCase{"SilabsBridge", {{"ResourceConfig", Bytes({5})}}, TRUE, 1, {5, 0, 0, 0}, 0, u""},
        WiringCase{"BlankDevice", {{"ResourceConfig", Bytes({6})}}, TRUE, 1, {6, 0, 0, 0}, 0, u""},
        WiringCase{"EntryAfterComPort", {{"ResourceConfig", Bytes({4, 0})}}, TRUE, 2, {4, 0, 0, 0}, 0, u""},
        // Nothing after a COM-port kind is stored, whatever its code.
        WiringCase{"LineAfterComPort", {{"ResourceConfig", Bytes({4, 2})}}, TRUE, 2, {4, 0, 0, 0}, 0, u""},
        WiringCase{"ComPortAfterComPort", {{"ResourceConfig", Bytes({5, 6, 1})}}, TRUE, 3, {5, 0, 0, 0}, 0, u""},
        WiringCase{"UnknownCode", {{"ResourceConfig", Bytes({0, 9, 1})}}, FALSE, 0, {0, 0, 1, 0}, 0, u""},
        WiringCase{"UnknownThenComPort", {{"ResourceConfig", Bytes({9, 5})}}, TRUE, 0, {0, 5, 0, 0}, 0, u""},
        WiringCase{"FiveBytes", {{"ResourceConfig", Bytes({0, 1, 2, 3, 0})}}, FALSE, 0, {}, 0, u""},
        WiringCase{"Empty", {{"ResourceConfig", Bytes({})}}, FALSE, 0, {}, 0, u""},
        WiringCase{"NotBinary", {{"ResourceConfig", RegistryStore::Dword(4)}}, FALSE, 0, {}, 0, u""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only a single REG_BINARY byte of 1 or 2 is taken; another number, a second byte or a REG_DWORD
// leaves 0. The last case shows that the sequence and the criteria are read side by side without
// disturbing each other.
INSTANTIATE_TEST_SUITE_P(
    ResSeqEnforceCriteria, WiringTest,
    ::testing::Values(WiringCase{"Strict", {{"ResSeqEnforceCriteria", Bytes({1})}}, FALSE, 0, {}, 1, u""},
                      WiringCase{"DiscardExtra", {{"ResSeqEnforceCriteria", Bytes({2})}}, FALSE, 0, {}, 2, u""},
                      WiringCase{"Unknown", {{"ResSeqEnforceCriteria", Bytes({3})}}, FALSE, 0, {}, 0, u""},
                      WiringCase{"TwoBytes", {{"ResSeqEnforceCriteria", Bytes({1, 1})}}, FALSE, 0, {}, 0, u""},
                      WiringCase{"NotBinary", {{"ResSeqEnforceCriteria", RegistryStore::Dword(1)}}, FALSE, 0, {}, 0,
                                 u""},
                      WiringCase{"WithSequence",
                                 {{"ResourceConfig", Bytes({0, 1})}, {"ResSeqEnforceCriteria", Bytes({1})}}, FALSE,
                                 2, {0, 1, 0, 0}, 1, u""}),
    [](const auto& info) { return std::string(info.param.name); });

// The name is read in COM-port mode only and is upper-cased. It must be REG_SZ of an even length
// from 8 bytes ("com" with its terminator) to 256, with a terminator somewhere: "co" takes 6 bytes
// and is refused, as are 128 characters without a terminator. The name ends at the first
// terminator, so "com4\0junk" gives COM4 although nothing follows the junk; its length of 9 is
// passed explicitly because the string constructor would otherwise stop at the embedded NUL. A
// refused name leaves the string empty and does not fail device add.
INSTANTIATE_TEST_SUITE_P(
    ComPortToUse, WiringTest,
    ::testing::Values(
        WiringCase{"IgnoredInHubMode",
                   {{"ResourceConfig", Bytes({0})}, {"ComPortToUse", RegistryStore::String(u"COM3")}}, FALSE, 1,
                   {0, 0, 0, 0}, 0, u""},
        WiringCase{"EightBytes", {{"ResourceConfig", Bytes({4})}, {"ComPortToUse", RegistryStore::String(u"com")}},
                   TRUE, 1, {4, 0, 0, 0}, 0, u"COM"},
        WiringCase{"ShorterThanEightBytes",
                   {{"ResourceConfig", Bytes({4})}, {"ComPortToUse", RegistryStore::String(u"co")}}, TRUE, 1,
                   {4, 0, 0, 0}, 0, u""},
        WiringCase{"NotRegSz",
                   {{"ResourceConfig", Bytes({4})}, {"ComPortToUse", RegistryStore::String(u"com3", REG_EXPAND_SZ)}},
                   TRUE, 1, {4, 0, 0, 0}, 0, u""},
        WiringCase{"OddLength",
                   {{"ResourceConfig", Bytes({4})},
                    {"ComPortToUse", RegistryValue{REG_SZ, {'c', 0, 'o', 0, 'm', 0, '3', 0, 0}}}},
                   TRUE, 1, {4, 0, 0, 0}, 0, u""},
        WiringCase{"EmbeddedTerminator",
                   {{"ResourceConfig", Bytes({4})}, {"ComPortToUse", RawString(std::u16string(u"com4\0junk", 9))}}, TRUE, 1,
                   {4, 0, 0, 0}, 0, u"COM4"},
        WiringCase{"FillsBufferWithTerminator",
                   {{"ResourceConfig", Bytes({4})}, {"ComPortToUse", RegistryStore::String(k127)}}, TRUE, 1,
                   {4, 0, 0, 0}, 0, std::u16string(127, u'A')},
        WiringCase{"FillsBufferWithoutTerminator",
                   {{"ResourceConfig", Bytes({4})}, {"ComPortToUse", RawString(k128)}}, TRUE, 1, {4, 0, 0, 0}, 0,
                   u""},
        WiringCase{"LongerThanBuffer",
                   {{"ResourceConfig", Bytes({4})}, {"ComPortToUse", RegistryStore::String(std::u16string(200, u'a'))}},
                   TRUE, 1, {4, 0, 0, 0}, 0, u""}),
    [](const auto& info) { return std::string(info.param.name); });

// A hardware key that does not open sends the reading to the Parameters key, which then serves for
// all wiring values. ConfigurationKeyOpened is TRUE for either key, so it does not tell which one
// was used.
TEST_F(ConfigurationTest, ParametersKeyServesWhenHardwareKeyIsDenied)
{
    machine().Registry().Deny(kHardwareKey);
    SetValue(kParametersKey, "ResourceConfig", Bytes({4}));
    SetValue(kParametersKey, "ComPortToUse", RegistryStore::String(u"com7"));
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    EXPECT_TRUE(Fdo()->ConfigurationKeyOpened);
    EXPECT_TRUE(Fdo()->UseComPortTarget);
    EXPECT_EQ(Text(Fdo()->ComPortName), u"COM7");
    // 0xC0000022 is STATUS_ACCESS_DENIED. The failed first open is traced as an error even though
    // the second key serves and device add succeeds.
    EXPECT_TRUE(Traced(TRACE_LEVEL_ERROR, "PLUGPLAY_REGKEY_DEVICE: key does not open: 0xC0000022"));
    ExpectNoTransientObjects();
}

// The choice of key hangs on opening, not on content: the hardware key opens without a
// ResourceConfig value, and the 4 under Parameters, which would select COM-port mode, must have no
// effect.
TEST_F(ConfigurationTest, ParametersKeyUnreadWhenHardwareKeyOpens)
{
    SetValue(kParametersKey, "ResourceConfig", Bytes({4}));
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    EXPECT_FALSE(Fdo()->UseComPortTarget);
    EXPECT_EQ(Fdo()->ResourceSequenceLength, 0u);
}

// Having no configuration is not an error: device add succeeds with hub mode, no sequence and an
// empty name. Only the hardware key is denied here, so the test also relies on no Parameters key
// being there to open; writing a value under it would change the outcome.
TEST_F(ConfigurationTest, DefaultsWhenNeitherKeyOpens)
{
    machine().Registry().Deny(kHardwareKey);
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    EXPECT_FALSE(Fdo()->ConfigurationKeyOpened);
    EXPECT_FALSE(Fdo()->UseComPortTarget);
    EXPECT_EQ(Fdo()->ResourceSequenceLength, 0u);
    EXPECT_EQ(Fdo()->ComPortName.Length, 0);
}

// An empty value means that AsicBaudRate is not set at all. The expected list is complete and in
// order.
struct BaudRateCase {
    const char* name;
    std::optional<RegistryValue> value;
    std::vector<ULONG> expected;
};

class BaudRateTest : public DriverTest, public ::testing::WithParamInterface<BaudRateCase> {};

TEST_P(BaudRateTest, KeepsValidRatesInOrder)
{
    const BaudRateCase& c = GetParam();
    // Made even when no value follows, so that the Absent case tests a key without the value; a
    // missing key has its own test below.
    machine().Registry().CreateKey(kRadioKey);
    if (c.value) {
        SetValue(kRadioKey, "AsicBaudRate", *c.value);
    }
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    ExpectNoTransientObjects();
    const PFDO_EXTENSION fdo = Fdo();
    ASSERT_EQ(fdo->AsicBaudRateCount, c.expected.size());
    // Goes through the whole array, not just the counted part: slots past the count must be 0, so
    // a skipped or surplus rate left behind is noticed.
    for (ULONG i = 0; i < MAX_ASIC_BAUD_RATES; ++i) {
        EXPECT_EQ(fdo->AsicBaudRates[i], i < c.expected.size() ? c.expected[i] : 0u) << i;
    }
}

// Consecutive numbers from 100000, all within the accepted range and all different, so a lost,
// repeated or reordered rate shows up. ManyRateValues gives the same rates as numbers.
std::vector<std::u16string> ManyRates(ULONG count)
{
    std::vector<std::u16string> rates;
    for (ULONG i = 0; i < count; ++i) {
        rates.push_back(ToUtf16(std::to_string(100000 + i)));
    }
    return rates;
}

std::vector<ULONG> ManyRateValues(ULONG count)
{
    std::vector<ULONG> rates;
    for (ULONG i = 0; i < count; ++i) {
        rates.push_back(100000 + i);
    }
    return rates;
}

// 38400 and 3200000 are the inclusive bounds; 38399 and 3200001 are skipped. Rates outside the
// range or not numeric are dropped one by one, and the rest keep the order of the registry,
// unsorted. When nothing valid remains, or the value has the wrong type, the list is the single
// default 921600. Of 30 valid rates the first 24 are kept, 100000 to 100023.
INSTANTIATE_TEST_SUITE_P(
    AsicBaudRate, BaudRateTest,
    ::testing::Values(
        BaudRateCase{"Absent", std::nullopt, {921600}},
        BaudRateCase{"BelowRangeSkipped", RegistryStore::MultiString({u"115200", u"9600", u"921600"}), {115200, 921600}},
        BaudRateCase{"Bounds", RegistryStore::MultiString({u"3200000", u"3200001", u"38399", u"38400"}),
                     {3200000, 38400}},
        BaudRateCase{"NothingValid", RegistryStore::MultiString({u"fast", u"-1", u""}), {921600}},
        BaudRateCase{"NotMultiString", RegistryStore::String(u"115200"), {921600}},
        BaudRateCase{"TwentyFour", RegistryStore::MultiString(ManyRates(24)), ManyRateValues(24)},
        BaudRateCase{"MoreThanTwentyFour", RegistryStore::MultiString(ManyRates(30)), ManyRateValues(24)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigurationTest, RatesPastTwentyFourAreReportedOnce)
{
    SetValue(kRadioKey, "AsicBaudRate", RegistryStore::MultiString(ManyRates(30)));
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    // 30 rates less the 24 kept leaves 6, reported in one message with the number and not in one
    // message per rate.
    EXPECT_TRUE(Traced(TRACE_LEVEL_WARNING, "6 valid rates past the first 24 ignored"));
    EXPECT_EQ(CountTraced("valid rates past the first"), 1u);
}

TEST_F(ConfigurationTest, DefaultRateWithoutRadioManagementKey)
{
    // Guards the premise: if the key ever came with the fixture, the rest would pass without
    // testing a missing key.
    ASSERT_FALSE(machine().Registry().KeyExists(kRadioKey));
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    EXPECT_EQ(Fdo()->AsicBaudRateCount, 1u);
    EXPECT_EQ(Fdo()->AsicBaudRates[0], 921600u);
    EXPECT_EQ(Fdo()->DelayComClose, 0u);
}

// Values to put under the radio-management key and the three settings expected from them. A
// setting not given, or not accepted, is expected as 0 or FALSE.
struct DwordCase {
    const char* name;
    std::map<std::string, RegistryValue> values;
    ULONG delayGpioWrite;
    ULONG delayComClose;
    BOOLEAN flushUartOnOpen;
};

class DwordTest : public DriverTest, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(DwordTest, AcceptsOnlyTheRanges)
{
    const DwordCase& c = GetParam();
    machine().Registry().CreateKey(kRadioKey);
    for (const auto& [name, value] : c.values) {
        SetValue(kRadioKey, name, value);
    }
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    EXPECT_EQ(Fdo()->DelayGpioWrite, c.delayGpioWrite);
    EXPECT_EQ(Fdo()->DelayComClose, c.delayComClose);
    EXPECT_EQ(Fdo()->FlushUARTOnOpen, c.flushUartOnOpen);
}

using D = RegistryStore;

// Delays are accepted from 1 to 10000 and the flag as 0 or 1; a value out of range falls back
// alone, without affecting the others. A failed query is different, as it loses all three: in
// FiveBytes the valid 2500 is not taken either. In TwoBytes the data E8 03 alone would read as
// 1000, which is in range; the expected 0 comes from the upper bytes still holding the preset.
// Empty data likewise leaves the preset, and the flag beside it is still read.
INSTANTIATE_TEST_SUITE_P(
    Settings, DwordTest,
    ::testing::Values(
        DwordCase{"Absent", {}, 0, 0, FALSE},
        DwordCase{"Upper", {{"DelayGpioWrite", D::Dword(10000)}, {"DelayComClose", D::Dword(10000)}, {"FlushUARTOnOpen", D::Dword(1)}},
                  10000, 10000, TRUE},
        DwordCase{"Lower", {{"DelayGpioWrite", D::Dword(1)}, {"DelayComClose", D::Dword(1)}, {"FlushUARTOnOpen", D::Dword(0)}},
                  1, 1, FALSE},
        DwordCase{"OutOfRange",
                  {{"DelayGpioWrite", D::Dword(10001)}, {"DelayComClose", D::Dword(0)}, {"FlushUARTOnOpen", D::Dword(2)}},
                  0, 0, FALSE},
        DwordCase{"Sentinel", {{"DelayComClose", D::Dword(0x0FFFFFFF)}}, 0, 0, FALSE},
        DwordCase{"OnlyComClose", {{"DelayComClose", D::Dword(2500)}}, 0, 2500, FALSE},
        // A value of the wrong type fails the whole query; nothing changes.
        DwordCase{"WrongType", {{"DelayGpioWrite", D::Dword(5)}, {"DelayComClose", D::String(u"5")}}, 0, 0, FALSE},
        // A REG_DWORD may hold any number of bytes. Longer than a ULONG it
        // fails the query without touching the variables beside it; shorter
        // it leaves part of the preset, out of range.
        DwordCase{"FiveBytes",
                  {{"DelayGpioWrite", DwordBytes({0xE8, 0x03, 0x00, 0x00, 0x00})}, {"DelayComClose", D::Dword(2500)}},
                  0, 0, FALSE},
        DwordCase{"SixHundredBytes",
                  {{"DelayComClose", DwordBytes(std::vector<UCHAR>(600, 0x01))}, {"FlushUARTOnOpen", D::Dword(1)}}, 0,
                  0, FALSE},
        DwordCase{"TwoBytes", {{"DelayGpioWrite", DwordBytes({0xE8, 0x03})}, {"DelayComClose", D::Dword(2500)}}, 0,
                  2500, FALSE},
        DwordCase{"NoBytes", {{"DelayComClose", DwordBytes({})}, {"FlushUARTOnOpen", D::Dword(1)}}, 0, 0, TRUE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigurationTest, ReloadTakesRegistryChangesAndKeepsValuesOnFailure)
{
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    const PFDO_EXTENSION fdo = Fdo();
    ASSERT_EQ(fdo->DelayComClose, 0u);

    // The key does not exist when the device is added; these writes bring it in, so the reload has
    // to open it anew.
    SetValue(kRadioKey, "DelayComClose", RegistryStore::Dword(250));
    SetValue(kRadioKey, "AsicBaudRate", RegistryStore::MultiString({u"460800", u"115200"}));
    EXPECT_EQ(ReloadSettings(fdo), STATUS_SUCCESS);
    EXPECT_EQ(fdo->DelayComClose, 250u);
    EXPECT_EQ(fdo->AsicBaudRateCount, 2u);
    EXPECT_EQ(fdo->AsicBaudRates[0], 460800u);
    EXPECT_EQ(fdo->AsicBaudRates[1], 115200u);

    // A failed query keeps the delays; the rates are read afresh regardless.
    SetValue(kRadioKey, "FlushUARTOnOpen", RegistryStore::String(u"1"));
    // The wrong type set above makes the query fail, and removing the rates in the same step shows
    // that the two are handled separately: the delay stays at 250 while the rates return to the
    // default.
    machine().Registry().DeleteValue(kRadioKey, "AsicBaudRate");
    EXPECT_FALSE(NT_SUCCESS(ReloadSettings(fdo)));
    EXPECT_EQ(fdo->DelayComClose, 250u);
    EXPECT_EQ(fdo->AsicBaudRateCount, 1u);
    EXPECT_EQ(fdo->AsicBaudRates[0], 921600u);
    // The former second rate, 115200, must be cleared and not merely hidden by the lower count.
    EXPECT_EQ(fdo->AsicBaudRates[1], 0u);

    EXPECT_EQ(ReloadSettings(nullptr), STATUS_INVALID_PARAMETER);
}

// The Ex routine is used when the system has it, the older one otherwise.
TEST_F(ConfigurationTest, ReloadFindsQueryRoutineByName)
{
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    // Set after device add, so the delay stays 0 until a reload succeeds; that makes each failed
    // reload visible below.
    SetValue(kRadioKey, "DelayComClose", RegistryStore::Dword(40));

    // The two rules use different statuses, so the returned one tells which routine was called. A
    // failure of the Ex routine goes back to the caller; the older routine is not tried in its
    // place.
    machine().Faults().AddRule(FaultRule{"RtlQueryRegistryValuesEx", STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_EQ(ReloadSettings(Fdo()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Fdo()->DelayComClose, 0u);

    // With the Ex routine gone from the system, the next reload must find the older one. The
    // lookup therefore has to happen on each reload, not once at load.
    machine().System().hasRtlQueryRegistryValuesEx = false;
    machine().Faults().AddRule(FaultRule{"RtlQueryRegistryValues", STATUS_ACCESS_DENIED});
    EXPECT_EQ(ReloadSettings(Fdo()), STATUS_ACCESS_DENIED);
    EXPECT_EQ(Fdo()->DelayComClose, 0u);

    // The second rule has been used up by the call before, so this reload, still through the older
    // routine, succeeds and finally takes the 40.
    EXPECT_EQ(ReloadSettings(Fdo()), STATUS_SUCCESS);
    EXPECT_EQ(Fdo()->DelayComClose, 40u);
}

// The name has to appear in the trace with its value, and the buffer used to read it must not
// outlive device add.
TEST_F(ConfigurationTest, SymbolicNameIsReportedAndReleased)
{
    SetValue(kHardwareKey, "SymbolicName", RegistryStore::String(u"\\??\\ACPI#VXA6180#0#{guid}"));
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    EXPECT_TRUE(Traced(TRACE_LEVEL_INFORMATION, "SymbolicName"));
    EXPECT_TRUE(Traced(TRACE_LEVEL_INFORMATION, "\\??\\ACPI#VXA6180#0#{guid}"));
    ExpectNoTransientObjects();
}

TEST_F(ConfigurationTest, SymbolicNameBufferFailureIsOnlyTraced)
{
    SetValue(kHardwareKey, "SymbolicName", RegistryStore::String(u"\\??\\ACPI#VXA6180#0"));
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // Added only after Load has finished, so the failing allocation falls in device add and not in
    // driver entry.
    machine().Faults().AddRule(FaultRule{"WdfMemoryCreate", STATUS_INSUFFICIENT_RESOURCES});
    ASSERT_EQ(Add(), STATUS_SUCCESS);
    // The buffer serves only the trace of the name, so its failure is reported there and device
    // add still returns success.
    EXPECT_TRUE(Traced(TRACE_LEVEL_ERROR, "no buffer of"));
    ExpectNoTransientObjects();
}

}  // namespace
}  // namespace vxa::test
