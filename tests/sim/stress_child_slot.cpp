// The child's one power-state notification slot under load: threads that
// keep sending IOCTL_SYSPWR_STATE, one that cancels whatever is out (now
// and then from DISPATCH_LEVEL, as the platform may), one that sends
// IOCLT_CLRPWR_IRPS, and the function device going in and out of D0 by
// idle, sleep and wake, round after round. Every request must complete
// once with a status the slot allows, no notification may report a
// transition that did not happen, and the slot must still work after the
// storm.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "driver/ioctl.h"
#include "platform/host/framework.h"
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

constexpr unsigned kSeed = 6180;
constexpr int kSenders = 3;
constexpr int kPowerRounds = 30;

constexpr Ticks Ms(LONGLONG milliseconds) { return milliseconds * kTicksPerMillisecond; }
// On a coarse grid, so that the threads often wake at the same instant and
// really run side by side.
constexpr Ticks kGaps[] = {0, Ms(10), Ms(10), Ms(20), Ms(50), Ms(200)};

enum class PowerMove { Idle, Sleep, Hibernate };

class ChildSlotStressTest : public test::DriverTest, public ::testing::WithParamInterface<test::Tracing> {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        SetUpBoard();
        test::EnableTracing(machine(), GetParam());
        ASSERT_NO_FATAL_FAILURE(StartDriver());
        childIo_ = ChildIo();
        ASSERT_NE(childIo_, nullptr);
    }

    // Sent as the child's upper driver sends them: no open of its own.
    StressIoPtr Send(ULONG code, ULONG outputLength)
    {
        return book_->Send(*childIo_, nullptr, IoMajor::DeviceControl, code, {}, outputLength);
    }

    void Pause(Ticks duration)
    {
        if (duration > 0) {
            machine().Clock().SleepFor(duration, "a stress thread's pause");
        }
    }

    Ticks Gap(std::mt19937& random) { return kGaps[std::uniform_int_distribution<size_t>(0, 5)(random)]; }

    void RunSender(int sender)
    {
        std::mt19937 random(kSeed + static_cast<unsigned>(sender));
        constexpr ULONG kWrongLengths[] = {0, 4, 16};
        while (!stop_.load()) {
            const bool wrong = std::uniform_int_distribution<int>(0, 9)(random) == 0;
            const ULONG length = wrong ? kWrongLengths[std::uniform_int_distribution<size_t>(0, 2)(random)] : 8;
            StressIoPtr io = Send(IOCTL_SYSPWR_STATE, length);
            if (!io->done.IsSet()) {
                std::lock_guard lock(outstandingMutex_);
                outstanding_.push_back(io);
            }
            Pause(Gap(random));
        }
    }

    // Cancels what is out, the request in the slot or one on its way in;
    // every third from DISPATCH_LEVEL, where the cancel routine must not wait.
    void RunCanceller()
    {
        std::mt19937 random(kSeed + 100);
        while (!stop_.load()) {
            StressIoPtr victim;
            {
                std::lock_guard lock(outstandingMutex_);
                std::erase_if(outstanding_, [](const StressIoPtr& io) { return io->done.IsSet(); });
                if (!outstanding_.empty()) {
                    victim = outstanding_[std::uniform_int_distribution<size_t>(0, outstanding_.size() - 1)(random)];
                }
            }
            if (victim != nullptr) {
                std::optional<IrqlScope> dispatch;
                if (std::uniform_int_distribution<int>(0, 2)(random) == 0) {
                    dispatch.emplace(DISPATCH_LEVEL);
                }
                victim->packet->RequestCancel();
            }
            Pause(Gap(random));
        }
    }

    void RunClearer()
    {
        std::mt19937 random(kSeed + 200);
        while (!stop_.load()) {
            StressIoPtr io = Send(IOCLT_CLRPWR_IRPS, 0);
            io->done.Wait(std::nullopt, "a clear request", true);
            Pause(Gap(random));
        }
    }

    // One trip out of D0 and back, by the move given.
    void PowerRound(PowerMove move, std::mt19937& random)
    {
        PnpStep down;
        switch (move) {
        case PowerMove::Idle:
            down = Pnp().Idle();
            break;
        case PowerMove::Sleep:
            down = Pnp().Sleep();
            break;
        case PowerMove::Hibernate:
            down = Pnp().Hibernate();
            break;
        }
        ASSERT_EQ(down.wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
        if (down.status == STATUS_SUCCESS) {
            ++downs_[move];
        }
        Pause(Ms(std::uniform_int_distribution<int>(0, 2000)(random)));
        // From a system sleep an idle-enabled device may stay idle: wake it again.
        for (int attempt = 0; attempt < 3 && machine().Fx().PnpState(Pnp().FunctionDevice()) != DevicePnpState::Working;
             ++attempt) {
            ASSERT_EQ(Pnp().Wake().wait, WaitResult::Signaled) << machine().Clock().LastHangReport();
        }
        ASSERT_EQ(machine().Fx().PnpState(Pnp().FunctionDevice()), DevicePnpState::Working);
        Pause(Ms(std::uniform_int_distribution<int>(0, 1000)(random)));
    }

    // The function device's D0 entries and exits so far, from the framework's log.
    std::pair<int, int> Transitions()
    {
        char handle[32];
        std::snprintf(handle, sizeof handle, "%p", static_cast<void*>(sim_->Pnp().FunctionDevice()));
        const std::string device = std::string(handle).substr(2);
        int entries = 0;
        int exits = 0;
        for (const std::string& line : machine().Fx().PnpLog()) {
            if (line.find(device) == std::string::npos || line.find("WDFDEVICE") == std::string::npos) {
                continue;
            }
            entries += line.find("EvtDeviceD0Entry(") != std::string::npos ? 1 : 0;
            exits += line.find("EvtDeviceD0Exit(") != std::string::npos ? 1 : 0;
        }
        return {entries, exits};
    }

    IoDevice* childIo_ = nullptr;
    std::atomic<bool> stop_{false};
    std::mutex outstandingMutex_;
    std::vector<StressIoPtr> outstanding_;
    std::map<PowerMove, int> downs_;  // the moves that left D0
};

