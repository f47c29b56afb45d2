// A COM port: a serial controller model behind a Plug and Play node of its
// own. The node's physical device object carries a vxa::PhysicalDevice
// whose hardware key holds PortName and DosDeviceName (or cannot be opened);
// the port publishes an interface of GUID_DEVINTERFACE_COMPORT whose link
// shows what kind of port it is:
//   acpi  "\??\ACPI#PNP0501#<n>#{...}"               device "\Device\Serial<n>"
//   usb   "\??\USB#VID_10C4&PID_EA60#<serial>#{...}"  device "\Device\VCP<n>"
//   other "\??\ROOT#PORTS#<n>#{...}"                 device "\Device\Serial<n>"
// and the DOS name "\DosDevices\<PortName>". Behind it sits nothing, the
// receiver chip, or a real tty.
//
// Presence: a port is built absent. Arrive publishes it and tells the
// interface watcher; Remove takes it away (its I/O fails, its interface
// goes, then the device's openers hear remove-complete, each step done
// before the next); QueryRemove asks the openers first and completes the
// removal only when nobody vetoes.
//
// Threading: Arrive, Remove and QueryRemove run the protocol on the calling
// thread, which should be a system worker at PASSIVE_LEVEL; the interface
// watcher is called there too. Observers are safe from any thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/host/framework.h"
#include "platform/host/machine.h"
#include "sim/hw/serial_controller.h"
#include "sim/hw/tty_link.h"

namespace vxa::sim::hw {

enum class ComPortKind { Acpi, Usb, Other };

struct ComPortOptions {
    std::string label;                      // names the instance in scripts
    ComPortKind kind = ComPortKind::Acpi;
    std::optional<std::u16string> portName;  // PortName; default: the label
    bool keyReadable = true;                 // false: the hardware key cannot be opened
    std::optional<std::string> ttyPath;      // backed by a real tty
};

enum class RemovalOutcome {
    Removed,
    VetoedByObserver,  // an opener refused
    VetoedByOther,     // another party refused
    VetoedByOpenHandle,  // an opener agreed but kept its open
    NotPresent,
};

class ComPort {
public:
    // Told of the port's interface arriving (true) or going (false).
    using InterfaceWatcher = std::function<void(const std::u16string& link, bool arrived)>;

    // index: the port's number among the machine's ports (0, 1, ...).
    // Fails (an error text in *error, nothing built) only for a tty that
    // cannot be opened.
    static std::unique_ptr<ComPort> Create(Machine& machine, ComPortOptions options, ULONG index, std::string* error);
    ~ComPort();
    ComPort(const ComPort&) = delete;
    ComPort& operator=(const ComPort&) = delete;

    const ComPortOptions& Options() const { return options_; }
    std::u16string PortName() const;
    const std::u16string& DeviceName() const { return controller_->DeviceName(); }
    // The interface's symbolic link (known from creation on).
    const std::u16string& InterfaceLink() const { return interfaceLink_; }
    PDEVICE_OBJECT PhysicalDeviceObject() { return &physicalDeviceObject_; }
    PhysicalDevice& Node() { return node_; }
    SerialController& Controller() { return *controller_; }
    bool Present() const { return present_; }

    void SetInterfaceWatcher(InterfaceWatcher watcher);
    // A tty-backed port: called once, on the tty's reader thread, when the
    // tty went away (it should post the port's Remove to a system worker);
    // nullptr disarms it. No effect on other ports.
    void SetTtyGoneHandler(std::function<void()> onGone);
    void Arrive();
    void Remove();
    RemovalOutcome QueryRemove(bool otherPartyVetoes);

private:
    ComPort(Machine& machine, ComPortOptions options, ULONG index);

    Machine& machine_;
    const ComPortOptions options_;
    PhysicalDevice node_;
    DEVICE_OBJECT physicalDeviceObject_{};
    std::unique_ptr<SerialController> controller_;
    std::unique_ptr<TtyLink> tty_;
    std::u16string interfaceLink_;
    std::u16string dosLink_;
    InterfaceWatcher watcher_;
    bool present_ = false;
};

}  // namespace vxa::sim::hw
