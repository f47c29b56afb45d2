// The node's resource lists: any sequence of connection, interrupt and
// memory descriptors, with any connection IDs, through resource discovery,
// the Resource Hub opens and an open of the pass-through.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_machine.h"
#include "sim/board.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vxa;
    fuzz::FuzzInput input(data, size);
    std::vector<sim::ResourceSpec> resources;
    for (int count = input.Byte() % 9; count > 0; --count) {
        const auto kind = static_cast<sim::ResourceKind>(input.Byte() % 6);
        const uint8_t idForm = input.Byte();
        // Mostly the IDs the board wires (1 to 4), now and then any 64-bit one.
        const ULONGLONG id = idForm < 224 ? idForm % 5 : input.Number64();
        resources.push_back(sim::ResourceSpec{kind, id});
    }
    fuzz::DriverLife life;
    life.setUp = [&](sim::SimMachine& machine) {
        sim::SetResources(machine.Hardware().receiver, resources);
        machine.Devices().WireResources(resources);
    };
    life.running = [](sim::SimMachine&) { fuzz::OpenAndClose({}); };
    fuzz::LiveThrough(life);
    return 0;
}
