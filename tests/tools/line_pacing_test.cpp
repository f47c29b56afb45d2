#include "tools/line_pacing.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace vxa::tools {
namespace {

using Clock = LinePacer::Clock;
using std::chrono::microseconds;

constexpr unsigned long kBaud = 921600;
constexpr microseconds kPieceTime(1388);  // 128 characters at 921600 baud

// A terminal and a clock the test moves: what went out, in which pieces,
// and when.
class PacedTerminal {
public:
    LinePacer pacer{[this](std::span<const unsigned char> bytes) { return TakeAtOnce(bytes); },
                    [this] { return now; }};
    Clock::time_point now{};
    size_t takesAtOnce = SIZE_MAX;  // what the terminal takes without waiting
    microseconds writeStall{0};     // how long a waiting write takes
    std::vector<size_t> pieces;
    std::vector<microseconds> piecesAt;
    std::vector<unsigned char> written;
    std::vector<microseconds> pausedUntil;
    size_t pauses = 0;  // the stop's looks, one before each piece

    void Drain(size_t pausesAllowed = SIZE_MAX, const std::function<void()>& duringPause = nullptr)
    {
        pacer.Drain(
            kBaud,
            [this](std::span<const unsigned char> piece) {
                Record(piece);
                now += writeStall;
            },
            [&](Clock::time_point until) {
                ++pauses;
                if (until > now) {
                    pausedUntil.push_back(Since(until));
                    now = until;
                }
                if (duringPause) {
                    duringPause();
                }
                return pauses <= pausesAllowed;
            });
    }

