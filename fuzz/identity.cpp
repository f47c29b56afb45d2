// The node's enumerator name and hardware IDs, readable or not, of any text:
// device add builds the child's identity from them, and the child is
// created at start.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_machine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace vxa;
    fuzz::FuzzInput input(data, size);
    const uint8_t flags = input.Byte();
    std::optional<std::u16string> enumerator;
    if ((flags & 1) != 0) {
        enumerator = input.Text16(300);
    }
    std::optional<std::vector<std::u16string>> ids;
    if ((flags & 2) != 0) {
        ids.emplace();
        for (int count = input.Byte() % 6; count > 0; --count) {
            ids->push_back(input.Text16(300));
        }
    }
    fuzz::DriverLife life;
    life.setUp = [&](sim::SimMachine& machine) {
        machine.Hardware().receiver.enumeratorName = enumerator;
        machine.Hardware().receiver.hardwareIds = ids;
    };
    fuzz::LiveThrough(life);
    return 0;
}
