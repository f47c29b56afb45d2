// serve hands its terminal what the line brought at the pace the line
// brought it. The reader asks the device for up to a tenth of a second of
// the line at once, so the machine completes one read per burst of the
// receiver, once the line has been quiet for the driver's read interval.
// The read's completion routine puts its first FIFO's worth on the terminal
// where the machine completed it; the reader, woken once that has crossed
// the line, sends the next read and writes the rest a FIFO's worth at a
// time, a FIFO's time at the line's rate apart. A client that reads the
// terminal as it fills sees the bytes come in pieces as from a real port
// (gpsd, whose probes read three times each, would otherwise wait three
// epochs for one probe), for two wakes of serve's reader per burst.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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

// The terminal's side of the line: bytes go out a piece at a time, each once
// the one before has had its line time, in the order they were offered. A
// client that stops reading fills its terminal and then the pacer; what
// comes beyond kMostWaiting is lost, as a port's overrun loses it.
//
// Thread-safety: Offer may be called from any thread, also while Drain runs;
// Drain from one thread at a time.
class LinePacer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMostWaiting = 65536;
    // Puts bytes on the terminal without waiting; returns how many it took.
    using TryWrite = std::function<size_t(std::span<const unsigned char>)>;
    // Puts bytes on the terminal, waiting for a slow client if it must.
    using Write = std::function<void(std::span<const unsigned char>)>;
    // Waits until the time given (which may have come); false when the
    // rest is to be dropped. Called before every piece.
    using PauseUntil = std::function<bool(Clock::time_point)>;

    using Now = std::function<Clock::time_point()>;

    explicit LinePacer(TryWrite tryWrite, Now now = Clock::now)
        : tryWrite_(std::move(tryWrite)), now_(std::move(now))
    {
    }

    // Bytes a read brought: a piece goes out at once when the line
    // is free and nothing offered earlier still waits. Returns when Drain
    // is due for the rest; nothing when nothing waits or Drain is under way
    // and takes it.
    std::optional<Clock::time_point> Offer(std::span<const unsigned char> bytes, unsigned long baud);
    // Writes what waits, a piece each time the line is free, until nothing
    // does, also what is offered meanwhile.
    void Drain(unsigned long baud, const Write& write, const PauseUntil& pauseUntil);
    // Drops what waits (the client has gone).
    void Drop();
    // The bytes lost so far for want of room.
    size_t Overrun();

private:
    std::mutex mutex_;
    const TryWrite tryWrite_;
    const Now now_;
    std::deque<unsigned char> waiting_;
    size_t overrun_ = 0;
    Clock::time_point lineFreeAt_{};  // when the last piece has crossed the line
    bool draining_ = false;
};

}  // namespace vxa::tools
