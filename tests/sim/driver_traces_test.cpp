// What the driver's traces say at its decisions, where the words and the
// level are what someone reading a trace of a failed start or open relies
// on: which kind discovery expected where it found no connection, that a
// node without a UART is an ordinary outcome, and that an open which ended
// early does not claim to have run to its end.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/board.h"
#include "tests/sim/driver_fixture.h"

namespace vxa::sim {
namespace {

std::string StatusHex(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(status));
    return text;
}

class DriverTraceTest : public test::DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        SetUpBoard();
        machine().Tracing().Enable(0x3FF, TRACE_LEVEL_VERBOSE);
    }

    void SetDeviceValue(const std::string& name, RegistryValue value)
    {
        machine().Registry().SetValue(sim_->Hardware().receiver.hardwareKeyPath, name, std::move(value));
    }

    // Loads and adds the driver and starts its device, whatever the start's result.
    NTSTATUS LoadAddAndStart()
    {
        EXPECT_EQ(Pnp().Load(kServiceRegistryPath).status, STATUS_SUCCESS);
        EXPECT_EQ(Pnp().Add().status, STATUS_SUCCESS);
        return Pnp().Start().status;
    }
};

struct DiscoveryTraceCase {
    const char* name;
    std::vector<UCHAR> sequence;  // ResourceConfig; empty: the free walk
    std::vector<ResourceSpec> resources;
    const char* text;
    UCHAR level;
};

class DiscoveryTraceTest : public DriverTraceTest, public ::testing::WithParamInterface<DiscoveryTraceCase> {};

TEST_P(DiscoveryTraceTest, NamesWhatWasExpectedAtTheLevelTheOutcomeDeserves)
{
    const DiscoveryTraceCase& c = GetParam();
    if (!c.sequence.empty()) {
        SetDeviceValue("ResourceConfig", RegistryStore::Binary(c.sequence));
        SetDeviceValue("ResSeqEnforceCriteria", RegistryStore::Binary({1}));
    }
    SetResources(sim_->Hardware().receiver, c.resources);
    Mark();
    LoadAddAndStart();
    const std::optional<TraceEvent> event = TracedSinceMark(c.text);
    ASSERT_TRUE(event.has_value()) << "no trace containing: " << c.text;
    EXPECT_EQ(event->level, c.level) << event->text;
}

constexpr ResourceSpec kUart{ResourceKind::Uart, 0x1};
constexpr ResourceSpec kReset{ResourceKind::Gpio, 0x2};
constexpr ResourceSpec kStandby{ResourceKind::Gpio, 0x3};
constexpr ResourceSpec kInterrupt{ResourceKind::Interrupt};

INSTANTIATE_TEST_SUITE_P(
    Cases, DiscoveryTraceTest,
    ::testing::Values(
        // No UART on the node: the start falls back to a COM port, so the
        // walk's end is not an error of its own.
        DiscoveryTraceCase{"FreeWalkWithoutUart", {}, {kReset, kStandby},
                           "free classification done: 0xC0000225", TRACE_LEVEL_INFORMATION},
        DiscoveryTraceCase{"FreeWalkOfAnEmptyList", {}, {}, "empty resource list: no UART connection",
                           TRACE_LEVEL_INFORMATION},
        // An interrupt where the sequence wants the RESET line, and one
        // beyond the sequence's end.
        DiscoveryTraceCase{"InterruptInsideTheSequence", {0, 1, 2}, {kUart, kInterrupt, kReset, kStandby},
                           " 1st resource is not a connection, expected GPIOReset ", TRACE_LEVEL_CRITICAL},
        DiscoveryTraceCase{"InterruptBeyondTheSequence", {0, 1, 2}, {kUart, kReset, kStandby, kInterrupt},
                           " 3rd resource is not a connection, expected no resource beyond the sequence",
                           TRACE_LEVEL_CRITICAL}),
    [](const auto& info) { return std::string(info.param.name); });

struct OpenTraceCase {
    const char* name;
    ULONG failingStart;  // which WdfIoTargetStart of the open fails: 1 UART, 2 RESET, 3 REGPU/nSTANDBY
    NTSTATUS expected;
    bool exitTraced;
};

class OpenTraceTest : public DriverTraceTest, public ::testing::WithParamInterface<OpenTraceCase> {};

// The open after a last close starts the three targets again. A UART that
// does not start ends the open before the settings, the line and the GPIO
// lines, and so before its exit line; a GPIO line that does not start is
// only the open's status, and the open runs to its end.
TEST_P(OpenTraceTest, TracesItsExitOnlyWhenItRanToTheEnd)
{
    const OpenTraceCase& c = GetParam();
    ASSERT_EQ(LoadAddAndStart(), STATUS_SUCCESS);
    ASSERT_EQ(OpenPassThrough(), STATUS_SUCCESS);
    device_->Close(file_);

    machine().Faults().AddRule(FaultRule{"WdfIoTargetStart", STATUS_DEVICE_POWER_FAILURE, c.failingStart});
    Mark();
    EXPECT_EQ(OpenPassThrough(), c.expected);
    const std::optional<TraceEvent> exit = TracedSinceMark(" open done: ");
    EXPECT_EQ(exit.has_value(), c.exitTraced);
    if (exit.has_value()) {
        EXPECT_NE(exit->text.find(StatusHex(c.expected)), std::string::npos) << exit->text;
        EXPECT_EQ(exit->level, NT_SUCCESS(c.expected) ? TRACE_LEVEL_INFORMATION : TRACE_LEVEL_ERROR);
    }
    EXPECT_EQ(TracedSinceMark("settings reread").has_value(), c.exitTraced);
    if (NT_SUCCESS(c.expected)) {
        device_->Close(file_);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenTraceTest,
                         ::testing::Values(OpenTraceCase{"UartStartFails", 1, STATUS_DEVICE_POWER_FAILURE, false},
                                           OpenTraceCase{"ResetStartFails", 2, STATUS_SUCCESS, true},
                                           OpenTraceCase{"StandbyStartFails", 3, STATUS_DEVICE_POWER_FAILURE, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// In COM-port mode without a port the open is refused before anything runs.
TEST_F(DriverTraceTest, AnOpenWithoutACOMPortTracesNoExit)
{
    SetDeviceValue("ResourceConfig", RegistryStore::Binary({4}));
    ASSERT_EQ(LoadAddAndStart(), STATUS_SUCCESS);
    Mark();
    EXPECT_EQ(OpenPassThrough(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(TracedSinceMark(" open done: ").has_value());
    EXPECT_TRUE(TracedSinceMark("open refused: no COM port to carry the UART").has_value());
}

}  // namespace
}  // namespace vxa::sim
