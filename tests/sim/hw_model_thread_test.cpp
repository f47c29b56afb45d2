// The thread a hardware model runs on, in real time: actions that fall due
// close together may run late, in one wake, but each at its own time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/host/exec.h"
#include "sim/hw/model_thread.h"

namespace vxa::sim::hw {
namespace {

// A UART's bursts: each action schedules the next a fixed step after the
// time it reads. Late runs must not stretch the steps, nor run one early.
TEST(ModelThreadRealTimeTest, ActionsThatRunLateStillRunAtTheirOwnTimes)
{
    Scheduler clock(ClockMode::Real, 133000000000000000);
    constexpr Ticks kStep = kTicksPerMillisecond / 5;  // far finer than a host wake
    constexpr int kSteps = 50;
    std::vector<Ticks> seen;  // Now() in each action
    std::vector<Ticks> ranAt;  // the scheduler's clock as each ran
    std::atomic<bool> finished{false};
    ModelThread thread(clock, "uart");
    std::function<void()> step = [&] {
        seen.push_back(thread.Now());
        ranAt.push_back(clock.Now());
        if (seen.size() < kSteps) {
            thread.At(thread.Now() + kStep, step);
        } else {
            finished = true;
            clock.Notify();
        }
    };
    std::thread host([&] {
        ThreadRegistration registration(clock, "host");
        const Ticks first = clock.Now() + kStep;
        thread.At(first, step);
        const WaitResult waited = clock.WaitUntil([&] { return finished.load(); },
                                                  clock.Now() + 5 * kTicksPerSecond, "the last step", false);
        ASSERT_EQ(waited, WaitResult::Signaled);
        for (int i = 0; i < kSteps; ++i) {
            EXPECT_EQ(seen[i], first + i * kStep) << "step " << i;
            EXPECT_GE(ranAt[i], seen[i]) << "step " << i << " ran before its time";
        }
    });
    host.join();
    thread.Stop();
}

}  // namespace
}  // namespace vxa::sim::hw
