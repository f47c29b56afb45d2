// The pass-through under load. Several client threads share one handle and
// mix reads of every size, writes, serial and GPIO control codes, and
// asynchronous requests that they and their neighbours cancel at arbitrary
// points, while the device goes idle between bursts and comes back, sometimes
// by itself for the next request and sometimes on the manager's word; the
// handle finally closes with requests still out. And one client opens and
// closes again and again while the device goes in and out of D0. Every
// request must complete once with a status its kind allows, the bytes read
// must be what the chip sent, in order and never twice, and nothing may be
// left when the driver unloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "driver/ioctl.h"
#include "platform/serial.h"
#include "sim/registry_setup.h"
#include "sim/sim_machine.h"
#include "tests/sim/driver_fixture.h"
#include "tests/sim/stress_io.h"
#include "tests/support/fixture.h"

namespace vxa::sim {
namespace {

using test::StressBook;
using test::StressIo;
using test::StressIoPtr;

constexpr unsigned kSeed = 20261222;
constexpr int kClients = 6;
constexpr int kRounds = 6;
constexpr int kStepsPerRound = 14;
// Long enough for a burst and for the idle timeout after it.
constexpr Ticks kRoundLength = 25 * kTicksPerSecond;
constexpr ULONG kReadLengths[] = {1, 16, 200, 1024, 4096};
// No transmit-FIFO clear: it loses a burst that its write still counts as
// sent, as a real controller does, and the writes could not be checked.
constexpr ULONG kPurgeMasks[] = {SERIAL_PURGE_RXCLEAR, SERIAL_PURGE_RXABORT,
                                 SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR, SERIAL_PURGE_TXABORT};

constexpr Ticks Ms(LONGLONG milliseconds) { return milliseconds * kTicksPerMillisecond; }

template <typename Record>
std::vector<UCHAR> BytesOf(const Record& record)
{
    const auto* bytes = reinterpret_cast<const UCHAR*>(&record);
    return std::vector<UCHAR>(bytes, bytes + sizeof(Record));
}

std::vector<UCHAR> Text(const std::string& text) { return std::vector<UCHAR>(text.begin(), text.end()); }

// Serial codes the driver answers itself on a Resource Hub UART, with the
// buffers sent; a full-length answer is the output buffer, all zeros, an
// empty one nothing.
struct LocalCode {
    ULONG code;
    std::vector<UCHAR> input;
    ULONG outputLength;
};

bool FullLengthAnswer(ULONG code)
{
    return code == IOCTL_SERIAL_GET_BAUD_RATE || code == IOCTL_SERIAL_GET_HANDFLOW ||
           code == IOCTL_SERIAL_GET_PROPERTIES;
}

std::vector<LocalCode> LocalCodes()
{
    SERIAL_TIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = 10;
    return {
        {IOCTL_SERIAL_GET_BAUD_RATE, {}, 4},
        {IOCTL_SERIAL_SET_BAUD_RATE, BytesOf(SERIAL_BAUD_RATE{115200}), 0},
        {IOCTL_SERIAL_GET_HANDFLOW, {}, sizeof(SERIAL_HANDFLOW)},
        {IOCTL_SERIAL_WAIT_ON_MASK, {}, 4},
        {IOCTL_SERIAL_SET_TIMEOUTS, BytesOf(timeouts), 0},
        {IOCTL_SERIAL_GET_PROPERTIES, {}, 64},
    };
}

bool AllZero(const std::vector<UCHAR>& bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](UCHAR byte) { return byte == 0; });
}

