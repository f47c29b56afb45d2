#include "tests/support/fixture.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace vxa::test {

void MachineTest::SetUp()
{
    // VXA_EXPLORE_SEED=N (and VXA_EXPLORE_STRATEGY=pct, with
    // VXA_EXPLORE_HORIZON=H choices over which its change points are
    // spread) runs every test's machine under exploration, for long runs
    // by hand.
    const char* seed = std::getenv("VXA_EXPLORE_SEED");
    if (seed != nullptr && !options_.exploration && options_.clock == ClockMode::Virtual) {
        Exploration exploration;
        exploration.seed = std::strtoull(seed, nullptr, 0);
        const char* strategy = std::getenv("VXA_EXPLORE_STRATEGY");
        if (strategy != nullptr && std::string_view(strategy) == "pct") {
            exploration.strategy = ExploreStrategy::Priority;
        }
        if (const char* horizon = std::getenv("VXA_EXPLORE_HORIZON")) {
            exploration.priorityHorizon = std::strtoull(horizon, nullptr, 0);
        }
        options_.exploration = exploration;
    }
    machine_ = std::make_unique<Machine>(options_);
    machine_->Checks().SetHandler([this](const Breach& breach) { OnBreach(breach); });
    registration_ = std::make_unique<ThreadRegistration>(machine_->Clock(), "test");
}

void MachineTest::TearDown()
{
    {
        std::lock_guard lock(mutex_);
        for (const std::string& rule : expected_) {
            if (std::find(reported_.begin(), reported_.end(), rule) == reported_.end()) {
                ADD_FAILURE() << "the test expected a breach of " << rule << ", and none was reported";
            }
        }
    }
    // The machine's own teardown still runs with the verifier on.
    registration_.reset();
    if (const auto& exploration = machine_->Clock().Exploring()) {
        // What a priority horizon for this test should be near.
        RecordProperty("exploration", ExplorationText(*exploration) + ", " +
                                          std::to_string(machine_->Clock().Choices()) + " choices");
    }
    machine_.reset();
}

void MachineTest::ExpectBreach(const std::string& rule)
{
    std::lock_guard lock(mutex_);
    expected_.insert(rule);
}

std::vector<std::string> MachineTest::BreachRules() const
{
    std::lock_guard lock(mutex_);
    return reported_;
}

void MachineTest::OnBreach(const Breach& breach)
{
    bool expected = false;
    {
        std::lock_guard lock(mutex_);
        reported_.push_back(breach.rule);
        expected = expected_.count(breach.rule) != 0;
    }
    if (!expected) {
        ADD_FAILURE() << breach.Report();
    }
}

}  // namespace vxa::test
