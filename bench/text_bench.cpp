// Costs on the driver's hot paths: the hex dump every read and write traces,
// the kernel formatter behind every enabled trace, and the enable test that
// is all a disabled trace costs.
#include <benchmark/benchmark.h>

#include <array>

#include "driver/prototypes.h"
#include "platform/host/machine.h"
#include "util/trace.h"

namespace {

// One machine for the whole run, its clock virtual, this thread registered.
struct BenchMachine {
    vxa::Machine machine;
    vxa::ThreadRegistration registration{machine.Clock(), "bench"};
};

BenchMachine& Machine()
{
    static BenchMachine bench;
    return bench;
}

void HexDump(benchmark::State& state)
{
    Machine();
    std::array<UCHAR, 512> data{};
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<UCHAR>(i * 7);
    }
    std::array<CHAR, HEX_DUMP_TEXT_BYTES> text{};
    const auto length = static_cast<USHORT>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(FormatHexDump(data.data(), length, text.data(), static_cast<USHORT>(text.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}
BENCHMARK(HexDump)->Arg(16)->Arg(341)->Arg(512);

void BoundedFormat(benchmark::State& state)
{
    Machine();
    std::array<CHAR, 256> text{};
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\RESOURCE_HUB\\0000000000000001");
    for (auto _ : state) {
        benchmark::DoNotOptimize(RtlStringCchPrintfA(text.data(), text.size(), "%s %wZ status 0x%08X count %u",
                                                     "open", &name, 0xC0000022u, 42u));
    }
}
BENCHMARK(BoundedFormat);

void DisabledTrace(benchmark::State& state)
{
    Machine();
    ULONG evaluated = 0;
    for (auto _ : state) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_READ, TraceAreaDevice, "read %u", ++evaluated);
        benchmark::ClobberMemory();
    }
    // The arguments of a disabled event are never evaluated.
    if (evaluated != 0) {
        state.SkipWithError("a disabled trace evaluated its arguments");
    }
}
BENCHMARK(DisabledTrace);

}  // namespace

BENCHMARK_MAIN();