// What a request of this kind may end with. Any request may be cancelled,
// as a whole, while the framework still holds it for a device out of D0.
std::string Verdict(const StressIo& io)
{
    const NTSTATUS status = io.status;
    const ULONG_PTR info = io.information;
    const auto fail = [&](const std::string& why) {
        return io.Describe() + ": " + test::StatusText(status) + " " + std::to_string(info) + " bytes, " + why;
    };
    if (io.completions.load() != 1) {
        return io.Describe() + ": completed " + std::to_string(io.completions.load()) + " times";
    }
    if (status == STATUS_CANCELLED && info == 0) {
        return {};
    }
    switch (io.major) {
    case IoMajor::Read:
        if (status == STATUS_SUCCESS && info <= io.outputLength) {
            return {};
        }
        if ((status == STATUS_TIMEOUT || status == STATUS_IO_TIMEOUT) && info == 0) {
            return {};
        }
        return fail("not what a read may end with");
    case IoMajor::Write:
        if (status == STATUS_SUCCESS && info == io.input.size()) {
            return {};
        }
        if ((status == STATUS_CANCELLED || status == STATUS_TIMEOUT) && info <= io.input.size()) {
            return {};
        }
        return fail("not what a write may end with");
    case IoMajor::DeviceControl:
        break;
    case IoMajor::Create:
    case IoMajor::Close:
    case IoMajor::Cleanup:
    case IoMajor::InternalDeviceControl:
        return fail("not sent by this test");
    }
    switch (io.code) {
    case IOCTL_GPS_GET_GPIO:
        if (status == STATUS_SUCCESS && info == 2 && io.output[0] == io.input[0] && io.output[1] <= STATE_HIGH) {
            return {};
        }
        return fail("not a line's level");
    case IOCTL_GPS_SET_GPIO:
        return status == STATUS_SUCCESS && info == 0 ? std::string() : fail("the line was not driven");
    case IOCTL_SERIAL_GET_COMMSTATUS:
        return status == STATUS_SUCCESS && info == sizeof(SERIAL_STATUS) ? std::string() : fail("no comm status");
    case IOCTL_SERIAL_PURGE:
        return status == STATUS_SUCCESS && info == 0 ? std::string() : fail("the purge failed");
    case IOCTL_HANDSHAKE:
        return status == STATUS_NOT_SUPPORTED && info == 0 ? std::string() : fail("not answered as unsupported");
    default:
        break;
    }
    const ULONG_PTR answer = FullLengthAnswer(io.code) ? io.outputLength : 0;
    if (status == STATUS_SUCCESS && info == answer && AllZero(io.output)) {
        return {};
    }
    return fail("not the local answer");
}

// What one request carried, and when it came back.
struct Chunk {
    Ticks time;
    std::vector<UCHAR> bytes;
};

// The end of the chunk's earliest place in the stream at or after `from`.
std::optional<size_t> PlaceOne(const std::vector<UCHAR>& stream, size_t from, const Chunk& chunk)
{
    const auto found = std::search(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.end(),
                                   chunk.bytes.begin(), chunk.bytes.end());
    if (found == stream.end()) {
        return std::nullopt;
    }
    return static_cast<size_t>(found - stream.begin()) + chunk.bytes.size();
}

// The earliest end of the chunks of one group placed one after the other,
// in whatever order fits, from `from`. For each set of chunks placed, only
// the earliest end matters: from an earlier end every later placement is
// still possible. A group of more than 16 chunks is placed in the order
// the chunks were sent.
constexpr size_t kMaxGroupOrders = 16;
std::optional<size_t> PlaceGroup(const std::vector<UCHAR>& stream, size_t from, const std::vector<Chunk>& group)
{
    if (group.size() > kMaxGroupOrders) {
        std::optional<size_t> end = from;
        for (size_t at = 0; end && at < group.size(); ++at) {
            end = PlaceOne(stream, *end, group[at]);
        }
        return end;
    }
    const size_t all = (size_t{1} << group.size()) - 1;
    std::vector<std::optional<size_t>> earliest(all + 1);
    earliest[0] = from;
    for (size_t placed = 0; placed < all; ++placed) {
        if (!earliest[placed]) {
            continue;
        }
        for (size_t at = 0; at < group.size(); ++at) {
            const size_t with = placed | (size_t{1} << at);
            if (with == placed) {
                continue;
            }
            const std::optional<size_t> end = PlaceOne(stream, *earliest[placed], group[at]);
            if (end && (!earliest[with] || *end < *earliest[with])) {
                earliest[with] = end;
            }
        }
    }
    return earliest[all];
}

