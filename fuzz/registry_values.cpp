// Every registry value the driver reads, of any type and length, through the
// driver's own configuration code: device add (hardware key or Parameters
// key, radio-management key) and the re-read at an open.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_machine.h"
#include "platform/host/client.h"
#include "sim/board.h"
#include "sim/registry_setup.h"

namespace {

struct Value {
    int key;  // 0 hardware key, 1 Parameters key, 2 radio-management key
    const char* name;
};
constexpr Value kValues[] = {
    {0, "ResourceConfig"}, {0, "ResSeqEnforceCriteria"}, {0, "ComPortToUse"},  {0, "SymbolicName"},
    {1, "ResourceConfig"}, {1, "ResSeqEnforceCriteria"}, {1, "ComPortToUse"},  {2, "AsicBaudRate"},
    {2, "DelayGpioWrite"}, {2, "DelayComClose"},         {2, "FlushUARTOnOpen"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vxa;
    fuzz::FuzzInput input(data, size);
    const uint8_t flags = input.Byte();
    std::vector<std::pair<Value, RegistryValue>> values;
    for (const Value& value : kValues) {
        if (input.Byte() % 2 == 0) {
            continue;
        }
        RegistryValue stored;
        stored.type = input.Byte() % 12;  // REG_NONE to REG_QWORD
        stored.data = input.Bytes(1024);
        values.emplace_back(value, std::move(stored));
    }
    fuzz::DriverLife life;
    life.start = (flags & 2) != 0;
    life.running = [](sim::SimMachine&) { fuzz::OpenAndClose({}); };
    life.setUp = [&](sim::SimMachine& machine) {
        RegistryStore& registry = machine.Host().Registry();
        const std::string keys[] = {sim::HardwareKeyPath(sim::kReceiverInstancePath), sim::kParametersKeyPath,
                                    sim::kRadioKeyPath};
        for (const std::string& key : keys) {
            sim::CreateKeyWithParents(registry, key);
        }
        if ((flags & 1) != 0) {
            sim::RegDeny(registry, keys[0]);  // the Parameters key serves instead
        }
        for (const auto& [value, stored] : values) {
            registry.SetValue(keys[value.key], value.name, stored);
        }
    };
    fuzz::LiveThrough(life);
    return 0;
}
