// A COM port backed by a real tty: a pseudo-terminal pair whose far side
// plays a receiver that sends NMEA. In real time, since the tty is real:
// the driver attaches the port in COM-port mode, the client's serial control
// codes reach the tty as termios settings, its write comes out on the far
// side, its reads deliver whole sentences with valid checksums, and closing
// the far side for good removes the port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial.h"
#include "sim/hw/nmea.h"
#include "tests/sim/driver_fixture.h"

namespace vxa::sim {
namespace {

using test::StressIoPtr;

template <typename Record>
std::vector<UCHAR> BytesOf(const Record& record)
{
    const auto* bytes = reinterpret_cast<const UCHAR*>(&record);
    return std::vector<UCHAR>(bytes, bytes + sizeof(Record));
}

// The far side of the pty: sends one epoch of sentences every 100 ms, as a
// receiver at 10 Hz does, and keeps what the host wrote.
class NmeaGenerator {
public:
    explicit NmeaGenerator(int master) : master_(master), thread_([this] { Run(); }) {}
    ~NmeaGenerator() { Stop(); }

    void Stop()
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    std::string Received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void Run()
    {
        Ticks utc = kDefaultStartTime;
        while (!stop_.load()) {
            const std::string epoch = hw::nmea::EpochText(hw::nmea::TrajectoryAt(utc));
            utc += kTicksPerSecond;
            (void)!::write(master_, epoch.data(), epoch.size());
            // The device's own pace, and what the host sent meanwhile.
            pollfd in{master_, POLLIN, 0};
            if (::poll(&in, 1, 100) > 0 && (in.revents & POLLIN) != 0) {
                char buffer[256];
                const ssize_t n = ::read(master_, buffer, sizeof buffer);
                if (n > 0) {
                    std::lock_guard lock(mutex_);
                    received_.append(buffer, static_cast<size_t>(n));
                }
            }
        }
    }

    const int master_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

class DriverOverTtyTest : public test::DriverTest {
protected:
    void SetUp() override
    {
        options_.clock = ClockMode::Real;
        DriverTest::SetUp();
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
            GTEST_SKIP() << "no pseudo-terminals here: " << std::strerror(errno);
        }
        slavePath_ = ::ptsname(master_);
        SetUpBoard();
        machine().Registry().SetValue(sim_->Hardware().receiver.hardwareKeyPath, "ResourceConfig",
                                      RegistryStore::Binary({4}));
        hw::ComPortOptions options;
        options.label = "GNSS";
        options.ttyPath = slavePath_;
        std::string error;
        port_ = sim_->Devices().AddComPort(options, false, &error);
        ASSERT_NE(port_, nullptr) << error;
        port_->SetTtyGoneHandler([this] { sim_->SystemWorker().Post([this] { port_->Remove(); }); });
        ASSERT_EQ(sim_->SystemWorker().RunAndWait([this] { port_->Arrive(); }, "the tty port's arrival"),
                  WaitResult::Signaled);
        StartDriver();
    }

    void TearDown() override
    {
        generator_.reset();
        DriverTest::TearDown();
        if (master_ >= 0) {
            ::close(master_);
        }
    }

    StressIoPtr SendAndWait(IoMajor major, ULONG code, std::vector<UCHAR> input, ULONG outputLength)
    {
        StressIoPtr io = book_->Send(*device_, file_, major, code, std::move(input), outputLength);
        EXPECT_EQ(io->done.Wait(machine().Clock().Now() + 10 * kTicksPerSecond, "a request through the tty"),
                  WaitResult::Signaled);
        return io;
    }

    // The slave's settings as any opener of the tty sees them.
    termios SlaveSettings()
    {
        termios settings{};
        const int fd = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_EQ(::tcgetattr(fd, &settings), 0);
            ::close(fd);
        }
        return settings;
    }

