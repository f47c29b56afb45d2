// The thread a hardware model runs on. In real time actions that fall due
// close together may run late, in one wake, but each at its own time; an
// action moved to another deadline runs there, as if cancelled and added
// again.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/host/exec.h"
#include "sim/hw/model_thread.h"
#include "tests/sim/hw_client.h"
#include "tests/support/fixture.h"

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

class ModelThreadTest : public test::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        thread_ = std::make_unique<ModelThread>(machine().Clock(), "model");
    }
    void TearDown() override
    {
        thread_.reset();
        MachineTest::TearDown();
    }
    std::function<void()> Record(std::string name)
    {
        return [this, name = std::move(name)] {
            std::lock_guard lock(mutex_);
            ran_.emplace_back(name, thread_->Now());
        };
    }
    std::vector<std::pair<std::string, Ticks>> Ran()
    {
        std::lock_guard lock(mutex_);
        return ran_;
    }

    std::mutex mutex_;
    std::vector<std::pair<std::string, Ticks>> ran_;
    std::unique_ptr<ModelThread> thread_;
};

TEST_F(ModelThreadTest, AMovedActionRunsOnceAtItsNewDeadlineBehindThoseAlreadyThere)
{
    const Ticks start = machine().Clock().Now();
    const ModelThread::ActionId interval = thread_->At(start + test::Ms(10), Record("interval"));
    thread_->At(start + test::Ms(30), Record("other"));
    const ModelThread::ActionId gone = thread_->At(start + test::Ms(5), Record("cancelled"));
    ASSERT_TRUE(thread_->Cancel(gone));
    EXPECT_FALSE(thread_->Move(gone, start + test::Ms(40)));

    std::optional<ModelThread::ActionId> moved = thread_->Move(interval, start + test::Ms(20));
    ASSERT_TRUE(moved);
    moved = thread_->Move(*moved, start + test::Ms(30));
    ASSERT_TRUE(moved);
    EXPECT_FALSE(thread_->Move(interval, start + test::Ms(40))) << "the old place is empty";
    test::Advance(machine(), test::Ms(50));
    const std::vector<std::pair<std::string, Ticks>> expected{{"other", start + test::Ms(30)},
                                                              {"interval", start + test::Ms(30)}};
    EXPECT_EQ(Ran(), expected);
    EXPECT_FALSE(thread_->Move(*moved, start + test::Ms(60))) << "it ran";
}

}  // namespace
}  // namespace vxa::sim::hw
