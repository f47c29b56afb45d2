// The hardware around the receiver's node, wired as the board's firmware
// describes it: the Resource Hub, the serial controller behind every UART
// connection, the GPIO controller behind every GPIO connection, and the
// receiver chip on that controller's UART. The chip's RESET input is the
// pin of the node's first GPIO connection and its REGPU/nSTANDBY input the
// pin of the second, as the default board lists them; further GPIO
// connections reach pins wired to nothing.
//
// Threading: configured by the controlling thread; the models serve the
// machine's threads as their headers say.
#pragma once

#include <memory>
#include <vector>

#include "platform/host/machine.h"
#include "sim/board.h"
#include "sim/hw/gpio_controller.h"
#include "sim/hw/receiver_chip.h"
#include "sim/hw/resource_hub.h"
#include "sim/hw/serial_controller.h"

namespace vxa::sim {

class HardwareSet {
public:
    static constexpr char16_t kUartControllerName[] = u"\\Device\\UART0";
    static constexpr char16_t kGpioControllerName[] = u"\\Device\\GPIO0";
    static constexpr ULONG kChipResetPin = 0;
    static constexpr ULONG kChipStandbyPin = 1;

    HardwareSet(Machine& machine, Board& board);
    ~HardwareSet();
    HardwareSet(const HardwareSet&) = delete;
    HardwareSet& operator=(const HardwareSet&) = delete;

    // Rewrites the node's resource lists and the hub's connection table.
    void SetResources(std::vector<ResourceSpec> resources);
    const std::vector<ResourceSpec>& Resources() const { return resources_; }

    hw::ResourceHub& Hub() { return hub_; }
    hw::SerialController& Uart() { return uart_; }
    hw::GpioController& Gpio() { return gpio_; }
    hw::ReceiverChip& Chip() { return chip_; }

private:
    Board& board_;
    std::vector<ResourceSpec> resources_;
    // Declaration order is teardown order reversed: the chip lets go of the
    // controllers before they go, the hub before what it routes to.
    hw::SerialController uart_;
    hw::GpioController gpio_;
    hw::ReceiverChip chip_;
    hw::ResourceHub hub_;
};

}  // namespace vxa::sim
