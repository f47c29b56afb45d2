// Memory stays flat however long the pass-through runs: reads for a stretch
// of virtual time (an hour in the suite; VXA_LONG_RUN_SECONDS=86400 for the
// day the benchmark table reports), with tracing off and with every flag on.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host/trace.h"
#include "tests/sim/passthrough_fixture.h"
#include "tests/sim/tracing_param.h"
#include "util/trace.h"

namespace vxa::sim::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr size_t kMegabyte = 1024 * 1024;

// The process's peak resident memory (VmHWM), in bytes.
size_t PeakResident()
{
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) {
        return 0;
    }
    size_t kilobytes = 0;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmHWM:", 6) == 0) {
            kilobytes = std::strtoull(line + 6, nullptr, 10);
        }
    }
    std::fclose(status);
    return kilobytes * 1024;
}

size_t HeapInUse() { return mallinfo2().uordblks; }

Ticks RunLength()
{
    const char* seconds = std::getenv("VXA_LONG_RUN_SECONDS");
    return (seconds != nullptr ? std::strtoll(seconds, nullptr, 10) : 3600) * kTicksPerSecond;
}

class LongRunMemoryTest : public PassThroughTest, public ::testing::WithParamInterface<vxa::test::Tracing> {
protected:
    // Reads (each up to the driver's 1.1-second limit) until the clock
    // reaches the given time.
    void ReadUntil(Ticks until)
    {
        while (machine().Clock().Now() < until) {
            const IoResult read = Client().Read(512);
            ASSERT_TRUE(read.status == STATUS_SUCCESS || read.status == STATUS_TIMEOUT) << read.status;
        }
    }
};

TEST_P(LongRunMemoryTest, ReadsForHoursKeepMemoryFlat)
{
    if (kSanitized) {
        GTEST_SKIP() << "a sanitizer's own bookkeeping grows with every allocation";
    }
    vxa::test::EnableTracing(machine(), GetParam());
    const Ticks start = machine().Clock().Now();
    const Ticks length = RunLength();
    ASSERT_EQ(Client().Write({'$', 'P', '\r', '\n'}).status, STATUS_SUCCESS);

    ReadUntil(start + 60 * kTicksPerSecond);
    const size_t peakAfterMinute = PeakResident();
    ReadUntil(start + length * 3 / 4);
    const size_t heapLate = HeapInUse();
    ReadUntil(start + length);

    EXPECT_LE(PeakResident(), peakAfterMinute + 5 * kMegabyte) << "peak after the first minute " << peakAfterMinute;
    // What is bounded (the latest tombstones and trace events, the chip's
    // record of what it sent) is full by three quarters of an hour: the last
    // stretch adds nothing that stays.
    EXPECT_LE(HeapInUse(), heapLate + 128 * 1024) << "heap in use at three quarters " << heapLate;
}

INSTANTIATE_TEST_SUITE_P(Tracing, LongRunMemoryTest, vxa::test::kQuietAndTraced, vxa::test::TracingName);

}  // namespace
}  // namespace vxa::sim::test
