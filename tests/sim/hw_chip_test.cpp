/*
 * Puts a simulated receiver chip behind UART and GPIO models and checks what it sends, holds back
 * and records as the machine's clock moves on. The ChipTest fixture opens the UART and makes reads
 * return at once, so a test sets the two power lines, advances the clock, drains the bytes that
 * arrived and splits them into sentences. The waits are chosen against the chip's beat: a first
 * epoch half a second after power-up and another each second after that. The sentence formatter,
 * the trajectory and the deadline arithmetic are also called directly, without the UART.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/gpio.h"
#include "sim/hw/hardware.h"
#include "sim/hw/nmea.h"
#include "sim/hw/receiver_chip.h"
#include "tests/sim/hw_client.h"
#include "tests/support/fixture.h"

namespace vxa::test {
namespace {

using sim::hw::Hardware;
namespace nmea = sim::hw::nmea;

// Splits at CR LF and leaves the pair out. Text after the last pair is dropped, so a sentence
// still on its way does not count.
std::vector<std::string> Lines(const std::vector<UCHAR>& bytes)
{
    std::vector<std::string> lines;
    std::string text(bytes.begin(), bytes.end());
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

class ChipTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        hardware_ = std::make_unique<Hardware>(machine());
        std::shared_ptr<IoFile> file;
        ASSERT_EQ(hardware_->Uart().Open({}, &file), STATUS_SUCCESS);
        uart_ = std::make_unique<IoClient>(machine(), hardware_->Uart(), file);
        ASSERT_EQ(uart_->Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{921600}).status, STATUS_SUCCESS);
        // An interval of all ones with both read totals zero makes a read complete at once with
        // whatever is queued, even nothing. Drain depends on it.
        const SERIAL_TIMEOUTS immediate{0xFFFFFFFF, 0, 0, 0, 0};
        ASSERT_EQ(uart_->Set(IOCTL_SERIAL_SET_TIMEOUTS, immediate).status, STATUS_SUCCESS);
        // The input queue holds as much as Drain asks for, so one read can empty it.
        ASSERT_EQ(uart_->Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{24576, 8192}).status, STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // A failed open leaves SetUp before uart_ exists, and TearDown still runs. The close needs
        // the client's file, and the client refers to the hardware's UART, so the order is close,
        // client, hardware.
        if (uart_) {
            hardware_->Uart().Close(uart_->SharedFile());
        }
        uart_.reset();
        hardware_.reset();
        MachineTest::TearDown();
    }
    // The millisecond spent here counts towards the waits that follow a power-up.
    void Power(bool reset, bool standby)
    {
        hardware_->Gpio().DriveLevel(Hardware::kResetPin, reset);
        hardware_->Gpio().DriveLevel(Hardware::kStandbyPin, standby);
        Advance(machine(), Ms(1));
    }
    std::vector<UCHAR> Drain() { return uart_->StartRead(24576)->Wait().output; }

    std::unique_ptr<Hardware> hardware_;
    std::unique_ptr<IoClient> uart_;
};

TEST_F(ChipTest, RunsOnlyWhileBothLinesAreHigh)
{
    const struct {
        bool reset;
        bool standby;
        bool runs;
    } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const auto& c : cases) {
        Power(c.reset, c.standby);
        // Empties the queue before the three seconds begin, so that earlier output cannot pass for
        // new output.
        Drain();
        Advance(machine(), 3 * kTicksPerSecond);
        EXPECT_EQ(hardware_->Chip().Running(), c.runs);
        EXPECT_EQ(Drain().empty(), !c.runs) << "reset " << c.reset << ", standby " << c.standby;
        Power(false, false);
    }
}

TEST_F(ChipTest, OneEpochOfValidSentencesEachSecond)
{
    Power(true, true);
    // With the millisecond in Power this is 491 ms after power-up, just short of the first epoch.
    // The drains below fall at 1491, 2491 and 3491 ms, each after one more epoch: those of 500,
    // 1500 and 2500 ms.
    Advance(machine(), Ms(490));
    EXPECT_TRUE(Drain().empty()) << "the first epoch comes half a second after power-up";
    for (int second = 0; second < 3; ++second) {
        Advance(machine(), kTicksPerSecond);
        const std::vector<std::string> lines = Lines(Drain());
        // A GSV sentence carries up to four satellites, so three of them mean nine to twelve in
        // view.
        ASSERT_EQ(lines.size(), 6u) << "GGA, RMC, GSA and three GSV";
        EXPECT_EQ(lines[0].substr(0, 7), "$GPGGA,");
        EXPECT_EQ(lines[1].substr(0, 7), "$GPRMC,");
        EXPECT_EQ(lines[2].substr(0, 7), "$GPGSA,");
        EXPECT_EQ(lines[3].substr(0, 7), "$GPGSV,");
        for (const std::string& line : lines) {
            EXPECT_TRUE(nmea::ChecksumValid(line)) << line;
        }
        EXPECT_EQ(nmea::TimeField(lines[0]), nmea::TimeField(lines[1]));
    }
    EXPECT_EQ(hardware_->Chip().Epochs(), 3u);
}

// A fix at the edges of the fields: minutes that round up to a whole
// degree, the southern and western hemispheres, a negative altitude, a
// speed and a course that round up, three-digit azimuths and a GSV message
// that is not full.
TEST(NmeaTest, EpochTextFormatsEveryFieldAsTheReceiverDoes)
{
    nmea::Fix fix{};
    fix.utc = *JoinTime(CalendarTime{2026, 3, 7, 9, 5, 4});
    // 0.999999999 of a degree is 59.99999994 minutes, which prints as 60.0000 at four decimals.
    // The carry must give 3400.0000, not 3360.0000.
    fix.latitude = -33.999999999;
    fix.longitude = -0.5;
    // -12.25 lies exactly between two tenths and is expected as -12.2, the even one. Below, 0.005
    // knots becomes 0.01 and the course 359.96 becomes 360.0, not 0.0.
    fix.altitude = -12.25;
    fix.speedKnots = 0.005;
    fix.course = 359.96;
    // Number, elevation, azimuth and signal strength, in the order GSV prints them. Five
    // satellites make two messages, of four and one.
    fix.satellites = {{7, 45, 5, 40}, {12, 30, 270, 33}, {3, 9, 90, 21}, {30, 5, 359, 18}, {21, 2, 180, 12}};
    // The first three of the list count as used: GGA shows 03, and GSA names 07, 12 and 03.
    fix.used = 3;
    EXPECT_EQ(nmea::EpochText(fix),
              "$GPGGA,090504.00,3400.0000,S,00030.0000,W,1,03,0.9,-12.2,M,47.9,M,,*73\r\n"
              "$GPRMC,090504.00,A,3400.0000,S,00030.0000,W,0.01,360.0,070326,,,A*69\r\n"
              "$GPGSA,A,3,07,12,03,,,,,,,,,,1.6,0.9,1.3*39\r\n"
              "$GPGSV,2,1,05,07,45,005,40,12,30,270,33,03,09,090,21,30,05,359,18*7D\r\n"
              "$GPGSV,2,2,05,21,02,180,12*47\r\n");
}

TEST_F(ChipTest, TrajectoryIsSmoothAndBelievable)
{
    const Ticks start = machine().Clock().Now();
    nmea::Fix previous = nmea::TrajectoryAt(start);
    for (int second = 1; second <= 600; ++second) {
        nmea::Fix fix = nmea::TrajectoryAt(start + second * kTicksPerSecond);
        // A degree of latitude is about 111320 m. A degree of longitude shrinks with the cosine of
        // the latitude, and 0.677 is that cosine near 47.4 degrees.
        const double northMetres = (fix.latitude - previous.latitude) * 111320.0;
        const double eastMetres = (fix.longitude - previous.longitude) * 111320.0 * 0.677;
        const double step = std::sqrt(northMetres * northMetres + eastMetres * eastMetres);
        // The samples are a second apart, so the speed in metres per second is also the distance
        // expected, within 0.2 m. One metre per second is 1.943844 knots.
        EXPECT_NEAR(step, fix.speedKnots / 1.943844, 0.2) << "second " << second;
        EXPECT_NEAR(fix.altitude, 410, 3.01);
        previous = fix;
    }
}

TEST_F(ChipTest, HoldsItsOutputWhileRtsIsLow)
{
    // Puts RTS under the host's manual control, so that the two requests below decide its level.
    const SERIAL_HANDFLOW manual{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 100, 100};
    ASSERT_EQ(uart_->Set(IOCTL_SERIAL_SET_HANDFLOW, manual).status, STATUS_SUCCESS);
    ASSERT_EQ(uart_->Control(IOCTL_SERIAL_CLR_RTS).status, STATUS_SUCCESS);
    Power(true, true);
    Advance(machine(), Ms(1500));
    EXPECT_TRUE(Drain().empty());
    // The empty read alone could also mean lost characters; a count of zero shows that the chip
    // never sent them.
    EXPECT_EQ(hardware_->Chip().SentCount(), 0u);
    ASSERT_EQ(uart_->Control(IOCTL_SERIAL_SET_RTS).status, STATUS_SUCCESS);
    Advance(machine(), Ms(100));
    const std::vector<std::string> lines = Lines(Drain());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].substr(0, 7), "$GPGGA,") << "the held epoch goes out whole";
}

TEST_F(ChipTest, ReplaysAFileOneEpochPerSecond)
{
    hardware_->Chip().ReplayText(
        "$GPGGA,120000.00,4700.0000,N,00800.0000,E,1,08,0.9,400.0,M,47.9,M,,*4A\n"
        "$GPGSA,A,3,01,02,,,,,,,,,,,1.0,0.9,1.0*00\n"
        "\n"
        "$GPRMC,120001.00,A,4700.0000,N,00800.0000,E,0.0,0.0,010126,,,A*00\r\n"
        "$GPGGA,120001.00,4700.0000,N,00800.0000,E,1,08,0.9,400.0,M,47.9,M,,*4B\n");
    Power(true, true);
    Advance(machine(), Ms(1100));
    // Lines splits at CR LF, so two lines here mean that the text's bare LF went out as CR LF and
    // that the empty line was not sent. GSA has no time of its own and stays with the GGA before
    // it.
    std::vector<std::string> first = Lines(Drain());
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].substr(0, 7), "$GPGSA,");
    Advance(machine(), kTicksPerSecond);
    std::vector<std::string> second = Lines(Drain());
    ASSERT_EQ(second.size(), 2u) << "RMC and GGA of 12:00:01 are one epoch";
    EXPECT_EQ(second[0].substr(0, 7), "$GPRMC,");
    Advance(machine(), 3 * kTicksPerSecond);
    EXPECT_TRUE(Drain().empty()) << "nothing after the end of the file";

    hardware_->Chip().EmitNothing();
    // A fresh power-up would otherwise bring an epoch after half a second, so three silent seconds
    // show EmitNothing at work.
    Power(false, false);
    Power(true, true);
    Advance(machine(), 3 * kTicksPerSecond);
    EXPECT_TRUE(Drain().empty());
}

TEST_F(ChipTest, RecordsWhatTheHostWrites)
{
    const std::vector<UCHAR> command = Bytes("$PVXA,RESET*00\r\n");
    EXPECT_EQ(uart_->StartWrite(command)->Wait().status, STATUS_SUCCESS);
    EXPECT_EQ(hardware_->Chip().Received(), command);

    // The UART still sends at 921600, so one character is recorded, but not the one sent.
    hardware_->Chip().SetBaudRate(115200);
    EXPECT_EQ(uart_->StartWrite(Bytes("A"))->Wait().status, STATUS_SUCCESS);
    const std::vector<UCHAR> received = hardware_->Chip().Received();
    ASSERT_EQ(received.size(), command.size() + 1);
    EXPECT_NE(received.back(), 'A') << "read at the chip's own rate";
}

// Each epoch is due one second after the one before, however late its timer
// ran: in real time a timer fires a little late every time, and counting
// from the firing would add that up until a second of the GGA time is
// skipped. An hour of epochs, each fired 0.2 ms late, keeps every second.
TEST(ChipEpochs, ADeadlineFollowsTheLastDeadlineNotTheFiringTime)
{
    const Ticks late = kTicksPerSecond / 5000;
    // From here it takes two thirds of a second of added lateness to skip a second. At 0.2 ms an
    // epoch that is reached after about 3334 epochs, so 3600 are enough to show a drift.
    Ticks due = 3 * kTicksPerSecond + kTicksPerSecond / 3;  // powered up a third into a second
    Ticks previousSecond = due / kTicksPerSecond;
    for (int epoch = 0; epoch < 3600; ++epoch) {
        due = sim::hw::NextEpochDeadline(due, due + late);
        ASSERT_EQ(due / kTicksPerSecond, previousSecond + 1) << "epoch " << epoch;
        previousSecond = due / kTicksPerSecond;
    }
    // After a stall longer than an epoch the missed ones are skipped, and
    // the next stays on the same beat.
    EXPECT_EQ(sim::hw::NextEpochDeadline(due, due + 5 * kTicksPerSecond / 2), due + 3 * kTicksPerSecond);
}

}  // namespace
}  // namespace vxa::test
