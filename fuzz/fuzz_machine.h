// A driver's life on a fresh simulated machine for one fuzz input: set up,
// load, add, start, what the target does, unload. A verifier breach, a hang
// or anything left alive after the unload ends the process, so libFuzzer
// keeps the input as a crash.
#pragma once

#include <functional>
#include <vector>

#include "sim/sim_machine.h"

namespace vxa::fuzz {

struct DriverLife {
    std::function<void(sim::SimMachine&)> setUp;     // before the load
    std::function<void(sim::SimMachine&)> running;   // after the start (skipped when the start failed)
    bool start = true;
};

void LiveThrough(const DriverLife& life);

// A device control the pass-through or the child is sent.
struct Control {
    ULONG code = 0;
    std::vector<UCHAR> input;
    ULONG outputLength = 0;
};

// Opens the pass-through by its DOS name, sends the controls (when the open
// succeeded) and closes it.
void OpenAndClose(const std::vector<Control>& controls);
// Sends the controls to the GPS-function child, as its upper driver would.
void SendToChild(sim::SimMachine& machine, const std::vector<Control>& controls);

}  // namespace vxa::fuzz
