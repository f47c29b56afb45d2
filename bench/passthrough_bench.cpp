// The pass-through's cost per request: a read or a write forwarded by the
// driver, against the same request through a bare forwarding driver and
// sent by a client straight to the UART model, one at a time and with 64
// outstanding. The receiver chip runs, so
// reads find its sentences. One machine runs at a time, so each run of a
// benchmark builds its rig outside the timed loop.
#include <benchmark/benchmark.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
// Without valgrind's header the counts are simply not dumped.
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/allocation_count.h"
#include "driver/ioctl.h"
#include "platform/host/client.h"
#include "platform/host/framework.h"
#include "platform/host/registry.h"
#include "platform/serial.h"
#include "sim/registry_setup.h"
#include "sim/sim_machine.h"

namespace {

using vxa::ClientFile;
using vxa::IoResult;

template <typename Record>
std::vector<UCHAR> BytesOf(const Record& record)
{
    const auto* bytes = reinterpret_cast<const UCHAR*>(&record);
    return std::vector<UCHAR>(bytes, bytes + sizeof(Record));
}

const std::vector<UCHAR> kSentence = {'$', 'P', 'V', 'X', 'A', ',', '1', '*', '0', '0', '\r', '\n'};
constexpr ULONG kReadLength = 32;
// Batches sent before each timed loop.
constexpr int kWarmUpBatches = 4;

// A machine of its own on the benchmark's thread, the board around it.
class Rig {
public:
    virtual ~Rig() = default;
    ClientFile& Client() { return *client_; }

protected:
    Rig() : registration_(machine_.Clock(), "bench"), sim_(machine_) {}
    vxa::Machine machine_;
    vxa::ThreadRegistration registration_;
    vxa::sim::SimMachine sim_;
    std::unique_ptr<ClientFile> client_;
};

// The driver loaded and started, its pass-through open, the chip powered
// through the driver's own GPIO codes, and one write done so reads deliver.
class DriverRig final : public Rig {
public:
    DriverRig()
    {
        sim_.Pnp().Load(vxa::sim::kServiceRegistryPath);
        sim_.Pnp().Add();
        sim_.Pnp().Start();
        ClientFile::Open(u"\\??\\VXAGNSS1", GENERIC_READ | GENERIC_WRITE, &client_);
        for (const GPS_GPIO_ACCESS line :
             {GPS_GPIO_ACCESS{REGPU_NSTANDBY_PIN, STATE_HIGH}, GPS_GPIO_ACCESS{RESET_PIN, STATE_HIGH}}) {
            client_->DeviceControl(IOCTL_GPS_SET_GPIO, BytesOf(line), 0);
        }
        client_->Write(kSentence);
    }
    ~DriverRig() override
    {
        client_->Close();
        sim_.Pnp().Unload();
    }
};

// ---------------------------------------------------------------- the bare forward
// The least a framework driver does to pass reads and writes to the UART:
// each request formatted for the target and sent (reads with the same
// 1.1-second limit), completed with the target's result. No traces, no
// counters; device controls go on using their current type.
WDFIOTARGET BareTarget;

VOID BareForwarded(WDFREQUEST Request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS Params, WDFCONTEXT)
{
    WdfRequestCompleteWithInformation(Request, Params->IoStatus.Status, Params->IoStatus.Information);
}

VOID BareSend(WDFREQUEST Request, NTSTATUS formatted, PWDF_REQUEST_SEND_OPTIONS Options)
{
    if (NT_SUCCESS(formatted)) {
        WdfRequestSetCompletionRoutine(Request, BareForwarded, nullptr);
        if (WdfRequestSend(Request, BareTarget, Options)) {
            return;
        }
        formatted = WdfRequestGetStatus(Request);
    }
    WdfRequestComplete(Request, formatted);
}

VOID BareRead(WDFQUEUE, WDFREQUEST Request, size_t)
{
    WDFMEMORY memory = nullptr;
    NTSTATUS status = WdfRequestRetrieveOutputMemory(Request, &memory);
    if (NT_SUCCESS(status)) {
        status = WdfIoTargetFormatRequestForRead(BareTarget, Request, memory, nullptr, nullptr);
    }
    WDF_REQUEST_SEND_OPTIONS options;
    WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
    WDF_REQUEST_SEND_OPTIONS_SET_TIMEOUT(&options, -11000000);
    BareSend(Request, status, &options);
}

VOID BareWrite(WDFQUEUE, WDFREQUEST Request, size_t)
{
    WDFMEMORY memory = nullptr;
    NTSTATUS status = WdfRequestRetrieveInputMemory(Request, &memory);
    if (NT_SUCCESS(status)) {
        status = WdfIoTargetFormatRequestForWrite(BareTarget, Request, memory, nullptr, nullptr);
    }
    BareSend(Request, status, nullptr);
}

VOID BareControl(WDFQUEUE, WDFREQUEST Request, size_t, size_t, ULONG)
{
    WdfRequestFormatRequestUsingCurrentType(Request);
    BareSend(Request, STATUS_SUCCESS, nullptr);
}

NTSTATUS BareDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit)
{
    WDFDEVICE device = nullptr;
    NTSTATUS status = WdfDeviceCreate(&DeviceInit, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (NT_SUCCESS(status)) {
        WDF_IO_QUEUE_CONFIG config;
        WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
        config.EvtIoRead = BareRead;
        config.EvtIoWrite = BareWrite;
        config.EvtIoDeviceControl = BareControl;
        status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, static_cast<WDFQUEUE*>(WDF_NO_HANDLE));
    }
    if (NT_SUCCESS(status)) {
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, u"\\DosDevices\\BARE1");
        status = WdfDeviceCreateSymbolicLink(device, &link);
    }
    if (NT_SUCCESS(status)) {
        status = WdfIoTargetCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &BareTarget);
    }
    if (NT_SUCCESS(status)) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, vxa::sim::hw::Hardware::kUartDeviceName);
        WDF_IO_TARGET_OPEN_PARAMS open;
        WDF_IO_TARGET_OPEN_PARAMS_INIT_OPEN_BY_NAME(&open, &name, GENERIC_READ | GENERIC_WRITE);
        status = WdfIoTargetOpen(BareTarget, &open);
    }
    return status;
}

