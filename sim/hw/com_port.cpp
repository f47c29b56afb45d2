/*
 * Simulates a COM port that can appear and vanish while the machine runs. The constructor prepares
 * the device node, registry key, serial controller and interface registration, but the links are
 * created and the interface enabled only in Arrive. Remove takes the port away without asking,
 * while QueryRemove asks first and then goes through Remove. The present_ flag ties these
 * together: it makes a repeated Arrive or Remove return at once and tells the destructor whether
 * links remain to be deleted.
 */
#include "sim/hw/com_port.h"

#include <cstdio>

#include "platform/host/names.h"
#include "platform/host/text.h"
#include "sim/board.h"

namespace vxa::sim::hw {
namespace {

// A serial number as the bridge's firmware reports it, one per port.
std::u16string BridgeSerial(ULONG index)
{
    char text[16];
    // The first four digits are fixed and the index is added to the last four, so index 2 gives
    // 5A170102.
    std::snprintf(text, sizeof text, "%04X%04X", 0x5A17u, 0x0100u + index);
    return ToUtf16(text);
}

std::u16string InstancePath(ComPortKind kind, ULONG index)
{
    switch (kind) {
    case ComPortKind::Acpi:
        return u"ACPI\\PNP0501\\" + ToUtf16(std::to_string(index + 1));
    case ComPortKind::Usb:
        return u"USB\\VID_10C4&PID_EA60\\" + BridgeSerial(index);
    case ComPortKind::Other:
        return u"ROOT\\PORTS\\" + ToUtf16(std::to_string(index));
    }
    return {};
}

std::u16string DeviceNameFor(ComPortKind kind, ULONG index)
{
    const std::u16string number = ToUtf16(std::to_string(index));
    // Acpi and Other ports share the Serial prefix, so two such ports need different indexes to
    // get different device names.
    return kind == ComPortKind::Usb ? u"\\Device\\VCP" + number : u"\\Device\\Serial" + number;
}

}  // namespace

std::unique_ptr<ComPort> ComPort::Create(Machine& machine, ComPortOptions options, ULONG index, std::string* error)
{
    std::unique_ptr<ComPort> port(new ComPort(machine, std::move(options), index));
    if (port->options_.ttyPath) {
        // The link is opened on the finished port because it needs the controller the constructor
        // made. If that fails, the port is destroyed on return and the caller gets null.
        port->tty_ = TtyLink::Open(machine.Clock(), *port->controller_, *port->options_.ttyPath, error);
        if (!port->tty_) {
            return nullptr;
        }
    }
    return port;
}

ComPort::ComPort(Machine& machine, ComPortOptions options, ULONG index)
    : machine_(machine), options_(std::move(options))
{
    const std::u16string instancePath = InstancePath(options_.kind, index);
    node_.instancePath = instancePath;
    // Takes everything before the first backslash, such as USB from a USB instance path.
    node_.enumeratorName = instancePath.substr(0, instancePath.find(u'\\'));
    switch (options_.kind) {
    case ComPortKind::Acpi:
        node_.hardwareIds = std::vector<std::u16string>{u"ACPI\\PNP0501", u"*PNP0501"};
        break;
    case ComPortKind::Usb:
        node_.hardwareIds = std::vector<std::u16string>{u"USB\\VID_10C4&PID_EA60&REV_0100", u"USB\\VID_10C4&PID_EA60"};
        break;
    case ComPortKind::Other:
        node_.hardwareIds = std::vector<std::u16string>{u"ROOT\\PORTS"};
        break;
    }
    node_.hardwareKeyPath = HardwareKeyPath(instancePath);
    node_.stackSize = 1;
    physicalDeviceObject_.StackSize = 1;
    physicalDeviceObject_.DeviceType = FILE_DEVICE_SERIAL_PORT;
    physicalDeviceObject_.PlatformData = &node_;

    RegistryStore& registry = machine_.Registry();
    registry.CreateKey(node_.hardwareKeyPath);
    if (options_.keyReadable) {
        const std::u16string portName = PortName();
        registry.SetValue(node_.hardwareKeyPath, "PortName", RegistryStore::String(portName));
        registry.SetValue(node_.hardwareKeyPath, "DosDeviceName", RegistryStore::String(portName));
    } else {
        // The key was created either way, so with keyReadable off it is denied, not missing, and
        // no name values are stored in it.
        registry.Deny(node_.hardwareKeyPath);
    }

    controller_ = std::make_unique<SerialController>(machine_.Clock(), machine_.Namespace(),
                                                     DeviceNameFor(options_.kind, index));
    controller_->SetPhysicalDevice(&physicalDeviceObject_);
    // Opening the port's interface link reaches the controller on top of its node.
    physicalDeviceObject_.AttachedDevice = controller_->DeviceObject();
    interfaceLink_ = machine_.Namespace().RegisterInterface(GUID_DEVINTERFACE_COMPORT, &physicalDeviceObject_,
                                                            instancePath, u"");
    dosLink_ = u"\\DosDevices\\" + PortName();
}

ComPort::~ComPort()
{
    ObjectNamespace& names = machine_.Namespace();
    if (present_) {
        names.SetInterfaceState(interfaceLink_, false);
        names.DeleteSymbolicLink(interfaceLink_);
        names.DeleteSymbolicLink(dosLink_);
    }
    // The link was opened on the controller, so it goes first. The interfaces were registered with
    // the address of physicalDeviceObject_, so they are removed before that member dies.
    tty_.reset();
    controller_.reset();
    names.RemoveInterfacesOf(&physicalDeviceObject_);
}

std::u16string ComPort::PortName() const
{
    // The label stands in only when no portName was given; one that is set but empty is used as it
    // is.
    return options_.portName.value_or(ToUtf16(options_.label));
}

void ComPort::SetInterfaceWatcher(InterfaceWatcher watcher)
{
    watcher_ = std::move(watcher);
}

void ComPort::SetTtyGoneHandler(std::function<void()> onGone)
{
    // Without a tty path there is no link, and the handler is dropped.
    if (tty_ != nullptr) {
        tty_->SetGoneHandler(std::move(onGone));
    }
}

void ComPort::Arrive()
{
    if (present_) {
        return;
    }
    ObjectNamespace& names = machine_.Namespace();
    // Opening the interface's link or the DOS name reaches the port's device.
    names.CreateSymbolicLink(interfaceLink_, DeviceName());
    names.CreateSymbolicLink(dosLink_, DeviceName());
    names.SetInterfaceState(interfaceLink_, true);
    // Set before the watcher is called, so a nested Arrive from it returns at once.
    present_ = true;
    if (watcher_) {
        watcher_(interfaceLink_, true);
    }
}

void ComPort::Remove()
{
    if (!present_) {
        return;
    }
    // In the order a port pulled out shows it: its hardware fails what is
    // under way, its interface goes (the watchers hear of it), its openers
    // hear the removal is complete. Each step's effects are done before the
    // next, so a removal plays out the same way every time.
    controller_->MarkRemoved();
    machine_.Clock().WaitUntilQuiet("the failed I/O of removed COM port " + options_.label);
    ObjectNamespace& names = machine_.Namespace();
    names.SetInterfaceState(interfaceLink_, false);
    names.DeleteSymbolicLink(interfaceLink_);
    names.DeleteSymbolicLink(dosLink_);
    present_ = false;
    if (watcher_) {
        watcher_(interfaceLink_, false);
    }
    machine_.Clock().WaitUntilQuiet("the interface removal of COM port " + options_.label);
    controller_->Removal().RemoveComplete();
}

RemovalOutcome ComPort::QueryRemove(bool otherPartyVetoes)
{
    if (!present_) {
        return RemovalOutcome::NotPresent;
    }
    RemovalObservers& observers = controller_->Removal();
    // Observers are asked before opens are counted, which gives them the chance to close their
    // handles: if that takes the count from 1 to 0, the removal can go ahead.
    if (!NT_SUCCESS(observers.QueryRemove())) {
        return RemovalOutcome::VetoedByObserver;
    }
    if (otherPartyVetoes) {
        // The observers have already agreed by now, so they are told that the removal is off. This
        // check precedes the open count, so a veto with handles still open reports VetoedByOther.
        observers.RemoveCancelled();
        return RemovalOutcome::VetoedByOther;
    }
    // Everybody agreed, yet an open is still there: the removal cannot go on.
    if (controller_->OpenCount() != 0) {
        observers.RemoveCancelled();
        return RemovalOutcome::VetoedByOpenHandle;
    }
    Remove();
    return RemovalOutcome::Removed;
}

}  // namespace vxa::sim::hw
