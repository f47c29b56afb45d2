// The terminal serve offers: who may open it, a client's open and last close
// seen from our side, and line settings turned into serial control codes.
#include <fcntl.h>
#include <poll.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/serial.h"
#include "tools/pty_link.h"
#include "tools/quiet_timer.h"

namespace vxa::tools {
namespace {

// The process id in the name keeps parallel test processes from claiming the same path.
std::string TestPath(const char* name)
{
    return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()))).string();
}

TEST(PtyLink, AClientsOpenAndLastCloseAreSeenAndTheGroupMayOpenIt)
{
    const std::string path = TestPath("vxa-pty");
    std::string error;
    // Not every system has this group. Without it the terminal is created with no group asked for,
    // and the ownership check below is skipped.
    const group* dialout = getgrnam("dialout");
    PtyAccess access{0660, dialout ? std::optional<std::string>("dialout") : std::nullopt};
    std::optional<PtyLink> pty = PtyLink::Create(path, access, &error);
    ASSERT_TRUE(pty) << error;
    struct stat info {};
    // stat follows the link, so the mode and group checked are those of the terminal behind it,
    // not of the link.
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0660u);
    if (dialout != nullptr) {
        EXPECT_EQ(info.st_gid, dialout->gr_gid);
    }
    EXPECT_FALSE(pty->ClientPresent());
    EXPECT_FALSE(pty->ClientSettings());

    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
    const int first = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(first, 0);
    EXPECT_TRUE(pty->ClientPresent());
    const std::optional<termios> settings = pty->ClientSettings();
    ASSERT_TRUE(settings);
    // The client has set nothing yet, so this is the speed the terminal starts with.
    EXPECT_EQ(BaudOf(cfgetospeed(&*settings)), 921600u);
    // The second open comes before the first close, so the terminal is never without a client
    // until the last close.
    const int second = open(path.c_str(), O_RDWR | O_NOCTTY);
    close(first);
    EXPECT_TRUE(pty->ClientPresent()) << "one client still has it open";
    close(second);
    EXPECT_FALSE(pty->ClientPresent()) << "the last close";

    // Only a stale link is ever replaced.
    EXPECT_FALSE(PtyLink::Create("/etc/hostname", access, &error));
    EXPECT_NE(error.find("not a symbolic link"), std::string::npos) << error;
    pty.reset();
    // symlink_status looks at the link itself. A plain existence check would follow it and miss a
    // link left dangling once the terminal is gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

// serve's threads sleep in these waits with no timeout: a client's open, its
// bytes and the stop must each end them.
TEST(PtyLink, WaitsEndAtAClientsOpenItsBytesOrTheStop)
{
    const std::string path = TestPath("vxa-pty-wait");
    std::string error;
    std::optional<PtyLink> pty = PtyLink::Create(path, PtyAccess{}, &error);
    ASSERT_TRUE(pty) << error;
    int client = -1;
    // The open needs its own thread because the wait below has no limit and blocks this one.
    // client is read only after the join, which makes the thread's write to it visible.
    std::thread opener([&] { client = open(path.c_str(), O_RDWR | O_NOCTTY); });
    EXPECT_TRUE(pty->WaitForClient(-1)) << "woken by the open";
    opener.join();
    ASSERT_GE(client, 0);
    EXPECT_TRUE(pty->WaitForClient(-1)) << "a client that is there already";

    std::thread writer([client] { EXPECT_EQ(write(client, "$G", 2), 2); });
    std::vector<unsigned char> got;
    // The two bytes may arrive in one read or in two, so the loop collects until both are there.
    while (got.size() < 2) {
        const std::vector<unsigned char> bytes = pty->Read(-1);
        got.insert(got.end(), bytes.begin(), bytes.end());
    }
    writer.join();
    EXPECT_EQ(std::string(got.begin(), got.end()), "$G");

    StopSignal stop;
    // Raised before the wait begins, so the signal has to be remembered; one that woke only
    // current sleepers would leave the read below waiting forever.
    stop.Raise();
    EXPECT_TRUE(pty->Read(-1, &stop).empty()) << "the stop ends a wait with no limit";
    close(client);
    // The same stop, still raised, ends this wait too. False says that it ended without a client.
    EXPECT_FALSE(pty->WaitForClient(-1, &stop));
    EXPECT_FALSE(pty->ClientPresent());
}

