// COM-port mode under load: COM ports arrive (up to two at a time), are
// removed (surprise, or after a query-remove that another party vetoes or
// nobody does) and new ones arrive, again and again on the system worker,
// while the manager takes the device in and out of D0 and a client opens, sends reads, writes and
// control codes, and closes. At no moment may the driver hold more than one
// port open, every request must complete exactly once with a status its
// kind allows, the verifier must stay silent and nothing may be left at
// unload. Run under ThreadSanitizer, the same test finds the data races.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/serial.h"
#include "tests/sim/driver_fixture.h"

namespace vxa::sim {
namespace {

using test::StressIoPtr;

constexpr unsigned kSeed = 20261225;
constexpr int kPortRounds = 60;

constexpr Ticks Ms(LONGLONG milliseconds) { return milliseconds * kTicksPerMillisecond; }

class ComPortStressTest : public test::DriverTest, public ::testing::WithParamInterface<test::Tracing> {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        SetUpBoard();
        sim_->Devices().CompleteSerialInline(inlineShare_);
        test::EnableTracing(machine(), GetParam());
        machine().Registry().SetValue(sim_->Hardware().receiver.hardwareKeyPath, "ResourceConfig",
                                      RegistryStore::Binary({4}));
        StartDriver();
    }

    void Pause(Ticks duration)
    {
        if (duration > 0) {
            machine().Clock().SleepFor(duration, "a stress thread's pause");
        }
    }

    // The driver's opens of the ports' controllers: never more than one.
    void CheckOnePortAtMost()
    {
        ULONG opens = 0;
        for (hw::ComPort* port : ports_) {
            opens += port->Controller().OpenCount();
        }
        EXPECT_LE(opens, 1u) << "the driver holds more than one COM port open";
    }

    // A new port (a removed one never comes back as it was), absent until it arrives.
    hw::ComPort* NewPort()
    {
        hw::ComPortOptions options;
        options.label = "COM" + std::to_string(ports_.size() + 1);
        std::string error;
        hw::ComPort* port = sim_->Devices().AddComPort(options, false, &error);
        EXPECT_NE(port, nullptr) << error;
        ports_.push_back(port);
        return port;
    }

