// Costs on the driver's hot paths: the hex dump every read and write traces,
// the kernel formatter behind every enabled trace, and the enable test that
// is all a disabled trace costs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "driver/prototypes.h"
#include "platform/host/machine.h"
#include "platform/host/trace.h"
#include "util/trace.h"

namespace {

// A machine for one run of a benchmark, its clock virtual, this thread
// registered; one machine exists at a time, so none outlives its run.
struct BenchMachine {
    vxa::Machine machine;
    vxa::ThreadRegistration registration{machine.Clock(), "bench"};
};

void HexDump(benchmark::State& state)
{
    const BenchMachine bench;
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

// The baseline: each byte's pair and space copied from a 256-entry table.
struct PairTable {
    std::array<std::array<CHAR, 3>, 256> pairs{};
    PairTable()
    {
        constexpr char kDigits[] = "0123456789ABCDEF";
        for (size_t byte = 0; byte < pairs.size(); ++byte) {
            pairs[byte] = {kDigits[byte >> 4], kDigits[byte & 0x0F], ' '};
        }
    }
};

void HexDumpByTable(benchmark::State& state)
{
    static const PairTable table;
    std::array<UCHAR, 512> data{};
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<UCHAR>(i * 7);
    }
    std::array<CHAR, HEX_DUMP_TEXT_BYTES> text{};
    const auto length = static_cast<size_t>(state.range(0));
    const size_t whole = std::min(length, (text.size() - 1) / 3);
    for (auto _ : state) {
        for (size_t i = 0; i < whole; ++i) {
            std::memcpy(&text[i * 3], table.pairs[data[i]].data(), 3);
        }
        text[whole * 3] = '\0';
        benchmark::DoNotOptimize(text.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
}
BENCHMARK(HexDumpByTable)->Arg(16)->Arg(341)->Arg(512);

void BoundedFormat(benchmark::State& state)
{
    const BenchMachine bench;
    std::array<CHAR, 256> text{};
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\RESOURCE_HUB\\0000000000000001");
    for (auto _ : state) {
        benchmark::DoNotOptimize(RtlStringCchPrintfA(text.data(), text.size(), "%s %wZ status 0x%08X count %u",
                                                     "open", &name, 0xC0000022u, 42u));
    }
}
BENCHMARK(BoundedFormat);

// The same narrow text from the C library; %wZ has no counterpart there, so
// the name goes in as a narrow string.
void LibraryFormat(benchmark::State& state)
{
    std::array<char, 256> text{};
    const char* name = "\\Device\\RESOURCE_HUB\\0000000000000001";
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(text.data(), text.size(), "%s %s status 0x%08X count %u", "open",
                                               name, 0xC0000022u, 42u));
    }
}
BENCHMARK(LibraryFormat);

void NarrowFormat(benchmark::State& state)
{
    const BenchMachine bench;
    std::array<CHAR, 64> text{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            RtlStringCchPrintfA(text.data(), text.size(), "%02d:%02d:%02d.%03d", 9, 41, 7, 512));
    }
}
BENCHMARK(NarrowFormat);

void NarrowLibraryFormat(benchmark::State& state)
{
    std::array<char, 64> text{};
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::snprintf(text.data(), text.size(), "%02d:%02d:%02d.%03d", 9, 41, 7, 512));
    }
}
BENCHMARK(NarrowLibraryFormat);

void DisabledTrace(benchmark::State& state)
{
    const BenchMachine bench;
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

// The same event with the provider registered and its flag enabled: the
// text is formatted and handed to the consumer, which keeps the latest.
void EnabledTrace(benchmark::State& state)
{
    BenchMachine bench;
    vxa::Machine& machine = bench.machine;
    if (!NT_SUCCESS(TraceRegister(nullptr, nullptr))) {
        state.SkipWithError("the trace provider did not register");
        return;
    }
    machine.Tracing().Enable(TRACE_FLAG_READ, TRACE_LEVEL_INFORMATION);
    ULONG evaluated = 0;
    for (auto _ : state) {
        TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_READ, TraceAreaDevice, "read %u", ++evaluated);
    }
    machine.Tracing().Disable();
    TraceUnregister(nullptr);
}
BENCHMARK(EnabledTrace);

}  // namespace

BENCHMARK_MAIN();
