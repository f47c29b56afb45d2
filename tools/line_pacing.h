// serve hands its terminal what the line brought at the pace the line
// brought it. The reader asks the device for up to a tenth of a second of
// the line at once, so the machine completes one read per burst of the
// receiver instead of one per FIFO's worth (each a hand-off between two of
// its threads), and then writes the bytes a FIFO's worth at a time, a
// FIFO's time at the line's rate apart. A client that reads the terminal as
// it fills sees the bytes come as from a real port: gpsd, whose probes read
// three times each, would otherwise wait three epochs for one probe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>

namespace vxa::tools {

// A 128-byte receive FIFO's worth.
inline constexpr size_t kLinePiece = 128;

// The bytes the line carries in a tenth of a second at baud, within
// [16, 4096]: a read of a busy line ends soon, and well within the driver's
// read limit down to 300 baud.
size_t LineReadLength(unsigned long baud);

// How long the line takes for count characters (a start bit, 8 data bits,
// a stop bit each).
std::chrono::microseconds LineTime(size_t count, unsigned long baud);

// Writes bytes in pieces of kLinePiece, pausing between two pieces for the
// line time of the first. pause returns false to drop the rest (the client
// has gone).
void WriteAtLinePace(std::span<const unsigned char> bytes, unsigned long baud,
                     const std::function<void(std::span<const unsigned char>)>& write,
                     const std::function<bool(std::chrono::microseconds)>& pause);

}  // namespace vxa::tools