NTSTATUS BareDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, BareDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, WDF_NO_OBJECT_ATTRIBUTES, &config,
                           static_cast<WDFDRIVER*>(WDF_NO_HANDLE));
}

// The bare forward loaded on a node of its own, opened by its DOS name, the
// UART at the chip's rate through it, the chip powered directly.
class BareRig final : public Rig {
public:
    BareRig()
    {
        const std::string key = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\bare";
        machine_.Registry().CreateKey(key);
        machine_.Registry().CreateKey(key + "\\Device");
        node_.instancePath = u"ROOT\\BARE\\0000";
        node_.hardwareKeyPath = key + "\\Device";
        node_.hardwareIds = std::vector<std::u16string>{u"ROOT\\BARE"};
        sim_.Devices().Chip().SetAlwaysPowered(true);
        machine_.Fx().LoadDriver(BareDriverEntry, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\bare");
        machine_.Fx().AddDevice(node_, &device_);
        machine_.Fx().StartDevice(device_);
        ClientFile::Open(u"\\??\\BARE1", GENERIC_READ | GENERIC_WRITE, &client_);
        client_->DeviceControl(IOCTL_SERIAL_SET_BAUD_RATE,
                               BytesOf(SERIAL_BAUD_RATE{vxa::sim::hw::ReceiverChip::kDefaultBaudRate}), 0);
    }
    ~BareRig() override
    {
        client_->Close();
        machine_.Fx().RemoveDevice(device_);
        machine_.Fx().UnloadDriver();
    }

private:
    vxa::PhysicalDevice node_;
    WDFDEVICE device_ = nullptr;
};

// ---------------------------------------------------------------- the direct send
// No driver: the client opens the UART model by its device name, at the
// chip's rate, and the chip is powered directly.
class DirectRig final : public Rig {
public:
    DirectRig()
    {
        sim_.Devices().Chip().SetAlwaysPowered(true);
        ClientFile::Open(vxa::sim::hw::Hardware::kUartDeviceName, GENERIC_READ | GENERIC_WRITE, &client_);
        client_->DeviceControl(IOCTL_SERIAL_SET_BAUD_RATE,
                               BytesOf(SERIAL_BAUD_RATE{vxa::sim::hw::ReceiverChip::kDefaultBaudRate}), 0);
    }
    ~DirectRig() override { client_->Close(); }
};

// Under callgrind, the instructions of the timed loop alone, on every
// thread, go to a dump named after the benchmark and its request count
// (scripts/bench divides them); elsewhere these are no-ops.
class InstructionCount {
public:
    InstructionCount(const benchmark::State& state, const char* name) : state_(state), name_(name)
    {
        CALLGRIND_ZERO_STATS;
    }
    ~InstructionCount()
    {
        const std::string dump = name_ + "/" + std::to_string(state_.range(0)) + " requests " +
                                 std::to_string(state_.iterations() * state_.range(0));
        CALLGRIND_DUMP_STATS_AT(dump.c_str());
    }

private:
    const benchmark::State& state_;
    const std::string name_;
};

[[gnu::noinline]] IoResult ReadOnce(ClientFile& client) { return client.Read(kReadLength); }
[[gnu::noinline]] IoResult WriteOnce(ClientFile& client) { return client.Write(kSentence); }

[[gnu::noinline]] void ReadMany(ClientFile& client, int outstanding)
{
    std::vector<std::shared_ptr<vxa::PendingIo>> reads;
    reads.reserve(static_cast<size_t>(outstanding));
    for (int i = 0; i < outstanding; ++i) {
        reads.push_back(client.ReadAsync(kReadLength));
    }
    for (const auto& read : reads) {
        benchmark::DoNotOptimize(read->Wait());
    }
}

[[gnu::noinline]] void WriteMany(ClientFile& client, int outstanding)
{
    std::vector<std::shared_ptr<vxa::PendingIo>> writes;
    writes.reserve(static_cast<size_t>(outstanding));
    for (int i = 0; i < outstanding; ++i) {
        writes.push_back(client.WriteAsync(kSentence));
    }
    for (const auto& write : writes) {
        benchmark::DoNotOptimize(write->Wait());
    }
}

// One request at a time (Once) or a batch of them outstanding (Many), on rig R.
template <typename R, IoResult (*Once)(ClientFile&), void (*Many)(ClientFile&, int)>
void Transfer(benchmark::State& state, const char* name)
{
    R rig;
    ClientFile& client = rig.Client();
    const int outstanding = static_cast<int>(state.range(0));
    const auto transfer = [&client, outstanding] {
        if (outstanding == 1) {
            benchmark::DoNotOptimize(Once(client));
        } else {
            Many(client, outstanding);
        }
    };
    // Untimed: the first batches fill the lookaside lists, the handle map
    // and the allocator's free lists. Counted, they would weigh on a run of
    // few iterations more than on a long one.
    for (int batch = 0; batch < kWarmUpBatches; ++batch) {
        transfer();
    }
    const size_t allocationsBefore = vxa::bench::AllocationCount();
    {
        const InstructionCount count(state, name);
        for (auto _ : state) {
            transfer();
        }
    }
    const auto requests = static_cast<double>(state.iterations() * outstanding);
    state.SetItemsProcessed(state.iterations() * outstanding);
    if (vxa::bench::CountingAllocations()) {
        // On every thread: the client, the framework, the models.
        state.counters["allocs/request"] =
            static_cast<double>(vxa::bench::AllocationCount() - allocationsBefore) / requests;
    }
}

template <typename R>
constexpr auto Read = Transfer<R, ReadOnce, ReadMany>;
template <typename R>
constexpr auto Write = Transfer<R, WriteOnce, WriteMany>;

template <typename Function>
void Register(const char* name, Function function)
{
    benchmark::RegisterBenchmark(name, function, name)->Arg(1)->Arg(64);
}

const bool kRegistered = [] {
    Register("ReadThroughDriver", Read<DriverRig>);
    Register("ReadBareForward", Read<BareRig>);
    Register("ReadDirectToUart", Read<DirectRig>);
    Register("WriteThroughDriver", Write<DriverRig>);
    Register("WriteBareForward", Write<BareRig>);
    Register("WriteDirectToUart", Write<DirectRig>);
    return true;
}();

}  // namespace