    int master_ = -1;
    std::string slavePath_;
    std::unique_ptr<NmeaGenerator> generator_;
    hw::ComPort* port_ = nullptr;
};

TEST_F(DriverOverTtyTest, ControlCodesBecomeTermiosSettings)
{
    ASSERT_EQ(OpenPassThrough(), STATUS_SUCCESS);
    const ULONG rate = 57600;
    EXPECT_EQ(SendAndWait(IoMajor::DeviceControl, IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(rate), 0)->status,
              STATUS_SUCCESS);
    const SERIAL_LINE_CONTROL sevenOddTwo{STOP_BITS_2, ODD_PARITY, 7};
    EXPECT_EQ(SendAndWait(IoMajor::DeviceControl, IOCTL_SERIAL_SET_LINE_CONTROL, BytesOf(sevenOddTwo), 0)->status,
              STATUS_SUCCESS);
    const SERIAL_CHARS chars{0, 0, 0, 0, 0x11, 0x13};
    EXPECT_EQ(SendAndWait(IoMajor::DeviceControl, IOCTL_SERIAL_SET_CHARS, BytesOf(chars), 0)->status,
              STATUS_SUCCESS);
    SERIAL_HANDFLOW handflow{};
    handflow.ControlHandShake = SERIAL_CTS_HANDSHAKE;
    handflow.FlowReplace = SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_RECEIVE;
    handflow.XonLimit = 64;
    handflow.XoffLimit = 64;
    EXPECT_EQ(SendAndWait(IoMajor::DeviceControl, IOCTL_SERIAL_SET_HANDFLOW, BytesOf(handflow), 0)->status,
              STATUS_SUCCESS);

    const termios settings = SlaveSettings();
    EXPECT_EQ(::cfgetospeed(&settings), static_cast<speed_t>(B57600));
    // A pty keeps eight bits without parity whatever it is told (the
    // kernel's own rule for pseudo-terminals); the odd-parity choice and the
    // stop bits it does keep.
    EXPECT_NE(settings.c_cflag & PARODD, 0u);
    EXPECT_NE(settings.c_cflag & CSTOPB, 0u);
    EXPECT_NE(settings.c_cflag & CRTSCTS, 0u);
    EXPECT_NE(settings.c_iflag & IXOFF, 0u);
    EXPECT_EQ(settings.c_iflag & IXON, 0u);
    EXPECT_EQ(settings.c_cc[VSTART], 0x11);
    EXPECT_EQ(settings.c_cc[VSTOP], 0x13);
    device_->Close(file_);
}

TEST_F(DriverOverTtyTest, ClientReadsWholeSentencesFromTheFarSideAndThePortGoesWithIt)
{
    generator_ = std::make_unique<NmeaGenerator>(master_);
    ASSERT_EQ(OpenPassThrough(), STATUS_SUCCESS);
    const ULONG rate = 115200;
    EXPECT_EQ(SendAndWait(IoMajor::DeviceControl, IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(rate), 0)->status,
              STATUS_SUCCESS);
    // Reads drop what came before the first write of the run of opens.
    EXPECT_EQ(SendAndWait(IoMajor::Write, 0, {'\r', '\n'}, 0)->status, STATUS_SUCCESS);

    std::string text;
    size_t valid = 0;
    for (int read = 0; read < 40 && valid < 8; ++read) {
        const StressIoPtr io = SendAndWait(IoMajor::Read, 0, {}, 512);
        ASSERT_TRUE(NT_SUCCESS(io->status)) << test::StatusText(io->status);
        text.append(io->output.begin(), io->output.end());
        valid = 0;
        // Whole sentences only: from a '$' after a line end to the next line end.
        for (size_t start = text.find("\n$"); start != std::string::npos; start = text.find("\n$", start + 1)) {
            const size_t end = text.find("\r\n", start + 1);
            if (end == std::string::npos) {
                break;
            }
            const std::string sentence = text.substr(start + 1, end + 2 - (start + 1));
            EXPECT_TRUE(hw::nmea::ChecksumValid(sentence)) << sentence;
            ++valid;
        }
    }
    EXPECT_GE(valid, 8u) << text;
    generator_->Stop();
    EXPECT_NE(generator_->Received().find("\r\n"), std::string::npos) << "the write never reached the far side";

    // The far side goes for good: the pty's path with it, and the port.
    ::close(master_);
    master_ = -1;
    bool present = true;
    for (int look = 0; look < 100 && present; ++look) {
        ASSERT_EQ(sim_->SystemWorker().RunAndWait([&] { present = port_->Present(); }, "a look at the port"),
                  WaitResult::Signaled);
        if (present) {
            machine().Clock().SleepFor(50 * kTicksPerMillisecond, "the tty's hang-up to be noticed");
        }
    }
    EXPECT_FALSE(present) << "the port stayed after its tty went away";
    EXPECT_EQ(SendAndWait(IoMajor::Read, 0, {}, 16)->status, STATUS_DEVICE_NOT_CONNECTED);
    device_->Close(file_);
}

}  // namespace
}  // namespace vxa::sim
