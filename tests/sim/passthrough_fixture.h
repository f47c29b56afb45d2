// The driver loaded and started on the simulated board, its pass-through
// open by its DOS name and the receiver chip powered through the driver's
// own GPIO codes, for tests of what reads and writes cost.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/ioctl.h"
#include "platform/host/client.h"
#include "sim/registry_setup.h"
#include "sim/sim_machine.h"
#include "tests/support/fixture.h"

namespace vxa::sim::test {

class PassThroughTest : public vxa::test::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        sim_ = std::make_unique<SimMachine>(machine());
        ASSERT_EQ(sim_->Pnp().Load(kServiceRegistryPath).status, STATUS_SUCCESS);
        ASSERT_EQ(sim_->Pnp().Add().status, STATUS_SUCCESS);
        ASSERT_EQ(sim_->Pnp().Start().status, STATUS_SUCCESS);
        ASSERT_EQ(ClientFile::Open(u"\\??\\VXAGNSS1", GENERIC_READ | GENERIC_WRITE, &client_), STATUS_SUCCESS);
        for (const GPS_GPIO_ACCESS line : {GPS_GPIO_ACCESS{REGPU_NSTANDBY_PIN, STATE_HIGH},
                                           GPS_GPIO_ACCESS{RESET_PIN, STATE_HIGH}}) {
            const auto* bytes = reinterpret_cast<const UCHAR*>(&line);
            const IoResult set =
                client_->DeviceControl(IOCTL_GPS_SET_GPIO, std::vector<UCHAR>(bytes, bytes + sizeof line), 0);
            ASSERT_EQ(set.status, STATUS_SUCCESS);
        }
        ASSERT_TRUE(sim_->Devices().Chip().Running());
    }

    void TearDown() override
    {
        if (client_) {
            client_->Close();
            client_.reset();
        }
        if (sim_ && sim_->Pnp().DriverLoaded()) {
            EXPECT_EQ(sim_->Pnp().Unload().status, STATUS_SUCCESS);
        }
        sim_.reset();
        MachineTest::TearDown();
    }

    ClientFile& Client() { return *client_; }

private:
    std::unique_ptr<SimMachine> sim_;
    std::unique_ptr<ClientFile> client_;
};

}  // namespace vxa::sim::test
