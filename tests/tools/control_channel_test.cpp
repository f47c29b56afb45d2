// The control socket of serve: owner-only, never replacing what is not a
// stale socket of its own kind, one command per connection answered with
// its lines and a status.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/control_channel.h"

namespace vxa::tools {
namespace {

class ControlChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = std::filesystem::temp_directory_path() / ("vxa-ctl-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
        path_ = (folder_ / "ctl").string();
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    std::filesystem::path folder_;
    std::string path_;
};

TEST_F(ControlChannelTest, TheSocketIsTheOwnersAndAnswersOneCommandWithItsLinesAndStatus)
{
    std::string error;
    std::optional<ControlSocket> control = ControlSocket::Listen(path_, &error);
    ASSERT_TRUE(control) << error;
    struct stat info {};
    ASSERT_EQ(lstat(path_.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A second listener on a live socket is refused; the first keeps it.
    EXPECT_FALSE(ControlSocket::Listen(path_, &error));
    EXPECT_NE(error.find("another serve listens on it"), std::string::npos) << error;

    std::ostringstream out;
    std::ostringstream err;
    int status = -1;
    std::thread client([&] { status = RunControlClient(path_, "expect gpio reset high", out, err); });
    std::string received;
    // The refused listener's check connected and left: that peer brings no command.
    bool served = false;
    for (int attempt = 0; attempt < 3 && !served; ++attempt) {
        served = control->ServeOne(10000, [&](const std::string& command) {
            received = command;
            return ControlReply{{"1: expect gpio reset high", "FAIL ctl:1: expected high, got low"}, 1};
        });
    }
    client.join();
    EXPECT_TRUE(served);
    EXPECT_EQ(received, "expect gpio reset high");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(out.str(), "1: expect gpio reset high\nFAIL ctl:1: expected high, got low\n");
    EXPECT_EQ(err.str(), "");

    control.reset();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path_))) << "the socket is removed";
}

TEST_F(ControlChannelTest, OnlyAStaleSocketIsReplaced)
{
    // A socket left by a serve that is gone: nobody listens, so it is taken over.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    close(stale);
    std::string error;
    EXPECT_TRUE(ControlSocket::Listen(path_, &error)) << error;

    // Anything else at the path stays as it is.
    std::ofstream(path_) << "precious";
    EXPECT_FALSE(ControlSocket::Listen(path_, &error));
    EXPECT_NE(error.find("exists and is not a socket"), std::string::npos) << error;
    std::ifstream kept(path_);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "precious");
}

}  // namespace
}  // namespace vxa::tools
