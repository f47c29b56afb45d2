/*
 * Opens serial and GPIO connections by their resource hub names and checks that requests sent
 * through those opens reach the simulated controllers. HubTest builds a Hardware on the machine
 * and resolves each name through the machine's namespace; the device found there answers the open
 * and must also get the Close. GpioTest turns a connection ID into such a name and wraps the open
 * file in an IoClient for sending control codes. The effects are then read from the Hardware side,
 * as call counts, pin levels and the chip's inputs.
 */
#include <gtest/gtest.h>

#include "platform/gpio.h"
#include "platform/host/text.h"
#include "sim/hw/hardware.h"
#include "tests/sim/hw_client.h"
#include "tests/support/fixture.h"

namespace vxa::test {
namespace {

using sim::hw::GpioOperation;
using sim::hw::Hardware;

class HubTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // Comes after the base set-up, because the constructor takes the machine that MachineTest
        // provides.
        hardware_ = std::make_unique<Hardware>(machine());
    }
    void TearDown() override
    {
        // Reverse of SetUp: the hardware must go while the machine it was built on still exists.
        hardware_.reset();
        MachineTest::TearDown();
    }
    // Opens a name as an I/O target does: through the namespace.
    NTSTATUS OpenByName(const std::u16string& name, ACCESS_MASK access, ULONG share, std::shared_ptr<IoFile>* file,
                        IoDevice** device)
    {
        // The match yields both the device and the part of the name left over. That remainder goes
        // to Open and picks the connection, so one device can serve every ID.
        std::optional<NameMatch> match = machine().Namespace().Find(name);
        if (!match) {
            // Neither out-parameter is written here, so a caller may use them only after a status
            // that shows the name was found.
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        *device = static_cast<IoDevice*>(match->device->PlatformData);
        IoOpenParameters parameters;
        parameters.remainingPath = match->remainingPath;
        parameters.desiredAccess = access;
        parameters.shareAccess = share;
        return (*device)->Open(parameters, file);
    }
    std::unique_ptr<Hardware> hardware_;
};

TEST_F(HubTest, ConnectionIdsLeadToTheirControllers)
{
    std::shared_ptr<IoFile> uart;
    IoDevice* device = nullptr;
    ASSERT_EQ(OpenByName(u"\\Device\\RESOURCE_HUB\\0000000000000001", STANDARD_RIGHTS_ALL, 0, &uart, &device),
              STATUS_SUCCESS);
    // PlatformData is read back as an IoDevice pointer in OpenByName, so the controller is
    // converted to that base before the addresses are compared.
    EXPECT_EQ(uart->fileObject.DeviceObject->PlatformData, static_cast<IoDevice*>(&hardware_->Uart()))
        << "the open belongs to the serial controller";
    EXPECT_EQ(hardware_->Uart().OpenCount(), 1u);

    // Requests sent to the hub reach the controller.
    IoClient client(machine(), *device, uart);
    // The rate comes back as a little-endian ULONG: 0x0001C200 is 115200.
    EXPECT_EQ(client.Control(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).output, (std::vector<UCHAR>{0x00, 0xC2, 0x01, 0x00}));
    EXPECT_EQ(hardware_->Uart().CodeCount(IOCTL_SERIAL_GET_BAUD_RATE), 1u);

    std::shared_ptr<IoFile> other;
    // Share access 0 on the first open makes this second one fail. The name itself is still found,
    // so device is set again and remains valid for the Close that follows.
    EXPECT_EQ(OpenByName(u"\\Device\\RESOURCE_HUB\\0000000000000001", STANDARD_RIGHTS_ALL, 0, &other, &device),
              STATUS_SHARING_VIOLATION);
    device->Close(uart);
    uart.reset();
    EXPECT_EQ(OpenByName(u"\\Device\\RESOURCE_HUB\\0000000000000001", STANDARD_RIGHTS_ALL, 0, &other, &device),
              STATUS_SUCCESS)
        << "closing gives the connection back";
    device->Close(other);

    // An ID must be exactly sixteen hexadecimal digits. A well-formed ID that is not wired is "not
    // found", while a short one or one with the digit g is "invalid"; ID 2 is wired and opens.
    const struct {
        const char16_t* path;
        NTSTATUS status;
    } cases[] = {
        {u"\\Device\\RESOURCE_HUB\\00000000000000AB", STATUS_OBJECT_NAME_NOT_FOUND},
        {u"\\Device\\RESOURCE_HUB\\1", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\RESOURCE_HUB\\000000000000000g", STATUS_OBJECT_NAME_INVALID},
        {u"\\Device\\RESOURCE_HUB\\0000000000000002", STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        std::shared_ptr<IoFile> file;
        EXPECT_EQ(OpenByName(c.path, FILE_GENERIC_READ, 0, &file, &device), c.status) << ToUtf8(c.path);
        // The pointer is new in each round, so it is set only if this open succeeded, and only
        // then is there something to close.
        if (file) {
            device->Close(file);
        }
    }
}

TEST_F(HubTest, DeniedAccessAndRewiring)
{
    // The denial is tied to this one access mask. FILE_GENERIC_WRITE shares the READ_CONTROL and
    // SYNCHRONIZE bits with STANDARD_RIGHTS_ALL and still opens below, so a common bit must not be
    // enough to refuse an open.
    hardware_->Hub().Deny(0x2, STANDARD_RIGHTS_ALL);
    std::shared_ptr<IoFile> file;
    IoDevice* device = nullptr;
    const std::u16string reset = u"\\Device\\RESOURCE_HUB\\0000000000000002";
    EXPECT_EQ(OpenByName(reset, STANDARD_RIGHTS_ALL, 0, &file, &device), STATUS_ACCESS_DENIED);
    EXPECT_EQ(OpenByName(reset, FILE_GENERIC_WRITE, 0, &file, &device), STATUS_SUCCESS);
    device->Close(file);

    // New wiring replaces the old: ID 2, which opened a moment ago, is no longer found.
    hardware_->WireResources({{sim::ResourceKind::Gpio, 0x1234567800000009ULL}});
    EXPECT_EQ(OpenByName(reset, FILE_GENERIC_WRITE, 0, &file, &device), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(OpenByName(u"\\Device\\RESOURCE_HUB\\1234567800000009", FILE_GENERIC_WRITE, 0, &file, &device),
              STATUS_SUCCESS)
        << "the high half of the ID is the first eight digits";
    device->Close(file);
}

class GpioTest : public HubTest {
protected:
    // Opens the connection with the given ID and returns a client bound to it. Line(0x2) opens the
    // name that ends in 0000000000000002.
    std::unique_ptr<IoClient> Line(ULONGLONG id)
    {
        std::u16string name = u"\\Device\\RESOURCE_HUB\\";
        // Sixteen digits and the terminating null; the format pads with zeros because the hub
        // refuses shorter IDs.
        char digits[17];
        std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(id));
        name += ToUtf16(digits);
        std::shared_ptr<IoFile> file;
        IoDevice* device = nullptr;
        // EXPECT rather than ASSERT, since ASSERT can be used only in functions that return void.
        EXPECT_EQ(OpenByName(name, STANDARD_RIGHTS_ALL, 0, &file, &device), STATUS_SUCCESS);
        return std::make_unique<IoClient>(machine(), *device, file);
    }
};

TEST_F(GpioTest, WritesDriveTheChipsLinesAndReadsReturnThem)
{
    auto reset = Line(0x2);
    auto standby = Line(0x3);
    EXPECT_FALSE(hardware_->Chip().ResetHigh());
    EXPECT_EQ(reset->Control(IOCTL_GPIO_WRITE_PINS, {1}).status, STATUS_SUCCESS);
    EXPECT_TRUE(hardware_->Gpio().Level(Hardware::kResetPin));
    EXPECT_TRUE(hardware_->Chip().ResetHigh());
    EXPECT_FALSE(hardware_->Chip().StandbyHigh());

    IoResult level = reset->Control(IOCTL_GPIO_READ_PINS, {}, 4);
    EXPECT_EQ(level.status, STATUS_SUCCESS);
    // A connection to a single pin reports its level in bit 0 of a four-byte result.
    EXPECT_EQ(level.output, (std::vector<UCHAR>{1, 0, 0, 0}));
    // Standby still reads low, so each connection sees its own pin and not the one reset has just
    // raised.
    EXPECT_EQ(standby->Control(IOCTL_GPIO_READ_PINS, {}, 4).output, (std::vector<UCHAR>{0, 0, 0, 0}));
    EXPECT_EQ(standby->Control(IOCTL_GPIO_WRITE_PINS, {}).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(standby->Control(IOCTL_GPIO_READ_PINS, {}, 0).status, STATUS_BUFFER_TOO_SMALL);
    // The two are the write that raised reset and the empty one on standby: a refused write counts
    // as well.
    EXPECT_EQ(hardware_->Gpio().Count(GpioOperation::Write), 2u);
}

TEST_F(GpioTest, FailuresAndAHangUntilCancelled)
{
    auto reset = Line(0x2);
    hardware_->Gpio().SetFailure(GpioOperation::Write, STATUS_DEVICE_NOT_CONNECTED);
    // The injected status must come back before the pin is touched, so the chip's reset input
    // stays low. Reads keep working, as the failure is set for writes alone.
    EXPECT_EQ(reset->Control(IOCTL_GPIO_WRITE_PINS, {1}).status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_FALSE(hardware_->Chip().ResetHigh());
    EXPECT_EQ(reset->Control(IOCTL_GPIO_READ_PINS, {}, 4).status, STATUS_SUCCESS);
    hardware_->Gpio().SetFailure(GpioOperation::Write, std::nullopt);

    hardware_->Gpio().SetHang(true);
    auto hung = reset->Start(IoMajor::DeviceControl, IOCTL_GPIO_READ_PINS, {}, 4);
    // Five simulated seconds pass without an answer, which shows that nothing but the cancel below
    // ends the request.
    Advance(machine(), 5 * kTicksPerSecond);
    EXPECT_FALSE(hung->Done());
    // A one-second limit fires from a timer and cancels the request.
    machine().Clock().AddTimer(machine().Clock().Now() + kTicksPerSecond,
                               [packet = hung->Shared()] { packet->RequestCancel(); });
    // Taken before the wait, with the timer already set one second ahead. The exact comparison
    // below holds only if the wait moves the clock to the timer and no further.
    const Ticks start = machine().Clock().Now();
    EXPECT_EQ(hung->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(machine().Clock().Now() - start, kTicksPerSecond);
}

// A share of the answers comes back inside the send, on the sender's thread,
// spread evenly; a COM port added later follows the machine's setting.
TEST_F(GpioTest, AChosenShareOfAnswersCompletesInsideTheSend)
{
    // Both shares are set before AddComPort, so the new port has to take over the 50% when it is
    // created.
    hardware_->CompleteSerialInline(50);
    hardware_->CompleteGpioInline(25);
    std::string error;
    sim::hw::ComPort* port = hardware_->AddComPort({.label = "COM3"}, false, &error);
    ASSERT_NE(port, nullptr) << error;

    std::shared_ptr<IoFile> file;
    IoDevice* device = nullptr;
    ASSERT_EQ(OpenByName(u"\\Device\\RESOURCE_HUB\\0000000000000001", STANDARD_RIGHTS_ALL, 0, &file, &device),
              STATUS_SUCCESS);
    IoClient uart(machine(), *device, file);
    // The variable is reused for the second open; each client hands back its own file through
    // SharedFile() when it is closed at the end.
    ASSERT_EQ(port->Controller().Open({}, &file), STATUS_SUCCESS);
    IoClient comPort(machine(), port->Controller(), file);
    auto reset = Line(0x2);

    struct Case {
        const char* what;
        // A reference, so the clients must outlive the table of cases.
        IoClient& client;
        ULONG code;
        std::vector<UCHAR> input;
        std::vector<bool> inlineExpected;
    };
    const std::vector<UCHAR> high{1};
    // At 50% every second answer is inline and at 25% every fourth, as if each request added its
    // percentage and the one that reached 100 completed inline. The fifth GPIO write shows the
    // count starting over.
    const Case cases[] = {
        {"serial controller at 50%", uart, IOCTL_SERIAL_GET_BAUD_RATE, {}, {false, true, false, true}},
        {"COM port at 50%", comPort, IOCTL_SERIAL_GET_BAUD_RATE, {}, {false, true}},
        {"GPIO controller at 25%", *reset, IOCTL_GPIO_WRITE_PINS, high, {false, false, false, true, false}},
    };
    for (const Case& c : cases) {
        std::vector<bool> inlined;
        for (size_t i = 0; i < c.inlineExpected.size(); ++i) {
            auto pending = c.client.Start(IoMajor::DeviceControl, c.code, c.input, 4);
            EXPECT_EQ(pending->Wait().status, STATUS_SUCCESS) << c.what;
            // Start was called on this thread, so an answer completed inside the send carries this
            // thread's ID; one from the model's thread carries another.
            inlined.push_back(pending->CompletedOn() == std::this_thread::get_id());
        }
        EXPECT_EQ(inlined, c.inlineExpected) << c.what;
    }
    EXPECT_TRUE(hardware_->Chip().ResetHigh()) << "an inline write drives the line as one from the thread does";
    port->Controller().Close(comPort.SharedFile());
    device->Close(uart.SharedFile());
}

}  // namespace
}  // namespace vxa::test
