// The stateful fuzzer: its scripts are valid and the same for the same seed,
// a clean machine runs them cleanly, and a failing script is cut down to the
// lines that make it fail.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "tools/fuzz.h"
#include "tools/script.h"

namespace vxa::tools {
namespace {

TEST(Fuzz, GeneratedScriptsParseAndDependOnlyOnTheirSeed)
{
    for (ULONGLONG seed = 1; seed <= 200; ++seed) {
        const std::string script = GenerateFuzzScript(seed, 60);
        const Script parsed = ParseScript(script, "fuzz.vxs", ".");
        ASSERT_TRUE(parsed.errors.empty()) << "seed " << seed << ": " << parsed.errors[0].Text() << "\n" << script;
        EXPECT_EQ(script, GenerateFuzzScript(seed, 60));
        EXPECT_NE(script.find("unload\nexpect leaks 0\n"), std::string::npos);
    }
    EXPECT_NE(GenerateFuzzScript(1, 60), GenerateFuzzScript(2, 60));
}

TEST(Fuzz, AFewGeneratedLivesEndCleanly)
{
    FuzzOptions options;
    options.runs = 10;
    std::ostringstream out;
    EXPECT_EQ(RunFuzz(options, out), 0) << out.str();
    EXPECT_NE(out.str().find("10 generated scripts from seed 1, 40 steps each: every run ended cleanly"),
              std::string::npos)
        << out.str();
}

// A synchronous power-state notification waits for a transition that never
// comes: the hang is kept, the lines around it go.
TEST(Fuzz, AFailingScriptIsCutDownToWhatMakesItFail)
{
    const std::string script =
        "reg add RADIO /v DelayComClose /t REG_DWORD /d 500\nload\nadd\nstart\nopen as h1\n"
        "write \"$PVXA*00\\r\\n\" on h1\nread 10 on h1\nidle\nwake\nchild ioctl IOCTL_SYSPWR_STATE out 8\n"
        "close h1\nunload\nexpect leaks 0\n";
    const RunOptions options;
    const std::optional<std::string> verdict = FuzzVerdict(script, options);
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->rfind("hang in 'child'", 0), 0u) << *verdict;
    EXPECT_EQ(MinimiseFuzzScript(script, *verdict, options), "load\nadd\nstart\nchild ioctl IOCTL_SYSPWR_STATE out 8\n");
    EXPECT_FALSE(FuzzVerdict(GenerateFuzzScript(1, 40), options));
}

}  // namespace
}  // namespace vxa::tools