// What a client left unread is not the next client's: serve flushes the
// terminal between clients, and a late reader gets current bytes only.
TEST(PtyLink, AFlushBetweenClientsDropsWhatTheLastOneLeftUnread)
{
    const std::string path = TestPath("vxa-pty-flush");
    std::string error;
    std::optional<PtyLink> pty = PtyLink::Create(path, PtyAccess{}, &error);
    ASSERT_TRUE(pty) << error;
    // Without O_NONBLOCK a read on an empty terminal would hang the test instead of failing it.
    const int first = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(first, 0);
    const unsigned char stale[] = "$GPGGA,stale";
    pty->Write(stale, sizeof(stale) - 1);
    // Waits up to five seconds until the bytes are readable on the client's side. Closing earlier
    // could leave nothing unread, and the flush would go untested.
    pollfd arrived{first, POLLIN, 0};
    ASSERT_EQ(poll(&arrived, 1, 5000), 1) << "the bytes wait for the client";
    close(first);
    EXPECT_FALSE(pty->ClientPresent());
    pty->Flush();

    const int next = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(next, 0);
    const unsigned char fresh[] = "$GPRMC";
    EXPECT_EQ(pty->TryWrite(fresh, sizeof(fresh) - 1), sizeof(fresh) - 1);
    pollfd ready{next, POLLIN, 0};
    ASSERT_EQ(poll(&ready, 1, 5000), 1);
    char got[64] = {};
    const ssize_t count = read(next, got, sizeof(got));
    // A failed read returns -1, which is turned into an empty string here and not into a huge
    // length. Had the flush dropped nothing, the text would begin with the stale GGA bytes.
    EXPECT_EQ(std::string(got, count > 0 ? static_cast<size_t>(count) : 0), "$GPRMC");
    close(next);
}

// Touches put the deadline off without a wake; a wait beside the terminal
// ends once it falls due.
TEST(QuietTimer, DueOnlyAPeriodAfterTheLastTouch)
{
    QuietTimer quiet(std::chrono::milliseconds(200));
    // A poll with a zero timeout only asks whether the descriptor is readable. It does not wait
    // and takes nothing from it, so asking leaves the timer as it was.
    const auto due = [&quiet] {
        pollfd ready{quiet.Descriptor(), POLLIN, 0};
        return poll(&ready, 1, 0) > 0;
    };
    EXPECT_FALSE(due()) << "never due until touched";
    quiet.Touch();
    EXPECT_FALSE(due());

    const std::string path = TestPath("vxa-pty-quiet");
    std::string error;
    std::optional<PtyLink> pty = PtyLink::Create(path, PtyAccess{}, &error);
    ASSERT_TRUE(pty) << error;
    const int client = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    // The client stays silent and no stop is passed, so the timer's descriptor alone can end this
    // unlimited wait, about 200 ms after the touch.
    EXPECT_TRUE(pty->Read(-1, nullptr, quiet.Descriptor()).empty()) << "ended by the timer, no bytes";
    // The read leaves the timer due; it takes the next touch to clear it.
    EXPECT_TRUE(due());
    quiet.Touch();
    EXPECT_FALSE(due()) << "a touch puts it off again";
    close(client);
}

TEST(SerialRequests, LineSettingsBecomeTheMatchingControlCodes)
{
    termios before {};
    cfmakeraw(&before);
    cfsetospeed(&before, B921600);
    // Equal settings need no request, so only differences reach the port.
    EXPECT_TRUE(SerialRequestsFor(before, before).empty());
    EXPECT_EQ(SerialRequestsFor(std::nullopt, before).size(), 3u) << "a port in an unknown state gets everything";

    termios after = before;
    cfsetospeed(&after, B4800);
    // The character size is a field of several bits, so it is cleared before CS7 is set. PARENB
    // without PARODD means even parity, and CSTOPB means two stop bits.
    after.c_cflag = (after.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS;
    const std::vector<SerialRequest> requests = SerialRequestsFor(before, after);
    ASSERT_EQ(requests.size(), 3u);

    EXPECT_EQ(requests[0].code, IOCTL_SERIAL_SET_BAUD_RATE);
    SERIAL_BAUD_RATE baud{};
    // The size is asserted before the copy, which would otherwise read past the end of a shorter
    // input.
    ASSERT_EQ(requests[0].input.size(), sizeof(baud));
    std::memcpy(&baud, requests[0].input.data(), sizeof(baud));
    EXPECT_EQ(baud.BaudRate, 4800u);

    EXPECT_EQ(requests[1].code, IOCTL_SERIAL_SET_LINE_CONTROL);
    SERIAL_LINE_CONTROL line{};
    ASSERT_EQ(requests[1].input.size(), sizeof(line));
    std::memcpy(&line, requests[1].input.data(), sizeof(line));
    EXPECT_EQ(line.WordLength, 7);
    EXPECT_EQ(line.Parity, EVEN_PARITY);
    EXPECT_EQ(line.StopBits, STOP_BITS_2);

    EXPECT_EQ(requests[2].code, IOCTL_SERIAL_SET_HANDFLOW);
    SERIAL_HANDFLOW flow{};
    ASSERT_EQ(requests[2].input.size(), sizeof(flow));
    std::memcpy(&flow, requests[2].input.data(), sizeof(flow));
    // CRTSCTS covers both directions and ends up in two fields: CTS in ControlHandShake, RTS in
    // FlowReplace. Either one alone would leave half of the flow control off.
    EXPECT_NE(flow.ControlHandShake & SERIAL_CTS_HANDSHAKE, 0u);
    EXPECT_EQ(flow.FlowReplace & SERIAL_RTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE);
}

}  // namespace
}  // namespace vxa::tools
