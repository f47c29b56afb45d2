/*
 * Builds the hub, the two controllers and the chip, and joins them: the chip to its power lines
 * and serial line, the hub's connection ids to the controllers. COM ports come later and take over
 * the interface watcher, inline share and power state in force at that moment. The port list and
 * the power state share one mutex.
 */
#include "sim/hw/hardware.h"

namespace vxa::sim::hw {

Hardware::Hardware(Machine& machine)
    : machine_(machine),
      hub_(machine.Namespace()),
      uart_(machine.Clock(), machine.Namespace(), kUartDeviceName),
      gpio_(machine.Clock(), machine.Namespace(), kGpioDeviceName),
      chip_(machine.Clock())
{
    chip_.BindPowerLines(gpio_, kResetPin, kStandbyPin);
    Connect(uart_, chip_);
    WireResources(DefaultReceiverResources());
}

Hardware::~Hardware() = default;

void Hardware::WireResources(const std::vector<ResourceSpec>& resources)
{
    // Dropped first, so that wiring again leaves no connection from the earlier resources.
    hub_.DisconnectAll();
    bool uartWired = false;
    ULONG nextPin = 0;
    for (const ResourceSpec& resource : resources) {
        switch (resource.kind) {
        case ResourceKind::Uart:
            if (!uartWired) {
                hub_.ConnectUart(resource.connectionId, uart_);
                uartWired = true;
            }
            break;
        case ResourceKind::Gpio:
            if (nextPin < gpio_.PinCount()) {
                // Only GPIO resources advance the count, so a UART listed between two of them does
                // not shift the pins. Once the pins run out, further GPIO resources stay
                // unconnected.
                hub_.ConnectGpio(resource.connectionId, gpio_, {nextPin++});
            }
            break;
        case ResourceKind::I2c:
        case ResourceKind::Spi:
        case ResourceKind::Interrupt:
        case ResourceKind::Memory:
            break;
        }
    }
}

ComPort* Hardware::AddComPort(ComPortOptions options, bool chip, std::string* error)
{
    if (FindComPort(options.label) != nullptr) {
        *error = "a COM port named " + options.label + " exists already";
        return nullptr;
    }
    std::unique_ptr<ComPort> port =
        ComPort::Create(machine_, std::move(options), static_cast<ULONG>(ports_.size()), error);
    if (!port) {
        return nullptr;
    }
    if (watcher_) {
        port->SetInterfaceWatcher(watcher_);
    }
    // A port added after CompleteSerialInline still gets the share set there.
    port->Controller().CompleteInline(serialInline_);
    if (chip) {
        Connect(port->Controller(), chip_);
        chip_.SetAlwaysPowered(true);
    }
    // Reading the power state and adding the port under one lock means a concurrent
    // SetSystemPowered either comes first and is read here, or comes later and finds the port in
    // the list.
    std::lock_guard lock(portsMutex_);
    port->Controller().SetSystemPowered(systemPowered_);
    ports_.push_back(std::move(port));
    // The pointer stays valid as the vector grows, because the vector holds the ports through
    // unique_ptr.
    return ports_.back().get();
}

ComPort* Hardware::FindComPort(const std::string& label)
{
    std::lock_guard lock(portsMutex_);
    for (const auto& port : ports_) {
        if (port->Options().label == label) {
            return port.get();
        }
    }
    return nullptr;
}

std::vector<ComPort*> Hardware::ComPorts()
{
    // Returns a snapshot, so callers can work on the ports without holding the lock.
    std::lock_guard lock(portsMutex_);
    std::vector<ComPort*> ports;
    for (const auto& port : ports_) {
        ports.push_back(port.get());
    }
    return ports;
}

void Hardware::CompleteSerialInline(unsigned percent)
{
    serialInline_ = percent;
    uart_.CompleteInline(percent);
    for (ComPort* port : ComPorts()) {
        port->Controller().CompleteInline(percent);
    }
}

void Hardware::SetInterfaceWatcher(ComPort::InterfaceWatcher watcher)
{
    watcher_ = std::move(watcher);
    for (ComPort* port : ComPorts()) {
        port->SetInterfaceWatcher(watcher_);
    }
}

void Hardware::SetSystemPowered(bool powered)
{
    // Held over the whole loop, so two calls cannot interleave and leave the controllers in
    // different power states.
    std::lock_guard lock(portsMutex_);
    systemPowered_ = powered;
    uart_.SetSystemPowered(powered);
    for (const auto& port : ports_) {
        port->Controller().SetSystemPowered(powered);
    }
}

}  // namespace vxa::sim::hw
