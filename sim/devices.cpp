/*
 * Builds the simulated controllers, chip and hub, and keeps the node's descriptor lists and the
 * hub's routes in step by rebuilding both from one resource list.
 */
#include "sim/devices.h"

#include "sim/hw/uart_link.h"

namespace vxa::sim {

HardwareSet::HardwareSet(Machine& machine, Board& board)
    : board_(board),
      uart_(machine.Clock(), machine.Namespace(), kUartControllerName),
      gpio_(machine.Clock(), machine.Namespace(), kGpioControllerName),
      chip_(machine.Clock()),
      hub_(machine.Namespace())
{
    hw::Connect(uart_, chip_);
    chip_.BindPowerLines(gpio_, kChipResetPin, kChipStandbyPin);
    SetResources(DefaultReceiverResources());
}

HardwareSet::~HardwareSet()
{
    hub_.DisconnectAll();
    hw::Disconnect(chip_);
}

void HardwareSet::SetResources(std::vector<ResourceSpec> resources)
{
    resources_ = std::move(resources);
    sim::SetResources(board_.receiver, resources_);
    // Dropping the old routes first keeps IDs absent from the new list from lingering.
    hub_.DisconnectAll();
    ULONG nextPin = kChipResetPin;
    for (const ResourceSpec& resource : resources_) {
        switch (resource.kind) {
        case ResourceKind::Uart:
            hub_.ConnectUart(resource.connectionId, uart_);
            break;
        case ResourceKind::Gpio:
            // Pins follow list order, not the connection ID: the default IDs 0x2 and 0x3 get pins
            // 0 and 1, and a third GPIO entry would get pin 2.
            hub_.ConnectGpio(resource.connectionId, gpio_, {nextPin++});
            break;
        case ResourceKind::I2c:
        case ResourceKind::Spi:
        case ResourceKind::Interrupt:
        case ResourceKind::Memory:
            break;
        }
    }
}

}  // namespace vxa::sim
