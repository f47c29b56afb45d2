// Counts the program's heap allocations (every operator new, on every
// thread), so a benchmark can report how many its requests cost. Counting
// is off in sanitizer builds, whose runtimes own operator new.
#pragma once

#include <cstddef>

namespace vxa::bench {

// Allocations so far; 0 when counting is off.
size_t AllocationCount();
bool CountingAllocations();

}  // namespace vxa::bench
