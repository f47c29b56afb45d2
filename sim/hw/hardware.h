// The receiver's hardware on one machine: the Resource Hub, the serial
// controller and GPIO controller behind it, the receiver chip wired to
// both (RESET on GPIO pin 0, REGPU/nSTANDBY on pin 1, its UART on the
// serial controller), and the COM ports the machine has.
//
// Threading: built, wired and torn down by the controlling thread; the
// parts are thread-safe as their headers say. The list of COM ports and the
// system's power may be used from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/machine.h"
#include "sim/board.h"
#include "sim/hw/com_port.h"
#include "sim/hw/gpio_controller.h"
#include "sim/hw/receiver_chip.h"
#include "sim/hw/resource_hub.h"
#include "sim/hw/serial_controller.h"

namespace vxa::sim::hw {

class Hardware {
public:
    static constexpr char16_t kUartDeviceName[] = u"\\Device\\UART0";
    static constexpr char16_t kGpioDeviceName[] = u"\\Device\\GPIO0";
    static constexpr ULONG kResetPin = 0;
    static constexpr ULONG kStandbyPin = 1;

    // Wired for the default resources.
    explicit Hardware(Machine& machine);
    ~Hardware();
    Hardware(const Hardware&) = delete;
    Hardware& operator=(const Hardware&) = delete;

    // The hub's connection table from the node's resources: the first UART
    // connection leads to the serial controller, the GPIO connections in
    // order to pins 0 (RESET), 1 (REGPU/nSTANDBY), 2, ... Other connections
    // lead nowhere.
    void WireResources(const std::vector<ResourceSpec>& resources);

    ResourceHub& Hub() { return hub_; }
    SerialController& Uart() { return uart_; }
    GpioController& Gpio() { return gpio_; }
    ReceiverChip& Chip() { return chip_; }

    // A COM port, absent until it arrives. chip: the receiver chip moves
    // behind it, powered from then on. Nothing (with *error) for a tty that
    // cannot be opened or a label already taken.
    ComPort* AddComPort(ComPortOptions options, bool chip, std::string* error);
    ComPort* FindComPort(const std::string& label);
    std::vector<ComPort*> ComPorts();
    // The share (percent) of requests the serial controllers (the hub's and
    // every COM port's, those added later too) and the GPIO controller
    // complete inside the send; see their CompleteInline.
    void CompleteSerialInline(unsigned percent);
    void CompleteGpioInline(unsigned percent) { gpio_.CompleteInline(percent); }
    // Told of every port's interface arriving and going.
    void SetInterfaceWatcher(ComPort::InterfaceWatcher watcher);
    // The system's power reaches every serial controller, the board's and
    // each COM port's (a port added meanwhile starts without it): asleep,
    // hibernating or shut down they lose what comes in.
    void SetSystemPowered(bool powered);

private:
    Machine& machine_;
    ResourceHub hub_;
    SerialController uart_;
    GpioController gpio_;
    ReceiverChip chip_;
    ComPort::InterfaceWatcher watcher_;
    unsigned serialInline_ = 0;
    std::mutex portsMutex_;  // guards ports_ and systemPowered_
    bool systemPowered_ = true;
    std::vector<std::unique_ptr<ComPort>> ports_;  // last: their controllers go before the chip
};

}  // namespace vxa::sim::hw