// Checks that the chunks are disjoint pieces of the stream taken in time
// order: a device serves its queue in order, so a chunk that came back
// later holds later bytes. Chunks of one instant may have reached their
// handlers in any order, so each such group may take its place in any
// order. The error names the first chunk of the group that has no place.
std::string PlaceInTimeOrder(const std::vector<UCHAR>& stream, std::vector<Chunk> chunks)
{
    std::stable_sort(chunks.begin(), chunks.end(), [](const Chunk& a, const Chunk& b) { return a.time < b.time; });
    size_t from = 0;
    for (size_t first = 0; first < chunks.size();) {
        size_t last = first;
        while (last < chunks.size() && chunks[last].time == chunks[first].time) {
            ++last;
        }
        const std::vector<Chunk> group(chunks.begin() + static_cast<std::ptrdiff_t>(first),
                                       chunks.begin() + static_cast<std::ptrdiff_t>(last));
        const std::optional<size_t> end = PlaceGroup(stream, from, group);
        if (!end) {
            const Chunk& chunk = chunks[first];
            const std::string text(chunk.bytes.begin(), chunk.bytes.end());
            return "the " + std::to_string(group.size()) + " chunks of " + TimeText(chunk.time) + " (the first of " +
                   std::to_string(chunk.bytes.size()) + " bytes: \"" + text +
                   "\") have no place in the stream after offset " + std::to_string(from);
        }
        from = *end;
        first = last;
    }
    return {};
}

