// The fixture every test builds on: a fresh machine in virtual time, the
// test's thread registered with its scheduler at PASSIVE_LEVEL, and the
// verifier on. A breach fails the test, unless the test said it expects a
// breach of that rule (ExpectBreach), in which case the rule must have been
// reported by the end of the test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/host/exec.h"
#include "platform/host/machine.h"

namespace vxa::test {

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    Machine& machine() { return *machine_; }

    // A breach of this rule is what the test is about: it does not fail the
    // test, and TearDown fails it if the rule was never reported.
    void ExpectBreach(const std::string& rule);

    // The rules reported so far, in order.
    std::vector<std::string> BreachRules() const;

    // Options of the machine SetUp builds; a derived fixture may set them
    // before calling MachineTest::SetUp.
    MachineOptions options_;

private:
    void OnBreach(const Breach& breach);

    std::unique_ptr<Machine> machine_;
    std::unique_ptr<ThreadRegistration> registration_;
    mutable std::mutex mutex_;  // breaches come from any thread
    std::set<std::string> expected_;
    std::vector<std::string> reported_;
};

}  // namespace vxa::test
