/*
 * Tests a simulated serial controller through the requests a driver would send: control codes,
 * reads, writes, cancels and close. The fixture opens the controller once and sends through an
 * IoClient, while a TestUartEnd linked by Peer plays the far end of the line. Characters sent by
 * the far end take line time, so tests advance the machine's clock or wait on a request before
 * they look at results. Outcomes are checked both in the finished request and in the controller's
 * own counters, queue and settings. Timeouts and flow control persist between requests, so a test
 * sets them before the reads and writes that depend on them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sim/hw/serial_controller.h"
#include "tests/sim/hw_client.h"
#include "tests/support/fixture.h"

namespace vxa::test {
namespace {

using sim::hw::SerialController;
using sim::hw::UartFrame;

// As the read interval timeout, with both read totals zero, this value asks a read to return at
// once with what is queued.
constexpr ULONG MAXULONG = 0xFFFFFFFF;

// Copies the record's bytes as they lie in memory, in host byte order and with any padding, so it
// suits only plain structures. A ULONG gives four bytes.
template <typename Record>
std::vector<UCHAR> Raw(const Record& record)
{
    const auto* bytes = reinterpret_cast<const UCHAR*>(&record);
    return std::vector<UCHAR>(bytes, bytes + sizeof(Record));
}

class SerialTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        uart_ = std::make_unique<SerialController>(machine().Clock(), machine().Namespace(), u"\\Device\\UART7");
        std::shared_ptr<IoFile> file;
        // The controller allows one open at a time, and this is it. A failed ASSERT leaves SetUp
        // early with client_ still empty.
        ASSERT_EQ(uart_->Open({}, &file), STATUS_SUCCESS);
        client_ = std::make_unique<IoClient>(machine(), *uart_, file);
    }
    void TearDown() override
    {
        // Empty if the open in SetUp failed, or if a test closed the file itself and dropped the
        // client.
        if (client_) {
            uart_->Close(client_->SharedFile());
        }
        // The client and the far end both refer to the controller, so they go before it; the
        // controller was built on the machine's clock and namespace, so the machine goes last.
        client_.reset();
        peer_.reset();
        uart_.reset();
        MachineTest::TearDown();
    }
    // A far end linked to the controller.
    TestUartEnd& Peer(UartFrame frame, bool honourRts)
    {
        peer_ = std::make_unique<TestUartEnd>(machine(), frame, honourRts);
        sim::hw::Connect(*uart_, *peer_);
        return *peer_;
    }
    // Times are in milliseconds, in the order read interval, read multiplier, read constant, write
    // multiplier, write constant. A total is the multiplier times the request's length plus the
    // constant.
    void SetTimeouts(SERIAL_TIMEOUTS timeouts)
    {
        ASSERT_EQ(client_->Set(IOCTL_SERIAL_SET_TIMEOUTS, timeouts).status, STATUS_SUCCESS);
    }
    void EnableHardwareFlowControl()
    {
        // Reads the current record first so that the XON and XOFF limits go back unchanged; only
        // the two flag words are replaced.
        IoResult current = client_->Control(IOCTL_SERIAL_GET_HANDFLOW, {}, sizeof(SERIAL_HANDFLOW));
        SERIAL_HANDFLOW handflow{};
        std::memcpy(&handflow, current.output.data(), sizeof handflow);
        // The CTS handshake lets the far end hold back this side's output; the RTS handshake lets
        // this side hold back the far end.
        handflow.ControlHandShake = SERIAL_CTS_HANDSHAKE;
        handflow.FlowReplace = SERIAL_RTS_HANDSHAKE;
        ASSERT_EQ(client_->Set(IOCTL_SERIAL_SET_HANDFLOW, handflow).status, STATUS_SUCCESS);
    }

    std::unique_ptr<SerialController> uart_;
    std::unique_ptr<IoClient> client_;
    std::unique_ptr<TestUartEnd> peer_;
};

struct ControlCase {
    const char* what;
    ULONG code;
    std::vector<UCHAR> input;
    ULONG outputLength;
    NTSTATUS status;
    // Bytes of output the request reports; 0 in each refused case and where a code returns no
    // data.
    ULONG_PTR information;
};

TEST_F(SerialTest, ControlCodesCheckTheirRecords)
{
    // The cases run in order on one controller, so settings carry over: the queue is set to 24576
    // bytes before a flow limit of 1048576 is tried against it. Purge takes four flag bits, 1 + 2
    // + 4 + 8 = 15, so 0x10 is unknown and 0 asks for nothing. The short buffers check that a
    // record is refused whole rather than read or filled in part.
    const std::vector<ControlCase> cases = {
        {"rate in range", IOCTL_SERIAL_SET_BAUD_RATE, Raw(SERIAL_BAUD_RATE{921600}), 0, STATUS_SUCCESS, 0},
        {"rate too high", IOCTL_SERIAL_SET_BAUD_RATE, Raw(SERIAL_BAUD_RATE{4000000}), 0, STATUS_INVALID_PARAMETER, 0},
        {"rate too low", IOCTL_SERIAL_SET_BAUD_RATE, Raw(SERIAL_BAUD_RATE{299}), 0, STATUS_INVALID_PARAMETER, 0},
        {"short rate", IOCTL_SERIAL_SET_BAUD_RATE, {0x00, 0x10}, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"get rate", IOCTL_SERIAL_GET_BAUD_RATE, {}, 4, STATUS_SUCCESS, 4},
        {"get rate, short", IOCTL_SERIAL_GET_BAUD_RATE, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        {"8N1", IOCTL_SERIAL_SET_LINE_CONTROL, Raw(SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 8}), 0, STATUS_SUCCESS, 0},
        {"9 data bits", IOCTL_SERIAL_SET_LINE_CONTROL, Raw(SERIAL_LINE_CONTROL{STOP_BIT_1, NO_PARITY, 9}), 0,
         STATUS_INVALID_PARAMETER, 0},
        {"1.5 stop bits with 8 data bits", IOCTL_SERIAL_SET_LINE_CONTROL,
         Raw(SERIAL_LINE_CONTROL{STOP_BITS_1_5, NO_PARITY, 8}), 0, STATUS_INVALID_PARAMETER, 0},
        {"get line control", IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3, STATUS_SUCCESS, 3},
        {"queue size", IOCTL_SERIAL_SET_QUEUE_SIZE, Raw(SERIAL_QUEUE_SIZE{24576, 8192}), 0, STATUS_SUCCESS, 0},
        {"short queue size", IOCTL_SERIAL_SET_QUEUE_SIZE, {1, 2, 3, 4}, 0, STATUS_BUFFER_TOO_SMALL, 0},
        {"timeouts", IOCTL_SERIAL_SET_TIMEOUTS, Raw(SERIAL_TIMEOUTS{20, 1, 1000, 1, 1000}), 0, STATUS_SUCCESS, 0},
        {"all-MAXULONG read timeouts", IOCTL_SERIAL_SET_TIMEOUTS,
         Raw(SERIAL_TIMEOUTS{MAXULONG, MAXULONG, MAXULONG, 0, 0}), 0, STATUS_INVALID_PARAMETER, 0},
        {"get timeouts", IOCTL_SERIAL_GET_TIMEOUTS, {}, 20, STATUS_SUCCESS, 20},
        {"chars", IOCTL_SERIAL_SET_CHARS, Raw(SERIAL_CHARS{}), 0, STATUS_SUCCESS, 0},
        {"get chars", IOCTL_SERIAL_GET_CHARS, {}, 6, STATUS_SUCCESS, 6},
        {"handflow with both DTR modes", IOCTL_SERIAL_SET_HANDFLOW, Raw(SERIAL_HANDFLOW{0x03, 0, 100, 100}), 0,
         STATUS_INVALID_PARAMETER, 0},
        {"handflow with an undefined bit", IOCTL_SERIAL_SET_HANDFLOW, Raw(SERIAL_HANDFLOW{0x04, 0, 100, 100}), 0,
         STATUS_INVALID_PARAMETER, 0},
        {"handflow limit past the queue", IOCTL_SERIAL_SET_HANDFLOW,
         Raw(SERIAL_HANDFLOW{SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 100, 1 << 20}), 0, STATUS_INVALID_PARAMETER, 0},
        {"get handflow", IOCTL_SERIAL_GET_HANDFLOW, {}, 16, STATUS_SUCCESS, 16},
        {"purge all", IOCTL_SERIAL_PURGE, Raw(ULONG{15}), 0, STATUS_SUCCESS, 0},
        {"purge nothing", IOCTL_SERIAL_PURGE, Raw(ULONG{0}), 0, STATUS_INVALID_PARAMETER, 0},
        {"purge an unknown bit", IOCTL_SERIAL_PURGE, Raw(ULONG{0x10}), 0, STATUS_INVALID_PARAMETER, 0},
        {"wait mask", IOCTL_SERIAL_SET_WAIT_MASK, Raw(ULONG{0x1}), 0, STATUS_SUCCESS, 0},
        {"wait mask, unknown event", IOCTL_SERIAL_SET_WAIT_MASK, Raw(ULONG{0x8000}), 0, STATUS_INVALID_PARAMETER, 0},
        {"get wait mask", IOCTL_SERIAL_GET_WAIT_MASK, {}, 4, STATUS_SUCCESS, 4},
        {"comm status", IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS), STATUS_SUCCESS, sizeof(SERIAL_STATUS)},
        {"comm status, short", IOCTL_SERIAL_GET_COMMSTATUS, {}, 8, STATUS_BUFFER_TOO_SMALL, 0},
        {"modem status", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, STATUS_SUCCESS, 4},
        {"properties", IOCTL_SERIAL_GET_PROPERTIES, {}, 64, STATUS_SUCCESS, 64},
        {"properties, short", IOCTL_SERIAL_GET_PROPERTIES, {}, 40, STATUS_BUFFER_TOO_SMALL, 0},
        {"DTR and RTS", IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, 4},
        {"stats", IOCTL_SERIAL_GET_STATS, {}, 24, STATUS_SUCCESS, 24},
        {"clear stats", IOCTL_SERIAL_CLEAR_STATS, {}, 0, STATUS_SUCCESS, 0},
        {"config size", IOCTL_SERIAL_CONFIG_SIZE, {}, 4, STATUS_SUCCESS, 4},
        {"comm config: none to get", IOCTL_SERIAL_GET_COMMCONFIG, {}, 64, STATUS_INVALID_PARAMETER, 0},
        {"FIFO control", IOCTL_SERIAL_SET_FIFO_CONTROL, Raw(ULONG{SERIAL_FCR_ENABLE | SERIAL_FCR_RCVR_RESET}), 0,
         STATUS_SUCCESS, 0},
        {"modem control", IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 4, STATUS_SUCCESS, 4},
        {"set DTR", IOCTL_SERIAL_SET_DTR, {}, 0, STATUS_SUCCESS, 0},
        {"break on", IOCTL_SERIAL_SET_BREAK_ON, {}, 0, STATUS_SUCCESS, 0},
        {"break off", IOCTL_SERIAL_SET_BREAK_OFF, {}, 0, STATUS_SUCCESS, 0},
        {"reset", IOCTL_SERIAL_RESET_DEVICE, {}, 0, STATUS_SUCCESS, 0},
        {"XOFF counter of nothing", IOCTL_SERIAL_XOFF_COUNTER, std::vector<UCHAR>(12, 0), 0, STATUS_INVALID_PARAMETER, 0},
        {"apply default configuration", IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION, {}, 0, STATUS_SUCCESS, 0},
        {"serial enumerator code", IOCTL_SERENUM_GET_PORT_NAME, {}, 64, STATUS_INVALID_PARAMETER, 0},
        {"private code", 0x1200E0, {0, 1}, 0, STATUS_INVALID_PARAMETER, 0},
    };
    for (const ControlCase& c : cases) {
        IoResult result = client_->Control(c.code, c.input, c.outputLength);
        EXPECT_EQ(result.status, c.status) << c.what;
        EXPECT_EQ(result.information, c.information) << c.what;
    }
    // The rate was set once within range, once too high, once too low and once with a short
    // record; refused requests count too.
    EXPECT_EQ(uart_->CodeCount(IOCTL_SERIAL_SET_BAUD_RATE), 4u);
    // The log gains one entry per request, even for codes the controller rejects, and SetUp sends
    // none.
    EXPECT_EQ(uart_->ControlLog().size(), cases.size());
}

TEST_F(SerialTest, SettingsReadBackAndDefaultsReturn)
{
    uart_->SetBaudRate(230400);  // the connection's default from now on
    // Changes the current rate only; the default of 230400 stays stored for the reset further
    // down.
    ASSERT_EQ(client_->Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{921600}).status, STATUS_SUCCESS);
    IoResult rate = client_->Control(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4);
    EXPECT_EQ(rate.output, Raw(ULONG{921600}));

    ASSERT_EQ(client_->Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{24576, 8192}).status, STATUS_SUCCESS);
    // The smaller request succeeds but has no effect on the receive side.
    ASSERT_EQ(client_->Set(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{1024, 1024}).status, STATUS_SUCCESS);
    EXPECT_EQ(uart_->QueueSize().InSize, 24576u) << "the receive buffer never shrinks";

    EnableHardwareFlowControl();
    EXPECT_EQ(client_->Control(IOCTL_SERIAL_SET_RTS).status, STATUS_INVALID_PARAMETER)
        << "RTS belongs to flow control";

    // Must bring back the rate given to SetBaudRate, not the one set by request, and must switch
    // the handshakes off.
    ASSERT_EQ(client_->Control(IOCTL_SERIAL_APPLY_DEFAULT_CONFIGURATION).status, STATUS_SUCCESS);
    EXPECT_EQ(uart_->BaudRate(), 230400u);
    EXPECT_EQ(uart_->Handflow().ControlHandShake & SERIAL_CTS_HANDSHAKE, 0u);
    // Accepted again, which shows that RTS as well as CTS has left flow control.
    EXPECT_EQ(client_->Control(IOCTL_SERIAL_SET_RTS).status, STATUS_SUCCESS);
}

TEST_F(SerialTest, AcceptedRatesAndInjectedFaults)
{
    // From here only listed rates pass: 921600, which is within the controller's normal range, is
    // refused.
    uart_->SetAcceptedRates({115200, 460800});
    EXPECT_EQ(client_->Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{921600}).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(client_->Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{460800}).status, STATUS_SUCCESS);

    uart_->FailCode(IOCTL_SERIAL_PURGE, STATUS_IO_TIMEOUT);
    // A mask of 15 is valid and would succeed, so the timeout status can come only from the
    // injected fault.
    EXPECT_EQ(client_->Set(IOCTL_SERIAL_PURGE, ULONG{15}).status, STATUS_IO_TIMEOUT);

    // Nothing has been received, so the amount in the status record must be the injected one.
    uart_->ReportInQueue(9215);
    IoResult status = client_->Control(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS));
    SERIAL_STATUS reported{};
    std::memcpy(&reported, status.output.data(), sizeof reported);
    EXPECT_EQ(reported.AmountInInQueue, 9215u);

    uart_->HangCode(IOCTL_SERIAL_GET_HANDFLOW);
    auto hung = client_->Start(IoMajor::DeviceControl, IOCTL_SERIAL_GET_HANDFLOW, {}, 16);
    // Ten simulated seconds show that the request does not end by itself; the cancel must still
    // reach it.
    Advance(machine(), 10 * kTicksPerSecond);
    EXPECT_FALSE(hung->Done());
    hung->Packet().RequestCancel();
    EXPECT_EQ(hung->Wait().status, STATUS_CANCELLED);
    // A request that hangs is counted when it arrives, not when it completes.
    EXPECT_EQ(uart_->CodeCount(IOCTL_SERIAL_GET_HANDFLOW), 1u);
}

TEST_F(SerialTest, ExclusiveOpen)
{
    std::shared_ptr<IoFile> second;
    // SetUp already holds the only open.
    EXPECT_EQ(uart_->Open({}, &second), STATUS_ACCESS_DENIED);
    IoOpenParameters deeper;
    deeper.remainingPath = u"\\extra";
    // The device is still taken, yet the status is "not found": a leftover path is refused before
    // the exclusive open is checked.
    EXPECT_EQ(uart_->Open(deeper, &second), STATUS_OBJECT_NAME_NOT_FOUND);
}

// ---------------------------------------------------------------- read timeouts

TEST_F(SerialTest, IntervalTimeoutEndsAReadAfterTheLastCharacter)
{
    TestUartEnd& peer = Peer(uart_->Frame(), false);
    // A 20 ms gap between characters ends the read; there is no total limit.
    SetTimeouts({20, 0, 0, 0, 0});
    auto read = client_->StartRead(100);
    Advance(machine(), Ms(500));
    EXPECT_FALSE(read->Done()) << "the interval timer starts only with the first character";
    const Ticks sent = machine().Clock().Now();
    peer.Send(Bytes("$GPGGA"));
    IoResult result = read->Wait();
    // A read cut short by its timer reports STATUS_TIMEOUT but still delivers the characters it
    // has.
    EXPECT_EQ(result.status, STATUS_TIMEOUT);
    EXPECT_EQ(result.output, Bytes("$GPGGA"));
    const Ticks took = machine().Clock().Now() - sent;
    EXPECT_GE(took, Ms(20));
    // Six characters of 10 bits take about 0.5 ms at 115200 baud. The 20 ms gap is counted from
    // the last one, so the read ends after about 20.5 ms.
    EXPECT_LT(took, Ms(22));
}

TEST_F(SerialTest, TotalTimeoutReturnsWhatArrived)
{
    TestUartEnd& peer = Peer(uart_->Frame(), false);
    // For a read of 100 bytes the limit is 1 × 100 + 1000 = 1100 ms.
    SetTimeouts({0, 1, 1000, 0, 0});
    const Ticks start = machine().Clock().Now();
    auto empty = client_->StartRead(100);
    IoResult nothing = empty->Wait();
    EXPECT_EQ(nothing.status, STATUS_TIMEOUT);
    EXPECT_EQ(nothing.information, 0u);
    EXPECT_EQ(machine().Clock().Now() - start, Ms(1100)) << "multiplier times length plus constant";

    peer.Send(Bytes("abc"));
    // With no interval timeout, the pause after the third character does not end the read; it runs
    // to its total limit and returns the three.
    auto partial = client_->StartRead(100);
    IoResult some = partial->Wait();
    EXPECT_EQ(some.status, STATUS_TIMEOUT);
    EXPECT_EQ(some.output, Bytes("abc"));
}

TEST_F(SerialTest, ImmediateAndFullLengthReads)
{
    TestUartEnd& peer = Peer(uart_->Frame(), false);
    SetTimeouts({MAXULONG, 0, 0, 0, 0});
    IoResult none = client_->StartRead(10)->Wait();
    // Success rather than a timeout, even with nothing to return: in this mode an empty queue is a
    // normal answer.
    EXPECT_EQ(none.status, STATUS_SUCCESS);
    EXPECT_EQ(none.information, 0u) << "returns at once with what is there";

    peer.Send(Bytes("0123456789"));
    // Ten characters need less than 1 ms on the line, so all are queued before the read.
    Advance(machine(), Ms(5));
    IoResult some = client_->StartRead(4)->Wait();
    EXPECT_EQ(some.output, Bytes("0123"));

    SetTimeouts({0, 0, 0, 0, 0});
    // Six characters, 456789, are left in the queue, so the read needs six more and must join the
    // old and the new in order.
    auto full = client_->StartRead(12);
    Advance(machine(), 60 * kTicksPerSecond);
    EXPECT_FALSE(full->Done()) << "no timeouts: the read waits for its whole length";
    peer.Send(Bytes("ABCDEF"));
    IoResult whole = full->Wait();
    EXPECT_EQ(whole.status, STATUS_SUCCESS);
    EXPECT_EQ(whole.output, Bytes("456789ABCDEF"));
}

TEST_F(SerialTest, CancelAndPurgeEndPendingReads)
{
    TestUartEnd& peer = Peer(uart_->Frame(), false);
    // No timeouts, so only a cancel or a purge can end these reads.
    SetTimeouts({0, 0, 0, 0, 0});
    auto read = client_->StartRead(50);
    peer.Send(Bytes("xyz"));
    // Gives the three characters time to move into the pending read before it is cancelled.
    Advance(machine(), Ms(10));
    read->Packet().RequestCancel();
    IoResult cancelled = read->Wait();
    EXPECT_EQ(cancelled.status, STATUS_CANCELLED);
    EXPECT_EQ(cancelled.output, Bytes("xyz")) << "a cancelled read keeps what it had";

    auto first = client_->StartRead(50);
    auto second = client_->StartRead(50);
    // RXABORT must end both the read in progress and the one waiting behind it; RXCLEAR empties
    // the receive queue.
    EXPECT_EQ(client_->Set(IOCTL_SERIAL_PURGE, ULONG{SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR}).status,
              STATUS_SUCCESS);
    EXPECT_EQ(first->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(second->Wait().status, STATUS_CANCELLED);
}

// ---------------------------------------------------------------- writes

TEST_F(SerialTest, WritesTakeLineTimeAndCanTimeOut)
{
    // Both ends must run at 9600, or the characters would arrive garbled and the comparison below
    // would fail.
    TestUartEnd& peer = Peer(UartFrame{9600}, false);
    ASSERT_EQ(client_->Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{9600}).status, STATUS_SUCCESS);
    const std::vector<UCHAR> data(96, 'w');
    const Ticks start = machine().Clock().Now();
    IoResult written = client_->StartWrite(data)->Wait();
    EXPECT_EQ(written.status, STATUS_SUCCESS);
    EXPECT_EQ(written.information, 96u);
    const Ticks took = machine().Clock().Now() - start;
    EXPECT_GE(took, Ms(100)) << "96 characters of 10 bits at 9600 baud";
    EXPECT_LT(took, Ms(101));
    EXPECT_EQ(peer.Received(), data);

    // Only the write constant is set: 50 ms, half of what the 96 characters need, so about 48 get
    // out before the write is cut.
    SetTimeouts({0, 0, 0, 0, 50});
    IoResult cut = client_->StartWrite(data)->Wait();
    EXPECT_EQ(cut.status, STATUS_TIMEOUT);
    EXPECT_GT(cut.information, 0u);
    EXPECT_LT(cut.information, 96u);
}

// A read or write the controller accepted fails later, with what it had
// moved by then: 96 characters take 100 ms at 9600 baud, the failure comes
// after 50 ms. One that ends first, or is cancelled first, ends as it would.
TEST_F(SerialTest, AcceptedReadsAndWritesFailLaterWithWhatTheyMoved)
{
    TestUartEnd& peer = Peer(UartFrame{9600}, false);
    ASSERT_EQ(client_->Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{9600}).status, STATUS_SUCCESS);
    const std::vector<UCHAR> data(96, 'f');
    // Both faults stay in force for later requests until ClearCodeFaults, which is why the short
    // requests further down must finish inside 50 ms.
    uart_->FailAfterAccepting(IoMajor::Write, STATUS_DEVICE_NOT_CONNECTED, Ms(50));
    uart_->FailAfterAccepting(IoMajor::Read, STATUS_IO_TIMEOUT, Ms(50));

    auto write = client_->StartWrite(data);
    EXPECT_FALSE(write->Done()) << "accepted: it pends first";
    IoResult written = write->Wait();
    EXPECT_EQ(written.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_GT(written.information, 0u);
    EXPECT_LT(written.information, 96u);
    // Enough time for the rest of the burst to go out had the line kept running, so the equal
    // counts show that it stopped.
    Advance(machine(), Ms(100));
    EXPECT_EQ(peer.Received().size(), written.information) << "the line stopped where the write failed";

    // Started before the far end sends, so the failure after 50 ms falls in the middle of the 100
    // ms burst.
    auto read = client_->StartRead(96);
    peer.Send(data);
    IoResult partial = read->Wait();
    EXPECT_EQ(partial.status, STATUS_IO_TIMEOUT);
    EXPECT_GT(partial.information, 0u);
    EXPECT_LT(partial.information, 96u);
    EXPECT_EQ(partial.output, std::vector<UCHAR>(partial.information, 'f'));
    Advance(machine(), Ms(100));  // the rest of the burst lands in the queue

    // Ended first: a read of what is queued, a write too short to be caught.
    EXPECT_EQ(client_->StartRead(10)->Wait().status, STATUS_SUCCESS);
    // Two characters take about 2 ms, well before the 50 ms failure.
    EXPECT_EQ(client_->StartWrite(Bytes("ok"))->Wait().status, STATUS_SUCCESS);
    // Fewer than 96 characters are still queued, so this read stays pending and can be cancelled
    // before its failure is due.
    auto cancelled = client_->StartRead(96);
    Advance(machine(), Ms(10));
    cancelled->Packet().RequestCancel();
    EXPECT_EQ(cancelled->Wait().status, STATUS_CANCELLED);
    Advance(machine(), Ms(100));  // its failure finds nothing to fail

    // Taken back: a write goes out whole again.
    uart_->ClearCodeFaults();
    // The write takes 100 ms, twice the fault's delay, so it can succeed only if the fault is
    // gone.
    EXPECT_EQ(client_->StartWrite(data)->Wait().status, STATUS_SUCCESS);
}

// ---------------------------------------------------------------- flow control

// A sender far faster than its reader: 20000 characters into a 4096-byte queue.
std::vector<UCHAR> Burst()
{
    std::vector<UCHAR> data(20000);
    for (size_t i = 0; i < data.size(); ++i) {
        // The i / 256 term keeps the pattern from repeating every 256 characters. Without it a
        // lost block of 256 would go unseen; with it, index 256 holds 1 where index 0 holds 0.
        data[i] = static_cast<UCHAR>(i * 7 + i / 256);
    }
    return data;
}

// Needs timeouts that make a read return at once: the last read of 20000 bytes asks for 64 when
// only 32 may be left, and would otherwise wait for more.
std::vector<UCHAR> ReadSlowly(IoClient& client, Machine& machine, size_t until)
{
    std::vector<UCHAR> got;
    // An empty chunk is not the end, since characters may still be on the way. The round limit
    // stops the loop if they never come; 2000 rounds of 64 leave ample room for 20000 bytes.
    for (int round = 0; round < 2000 && got.size() < until; ++round) {
        IoResult chunk = client.StartRead(64)->Wait();
        got.insert(got.end(), chunk.output.begin(), chunk.output.end());
        Advance(machine, Ms(5));
    }
    return got;
}

TEST_F(SerialTest, HardwareFlowControlLosesNothingToASlowReader)
{
    // Set before the far end starts to send, so the handshake covers the whole burst.
    EnableHardwareFlowControl();
    SetTimeouts({MAXULONG, 0, 0, 0, 0});
    // This far end obeys RTS: it pauses while the controller holds the signal down.
    TestUartEnd& peer = Peer(uart_->Frame(), true);
    const std::vector<UCHAR> data = Burst();
    peer.Send(data);
    const std::vector<UCHAR> got = ReadSlowly(*client_, machine(), data.size());
    EXPECT_EQ(got, data);
    // Equal data shows that nothing was lost; the counter and the error flag must agree that no
    // overrun took place.
    EXPECT_EQ(uart_->Stats().BufferOverrunErrorCount, 0u);
    EXPECT_EQ(uart_->PendingErrors() & SERIAL_ERROR_QUEUEOVERRUN, 0u);
}

TEST_F(SerialTest, WithoutFlowControlAFullQueueDropsCharacters)
{
    SetTimeouts({MAXULONG, 0, 0, 0, 0});
    TestUartEnd& peer = Peer(uart_->Frame(), true);  // RTS stays up without handshake
    const std::vector<UCHAR> data = Burst();
    peer.Send(data);
    Advance(machine(), 2 * kTicksPerSecond);  // 20000 characters take 1.74 s at 115200 baud
    EXPECT_EQ(uart_->InQueue(), SerialController::kDefaultQueueSize);
    // With the 4096-byte queue, 20000 - 4096 = 15904 characters are lost, and each one is counted.
    EXPECT_EQ(uart_->Stats().BufferOverrunErrorCount, data.size() - SerialController::kDefaultQueueSize);
    IoResult status = client_->Control(IOCTL_SERIAL_GET_COMMSTATUS, {}, sizeof(SERIAL_STATUS));
    SERIAL_STATUS reported{};
    std::memcpy(&reported, status.output.data(), sizeof reported);
    // The order matters: the status request reports the overrun flag and clears it, so
    // PendingErrors is looked at afterwards.
    EXPECT_NE(reported.Errors & SERIAL_ERROR_QUEUEOVERRUN, 0u);
    EXPECT_EQ(uart_->PendingErrors(), 0u) << "reading the status clears the errors";
}

// One burst of the line can end three ways at once: the first characters
// complete the read that waits for them, the next fill the queue, the rest
// are lost.
TEST_F(SerialTest, ABurstFillsTheWaitingReadThenTheQueueAndTheRestOverruns)
{
    TestUartEnd& peer = Peer(uart_->Frame(), true);
    // Pending before the burst, so the first five characters go straight to it and take no room in
    // the queue.
    auto waiting = client_->StartRead(5);
    // Five for the read, one full queue, and eleven too many.
    std::vector<UCHAR> data(5 + SerialController::kDefaultQueueSize + 11);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<UCHAR>(i * 13 + i / 256);
    }
    peer.Send(data);
    // With the 4096-byte queue the burst is 4112 characters, about 0.36 s at 115200 baud, so a
    // second covers all of it.
    Advance(machine(), kTicksPerSecond);
    EXPECT_EQ(waiting->Wait().output, std::vector<UCHAR>(data.begin(), data.begin() + 5));
    EXPECT_EQ(uart_->InQueue(), SerialController::kDefaultQueueSize);
    // Characters that find the queue full still count as received.
    EXPECT_EQ(uart_->Stats().ReceivedCount, data.size());
    EXPECT_EQ(uart_->Stats().BufferOverrunErrorCount, 11u);
    // The queue keeps its oldest characters and drops the newest, so the missing eleven are the
    // end of the burst.
    EXPECT_EQ(client_->StartRead(SerialController::kDefaultQueueSize)->Wait().output,
              std::vector<UCHAR>(data.begin() + 5, data.end() - 11));
}

TEST_F(SerialTest, MismatchedRatesGarbleEveryCharacter)
{
    SetTimeouts({MAXULONG, 0, 0, 0, 0});
    TestUartEnd& peer = Peer(UartFrame{921600}, false);  // the controller runs at 115200
    const std::vector<UCHAR> data = Bytes("$GPRMC,090000.00,A*1F\r\n");
    peer.Send(data);
    Advance(machine(), Ms(10));
    IoResult got = client_->StartRead(64)->Wait();
    // Garbled characters are not dropped: each one sent still yields one received, with a wrong
    // value and a frame error.
    ASSERT_EQ(got.output.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        EXPECT_NE(got.output[i], data[i]) << "character " << i;
    }
    EXPECT_EQ(uart_->Stats().FrameErrorCount, data.size());

    // The same rate on both ends reads clean.
    ASSERT_EQ(client_->Set(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{921600}).status, STATUS_SUCCESS);
    peer.Send(data);
    Advance(machine(), Ms(10));
    EXPECT_EQ(client_->StartRead(64)->Wait().output, data);
}

TEST_F(SerialTest, WaitOnMaskSeesArrivingCharacters)
{
    TestUartEnd& peer = Peer(uart_->Frame(), false);
    // Without a mask no event could ever complete the wait, so it is refused at once instead of
    // left pending.
    EXPECT_EQ(client_->Control(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4).status, STATUS_INVALID_PARAMETER)
        << "no mask set";
    // Bit 0x0001 is the event for a received character.
    ASSERT_EQ(client_->Set(IOCTL_SERIAL_SET_WAIT_MASK, ULONG{0x0001}).status, STATUS_SUCCESS);
    auto wait = client_->Start(IoMajor::DeviceControl, IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    Advance(machine(), Ms(100));
    EXPECT_FALSE(wait->Done());
    peer.Send(Bytes("!"));
    IoResult seen = wait->Wait();
    EXPECT_EQ(seen.status, STATUS_SUCCESS);
    // The output is the mask of the events that ended the wait, not the character, which a read
    // would still have to fetch.
    EXPECT_EQ(seen.output, Raw(ULONG{0x0001}));
}

TEST_F(SerialTest, CloseEndsPendingRequestsAndEmptiesTheQueue)
{
    TestUartEnd& peer = Peer(uart_->Frame(), false);
    // Without timeouts the read below cannot end by itself, so its end must come from the close.
    SetTimeouts({0, 0, 0, 0, 0});
    peer.Send(Bytes("queued"));
    Advance(machine(), Ms(5));
    ASSERT_EQ(uart_->InQueue(), 6u);
    auto read = client_->StartRead(100);  // takes the six and waits for more
    uart_->Close(client_->SharedFile());
    // Close has to complete the pending read, or this wait would have nothing to end it.
    EXPECT_EQ(read->Wait().status, STATUS_CANCELLED);
    EXPECT_EQ(uart_->InQueue(), 0u);
    EXPECT_FALSE(uart_->RequestToSend()) << "RTS drops with the last close";
    // The client still holds the closed file; a request sent through it must fail rather than
    // pend.
    auto stale = client_->StartRead(1);
    EXPECT_EQ(stale->Wait().status, STATUS_INVALID_HANDLE);
    // TearDown closes the file whenever client_ is set, and here that has already been done.
    client_.reset();
}

}  // namespace
}  // namespace vxa::test