class PassThroughStressTest : public test::DriverTest, public ::testing::WithParamInterface<test::Tracing> {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        SetUpBoard();
        test::EnableTracing(machine(), GetParam());
        sim_->Devices().CompleteSerialInline(inlineShare_);
        sim_->Devices().CompleteGpioInline(inlineShare_);
        ASSERT_NO_FATAL_FAILURE(StartDriver());
    }

    hw::ReceiverChip& Chip() { return sim_->Devices().Chip(); }

    void PowerTheChip()
    {
        constexpr GPS_GPIO_ACCESS kLines[] = {{REGPU_NSTANDBY_PIN, STATE_HIGH}, {RESET_PIN, STATE_HIGH}};
        for (const GPS_GPIO_ACCESS& line : kLines) {
            const StressIoPtr io = SendAndWait(IoMajor::DeviceControl, IOCTL_GPS_SET_GPIO, BytesOf(line), 0);
            ASSERT_EQ(io->status, STATUS_SUCCESS);
        }
        ASSERT_TRUE(Chip().Running());
    }

    StressIoPtr Send(IoMajor major, ULONG code, std::vector<UCHAR> input, ULONG outputLength)
    {
        return book_->Send(*device_, file_, major, code, std::move(input), outputLength);
    }

    StressIoPtr SendAndWait(IoMajor major, ULONG code, std::vector<UCHAR> input, ULONG outputLength)
    {
        StressIoPtr io = Send(major, code, std::move(input), outputLength);
        EXPECT_EQ(io->done.Wait(std::nullopt, "a request of the test's own", true), WaitResult::Signaled);
        return io;
    }

    // Requests issued and not yet seen complete, for anyone to cancel.
    void Track(const StressIoPtr& io)
    {
        std::lock_guard lock(outstandingMutex_);
        outstanding_.push_back(io);
    }

    void CancelOne(std::mt19937& random)
    {
        StressIoPtr victim;
        {
            std::lock_guard lock(outstandingMutex_);
            std::erase_if(outstanding_, [](const StressIoPtr& io) { return io->done.IsSet(); });
            if (outstanding_.empty()) {
                return;
            }
            victim = outstanding_[std::uniform_int_distribution<size_t>(0, outstanding_.size() - 1)(random)];
        }
        victim->packet->RequestCancel();
        cancels_.fetch_add(1);
    }

    void Pause(Ticks duration)
    {
        if (duration > 0) {
            machine().Clock().SleepFor(duration, "a stress client's pause");
        }
    }

    // One request of a random kind; asynchronous ones are left to run, to be
    // cancelled later by anyone, or at once.
    void OneStep(int client, int step, std::mt19937& random, bool leaveOut)
    {
        std::uniform_int_distribution<int> percent(0, 99);
        const int kind = percent(random);
        StressIoPtr io;
        if (kind < 40) {
            const ULONG length = kReadLengths[std::uniform_int_distribution<size_t>(0, 4)(random)];
            io = Send(IoMajor::Read, 0, {}, length);
        } else if (kind < 55) {
            const std::string text = "$PVXA,PING," + std::to_string(client) + "," + std::to_string(step) + "*00\r\n";
            io = Send(IoMajor::Write, 0, Text(text), 0);
        } else if (kind < 72) {
            const std::vector<LocalCode> codes = LocalCodes();
            const LocalCode& code = codes[std::uniform_int_distribution<size_t>(0, codes.size() - 1)(random)];
            io = Send(IoMajor::DeviceControl, code.code, code.input, code.outputLength);
        } else if (kind < 78) {
            io = Send(IoMajor::DeviceControl, IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS));
        } else if (kind < 82) {
            const ULONG mask = kPurgeMasks[std::uniform_int_distribution<size_t>(0, 3)(random)];
            io = Send(IoMajor::DeviceControl, IOCTL_SERIAL_PURGE, BytesOf(mask), 0);
        } else if (kind < 90) {
            const GPS_GPIO_ACCESS access{static_cast<UCHAR>(percent(random) % 2), 0};
            io = Send(IoMajor::DeviceControl, IOCTL_GPS_GET_GPIO, BytesOf(access), 2);
        } else if (kind < 98) {
            // Mostly a line driven to the level it has; now and then RESET
            // pulses, and the chip starts over.
            const bool pulse = percent(random) < 15;
            const GPS_GPIO_ACCESS access{pulse ? UCHAR{RESET_PIN} : static_cast<UCHAR>(percent(random) % 2),
                                         pulse ? UCHAR{STATE_LOW} : UCHAR{STATE_HIGH}};
            io = Send(IoMajor::DeviceControl, IOCTL_GPS_SET_GPIO, BytesOf(access), 0);
            if (pulse) {
                io->done.Wait(std::nullopt, "a RESET pulse", true);
                io = Send(IoMajor::DeviceControl, IOCTL_GPS_SET_GPIO, BytesOf(GPS_GPIO_ACCESS{RESET_PIN, STATE_HIGH}),
                          0);
            }
        } else {
            io = Send(IoMajor::DeviceControl, IOCTL_HANDSHAKE, {}, 0);
        }

        const int mode = percent(random);
        if (leaveOut || mode < 45) {
            Track(io);  // asynchronous
        } else if (mode < 55) {
            io->packet->RequestCancel();  // cancelled as soon as it is out
            cancels_.fetch_add(1);
        } else {
            io->done.Wait(std::nullopt, "a stress client's request", true);
        }
    }

    void RunClient(int client)
    {
        std::mt19937 random(kSeed + static_cast<unsigned>(client));
        const Ticks start = machine().Clock().Now();
        // On a coarse grid, so that clients often wake at the same instant
        // and their requests really run side by side.
        constexpr Ticks kGaps[] = {0, 0, Ms(50), Ms(50), Ms(100), Ms(600)};
        for (int round = 0; round < kRounds; ++round) {
            const Ticks offset = Ms(50) * std::uniform_int_distribution<int>(0, 2)(random);
            const Ticks roundStart = start + round * kRoundLength + offset;
            Pause(roundStart - machine().Clock().Now());
            const bool last = round == kRounds - 1;
            if (last) {
                // Reads the close will find still waiting at the UART.
                for (int read = 0; read < 2; ++read) {
                    Track(Send(IoMajor::Read, 0, {}, 4096));
                }
            }
            const int steps = last ? 1 : kStepsPerRound;
            for (int step = 0; step < steps; ++step) {
                if (!last && std::uniform_int_distribution<int>(0, 3)(random) == 0) {
                    CancelOne(random);
                }
                OneStep(client, round * kStepsPerRound + step, random, last);
                Pause(kGaps[std::uniform_int_distribution<size_t>(0, 5)(random)]);
            }
        }
    }

    // Every request completed once with what its kind allows; the bytes
    // read are what the chip sent and the bytes written what it received,
    // each in time order and none twice.
    void CheckEveryRequest()
    {
        std::map<std::string, int> failures;
        std::map<std::string, int> outcomes;
        std::vector<Chunk> reads;
        std::vector<Chunk> writes;
        const std::vector<StressIoPtr> all = book_->All();
        for (const StressIoPtr& io : all) {
            ++outcomes[(io->major == IoMajor::Read ? "read " : io->major == IoMajor::Write ? "write " : "control ") +
                       test::StatusText(io->status)];
            const std::string verdict = Verdict(*io);
            if (!verdict.empty() && ++failures[verdict] == 1) {
                ADD_FAILURE() << verdict;
            }
            if (io->major == IoMajor::Read && !io->output.empty()) {
                reads.push_back({io->time, io->output});
            }
            // What a write reports as sent went out whole, a cancelled one's
            // first part included.
            if (io->major == IoMajor::Write && io->information > 0) {
                const auto sent = static_cast<std::ptrdiff_t>(std::min<size_t>(io->information, io->input.size()));
                writes.push_back({io->time, std::vector<UCHAR>(io->input.begin(), io->input.begin() + sent)});
            }
        }
        EXPECT_FALSE(reads.empty()) << "no read returned data";
        EXPECT_EQ(PlaceInTimeOrder(Chip().Sent(), reads), "");
        EXPECT_EQ(PlaceInTimeOrder(Chip().Received(), writes), "");
        RecordProperty("requests", static_cast<int>(all.size()));
        std::string summary;
        for (const auto& [outcome, count] : outcomes) {
            summary += outcome + "=" + std::to_string(count) + " ";
        }
        RecordProperty("outcomes", summary);
    }

    // One trip out of D0 and back at the manager's word, by idle or by a
    // system sleep; a refusal (a request in progress) is counted, not failed.
    void PowerRound(std::mt19937& random, std::map<std::string, int>* moves)
    {
        const bool sleep = std::uniform_int_distribution<int>(0, 3)(random) == 0;
        const PnpStep down = sleep ? Pnp().Sleep() : Pnp().Idle();
        ASSERT_EQ(down.wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
        ++(*moves)[std::string(sleep ? "sleep " : "idle ") + test::StatusText(down.status)];
        Pause(Ms(std::uniform_int_distribution<int>(0, 2000)(random)));
        for (int attempt = 0; attempt < 2 && machine().Fx().PnpState(Pnp().FunctionDevice()) != DevicePnpState::Working;
             ++attempt) {
            ASSERT_EQ(Pnp().Wake().wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
        }
        Pause(Ms(std::uniform_int_distribution<int>(0, 500)(random)));
    }

    void ParallelTrafficAcrossIdleAndACloseWithRequestsOutstanding()
    {
        ASSERT_EQ(OpenPassThrough(), STATUS_SUCCESS);
        PowerTheChip();
        ASSERT_EQ(SendAndWait(IoMajor::Write, 0, Text("$PVXA,START*73\r\n"), 0)->status, STATUS_SUCCESS);

        // The last client to finish closes the handle while the requests its
        // final steps left are still out.
        std::atomic<int> running{kClients};
        std::atomic<long> outAtClose{0};
        std::vector<std::unique_ptr<Thread>> clients;
        for (int client = 0; client < kClients; ++client) {
            clients.push_back(std::make_unique<Thread>(
                machine().Clock(), "stress client " + std::to_string(client), [this, client, &running, &outAtClose] {
                    RunClient(client);
                    if (running.fetch_sub(1) == 1) {
                        // Out for certain: the clock stands still while this
                        // thread runs, and a write takes line time.
                        Track(Send(IoMajor::Read, 0, {}, 4096));
                        Track(Send(IoMajor::Write, 0, Text("$PVXA,BYE*00\r\n"), 0));
                        const std::vector<StressIoPtr> all = book_->All();
                        outAtClose = std::count_if(all.begin(), all.end(),
                                                   [](const StressIoPtr& io) { return !io->done.IsSet(); });
                        device_->Close(file_);
                    }
                }));
        }

        // The manager lets the device idle whenever the clients pause, and
        // sometimes wakes it before they come back.
        std::mt19937 random(kSeed);
        std::map<NTSTATUS, int> idles;
        int wakes = 0;
        while (running.load() > 0) {
            const PnpStep idle = Pnp().Idle();
            ASSERT_EQ(idle.wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
            ++idles[idle.status];
            if (idle.status == STATUS_SUCCESS && std::uniform_int_distribution<int>(0, 1)(random) == 0) {
                Pause(Ms(std::uniform_int_distribution<int>(0, 3000)(random)));
                ASSERT_EQ(Pnp().Wake().wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
                ++wakes;
            } else {
                Pause(Ms(500));
            }
        }
        for (auto& client : clients) {
            client->Join();
        }
        EXPECT_GE(idles[STATUS_SUCCESS], 3) << "the device should idle between bursts";

        file_.reset();
        EXPECT_GT(outAtClose.load(), 0);
        EXPECT_EQ(book_->WaitForAll(), 0u);

        CheckEveryRequest();
        RecordProperty("cancels", cancels_.load());
        RecordProperty("idles", idles[STATUS_SUCCESS]);
        RecordProperty("wakes", wakes);
    }

    // Opens and closes are not power-managed: they reach the driver in any power
    // state, on the client's thread, while the manager's thread takes the device
    // in and out of D0. Each run of opens writes, leaves reads at the UART, and
    // closes with some of them still out.
    void OpensAndClosesRaceTheDeviceGoingInAndOutOfD0()
    {
        ASSERT_EQ(OpenPassThrough(), STATUS_SUCCESS);
        PowerTheChip();
        device_->Close(file_);

        constexpr int kRuns = 40;
        std::atomic<bool> done{false};
        std::map<NTSTATUS, int> opens;
        Thread client(machine().Clock(), "open and close client", [&] {
            std::mt19937 random(kSeed + 7);
            constexpr Ticks kHeld[] = {0, Ms(50), Ms(300), Ms(1200)};
            constexpr Ticks kApart[] = {0, Ms(50), Ms(600), Ms(6000)};
            for (int run = 0; run < kRuns; ++run) {
                NTSTATUS opened = OpenPassThrough();
                // The exclusive device is still open until the last file's
                // close, which waits for that file's requests to return.
                while (opened == STATUS_ACCESS_DENIED) {
                    Pause(Ms(100));
                    opened = OpenPassThrough();
                }
                ++opens[opened];
                if (NT_SUCCESS(opened)) {
                    Send(IoMajor::Write, 0, Text("$PVXA,RUN," + std::to_string(run) + "*00\r\n"), 0);
                    for (int read = 0; read < 2; ++read) {
                        Send(IoMajor::Read, 0, {}, kReadLengths[std::uniform_int_distribution<size_t>(2, 4)(random)]);
                    }
                    Pause(kHeld[std::uniform_int_distribution<size_t>(0, 3)(random)]);
                    device_->Close(file_);
                }
                Pause(kApart[std::uniform_int_distribution<size_t>(0, 3)(random)]);
            }
            done = true;
        });

        std::mt19937 random(kSeed + 8);
        std::map<std::string, int> moves;
        while (!done.load() && !HasFatalFailure()) {
            PowerRound(random, &moves);
        }
        client.Join();
        file_.reset();
        EXPECT_EQ(opens[STATUS_SUCCESS], kRuns);
        EXPECT_EQ(book_->WaitForAll(), 0u);
        CheckEveryRequest();
        std::string summary;
        for (const auto& [move, count] : moves) {
            summary += move + "=" + std::to_string(count) + " ";
        }
        RecordProperty("moves", summary);
    }

    // The share of requests the controllers complete inside the send.
    unsigned inlineShare_ = 0;
    std::mutex outstandingMutex_;
    std::vector<StressIoPtr> outstanding_;
    std::atomic<int> cancels_{0};
};

// The same load with every second request the controllers answer at once
// completing inside the send, on the sending thread: the driver's
// completion routines then run before its send returns.
class PassThroughInlineStressTest : public PassThroughStressTest {
protected:
    PassThroughInlineStressTest() { inlineShare_ = 50; }
};

TEST_P(PassThroughStressTest, ParallelTrafficAcrossIdleAndACloseWithRequestsOutstanding)
{
    ParallelTrafficAcrossIdleAndACloseWithRequestsOutstanding();
}

TEST_P(PassThroughInlineStressTest, ParallelTrafficAcrossIdleAndACloseWithRequestsOutstanding)
{
    ParallelTrafficAcrossIdleAndACloseWithRequestsOutstanding();
}

TEST_P(PassThroughStressTest, OpensAndClosesRaceTheDeviceGoingInAndOutOfD0)
{
    OpensAndClosesRaceTheDeviceGoingInAndOutOfD0();
}

TEST_P(PassThroughInlineStressTest, OpensAndClosesRaceTheDeviceGoingInAndOutOfD0)
{
    OpensAndClosesRaceTheDeviceGoingInAndOutOfD0();
}

// The last close and a trip out of D0 and back at the same instant, with
// reads out at the UART: the close's stop of the targets and the power
// callbacks' start and stop must not overlap. Made for exploration, where
// each seed orders the threads another way (VXA_EXPLORE_SEED=N).
TEST_P(PassThroughStressTest, TheLastCloseRacesATripOutOfD0)
{
    if (!machine().Clock().Exploring()) {
        GTEST_SKIP() << "an exploration test: run it with VXA_EXPLORE_SEED=N";
    }
    ASSERT_EQ(OpenPassThrough(), STATUS_SUCCESS);
    PowerTheChip();
    for (int round = 0; round < 3 && !HasFatalFailure(); ++round) {
        if (round > 0) {
            // The exclusive device stays open until the last file's close,
            // which waits for that file's reads to return.
            NTSTATUS opened = OpenPassThrough();
            while (opened == STATUS_ACCESS_DENIED) {
                Pause(Ms(100));
                opened = OpenPassThrough();
            }
            ASSERT_EQ(opened, STATUS_SUCCESS);
        }
        ASSERT_EQ(SendAndWait(IoMajor::Write, 0, Text("$PVXA,RACE*00\r\n"), 0)->status, STATUS_SUCCESS);
        Send(IoMajor::Read, 0, {}, 4096);
        Send(IoMajor::Read, 0, {}, 4096);
        Thread closer(machine().Clock(), "closer", [this] { device_->Close(file_); });
        ASSERT_EQ(Pnp().Sleep().wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
        ASSERT_EQ(Pnp().Wake().wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
        closer.Join();
    }
    file_.reset();
    EXPECT_EQ(book_->WaitForAll(), 0u);
}

// The last close while the device comes back to D0: D0 entry starts the
// targets one after the other while the close, seeing the UART started,
// stops them. Whichever goes first must finish all its targets before the
// other touches one (a start and a stop of one target overlapping is a
// breach), and the device must serve the next run of opens. Small on
// purpose: few threads and few steps, so each seed tries another meeting
// of the two paths. Made for exploration (VXA_EXPLORE_SEED=N).
TEST_P(PassThroughStressTest, TheLastCloseRacesD0EntryStartingTheTargets)
{
    if (!machine().Clock().Exploring()) {
        GTEST_SKIP() << "an exploration test: run it with VXA_EXPLORE_SEED=N";
    }
    for (int round = 0; round < 6 && !HasFailure(); ++round) {
        NTSTATUS opened = OpenPassThrough();
        while (opened == STATUS_ACCESS_DENIED) {
            Pause(Ms(100));
            opened = OpenPassThrough();
        }
        ASSERT_EQ(opened, STATUS_SUCCESS);
        const PnpStep down = round % 2 == 0 ? Pnp().Idle() : Pnp().Sleep();
        ASSERT_EQ(down.wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
        ASSERT_EQ(down.status, STATUS_SUCCESS);
        Thread closer(machine().Clock(), "closer", [this] { device_->Close(file_); });
        ASSERT_EQ(Pnp().Wake().wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
        closer.Join();
        file_.reset();
    }
    // The lines still answer in a new run of opens.
    ASSERT_EQ(OpenPassThrough(), STATUS_SUCCESS);
    PowerTheChip();
    device_->Close(file_);
    file_.reset();
    EXPECT_EQ(book_->WaitForAll(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tracing, PassThroughStressTest, test::kQuietAndTraced, test::TracingName);
INSTANTIATE_TEST_SUITE_P(Tracing, PassThroughInlineStressTest, test::kQuietAndTraced, test::TracingName);

}  // namespace
}  // namespace vxa::sim