// What a request may end with; for a notification, what it reported.
std::string Verdict(const StressIo& io, std::map<std::string, int>& reports)
{
    const auto fail = [&](const std::string& why) {
        return io.Describe() + ": " + test::StatusText(io.status) + " " + std::to_string(io.information) +
               " bytes, " + why;
    };
    if (io.completions.load() != 1) {
        return io.Describe() + ": completed " + std::to_string(io.completions.load()) + " times";
    }
    if (io.code == IOCLT_CLRPWR_IRPS) {
        const bool allowed = io.status == STATUS_CANCELLED || io.status == STATUS_INVALID_PARAMETER;
        return allowed && io.information == 0 ? std::string() : fail("not what a clear may end with");
    }
    if (io.information == 0 &&
        (io.status == STATUS_DEVICE_BUSY || (io.outputLength == 8 && io.status == STATUS_CANCELLED) ||
         (io.outputLength != 8 && io.status == STATUS_INVALID_BUFFER_SIZE))) {
        return {};
    }
    if (io.outputLength != 8 || io.status != STATUS_SUCCESS || io.information != 8) {
        return fail("not what a notification may end with");
    }
    GPS_SYSPWR_STATE state{};
    std::memcpy(&state, io.output.data(), sizeof state);
    const bool knownAction = state.PowerAction == PowerActionNone || state.PowerAction == PowerActionSleep ||
                             state.PowerAction == PowerActionHibernate;
    if (!knownAction || (state.DevPwrStateType != D0Entry && state.DevPwrStateType != D0Exit)) {
        return fail("reports action " + std::to_string(state.PowerAction) + " direction " +
                    std::to_string(state.DevPwrStateType));
    }
    ++reports[(state.DevPwrStateType == D0Entry ? "entry " : "exit ") + std::to_string(state.PowerAction)];
    return {};
}

