// Driver entry and unload: the service name, the OS version text, the local
// date-and-time text and the debugger banners.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "buildinfo.h"
#include "tests/driver/driver_test.h"

namespace vxa::test {
namespace {

using DriverEntryTest = DriverTest;

// Builds the common start of the banners. With an empty name the two separators stay, giving
// "Driver: : ".
std::string Banner(const std::string& name, const std::string& tail)
{
    return "Driver: " + name + ": " + tail;
}

// The build values come from the same header as the build information, so the expected text
// follows each build. The marker sets apart the load banner, "SysTime: ", from the unload banner,
// "Local Time is ".
std::string VersionTail(const std::string& marker, const std::string& time)
{
    return std::string("version [") + BuildLabel + "] built on " + BuildDate + " @ " + BuildTime + " [" + marker +
           time + "]";
}

// Matches a whole line, not a part of one, so the text passed in has to be complete.
bool Contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct ServiceNameCase {
    const char* name;
    std::u16string path;
    std::u16string expected;  // empty: no name taken
};

class ServiceNameTest : public MachineTest, public ::testing::WithParamInterface<ServiceNameCase> {};

TEST_P(ServiceNameTest, TakesTheLastComponent)
{
    const ServiceNameCase& c = GetParam();
    // The buffer is global and may hold a name from an earlier call. With the 0xAB fill, each zero
    // found later must have been written by this call.
    std::memset(DriverNameBuffer, 0xAB, sizeof(DriverNameBuffer));
    UNICODE_STRING path;
    // Length counts bytes and leaves out the terminator, so the function has to find the end of
    // the path from Length alone.
    path.Length = static_cast<USHORT>(c.path.size() * sizeof(WCHAR));
    path.MaximumLength = path.Length;
    // UNICODE_STRING has no const form; the cast only adapts the type of the test's own path.
    path.Buffer = const_cast<PWSTR>(c.path.data());

    const USHORT length = GetDriverServiceName(&path);
    // The result is in bytes: "vxagnss" has 7 characters and gives 14. It is asserted because the
    // code below uses it to index the buffer.
    ASSERT_EQ(length, c.expected.size() * sizeof(WCHAR));
    if (!c.expected.empty()) {
        // The length is passed explicitly because a name of 1024 characters fills the buffer and
        // leaves no room for a terminator.
        EXPECT_EQ(std::u16string(DriverNameBuffer, length / sizeof(WCHAR)), c.expected);
        // Zero-filled beyond the name, unless the name fills the buffer.
        for (size_t i = length / sizeof(WCHAR); i < sizeof(DriverNameBuffer) / sizeof(WCHAR); ++i) {
            ASSERT_EQ(DriverNameBuffer[i], 0) << i;
        }
    }
}

// Ends in a backslash so that a name can be appended directly. On its own it is the case with an
// empty last component.
const std::u16string kServices = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";

INSTANTIATE_TEST_SUITE_P(
    Paths, ServiceNameTest,
    ::testing::Values(ServiceNameCase{"ServiceKey", kServices + u"vxagnss", u"vxagnss"},
                      ServiceNameCase{"NoBackslash", u"vxagnss", u"vxagnss"},
                      ServiceNameCase{"TrailingBackslash", kServices, u""},
                      ServiceNameCase{"Empty", u"", u""},
                      ServiceNameCase{"NameFillsBuffer", kServices + std::u16string(1024, u'n'),
                                      std::u16string(1024, u'n')},
                      ServiceNameCase{"NameTooLong", kServices + std::u16string(1025, u'n'), u""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverEntryTest, ServiceNameRefusesMissingOrPartialPaths)
{
    std::memset(DriverNameBuffer, 0xAB, sizeof(DriverNameBuffer));
    WCHAR text[] = u"vxagnss";
    // One byte is less than a whole UTF-16 character, so there is no name to take even though the
    // pointer is valid.
    UNICODE_STRING halfCharacter = {1, 2, text};
    // The length promises seven characters but there is no buffer, so the pointer needs a check
    // separate from the length.
    UNICODE_STRING noBuffer = {14, 16, nullptr};
    EXPECT_EQ(GetDriverServiceName(nullptr), 0);
    EXPECT_EQ(GetDriverServiceName(&noBuffer), 0);
    EXPECT_EQ(GetDriverServiceName(&halfCharacter), 0);

    // A name over 1024 characters leaves the buffer untouched.
    std::u16string tooLong = kServices + std::u16string(1025, u'n');
    UNICODE_STRING path = {static_cast<USHORT>(tooLong.size() * 2), static_cast<USHORT>(tooLong.size() * 2),
                           tooLong.data()};
    EXPECT_EQ(GetDriverServiceName(&path), 0);
    // Read as a byte, because the fill makes each WCHAR 0xABAB. None of the four refused calls
    // changed this first byte.
    EXPECT_EQ(reinterpret_cast<const UCHAR*>(DriverNameBuffer)[0], 0xAB);
}

struct OsVersionCase {
    const char* name;
    ULONG major;
    ULONG minor;
    ULONG build;
    // Selects the source of the version numbers. When false, the service pack set on the system
    // must not appear in the text.
    bool hasRtlGetVersion;
    std::u16string expected;
};

class OsVersionTest : public MachineTest, public ::testing::WithParamInterface<OsVersionCase> {};

// Versions other than 6.1 and 6.2 give an empty text, newer ones such as 10.0 included.
TEST_P(OsVersionTest, NamesOnlySixOneAndSixTwo)
{
    const OsVersionCase& c = GetParam();
    SystemInfo& system = machine().System();
    system.majorVersion = c.major;
    system.minorVersion = c.minor;
    system.buildNumber = c.build;
    // Set for each case, so a text without it comes from the path taken or the version, not from a
    // missing value.
    system.servicePack = u"Service Pack 1";
    system.hasRtlGetVersion = c.hasRtlGetVersion;

    // With the fill in place, an empty text can only result from a terminator that
    // BuildOsVersionText wrote.
    std::memset(OsVersionText, 0xAB, sizeof(OsVersionText));
    BuildOsVersionText();
    EXPECT_EQ(std::u16string(OsVersionText), c.expected);
}

// Without RtlGetVersion the numbers come from PsGetVersion, with no
// service-pack text: the blank before it stays.
INSTANTIATE_TEST_SUITE_P(Systems, OsVersionTest,
                         ::testing::Values(OsVersionCase{"Win7", 6, 1, 7601, true, u"6.1.7601 Service Pack 1"},
                                           OsVersionCase{"Win8", 6, 2, 9200, true, u"6.2.9200 Service Pack 1"},
                                           OsVersionCase{"Win7Old", 6, 1, 7600, false, u"6.1.7600 "},
                                           OsVersionCase{"Win8Old", 6, 2, 9200, false, u"6.2.9200 "},
                                           OsVersionCase{"Vista", 6, 0, 6002, true, u""},
                                           OsVersionCase{"Win81", 6, 3, 9600, true, u""},
                                           OsVersionCase{"Win10", 10, 0, 19045, true, u""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DriverEntryTest, QueryOsVersionFallsBackWithoutServicePack)
{
    // A null destination is refused before the system is set up, so this does not depend on the
    // version source.
    EXPECT_EQ(QueryOsVersion(nullptr), STATUS_INVALID_PARAMETER);

    machine().System().majorVersion = 6;
    machine().System().minorVersion = 2;
    machine().System().buildNumber = 9200;
    machine().System().servicePack = u"Service Pack 1";
    machine().System().hasRtlGetVersion = false;
    RTL_OSVERSIONINFOW version;
    std::memset(&version, 0, sizeof(version));
    // Stands for leftover text. The fallback has no service pack to report and has to clear the
    // string, or the caller would print this character.
    version.szCSDVersion[0] = u'x';
    ASSERT_EQ(QueryOsVersion(&version), STATUS_SUCCESS);
    EXPECT_EQ(version.dwMajorVersion, 6u);
    EXPECT_EQ(version.dwMinorVersion, 2u);
    EXPECT_EQ(version.dwBuildNumber, 9200u);
    EXPECT_EQ(version.szCSDVersion[0], u'\0');
}

TEST_F(DriverEntryTest, DateTimeHasWeekdayMonthYearAndMilliseconds)
{
    LARGE_INTEGER time;
    time.QuadPart = 130069660290420000LL;  // 2013-03-05 14:07:09.042
    char buffer[64];
    ASSERT_EQ(FormatDateTime(&time, buffer, sizeof(buffer)), STATUS_SUCCESS);
    // Day and hour are padded to two digits and the milliseconds to three, as in "05" and "042".
    EXPECT_STREQ(buffer, "Tue, Mar 05, 2013: 14:07:09.042");
}

TEST_F(DriverEntryTest, LongTimestampIsLocalTime)
{
    // Local time five hours ahead of the machine's 09:00 UTC start.
    machine().System().timeZoneBias = -5LL * 3600 * kTicksPerSecond;
    char buffer[64];
    ASSERT_EQ(FormatLongTimestamp(buffer, sizeof(buffer)), STATUS_SUCCESS);
    // 09:00 plus five hours is 14:00 on the same day. FormatShortTimestamp stays at 09:00 under
    // the same bias.
    EXPECT_STREQ(buffer, "Tue, Dec 22, 2026: 14:00:00.000");
}

TEST_F(DriverEntryTest, BannersAtLoadAndUnload)
{
    // Version 6.1 is chosen because the default system would leave the OS banner without text.
    machine().System().majorVersion = 6;
    machine().System().minorVersion = 1;
    machine().System().buildNumber = 7601;
    machine().System().servicePack = u"Service Pack 1";

    ASSERT_EQ(Load(), STATUS_SUCCESS);
    EXPECT_TRUE(machine().Tracing().IsRegistered(VxaGnssTraceControlGuid));
    EXPECT_EQ(Text(DriverName), u"vxagnss");
    // Comparing the whole vector fixes the number and the order of the banners: registry path, OS
    // version, then build and time. No bias is set, so local time equals the 09:00 start.
    EXPECT_EQ(DebuggerLines(), (std::vector<std::string>{
                                   Banner("vxagnss", ToUtf8(kServicePath)),
                                   Banner("vxagnss", "OS: 6.1.7601 Service Pack 1"),
                                   Banner("vxagnss", VersionTail("SysTime: ", "Tue, Dec 22, 2026: 09:00:00.000")),
                               }));

    machine().Fx().UnloadDriver();
    EXPECT_FALSE(machine().Tracing().IsRegistered(VxaGnssTraceControlGuid));
    // The lines are fetched again because the earlier result is a snapshot. The new list still
    // holds the three load banners, so the unload line is at index 3.
    const auto lines = DebuggerLines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "-DriverCleanup: Unloaded Driver: vxagnss: " +
                            VersionTail("Local Time is ", "Tue, Dec 22, 2026: 09:00:00.000"));
    // Tracing is stopped by now, so the event must have been written before the provider was
    // unregistered. Swapping those steps in the driver would lose it.
    EXPECT_TRUE(Traced(TRACE_LEVEL_INFORMATION, "cleanup"));
}

TEST_F(DriverEntryTest, OverlongServiceNameSuppressesFirstBanner)
{
    const std::u16string path = kServices + std::u16string(1025, u'n');
    ASSERT_EQ(machine().Fx().LoadDriver(DriverEntry, path), STATUS_SUCCESS);
    // The name is over the 1024-character limit, yet the driver still loads. It runs with an empty
    // name, and the banner showing the registry path is left out.
    EXPECT_EQ(DriverName.Length, 0);
    // The default system reports 10.0, so the OS text is empty too.
    EXPECT_EQ(DebuggerLines(), (std::vector<std::string>{
                                   Banner("", "OS: "),
                                   Banner("", VersionTail("SysTime: ", "Tue, Dec 22, 2026: 09:00:00.000")),
                               }));
}

TEST_F(DriverEntryTest, DriverCreateFailureStopsTracingAndSkipsCleanup)
{
    // Added before Load(), unlike in the device add tests, because the call that has to fail is
    // made by driver entry itself.
    machine().Faults().AddRule(FaultRule{"WdfDriverCreate", STATUS_INSUFFICIENT_RESOURCES});
    EXPECT_EQ(Load(), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_FALSE(machine().Fx().DriverLoaded());
    // The cleanup callback belongs to the driver object, which was never created. Driver entry
    // therefore has to stop tracing itself before it returns the error.
    EXPECT_FALSE(machine().Tracing().IsRegistered(VxaGnssTraceControlGuid));
    // 0xC000009A is STATUS_INSUFFICIENT_RESOURCES. Finding this event shows that tracing was
    // running when the create failed.
    EXPECT_TRUE(Traced(TRACE_LEVEL_ERROR, "WdfDriverCreate failed 0xC000009A"));
    const auto lines = DebuggerLines();
    // The three load banners appear even when the driver object cannot be created, so their
    // presence does not mean the load succeeded.
    EXPECT_EQ(lines.size(), 3u);
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                             [](const std::string& line) { return line.find("DriverCleanup") != std::string::npos; }));
}

TEST_F(DriverEntryTest, RunsUntracedWithoutTraceFacility)
{
    machine().System().hasTraceRoutines = false;
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // Debugger output does not depend on the trace routines, so the banners remain when no trace
    // event can be recorded.
    EXPECT_TRUE(Contains(DebuggerLines(), Banner("vxagnss", ToUtf8(kServicePath))));
    EXPECT_TRUE(machine().Tracing().Events().empty());
}

}  // namespace
}  // namespace vxa::test
