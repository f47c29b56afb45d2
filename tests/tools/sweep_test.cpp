#include "tools/sweep.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vxa::tools {
namespace {

struct Swept {
    int status;
    std::string out;
};

Swept Sweep(std::string_view source)
{
    SweepOptions options;
    options.jobs = 2;
    std::ostringstream out;
    const int status = RunSweep(ParseScript(source, "sweep.vxs", "."), options, out);
    return {status, out.str()};
}

TEST(SweepTest, FailsEveryPointTheDriversLifeReachesAndFindsEachRunClean)
{
    const Swept swept = Sweep("load\nadd\nunload\n");
    EXPECT_EQ(swept.status, 0) << swept.out;
    EXPECT_NE(swept.out.find(" injection points reached"), std::string::npos) << swept.out;
    EXPECT_EQ(swept.out.find("NOT CLEAN"), std::string::npos) << swept.out;
    EXPECT_TRUE(swept.out.ends_with(" passed, 0 failed\n")) << swept.out;
}

TEST(SweepTest, ARunThatHangsAsWrittenStopsTheSweepBeforeAnyPoint)
{
    // A power-state notification with no transition to come is never completed.
    const Swept swept = Sweep("load\nadd\nstart\nchild ioctl IOCTL_SYSPWR_STATE out 8 async as N\nwait N\n");
    EXPECT_EQ(swept.status, 1) << swept.out;
    EXPECT_NE(swept.out.find("does not end cleanly (hang)"), std::string::npos) << swept.out;
    EXPECT_TRUE(swept.out.ends_with("0 passed, 1 failed\n")) << swept.out;
}

// When the first notification fails to get its buffer, the second one,
// which the script expects to be refused as busy, takes the empty slot and
// waits for a transition that never comes: the point is impossible for the
// script, not a hang of the driver.
TEST(SweepTest, APointTheScriptsOwnLaterWaitRulesOutIsReportedAsImpossible)
{
    const Swept swept = Sweep(
        "load\nadd\nstart\nchild ioctl IOCTL_SYSPWR_STATE out 8 async as N1\n"
        "child ioctl IOCTL_SYSPWR_STATE out 8 => STATUS_DEVICE_BUSY\ncancel N1\nunload\n");
    EXPECT_EQ(swept.status, 0) << swept.out;
    EXPECT_NE(swept.out.find("IMPOSSIBLE WdfRequestRetrieveOutputMemory#1: the script then waits for what the "
                             "failure ruled out, with the machine idle"),
              std::string::npos)
        << swept.out;
    EXPECT_NE(swept.out.find("of the clean runs stopped where the script waited for what the failure ruled out"),
              std::string::npos)
        << swept.out;
    EXPECT_EQ(swept.out.find("NOT CLEAN"), std::string::npos) << swept.out;
}

TEST(SweepTest, AScriptThatDoesNotParseIsRefused)
{
    const Swept swept = Sweep("frobnicate\n");
    EXPECT_EQ(swept.status, 2);
    EXPECT_NE(swept.out.find("unknown command 'frobnicate'"), std::string::npos) << swept.out;
}

}  // namespace
}  // namespace vxa::tools