TEST_P(ChildSlotStressTest, RacingSendsCancelsClearsAndTransitionsCompleteEveryRequestOnce)
{
    std::vector<std::unique_ptr<Thread>> threads;
    for (int sender = 0; sender < kSenders; ++sender) {
        threads.push_back(std::make_unique<Thread>(machine().Clock(), "slot sender " + std::to_string(sender),
                                                   [this, sender] { RunSender(sender); }));
    }
    threads.push_back(std::make_unique<Thread>(machine().Clock(), "slot canceller", [this] { RunCanceller(); }));
    threads.push_back(std::make_unique<Thread>(machine().Clock(), "slot clearer", [this] { RunClearer(); }));

    std::mt19937 random(kSeed);
    for (int round = 0; round < kPowerRounds && !HasFatalFailure(); ++round) {
        const int pick = std::uniform_int_distribution<int>(0, 9)(random);
        PowerRound(pick < 5 ? PowerMove::Idle : pick < 9 ? PowerMove::Sleep : PowerMove::Hibernate, random);
    }
    stop_ = true;
    for (auto& thread : threads) {
        thread->Join();
    }
    ASSERT_FALSE(HasFatalFailure());

    // What is still out is the one request in the slot, if any: cancel it.
    for (const StressIoPtr& io : book_->All()) {
        if (!io->done.IsSet()) {
            io->packet->RequestCancel();
        }
    }
    EXPECT_EQ(book_->WaitForAll(), 0u);

    std::map<std::string, int> failures;
    std::map<std::string, int> reports;
    std::map<std::string, int> outcomes;
    int clearsThatDropped = 0;
    int notificationsCancelled = 0;
    for (const StressIoPtr& io : book_->All()) {
        ++outcomes[(io->code == IOCLT_CLRPWR_IRPS ? "clear " : "notify ") + test::StatusText(io->status)];
        const std::string verdict = Verdict(*io, reports);
        if (!verdict.empty() && ++failures[verdict] == 1) {
            ADD_FAILURE() << verdict;
        }
        clearsThatDropped += io->code == IOCLT_CLRPWR_IRPS && io->status == STATUS_CANCELLED ? 1 : 0;
        notificationsCancelled += io->code == IOCTL_SYSPWR_STATE && io->status == STATUS_CANCELLED ? 1 : 0;
    }
    // A clear that dropped a request ended that request as cancelled.
    EXPECT_LE(clearsThatDropped, notificationsCancelled);
    // Each transition completes at most one notification, and only one of its kind.
    const auto [entries, exits] = Transitions();
    EXPECT_LE(reports["entry 0"] + reports["entry 2"] + reports["entry 3"], entries);
    EXPECT_LE(reports["exit 0"] + reports["exit 2"] + reports["exit 3"], exits);
    EXPECT_LE(reports["exit 0"], downs_[PowerMove::Idle]);
    EXPECT_LE(reports["exit 2"], downs_[PowerMove::Sleep]);
    EXPECT_LE(reports["exit 3"], downs_[PowerMove::Hibernate]);
    EXPECT_GT(reports["exit 0"] + reports["exit 2"] + reports["exit 3"], 0) << "no exit was ever reported";
    EXPECT_GT(reports["entry 0"], 0) << "no entry was ever reported";

    // After the storm the slot still takes one request and reports the next transition.
    StressIoPtr last = Send(IOCTL_SYSPWR_STATE, 8);
    EXPECT_FALSE(last->done.IsSet());
    EXPECT_EQ(Send(IOCTL_SYSPWR_STATE, 8)->status, STATUS_DEVICE_BUSY);
    ASSERT_EQ(Pnp().Sleep().status, STATUS_SUCCESS);
    ASSERT_EQ(last->done.Wait(std::nullopt, "the last notification", true), WaitResult::Signaled);
    EXPECT_EQ(last->status, STATUS_SUCCESS);
    ASSERT_EQ(last->output.size(), 8u);
    GPS_SYSPWR_STATE state{};
    std::memcpy(&state, last->output.data(), sizeof state);
    EXPECT_EQ(state.PowerAction, ULONG{PowerActionSleep});
    EXPECT_EQ(state.DevPwrStateType, ULONG{D0Exit});

    RecordProperty("requests", static_cast<int>(book_->All().size()));
    RecordProperty("transitions", entries + exits);
    std::string summary;
    for (const auto& [outcome, count] : outcomes) {
        summary += outcome + "=" + std::to_string(count) + " ";
    }
    for (const auto& [report, count] : reports) {
        summary += report + "=" + std::to_string(count) + " ";
    }
    RecordProperty("outcomes", summary);
}

INSTANTIATE_TEST_SUITE_P(Tracing, ChildSlotStressTest, test::kQuietAndTraced, test::TracingName);

}  // namespace
}  // namespace vxa::sim
