// The pass-through's cost per request: a read or a write forwarded by the
// driver against the same request sent by a client straight to the UART
// model, one at a time and with 64 outstanding. The receiver chip runs, so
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

#include "driver/ioctl.h"
#include "platform/host/client.h"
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

template <typename R>
void Read(benchmark::State& state, const char* name)
{
    R rig;
    ClientFile& client = rig.Client();
    const int outstanding = static_cast<int>(state.range(0));
    const InstructionCount count(state, name);
    for (auto _ : state) {
        if (outstanding == 1) {
            benchmark::DoNotOptimize(ReadOnce(client));
        } else {
            ReadMany(client, outstanding);
        }
    }
    state.SetItemsProcessed(state.iterations() * outstanding);
}

template <typename R>
void Write(benchmark::State& state, const char* name)
{
    R rig;
    ClientFile& client = rig.Client();
    const int outstanding = static_cast<int>(state.range(0));
    const InstructionCount count(state, name);
    for (auto _ : state) {
        if (outstanding == 1) {
            benchmark::DoNotOptimize(WriteOnce(client));
        } else {
            WriteMany(client, outstanding);
        }
    }
    state.SetItemsProcessed(state.iterations() * outstanding);
}

template <typename Function>
void Register(const char* name, Function function)
{
    benchmark::RegisterBenchmark(name, function, name)->Arg(1)->Arg(64);
}

const bool kRegistered = [] {
    Register("ReadThroughDriver", Read<DriverRig>);
    Register("ReadDirectToUart", Read<DirectRig>);
    Register("WriteThroughDriver", Write<DriverRig>);
    Register("WriteDirectToUart", Write<DirectRig>);
    return true;
}();

}  // namespace
