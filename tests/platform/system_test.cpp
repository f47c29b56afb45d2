// The object namespace and interface lists, the system version and routine
// lookup, and the trace facility.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/host/names.h"
#include "platform/host/text.h"
#include "platform/host/trace.h"
#include "platform/ntkernel.h"
#include "platform/tracefacility.h"
#include "tests/support/fixture.h"

namespace vxa::test {
namespace {

// Checks how the simulated kernel finds things: devices by path, interfaces by class, routines by
// name, and trace providers by session. Namespace tests insert devices and links through
// machine().Namespace() and then resolve them. Version and trace routines are fetched with LookUp
// and cast to their function types, as a driver would do it. Provider keeps what its callback was
// told in static members, and Send consults them before it formats an event. The last two tests
// check the rule that exactly one machine must be alive while platform calls are made.
TEST_F(MachineTest, NamespaceResolvesLinksWhateverTheirSpelling)
{
    ObjectNamespace& names = machine().Namespace();
    DEVICE_OBJECT serial = {};
    DEVICE_OBJECT hub = {};
    ASSERT_EQ(names.InsertDevice(u"\\Device\\Serial2", &serial), STATUS_SUCCESS);
    ASSERT_EQ(names.InsertDevice(u"\\Device\\RESOURCE_HUB", &hub), STATUS_SUCCESS);
    ASSERT_EQ(names.CreateSymbolicLink(u"\\DosDevices\\COM3", u"\\Device\\Serial2"), STATUS_SUCCESS);
    // Links may lead to links: GPS goes to com3, and from there to the device. The different case
    // of com3 must not matter.
    ASSERT_EQ(names.CreateSymbolicLink(u"\\??\\GPS", u"\\??\\com3"), STATUS_SUCCESS);

    EXPECT_EQ(names.CreateSymbolicLink(u"\\??\\Com3", u"\\Device\\Other"), STATUS_OBJECT_NAME_COLLISION)
        << "\\DosDevices and \\?? are one directory";
    EXPECT_EQ(names.InsertDevice(u"\\device\\serial2", &hub), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(names.InsertDevice(u"relative", &hub), STATUS_OBJECT_NAME_INVALID);

    EXPECT_EQ(names.Resolve(u"\\GLOBAL??\\gps"), u"\\Device\\Serial2");
    EXPECT_EQ(names.Lookup(u"\\??\\GPS"), &serial);
    EXPECT_EQ(names.Lookup(u"\\??\\COM4"), nullptr);

    // Find matches the leading part of a path against a device and hands back the rest, backslash
    // included. Lookup further down accepts only a path that is used up completely.
    const std::optional<NameMatch> connection = names.Find(u"\\Device\\RESOURCE_HUB\\0000000000000001");
    ASSERT_TRUE(connection.has_value());
    EXPECT_EQ(connection->device, &hub);
    EXPECT_EQ(connection->remainingPath, u"\\0000000000000001");
    EXPECT_EQ(names.Lookup(u"\\Device\\RESOURCE_HUB\\0000000000000001"), nullptr) << "not the device itself";

    // A loop of links names nothing.
    ASSERT_EQ(names.CreateSymbolicLink(u"\\??\\Loop1", u"\\??\\Loop2"), STATUS_SUCCESS);
    // The first link was accepted although its target did not exist yet, and that makes a loop
    // possible. Resolving has to give up instead of following it forever.
    ASSERT_EQ(names.CreateSymbolicLink(u"\\??\\Loop2", u"\\??\\Loop1"), STATUS_SUCCESS);
    EXPECT_EQ(names.Resolve(u"\\??\\Loop1"), std::nullopt);

    // GPS itself still exists, but the link in the middle of its chain is gone, so it no longer
    // reaches a device.
    names.DeleteSymbolicLink(u"\\??\\COM3");
    EXPECT_EQ(names.Lookup(u"\\??\\GPS"), nullptr);
}

TEST_F(MachineTest, InterfaceLinksComeFromTheInstancePathAndListOnlyWhenEnabled)
{
    ObjectNamespace& names = machine().Namespace();
    DEVICE_OBJECT uart = {};
    DEVICE_OBJECT bridge = {};
    const std::u16string acpi = names.RegisterInterface(GUID_DEVINTERFACE_COMPORT, &uart, u"ACPI\\PNP0501\\1", u"");
    const std::u16string usb =
        names.RegisterInterface(GUID_DEVINTERFACE_COMPORT, &bridge, u"USB\\VID_10C4&PID_EA60\\0001", u"");
    EXPECT_EQ(acpi, u"\\??\\ACPI#PNP0501#1#{86E0D1E0-8089-11D0-9CE4-08003E301F73}");
    EXPECT_EQ(names.RegisterInterface(GUID_DEVINTERFACE_COMPORT, &uart, u"ACPI\\PNP0501\\1", u""), acpi)
        << "registering again gives the same link";
    names.SetInterfaceState(acpi, true);
    names.SetInterfaceState(usb, true);
    // Enabled first and then disabled, so the checks below see an interface that was once active
    // and not merely one never switched on.
    names.SetInterfaceState(usb, false);
    EXPECT_EQ(names.Find(acpi)->device, &uart);
    EXPECT_FALSE(names.Find(usb).has_value()) << "a disabled interface leads nowhere";

    PWSTR list = nullptr;
    ASSERT_EQ(IoGetDeviceInterfaces(&GUID_DEVINTERFACE_COMPORT, nullptr, 0, &list), STATUS_SUCCESS);
    // Two characters beyond the link: its own terminator and the empty string that ends the list.
    // The caller owns the list and has to free it.
    EXPECT_EQ(std::u16string(list, acpi.size() + 2), acpi + std::u16string(2, u'\0'));
    ExFreePoolWithTag(list, 0);

    // Naming the bridge leaves the UART out, and the flag lets the disabled link in, so the list
    // holds just the USB link.
    ASSERT_EQ(IoGetDeviceInterfaces(&GUID_DEVINTERFACE_COMPORT, &bridge, DEVICE_INTERFACE_INCLUDE_NONACTIVE, &list),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(list, usb.size() + 2), usb + std::u16string(2, u'\0'));
    ExFreePool(list);

    ASSERT_EQ(IoGetDeviceInterfaces(&GUID_DEVCLASS_PORTS, nullptr, 0, &list), STATUS_SUCCESS);
    EXPECT_EQ(list[0], 0) << "an empty list is one terminator";
    ExFreePool(list);

    machine().Faults().AddRule({"IoGetDeviceInterfaces"});
    EXPECT_EQ(IoGetDeviceInterfaces(&GUID_DEVINTERFACE_COMPORT, nullptr, 0, &list), STATUS_INSUFFICIENT_RESOURCES);
    // The variable still held the pointer freed above. A failing call must reset it, or a caller
    // that frees on error would free it twice.
    EXPECT_EQ(list, nullptr);
    names.RemoveInterfacesOf(&uart);
    // The one left is the bridge's disabled link, counted because the second argument takes in
    // inactive ones.
    EXPECT_EQ(names.Interfaces(GUID_DEVINTERFACE_COMPORT, true).size(), 1u);
}

// Gives null when the described system lacks the routine, so callers test the result before they
// use it. The pointer has no type; each caller casts it to the signature belonging to the name.
PVOID LookUp(const char16_t* name)
{
    UNICODE_STRING text;
    RtlInitUnicodeString(&text, name);
    return MmGetSystemRoutineAddress(&text);
}

TEST_F(MachineTest, VersionComesFromTheSystemDescription)
{
    // The description is read at the time of the call, so a test can change it here and again
    // further down.
    machine().System().majorVersion = 6;
    machine().System().minorVersion = 2;
    machine().System().buildNumber = 9200;
    machine().System().servicePack = u"Service Pack 1";
    auto getVersion = reinterpret_cast<PFN_RTL_GET_VERSION>(LookUp(u"RtlGetVersion"));
    ASSERT_NE(getVersion, nullptr);
    RTL_OSVERSIONINFOW info = {};
    EXPECT_EQ(getVersion(&info), STATUS_INVALID_PARAMETER) << "the size must be set";
    info.dwOSVersionInfoSize = RTL_OSVERSIONINFOW_SIZE;
    ASSERT_EQ(getVersion(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 2u);
    EXPECT_EQ(info.dwBuildNumber, 9200u);
    EXPECT_EQ(std::u16string(info.szCSDVersion), u"Service Pack 1");

    ULONG major = 0;
    ULONG minor = 0;
    ULONG build = 0;
    // The return value tells whether this is a checked build, not whether the call worked, so
    // FALSE is expected. The last argument may be null when the service pack text is not wanted.
    EXPECT_FALSE(PsGetVersion(&major, &minor, &build, nullptr));
    // 6 * 1000000 + 2 * 10000 + 9200 makes 6029200, one number that checks all three outputs.
    EXPECT_EQ(major * 1000000 + minor * 10000 + build, 6029200u);

    machine().System().hasRtlGetVersion = false;
    EXPECT_EQ(LookUp(u"RtlGetVersion"), nullptr);
    EXPECT_NE(LookUp(u"RtlQueryRegistryValuesEx"), nullptr);
    machine().System().hasRtlQueryRegistryValuesEx = false;
    EXPECT_EQ(LookUp(u"RtlQueryRegistryValuesEx"), nullptr);
    EXPECT_EQ(LookUp(u"rtlgetversion"), nullptr) << "names are exact";
    EXPECT_EQ(LookUp(u"NoSuchRoutine"), nullptr);
    for (const char16_t* name : {u"EtwRegisterClassicProvider", u"EtwUnregister", u"WmiQueryTraceInformation",
                                 u"WmiTraceMessageVa"}) {
        EXPECT_NE(LookUp(name), nullptr) << ToUtf8(name);
        // The flag is cleared and set again for each name, so the next round's first check finds
        // the routine present.
        machine().System().hasTraceRoutines = false;
        EXPECT_EQ(LookUp(name), nullptr) << ToUtf8(name);
        machine().System().hasTraceRoutines = true;
    }
}

// A provider as a driver writes one, over the looked-up routines.
struct Provider {
    // Static because the callback is a plain function without an object. These members outlive a
    // test, so a test has to reset the ones it relies on.
    static inline TRACEHANDLE logger = 0;
    static inline ULONG flags = 0;
    static inline UCHAR level = 0;
    static inline int callbacks = 0;

    static VOID Callback(LPCGUID, TRACEHANDLE Logger, BOOLEAN Enable, ULONG Flags, UCHAR Level, PVOID)
    {
        ++callbacks;
        logger = Logger;
        // Disabling clears flags and level, which by itself closes the gate in Send.
        flags = Enable ? Flags : 0;
        level = Enable ? Level : 0;
    }

    static void Send(UCHAR eventLevel, ULONG flag, PCSTR format, ...)
    {
        static constexpr GUID area = {0x6A1D3C20, 0x51B7, 0x4E02, {0x9C, 0x11, 0x3D, 0x8E, 0x40, 0x72, 0xA5, 0x01}};
        // An event needs a flag bit that the session enabled and a level no higher than the
        // session's; smaller level numbers are more severe.
        if ((flags & flag) == 0 || eventLevel > level) {
            return;  // a disabled event costs this test only
        }
        auto traceMessage = reinterpret_cast<PFN_WMI_TRACE_MESSAGE_VA>(LookUp(u"WmiTraceMessageVa"));
        // Carries the format and the source position beside the arguments, which are passed on
        // unread as a va_list.
        const TRACE_MESSAGE_HEADER header = {eventLevel, flag, format, "EvtDriverDeviceAdd",
                                             "/src/driver/device_add.cpp", 42};
        va_list args;
        va_start(args, format);
        traceMessage(logger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID, &area, 42, &header, args);
        va_end(args);
    }
};

TEST_F(MachineTest, TraceEventsAreFormattedOnlyWhenEnabledAndPrintedInTheFormattedStyle)
{
    Provider::callbacks = 0;
    Provider::flags = 0;
    Provider::level = 0;
    static constexpr GUID control = {0x2C8E4B61, 0x7D05, 0x4A9F, {0xB3, 0xE2, 0x58, 0xF1, 0xA0, 0xC6, 0xD9, 0x47}};
    auto registerProvider =
        reinterpret_cast<PFN_ETW_REGISTER_CLASSIC_PROVIDER>(LookUp(u"EtwRegisterClassicProvider"));
    auto unregister = reinterpret_cast<PFN_ETW_UNREGISTER>(LookUp(u"EtwUnregister"));
    TraceFacility& tracing = machine().Tracing();
    std::vector<std::string> printed;
    // The sink refers to the local vector, so no event may be printed once this test body has
    // ended.
    tracing.SetSink([&](const std::string& line) { printed.push_back(line); });
    tracing.SetPrint(true);

    REGHANDLE handle = 0;
    ASSERT_EQ(registerProvider(&control, 0, Provider::Callback, nullptr, &handle), STATUS_SUCCESS);
    EXPECT_TRUE(tracing.IsRegistered(control));
    EXPECT_EQ(Provider::callbacks, 0) << "no session yet";
    Provider::Send(TRACE_LEVEL_INFORMATION, 0x1, "not sent: %d", 1);
    EXPECT_EQ(tracing.FormattedCount(), 0u);

    // The mask 0x009 has bits 0x1 and 0x8. Of the three events below, the first passes, the second
    // fails on its level, and the third fails on flag 0x2 even though an error is severe enough.
    tracing.Enable(0x009, TRACE_LEVEL_INFORMATION);
    EXPECT_EQ(Provider::callbacks, 1);
    EXPECT_EQ(Provider::logger, TraceFacility::kSessionLogger);
    Provider::Send(TRACE_LEVEL_INFORMATION, 0x1, "%wZ: OS: %ws", nullptr, u"6.2.9200");
    Provider::Send(TRACE_LEVEL_VERBOSE, 0x1, "too verbose");
    Provider::Send(TRACE_LEVEL_ERROR, 0x2, "another flag");
    EXPECT_EQ(tracing.FormattedCount(), 1u) << "disabled events are never formatted";

    const std::vector<TraceEvent> events = tracing.Events();
    ASSERT_EQ(events.size(), 1u);
    // The null counted string is printed as (null) instead of being followed.
    EXPECT_EQ(events[0].text, "(null): OS: 6.2.9200");
    EXPECT_EQ(events[0].number, 42);
    EXPECT_EQ(events[0].level, TRACE_LEVEL_INFORMATION);
    EXPECT_EQ(events[0].time, kDefaultStartTime);
    ASSERT_EQ(printed.size(), 1u);
    char thread[8];
    std::snprintf(thread, sizeof(thread), "%04X", CurrentThread().id);
    // The [device_add] part is the source path from Send without its directory and extension,
    // followed by the function name. The time is the machine's simulated start time, which keeps
    // the line the same on every run.
    EXPECT_EQ(printed[0], std::string("[0]0000.") + thread +
                              "::12/22/2026-09:00:00.000 [device_add]EvtDriverDeviceAdd: (null): OS: 6.2.9200");

    ULONG required = 0;
    TRACEHANDLE logger = 0;
    auto query = reinterpret_cast<PFN_WMI_QUERY_TRACE_INFORMATION>(LookUp(u"WmiQueryTraceInformation"));
    EXPECT_EQ(query(TraceInformationClassLogger, &logger, sizeof(logger), &required, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(logger, TraceFacility::kSessionLogger);

    tracing.Disable();
    // Cleared by the callback, which Disable calls with Enable false.
    EXPECT_EQ(Provider::flags, 0u);
    EXPECT_EQ(unregister(handle), STATUS_SUCCESS);
    EXPECT_FALSE(tracing.IsRegistered(control));
    EXPECT_EQ(unregister(handle), STATUS_INVALID_HANDLE);

    // A session running when a provider registers enables it at once.
    tracing.Enable(0x3FF, TRACE_LEVEL_VERBOSE);
    ASSERT_EQ(registerProvider(&control, 0, Provider::Callback, nullptr, &handle), STATUS_SUCCESS);
    // Set during registration itself, so the provider misses no event sent right after it.
    EXPECT_EQ(Provider::flags, 0x3FFu);
    EXPECT_EQ(unregister(handle), STATUS_SUCCESS);
}

TEST_F(MachineTest, OnlyOneMachineRunsAtATime)
{
    // In this style the child process starts the test program afresh and runs this test again,
    // rather than going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EQ(&Machine::Current(), &machine());
    // The second machine is built in the child, so the fixture's own machine is not affected.
    EXPECT_DEATH({ Machine second; }, "only one machine runs at a time");
}

TEST(MachineAbsentTest, PlatformCallsWithoutAMachineAreFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No fixture is used here. The check confirms that the fixtures that ran earlier have taken
    // their machines down, without which the call below would not fail.
    EXPECT_EQ(Machine::CurrentOrNull(), nullptr);
    EXPECT_DEATH(
        {
            LARGE_INTEGER now;
            KeQuerySystemTime(&now);
        },
        "no vxa::Machine alive");
}

}  // namespace
}  // namespace vxa::test