    // One change of the ports' presence, on the system worker as the system
    // makes it: a new port arrives (at most two at a time), or a present one
    // is pulled out, or asked to go and then removed or vetoed.
    void PortStep(std::mt19937& random, std::map<std::string, int>* moves)
    {
        std::vector<hw::ComPort*> present;
        for (hw::ComPort* port : ports_) {
            if (port->Present()) {
                present.push_back(port);
            }
        }
        const int choice = std::uniform_int_distribution<int>(0, 3)(random);
        hw::ComPort* port = nullptr;
        if (present.empty() || (present.size() < 2 && choice == 3)) {
            port = NewPort();
        } else {
            port = present[std::uniform_int_distribution<size_t>(0, present.size() - 1)(random)];
        }
        ASSERT_NE(port, nullptr);
        std::string move;
        const WaitResult wait = sim_->SystemWorker().RunAndWait(
            [port, choice, &move] {
                if (!port->Present()) {
                    port->Arrive();
                    move = "arrive";
                } else if (choice == 0) {
                    port->Remove();
                    move = "surprise-remove";
                } else {
                    const hw::RemovalOutcome outcome = port->QueryRemove(choice == 1);
                    move = outcome == hw::RemovalOutcome::Removed ? "query-remove" : "vetoed";
                }
            },
            "a COM port's arrival or removal");
        ASSERT_EQ(wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
        ++(*moves)[move];
        CheckOnePortAtMost();
    }

    // A run of opens with requests of every kind the pass-through forwards.
    void ClientRun(std::mt19937& random, std::map<NTSTATUS, int>* opens)
    {
        const NTSTATUS opened = OpenPassThrough();
        ++(*opens)[opened];
        if (!NT_SUCCESS(opened)) {
            return;
        }
        const int requests = std::uniform_int_distribution<int>(1, 6)(random);
        for (int i = 0; i < requests; ++i) {
            switch (std::uniform_int_distribution<int>(0, 2)(random)) {
            case 0:
                book_->Send(*device_, file_, IoMajor::Read, 0, {}, 64);
                break;
            case 1:
                book_->Send(*device_, file_, IoMajor::Write, 0, {'$', '\r', '\n'}, 0);
                break;
            default:
                book_->Send(*device_, file_, IoMajor::DeviceControl, IOCTL_SERIAL_GET_BAUD_RATE, {}, 4);
                break;
            }
            Pause(Ms(std::uniform_int_distribution<int>(0, 400)(random)));
        }
        device_->Close(file_);
        file_.reset();
    }

    void ArrivalsAndRemovalsRaceD0OpensClosesAndRequests()
    {
        std::atomic<bool> portsDone{false};
        std::map<std::string, int> moves;
        Thread system(machine().Clock(), "port changes", [&] {
            std::mt19937 random(kSeed);
            for (int round = 0; round < kPortRounds && !HasFailure(); ++round) {
                PortStep(random, &moves);
                Pause(Ms(std::uniform_int_distribution<int>(0, 1500)(random)));
            }
            portsDone = true;
        });
        std::map<NTSTATUS, int> opens;
        Thread client(machine().Clock(), "client", [&] {
            std::mt19937 random(kSeed + 1);
            while (!portsDone.load() && !HasFailure()) {
                ClientRun(random, &opens);
                Pause(Ms(std::uniform_int_distribution<int>(0, 800)(random)));
            }
        });
        std::mt19937 random(kSeed + 2);
        std::map<std::string, int> power;
        while (!portsDone.load() && !HasFailure()) {
            const PnpStep down = Pnp().Sleep();
            ASSERT_EQ(down.wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
            ++power["sleep " + test::StatusText(down.status)];
            Pause(Ms(std::uniform_int_distribution<int>(0, 1000)(random)));
            ASSERT_EQ(Pnp().Wake().wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
            Pause(Ms(std::uniform_int_distribution<int>(0, 2000)(random)));
        }
        system.Join();
        client.Join();

        EXPECT_EQ(book_->WaitForAll(), 0u);
        // Forwarded requests end as the port's driver ends them, or at once with
        // no port; cancelled when the port or the run of opens goes.
        const std::set<NTSTATUS> allowed = {STATUS_SUCCESS,          STATUS_TIMEOUT,        STATUS_CANCELLED,
                                            STATUS_DEVICE_NOT_CONNECTED, STATUS_DELETE_PENDING, STATUS_IO_TIMEOUT,
                                            STATUS_INVALID_DEVICE_STATE, STATUS_NO_SUCH_DEVICE};
        std::map<NTSTATUS, int> statuses;
        for (const StressIoPtr& io : book_->All()) {
            EXPECT_EQ(io->completions.load(), 1) << io->Describe();
            EXPECT_TRUE(allowed.count(io->status) != 0) << io->Describe() << ": " << test::StatusText(io->status);
            ++statuses[io->status];
        }
        CheckOnePortAtMost();
        // The mix really happened: ports came and went, opens found one and none.
        EXPECT_GT(moves["arrive"], 3);
        EXPECT_GT(moves["surprise-remove"] + moves["query-remove"], 2);
        EXPECT_GT(opens[STATUS_SUCCESS], 2);
        std::string summary;
        for (const auto& [move, count] : moves) {
            summary += move + "=" + std::to_string(count) + " ";
        }
        for (const auto& [status, count] : statuses) {
            summary += test::StatusText(status) + "=" + std::to_string(count) + " ";
        }
        for (const auto& [status, count] : opens) {
            summary += "open " + test::StatusText(status) + "=" + std::to_string(count) + " ";
        }
        for (const auto& [move, count] : power) {
            summary += move + "=" + std::to_string(count) + " ";
        }
        RecordProperty("mix", summary);
    }

    std::vector<hw::ComPort*> ports_;
    // The share of requests the ports' controllers complete inside the send.
    unsigned inlineShare_ = 0;
};

// The same with every second request a port answers at once completing
// inside the send: the driver's completion routines then run before its
// send to the port returns, while ports come and go.
class ComPortInlineStressTest : public ComPortStressTest {
protected:
    ComPortInlineStressTest() { inlineShare_ = 50; }
};

TEST_P(ComPortStressTest, ArrivalsAndRemovalsRaceD0OpensClosesAndRequests)
{
    ArrivalsAndRemovalsRaceD0OpensClosesAndRequests();
}

TEST_P(ComPortInlineStressTest, ArrivalsAndRemovalsRaceD0OpensClosesAndRequests)
{
    ArrivalsAndRemovalsRaceD0OpensClosesAndRequests();
}


// A port arriving while the device is removed: the interface notification
// runs on the system worker while removal releases the hardware and
// deletes the device, so the release must wait for a notification under
// way, which may still attach the port, and no notification may start
// after it. The removed device holds no port. Made for exploration
// (VXA_EXPLORE_SEED=N).
TEST_P(ComPortStressTest, APortArrivesWhileTheDeviceIsRemoved)
{
    if (!machine().Clock().Exploring()) {
        GTEST_SKIP() << "an exploration test: run it with VXA_EXPLORE_SEED=N";
    }
    for (int round = 0; round < 4 && !HasFailure(); ++round) {
        if (round > 0) {
            ASSERT_EQ(Pnp().Add().status, STATUS_SUCCESS);
            ASSERT_EQ(Pnp().Start().status, STATUS_SUCCESS);
        }
        hw::ComPort* port = NewPort();
        ASSERT_NE(port, nullptr);
        Thread arrival(machine().Clock(), "port arrival", [&] {
            EXPECT_EQ(sim_->SystemWorker().RunAndWait([port] { port->Arrive(); }, "a COM port's arrival"),
                      WaitResult::Signaled);
        });
        const PnpStep removed = round % 2 == 0 ? Pnp().Remove() : Pnp().SurpriseRemove();
        ASSERT_EQ(removed.wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
        arrival.Join();
        EXPECT_EQ(port->Controller().OpenCount(), 0u) << "the removed device still holds its port open";
    }
}

INSTANTIATE_TEST_SUITE_P(Tracing, ComPortStressTest, test::kQuietAndTraced, test::TracingName);
INSTANTIATE_TEST_SUITE_P(Tracing, ComPortInlineStressTest, test::kQuietAndTraced, test::TracingName);

}  // namespace
}  // namespace vxa::sim
