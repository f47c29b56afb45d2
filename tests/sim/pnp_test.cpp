/*
 * Checks the order that the simulated Plug and Play manager enforces on loading the driver, adding
 * its device and unloading, and that unloading leaves nothing behind. Each test begins with no
 * driver loaded and takes the steps itself, then reads the returned status, the function device
 * and the driver's extension. Load comes before Add, and after Unload the cycle can begin again.
 * The device is never started here.
 */
#include <gtest/gtest.h>

#include "platform/host/framework.h"
#include "sim/registry_setup.h"
#include "sim/sim_machine.h"
#include "tests/support/fixture.h"

namespace vxa::sim {
namespace {

class PnpManagerTest : public test::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        sim_ = std::make_unique<SimMachine>(machine());
    }
    void TearDown() override
    {
        // The simulation was built on the machine, so it goes before the machine does.
        sim_.reset();
        MachineTest::TearDown();
    }

    PnpManager& Pnp() { return sim_->Pnp(); }

    std::unique_ptr<SimMachine> sim_;
};

TEST_F(PnpManagerTest, LoadsAddsAndUnloadsTheDriver)
{
    EXPECT_FALSE(Pnp().DriverLoaded());
    const PnpStep load = Pnp().Load(kServiceRegistryPath);
    EXPECT_EQ(load.wait, WaitResult::Signaled);
    EXPECT_EQ(load.status, STATUS_SUCCESS);
    EXPECT_TRUE(Pnp().DriverLoaded());

    EXPECT_EQ(Pnp().Add().status, STATUS_SUCCESS);
    ASSERT_NE(Pnp().FunctionDevice(), nullptr);
    FDO_EXTENSION* fdo = sim_->FdoExtension();
    ASSERT_NE(fdo, nullptr);
    // The board's node is the one the device was added for.
    EXPECT_NE(fdo->PhysicalDeviceObject, nullptr);
    EXPECT_EQ(machine().Fx().Node(Pnp().FunctionDevice()), &sim_->Hardware().receiver);

    EXPECT_EQ(Pnp().Unload().status, STATUS_SUCCESS);
    EXPECT_FALSE(Pnp().DriverLoaded());
    EXPECT_EQ(Pnp().FunctionDevice(), nullptr);
    // The extension goes with its device, so a pointer fetched earlier, such as fdo above, must
    // not be used after the unload.
    EXPECT_EQ(sim_->FdoExtension(), nullptr);
    EXPECT_TRUE(machine().Fx().LiveObjects().empty());
    EXPECT_TRUE(machine().Pool().Live().empty());
}

TEST_F(PnpManagerTest, RefusesStepsOutOfOrder)
{
    EXPECT_EQ(Pnp().Add().status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(Pnp().Unload().status, STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(Pnp().Load(kServiceRegistryPath).status, STATUS_SUCCESS);
    EXPECT_EQ(Pnp().Load(kServiceRegistryPath).status, STATUS_INVALID_DEVICE_STATE);
    ASSERT_EQ(Pnp().Add().status, STATUS_SUCCESS);
    EXPECT_EQ(Pnp().Add().status, STATUS_INVALID_DEVICE_STATE);
    // The refused steps changed nothing: the driver and its one device still unload normally.
    EXPECT_EQ(Pnp().Unload().status, STATUS_SUCCESS);
}

TEST_F(PnpManagerTest, AFailedAddLeavesNoDeviceAndTheDriverStillUnloads)
{
    // Makes the driver's device creation fail with this status, which must come back unchanged as
    // the result of Add. The driver itself stays loaded and needs its own unload.
    machine().Faults().AddRule({"WdfDeviceCreate", STATUS_INSUFFICIENT_RESOURCES});
    ASSERT_EQ(Pnp().Load(kServiceRegistryPath).status, STATUS_SUCCESS);
    EXPECT_EQ(Pnp().Add().status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(Pnp().FunctionDevice(), nullptr);
    EXPECT_EQ(Pnp().Unload().status, STATUS_SUCCESS);
    EXPECT_TRUE(machine().Fx().LiveObjects().empty());
}

TEST_F(PnpManagerTest, TheDriverCanBeLoadedAgainAfterUnload)
{
    // The second round fails if the first leaves the manager believing that a driver or device is
    // still there.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Pnp().Load(kServiceRegistryPath).status, STATUS_SUCCESS) << round;
        ASSERT_EQ(Pnp().Add().status, STATUS_SUCCESS) << round;
        ASSERT_EQ(Pnp().Unload().status, STATUS_SUCCESS) << round;
    }
}

TEST_F(PnpManagerTest, TheNodeReadsItsConfigurationFromTheInstalledRegistry)
{
    // Written before the driver loads, so that it is in place when the device is added and reads
    // its hardware key. The three bytes give the sequence length of 3 expected below.
    machine().Registry().SetValue(sim_->Hardware().receiver.hardwareKeyPath, "ResourceConfig",
                                  RegistryStore::Binary({0, 2, 1}));
    ASSERT_EQ(Pnp().Load(kServiceRegistryPath).status, STATUS_SUCCESS);
    ASSERT_EQ(Pnp().Add().status, STATUS_SUCCESS);
    ASSERT_NE(sim_->FdoExtension(), nullptr);
    EXPECT_EQ(sim_->FdoExtension()->ResourceSequenceLength, 3u);
    EXPECT_EQ(sim_->FdoExtension()->ConfigurationKeyOpened, TRUE);
    EXPECT_EQ(Pnp().Unload().status, STATUS_SUCCESS);
}

}  // namespace
}  // namespace vxa::sim
