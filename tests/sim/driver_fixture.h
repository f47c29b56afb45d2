// The fixture of tests that run the whole driver on a simulated machine:
// the board around the test's machine, a book of the requests sent, the
// driver loaded, added and started, and at the end unloaded with nothing
// left behind. The pass-through is opened by its DOS name, as a program
// opens it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/host/framework.h"
#include "platform/host/trace.h"
#include "sim/registry_setup.h"
#include "sim/sim_machine.h"
#include "tests/sim/stress_io.h"
#include "tests/sim/tracing_param.h"
#include "tests/support/fixture.h"
#include "util/trace.h"

namespace vxa::test {

class DriverTest : public MachineTest {
protected:

    // The board; a derived SetUp configures it before StartDriver.
    void SetUpBoard()
    {
        sim_ = std::make_unique<sim::SimMachine>(machine());
        book_ = std::make_unique<StressBook>(machine());
    }

    void StartDriver()
    {
        ASSERT_EQ(Pnp().Load(sim::kServiceRegistryPath).status, STATUS_SUCCESS);
        ASSERT_EQ(Pnp().Add().status, STATUS_SUCCESS);
        ASSERT_EQ(Pnp().Start().status, STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (sim_ != nullptr) {
            if (Pnp().DriverLoaded()) {
                EXPECT_EQ(Pnp().Unload().status, STATUS_SUCCESS);
            }
            EXPECT_TRUE(machine().Fx().LiveObjects().empty());
            EXPECT_TRUE(machine().Pool().Live().empty());
        }
        // The board first: requests it still completes as it goes find their book.
        sim_.reset();
        book_.reset();
        MachineTest::TearDown();
    }

    sim::PnpManager& Pnp() { return sim_->Pnp(); }

    // The I/O side of the started GPS-function child, where its upper
    // driver sends; NULL (after a failure) when there is none.
    IoDevice* ChildIo()
    {
        for (const StaticChild& child : machine().Fx().StaticChildren(Pnp().FunctionDevice())) {
            if (child.presence != ChildPresence::Missing) {
                PDEVICE_OBJECT object = WdfDeviceWdmGetDeviceObject(child.device);
                EXPECT_NE(object, nullptr);
                return object != nullptr ? static_cast<IoDevice*>(object->PlatformData) : nullptr;
            }
        }
        ADD_FAILURE() << "no GPS-function child";
        return nullptr;
    }

    // The first trace event since Mark() whose text contains the text.
    std::optional<TraceEvent> TracedSinceMark(const std::string& text)
    {
        for (const TraceEvent& event : machine().Tracing().EventsSince(traceMark_)) {
            if (event.text.find(text) != std::string::npos) {
                return event;
            }
        }
        return std::nullopt;
    }
    void Mark() { traceMark_ = machine().Tracing().EventCount(); }

    // Opens the pass-through into device_ and file_.
    NTSTATUS OpenPassThrough()
    {
        std::u16string rest;
        device_ = FindDevice(machine(), u"\\??\\VXAGNSS1", &rest);
        if (device_ == nullptr) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        IoOpenParameters parameters;
        parameters.remainingPath = rest;
        parameters.desiredAccess = GENERIC_READ | GENERIC_WRITE;
        parameters.createOptions = FILE_NON_DIRECTORY_FILE;
        return device_->Open(parameters, &file_);
    }

    std::unique_ptr<sim::SimMachine> sim_;
    std::unique_ptr<StressBook> book_;
    IoDevice* device_ = nullptr;
    std::shared_ptr<IoFile> file_;
    ULONGLONG traceMark_ = 0;
};

}  // namespace vxa::test
