#include "tools/line_pacing.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace vxa::tools {
namespace {

struct PacedRun {
    std::vector<size_t> pieces;
    std::vector<std::chrono::microseconds> pauses;
    std::vector<unsigned char> written;
};

PacedRun Pace(size_t length, unsigned long baud, size_t pausesAllowed = SIZE_MAX)
{
    std::vector<unsigned char> bytes(length);
    std::iota(bytes.begin(), bytes.end(), static_cast<unsigned char>(0));
    PacedRun run;
    WriteAtLinePace(
        bytes, baud,
        [&](std::span<const unsigned char> piece) {
            run.pieces.push_back(piece.size());
            run.written.insert(run.written.end(), piece.begin(), piece.end());
        },
        [&](std::chrono::microseconds time) {
            run.pauses.push_back(time);
            return run.pauses.size() <= pausesAllowed;
        });
    return run;
}

// The receiver's epoch at 921600 baud: three pieces, each after the line
// time of the one before, nothing lost or reordered.
TEST(LinePacing, AReadGoesOutAFifoAtATimeAtTheLinesPace)
{
    const PacedRun run = Pace(381, 921600);
    EXPECT_EQ(run.pieces, (std::vector<size_t>{128, 128, 125}));
    EXPECT_EQ(run.pauses, (std::vector<std::chrono::microseconds>(2, std::chrono::microseconds(1388))));
    std::vector<unsigned char> expected(381);
    std::iota(expected.begin(), expected.end(), static_cast<unsigned char>(0));
    EXPECT_EQ(run.written, expected);

    const PacedRun small = Pace(96, 9600);
    EXPECT_EQ(small.pieces, (std::vector<size_t>{96}));
    EXPECT_TRUE(small.pauses.empty());
}

TEST(LinePacing, TheRestIsDroppedOnceThePauseSaysTheClientHasGone)
{
    const PacedRun run = Pace(381, 921600, 0);
    EXPECT_EQ(run.pieces, (std::vector<size_t>{128}));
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
