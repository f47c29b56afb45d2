// The built-in demo: the driver's life on the default board, told as a
// story in virtual time. The device starts, a GNSS program opens the
// pass-through, powers the receiver over the GPIO control codes and reads
// its NMEA sentences, decoded into positions; the system sleeps and wakes
// while the location-sensor model on the child hears of it; the program
// closes and the driver unloads with nothing left behind.
#pragma once

#include <iosfwd>

#include "tools/runner.h"

namespace vxa::tools {

// Exit status 0 when every step did what the story says and the verifier
// saw no breach, 1 otherwise.
int RunDemo(const RunOptions& options, std::ostream& out);

}  // namespace vxa::tools