    static microseconds Since(Clock::time_point at)
    {
        return std::chrono::duration_cast<microseconds>(at - Clock::time_point{});
    }

private:
    size_t TakeAtOnce(std::span<const unsigned char> bytes)
    {
        const size_t taken = std::min(bytes.size(), takesAtOnce);
        if (taken != 0) {
            Record(bytes.first(taken));
        }
        return taken;
    }
    void Record(std::span<const unsigned char> piece)
    {
        pieces.push_back(piece.size());
        piecesAt.push_back(Since(now));
        written.insert(written.end(), piece.begin(), piece.end());
    }
};

std::vector<unsigned char> Counting(size_t length, unsigned char first = 0)
{
    std::vector<unsigned char> bytes(length);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// The receiver's epoch at 921600 baud: the first piece at once from where
// the read completed, the other two from the reader, each a piece's line
// time after the one before; nothing lost or reordered.
TEST(LinePacer, AReadGoesOutAFifoAtATimeAtTheLinesPace)
{
    PacedTerminal terminal;
    const std::vector<unsigned char> epoch = Counting(381);
    const std::optional<Clock::time_point> due = terminal.pacer.Offer(epoch, kBaud);
    EXPECT_EQ(terminal.pieces, (std::vector<size_t>{128}));
    ASSERT_TRUE(due.has_value());
    EXPECT_EQ(PacedTerminal::Since(*due), kPieceTime);

    terminal.now = *due;
    terminal.Drain();
    EXPECT_EQ(terminal.pieces, (std::vector<size_t>{128, 128, 125}));
    EXPECT_EQ(terminal.piecesAt, (std::vector<microseconds>{microseconds(0), kPieceTime, 2 * kPieceTime}));
    EXPECT_EQ(terminal.written, epoch);

    // A short read goes out whole, and leaves the reader nothing to do.
    PacedTerminal short_;
    EXPECT_FALSE(short_.pacer.Offer(Counting(96), 9600).has_value());
    EXPECT_EQ(short_.pieces, (std::vector<size_t>{96}));
}

// Bytes go out in the order they came, whoever writes them: a read that
// completes while the line is busy, or while the reader writes, or that the
// terminal takes only in part, waits behind what came before.
TEST(LinePacer, LaterBytesWaitBehindEarlierOnes)
{
    PacedTerminal terminal;
    terminal.takesAtOnce = 50;
    const std::optional<Clock::time_point> first = terminal.pacer.Offer(Counting(100), kBaud);
    EXPECT_EQ(terminal.pieces, (std::vector<size_t>{50}));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(PacedTerminal::Since(*first), microseconds(542));  // the 50 characters' line time

    // The line is still busy with them: nothing goes out at once.
    terminal.now += microseconds(100);
    const std::optional<Clock::time_point> second = terminal.pacer.Offer(Counting(200, 100), kBaud);
    EXPECT_EQ(terminal.pieces, (std::vector<size_t>{50}));
    EXPECT_EQ(second, first);

    terminal.now = *first;
    bool offeredDuringDrain = false;
    terminal.Drain(SIZE_MAX, [&] {
        if (!offeredDuringDrain) {
            offeredDuringDrain = true;
            EXPECT_FALSE(terminal.pacer.Offer(Counting(30, 44), kBaud).has_value());  // the drain takes it
        }
    });
    EXPECT_EQ(terminal.pieces, (std::vector<size_t>{50, 128, 128, 24}));
    std::vector<unsigned char> expected = Counting(300);
    const std::vector<unsigned char> late = Counting(30, 44);
    expected.insert(expected.end(), late.begin(), late.end());
    EXPECT_EQ(terminal.written, expected);

    // Once drained, the next read's first piece goes out at once again.
    terminal.now += kPieceTime;
    terminal.takesAtOnce = SIZE_MAX;
    EXPECT_FALSE(terminal.pacer.Offer(Counting(10), kBaud).has_value());
    EXPECT_EQ(terminal.pieces.back(), 10u);
}

// The stop is looked at before every piece, also when a client that reads
// slowly has stalled the writes past the line's pace.
TEST(LinePacer, TheRestIsDroppedOnceThePauseSaysTheClientHasGone)
{
    for (const microseconds stall : {microseconds(0), microseconds(2000000)}) {
        PacedTerminal terminal;
        terminal.takesAtOnce = 0;
        terminal.writeStall = stall;
        terminal.pacer.Offer(Counting(381), kBaud);
        terminal.Drain(1);
        EXPECT_EQ(terminal.pieces, (std::vector<size_t>{128})) << stall.count() << " us stall";
        // Nothing is left for a later drain.
        terminal.Drain();
        EXPECT_EQ(terminal.pieces, (std::vector<size_t>{128})) << stall.count() << " us stall";
    }
}

// A client that reads nothing: what its terminal and the pacer have no room
// for is lost and counted, what was kept goes out in order.
TEST(LinePacer, WhatComesBeyondTheRoomIsLostAsAnOverrun)
{
    PacedTerminal terminal;
    terminal.takesAtOnce = 0;
    const std::vector<unsigned char> bytes = Counting(LinePacer::kMostWaiting + 1000);
    terminal.pacer.Offer(std::span(bytes).first(1000), kBaud);
    terminal.pacer.Offer(std::span(bytes).subspan(1000), kBaud);
    EXPECT_EQ(terminal.pacer.Overrun(), 1000u);
    terminal.Drain();
    EXPECT_EQ(terminal.written, std::vector<unsigned char>(bytes.begin(), bytes.end() - 1000));
}

// A tenth of a second of the line, so a busy line's read ends soon, and
// within the driver's 1.1-second read limit even at 300 baud.
TEST(LinePacing, AReadAsksForATenthOfASecondOfTheLine)
{
    const struct {
        unsigned long baud;
        size_t length;
    } cases[] = {{300, 16}, {9600, 96}, {115200, 1152}, {921600, 4096}, {0, 16}};
    for (const auto& c : cases) {
        EXPECT_EQ(LineReadLength(c.baud), c.length) << c.baud << " baud";
        EXPECT_LT(LineTime(LineReadLength(c.baud), c.baud), std::chrono::milliseconds(1100)) << c.baud << " baud";
    }
}

}  // namespace
}  // namespace vxa::tools
