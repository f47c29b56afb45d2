// A trace event the controller has not enabled costs the pass-through one
// test of the enable bits: no timestamp is taken, no dump or text formatted.
#include "tests/sim/passthrough_fixture.h"

#include "platform/host/trace.h"
#include "util/trace.h"

namespace vxa::sim::test {
namespace {

class TraceCostTest : public PassThroughTest {
protected:
    // One write, then reads that bring data; returns the bytes read.
    size_t ReadAndWrite()
    {
        EXPECT_EQ(Client().Write({'$', 'P', '\r', '\n'}).status, STATUS_SUCCESS);
        size_t bytes = 0;
        for (int read = 0; read < 4; ++read) {
            const IoResult result = Client().Read(512);
            EXPECT_EQ(result.status, STATUS_SUCCESS);
            bytes += result.information;
        }
        return bytes;
    }
};

TEST_F(TraceCostTest, DisabledPassThroughEventsTakeNoTimestampAndFormatNothing)
{
    // Every flag but the pass-through's own, so the provider is enabled.
    machine().Tracing().Enable(0x3FF & ~(TRACE_FLAG_READ | TRACE_FLAG_WRITE | TRACE_FLAG_HEXDUMP | TRACE_FLAG_IOCTL),
                               TRACE_LEVEL_VERBOSE);
    const ULONGLONG queries = machine().SystemTimeQueries();
    const ULONG formatted = machine().Tracing().FormattedCount();

    EXPECT_GT(ReadAndWrite(), 0u);

    EXPECT_EQ(machine().SystemTimeQueries(), queries);
    EXPECT_EQ(machine().Tracing().FormattedCount(), formatted);
    // The one dump helper both paths use leaves its text alone.
    CHAR text[8] = "unused";
    const UCHAR data[] = {0x24};
    EXPECT_FALSE(TraceHexDump(data, sizeof data, text, sizeof text));
    EXPECT_STREQ(text, "unused");
}

TEST_F(TraceCostTest, EnabledPassThroughEventsStillCarryTimestampsAndDumps)
{
    machine().Tracing().Enable(TRACE_FLAG_READ | TRACE_FLAG_WRITE | TRACE_FLAG_HEXDUMP, TRACE_LEVEL_INFORMATION);
    const ULONGLONG queries = machine().SystemTimeQueries();

    EXPECT_GT(ReadAndWrite(), 0u);

    // The write's dispatch, send and completion, then per read its
    // completion and its dump.
    EXPECT_EQ(machine().SystemTimeQueries() - queries, 3u + 4u * 2u);
    bool readDump = false;
    bool writeDump = false;
    for (const TraceEvent& event : machine().Tracing().Events()) {
        readDump = readDump || (event.flags == TRACE_FLAG_HEXDUMP && event.text.find("read: 24 ") != std::string::npos);
        writeDump = writeDump || (event.flags == TRACE_FLAG_HEXDUMP && event.text == "write: 24 50 0D 0A ");
    }
    EXPECT_TRUE(readDump) << "a read's dump starts with the sentence's '$'";
    EXPECT_TRUE(writeDump);
}

}  // namespace
}  // namespace vxa::sim::test
