/*
 * Checks simulated COM ports from arrival to removal: their names and registry values, opening
 * them by name, who can veto a removal, and what becomes of a pending read. The ComPortTest
 * fixture adds ports to the hardware, logs interface arrivals and departures in notes_, and opens
 * a port by looking its name up in the machine's namespace as a client would. Opener stands for a
 * client that watches for removal and logs the calls it gets. One test exercises the packet's
 * completion and cancel rules alone, and TtyPortTest runs a port over a pseudo-terminal in real
 * time.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>

#include "platform/host/text.h"
#include "sim/hw/hardware.h"
#include "tests/sim/hw_client.h"
#include "tests/support/fixture.h"

namespace vxa::test {
namespace {

using sim::hw::ComPort;
using sim::hw::ComPortKind;
using sim::hw::ComPortOptions;
using sim::hw::Hardware;
using sim::hw::RemovalOutcome;

std::u16string ReadString(RegistryStore& registry, const std::string& key, const std::string& name)
{
    std::optional<RegistryValue> value = registry.GetValue(key, name);
    if (!value) {
        return u"<none>";
    }
    // The data is raw UTF-16, two bytes a unit. COM7 stored with its terminator is 10 bytes and so
    // 5 units, and the loop below cuts it to 4. An odd last byte is ignored.
    std::u16string text(value->data.size() / 2, u'\0');
    std::memcpy(text.data(), value->data.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0') {
        text.pop_back();
    }
    return text;
}

// An opener that follows the port's removal the way the framework's target does.
class Opener final : public IoRemovalObserver {
public:
    // Registers itself for as long as it lives, so the device must outlive it. A null file makes
    // an observer that votes but has nothing open.
    Opener(IoDevice& device, std::shared_ptr<IoFile> file, NTSTATUS vote)
        : device_(device), file_(std::move(file)), vote_(vote)
    {
        device_.AddRemovalObserver(this);
    }
    ~Opener() override { device_.RemoveRemovalObserver(this); }
    NTSTATUS QueryRemove() override
    {
        events_ += "query ";
        // Closes its file only when it agrees to the removal. The reset keeps a second query from
        // closing the same file again.
        if (NT_SUCCESS(vote_) && closeOnQuery_ && file_) {
            device_.Close(file_);
            file_.reset();
        }
        return vote_;
    }
    void RemoveCancelled() override { events_ += "cancelled "; }
    void RemoveComplete() override { events_ += "complete "; }
    // Set to false, the opener agrees to the removal but keeps its file open.
    bool closeOnQuery_ = true;
    std::string events_;

private:
    IoDevice& device_;
    std::shared_ptr<IoFile> file_;
    NTSTATUS vote_;
};

class ComPortTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        hardware_ = std::make_unique<Hardware>(machine());
        // Each note is a sign, the link and a space, so a test compares the whole order of events
        // with one string.
        hardware_->SetInterfaceWatcher(
            [this](const std::u16string& link, bool arrived) { notes_ += (arrived ? "+" : "-") + ToUtf8(link) + " "; });
    }
    void TearDown() override
    {
        hardware_.reset();
        MachineTest::TearDown();
    }
    ComPort& Add(ComPortOptions options, bool chip = false)
    {
        std::string error;
        ComPort* port = hardware_->AddComPort(std::move(options), chip, &error);
        EXPECT_NE(port, nullptr) << error;
        return *port;
    }
    // Returns null both when the name is unknown and when the device refuses the open. After a
    // success the caller has to close the file.
    IoDevice* Open(const std::u16string& name, std::shared_ptr<IoFile>* file)
    {
        std::optional<NameMatch> match = machine().Namespace().Find(name);
        if (!match) {
            return nullptr;
        }
        // Valid for the device objects these names lead to. A port's physical device object keeps
        // its node in the same field, so the cast would be wrong there.
        auto* device = static_cast<IoDevice*>(match->device->PlatformData);
        IoOpenParameters parameters;
        parameters.remainingPath = match->remainingPath;
        parameters.desiredAccess = STANDARD_RIGHTS_ALL;
        return NT_SUCCESS(device->Open(parameters, file)) ? device : nullptr;
    }

    std::unique_ptr<Hardware> hardware_;
    std::string notes_;
};

TEST_F(ComPortTest, KindsNamesAndRegistryValues)
{
    ComPort& acpi = Add({"COM1", ComPortKind::Acpi});
    // The first string is the port's label and the third entry its port name: the registry and the
    // DosDevices name below use COM7, not bridge.
    ComPort& usb = Add({"bridge", ComPortKind::Usb, u"COM7"});
    ComPort& other = Add({"COM9", ComPortKind::Other, std::nullopt, false});
    EXPECT_EQ(ToUtf8(acpi.InterfaceLink()).rfind("\\??\\ACPI#PNP0501#1#{", 0), 0u) << ToUtf8(acpi.InterfaceLink());
    EXPECT_EQ(ToUtf8(usb.InterfaceLink()).rfind("\\??\\USB#VID_10C4&PID_EA60#", 0), 0u);
    EXPECT_EQ(ToUtf8(other.InterfaceLink()).find("PNP"), std::string::npos);
    EXPECT_EQ(ToUtf8(acpi.DeviceName()), "\\Device\\Serial0");
    // The number runs on across the prefixes: the second port added is VCP1, although it is the
    // first with that prefix.
    EXPECT_EQ(ToUtf8(usb.DeviceName()), "\\Device\\VCP1");

    RegistryStore& registry = machine().Registry();
    EXPECT_EQ(ReadString(registry, usb.Node().hardwareKeyPath, "PortName"), u"COM7");
    EXPECT_EQ(ReadString(registry, usb.Node().hardwareKeyPath, "DosDeviceName"), u"COM7");
    EXPECT_EQ(registry.CheckOpen(other.Node().hardwareKeyPath), STATUS_ACCESS_DENIED) << "no-key";
    EXPECT_EQ(usb.PhysicalDeviceObject()->PlatformData, &usb.Node());
    EXPECT_EQ(usb.Controller().PhysicalDeviceObject(), usb.PhysicalDeviceObject());

    EXPECT_TRUE(machine().Namespace().Interfaces(GUID_DEVINTERFACE_COMPORT, false).empty()) << "absent until arrival";
    usb.Arrive();
    acpi.Arrive();
    const auto present = machine().Namespace().Interfaces(GUID_DEVINTERFACE_COMPORT, false);
    ASSERT_EQ(present.size(), 2u);
    // The notes follow the order of arrival, USB first, not the order in which the ports were
    // added.
    EXPECT_EQ(notes_, "+" + ToUtf8(usb.InterfaceLink()) + " +" + ToUtf8(acpi.InterfaceLink()) + " ");

    std::shared_ptr<IoFile> file;
    ASSERT_EQ(Open(usb.InterfaceLink(), &file), &usb.Controller()) << "the link reaches the port's device";
    usb.Controller().Close(file);
    file.reset();
    ASSERT_EQ(Open(u"\\DosDevices\\COM7", &file), &usb.Controller());
    usb.Controller().Close(file);
}

TEST_F(ComPortTest, QueryRemoveAskFirstAndVetoes)
{
    ComPort& port = Add({"COM3", ComPortKind::Acpi});
    port.Arrive();
    std::shared_ptr<IoFile> file;
    IoDevice* device = Open(port.InterfaceLink(), &file);
    ASSERT_NE(device, nullptr);

    Opener opener(*device, file, STATUS_SUCCESS);
    // The opener agrees and closes its file, yet the removal is vetoed elsewhere, so it must hear
    // of the cancel and the port must stay.
    EXPECT_EQ(port.QueryRemove(true), RemovalOutcome::VetoedByOther);
    EXPECT_EQ(opener.events_, "query cancelled ");
    EXPECT_TRUE(port.Present());

    // Reopened after the cancel; this time it keeps its open.
    file.reset();
    ASSERT_NE(Open(port.InterfaceLink(), &file), nullptr);
    // The first opener is still registered but has no file left, so it agrees again and closes
    // nothing. Both votes are yes, and the handle kept here is what stops the removal.
    Opener stubborn(*device, file, STATUS_SUCCESS);
    stubborn.closeOnQuery_ = false;
    opener.events_.clear();
    EXPECT_EQ(port.QueryRemove(false), RemovalOutcome::VetoedByOpenHandle);
    EXPECT_EQ(stubborn.events_, "query cancelled ");
    device->Close(file);

    // With the last handle closed above, the refusing vote is the one thing left that can veto.
    Opener refusing(*device, nullptr, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(port.QueryRemove(false), RemovalOutcome::VetoedByObserver);
    EXPECT_TRUE(port.Present());
}

TEST_F(ComPortTest, RemovalEndsPendingIoAndTheInterface)
{
    ComPort& port = Add({"COM4", ComPortKind::Usb});
    port.Arrive();
    std::shared_ptr<IoFile> file;
    IoDevice* device = Open(port.InterfaceLink(), &file);
    ASSERT_NE(device, nullptr);
    IoClient client(machine(), *device, file);
    // All zeros means no time limit, so the read of 10 bytes stays pending until the removal ends
    // it.
    const SERIAL_TIMEOUTS none{0, 0, 0, 0, 0};
    ASSERT_EQ(client.Set(IOCTL_SERIAL_SET_TIMEOUTS, none).status, STATUS_SUCCESS);
    auto read = client.StartRead(10);
    {
        Opener opener(*device, file, STATUS_SUCCESS);
        // The opener closes the file during the query, which cancels the read. With no handle left
        // the removal goes through, and the opener gets complete instead of cancelled.
        EXPECT_EQ(port.QueryRemove(false), RemovalOutcome::Removed);
        EXPECT_EQ(opener.events_, "query complete ");
    }
    EXPECT_EQ(read->Wait().status, STATUS_CANCELLED) << "closed by the opener for the query";
    EXPECT_FALSE(port.Present());
    EXPECT_TRUE(machine().Namespace().Interfaces(GUID_DEVINTERFACE_COMPORT, false).empty());
    EXPECT_EQ(notes_, "+" + ToUtf8(port.InterfaceLink()) + " -" + ToUtf8(port.InterfaceLink()) + " ");
    std::shared_ptr<IoFile> again;
    EXPECT_EQ(Open(port.InterfaceLink(), &again), nullptr);
}

TEST_F(ComPortTest, TheChipBehindAPortIsPoweredAndTalks)
{
    ComPort& port = Add({"COM5", ComPortKind::Usb}, true);
    port.Arrive();
    // Nothing has driven the reset and standby pins here; the chip behind a port runs once the
    // port has arrived.
    EXPECT_TRUE(hardware_->Chip().Running());
    std::shared_ptr<IoFile> file;
    IoDevice* device = Open(u"\\DosDevices\\COM5", &file);
    ASSERT_NE(device, nullptr);
    IoClient client(machine(), *device, file);
    ASSERT_EQ(client.Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{921600}).status, STATUS_SUCCESS);
    const SERIAL_TIMEOUTS immediate{0xFFFFFFFF, 0, 0, 0, 0};
    ASSERT_EQ(client.Set(IOCTL_SERIAL_SET_TIMEOUTS, immediate).status, STATUS_SUCCESS);
    // Long enough for the first epoch, which comes half a second after power-up.
    Advance(machine(), Ms(1500));
    const std::vector<UCHAR> data = client.StartRead(4096)->Wait().output;
    ASSERT_GE(data.size(), 7u);
    EXPECT_EQ(std::string(data.begin(), data.begin() + 7), "$GPGGA,");
    device->Close(file);
}

TEST_F(ComPortTest, ATtyNeedsRealTime)
{
    std::string error;
    ComPortOptions options{"COM6", ComPortKind::Other};
    options.ttyPath = "/dev/null";
    // Called directly because Add would report the null result as a failure. The fixture's clock
    // is virtual here, and the error text shows that this is the reason for the refusal, not the
    // path.
    EXPECT_EQ(hardware_->AddComPort(options, false, &error), nullptr);
    EXPECT_NE(error.find("real time"), std::string::npos) << error;
}

// ---------------------------------------------------------------- packets

TEST_F(ComPortTest, PacketsCompleteOnceAndHonourTheCancelProtocol)
{
    IoPacket packet;
    int completions = 0;
    packet.SetCompletionHandler([&](IoPacket&) { ++completions; });
    int cancels = 0;
    // True means that the packet may now pend. From here a cancel runs the handler, which has to
    // complete the packet.
    EXPECT_TRUE(packet.SetCancelHandler([&](IoPacket& p) {
        ++cancels;
        p.Complete(STATUS_CANCELLED, 0);
    }));
    packet.RequestCancel();
    packet.RequestCancel();
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(packet.Status(), STATUS_CANCELLED);
    EXPECT_EQ(packet.irp.IoStatus.Status, STATUS_CANCELLED);
    // False tells a device that the cancel has begun and that completing the packet is now the
    // handler's task.
    EXPECT_FALSE(packet.ClearCancelHandler()) << "the handler started";

    IoPacket late;
    late.RequestCancel();
    EXPECT_FALSE(late.SetCancelHandler([](IoPacket&) {})) << "cancelled before it could pend";

    // Announced first, because the second completion below is reported as a breach and would
    // otherwise count against the test.
    ExpectBreach("DoubleCompletion");
    packet.Complete(STATUS_SUCCESS, 5);
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(packet.Status(), STATUS_CANCELLED) << "the first result stands";
}

}  // namespace
}  // namespace vxa::test

namespace vxa::test {
namespace {

// A pseudo-terminal stands in for a USB serial adapter; the machine runs in
// real time, as the bridge to real software does.
class TtyPortTest : public ComPortTest {
protected:
    void SetUp() override
    {
        // Has to come before the base SetUp, which already uses the machine, since a tty port is
        // refused on a virtual clock.
        options_.clock = ClockMode::Real;
        ComPortTest::SetUp();
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        // The slave side of a pseudo-terminal can be opened only after both the grant and the
        // unlock.
        ASSERT_EQ(::grantpt(master_), 0);
        ASSERT_EQ(::unlockpt(master_), 0);
    }
    void TearDown() override
    {
        // The hardware goes first, so that the port is gone before the master side of its terminal
        // closes.
        ComPortTest::TearDown();
        ::close(master_);
    }
    int master_ = -1;
};

TEST_F(TtyPortTest, BytesCrossARealTty)
{
    ComPortOptions options{"COM8", ComPortKind::Usb};
    options.ttyPath = ::ptsname(master_);
    ComPort& port = Add(options);
    port.Arrive();
    std::shared_ptr<IoFile> file;
    IoDevice* device = Open(u"\\DosDevices\\COM8", &file);
    ASSERT_NE(device, nullptr);
    IoClient client(machine(), *device, file);
    // A read ends after a gap of 50 ms between bytes or after 5 s in all, and a write after 5 s,
    // so a lost byte fails the test instead of hanging it.
    const SERIAL_TIMEOUTS timeouts{50, 0, 5000, 0, 5000};
    ASSERT_EQ(client.Set(IOCTL_SERIAL_SET_TIMEOUTS, timeouts).status, STATUS_SUCCESS);

    const std::string fromReceiver = "$GPGGA,1*00\r\n";
    ASSERT_EQ(::write(master_, fromReceiver.data(), fromReceiver.size()), static_cast<ssize_t>(fromReceiver.size()));
    // The CR must arrive unchanged. A terminal in its default mode would turn it into a line feed
    // and hold input back by lines.
    EXPECT_EQ(client.StartRead(static_cast<ULONG>(fromReceiver.size()))->Wait().output, Bytes(fromReceiver));

    EXPECT_EQ(client.StartWrite(Bytes("host"))->Wait().status, STATUS_SUCCESS);
    char echoed[8] = {};
    pollfd in{master_, POLLIN, 0};
    // Waits up to 5 s for the bytes, because the read below would block if none came.
    ASSERT_GT(::poll(&in, 1, 5000), 0);
    EXPECT_EQ(::read(master_, echoed, sizeof echoed), 4);
    EXPECT_EQ(std::string(echoed, 4), "host");
    device->Close(file);
}

}  // namespace
}  // namespace vxa::test
