// What the double knows of the driver's devices: its I/O targets, the
// S0-idle policy it assigned, and its GPS-function child with its identity.
#include "platform/host/framework.h"
#include "platform/host/text.h"
#include "platform/wdf.h"
#include "tools/handlers.h"

namespace vxa::tools {
namespace {

Outcome Failed(std::string why)
{
    Outcome outcome;
    outcome.failure = std::move(why);
    return outcome;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

const char* TargetStateName(WDF_IO_TARGET_STATE state)
{
    // There is no default case, so compilers that warn about unhandled enumerators can point out a
    // new state. A value outside the listed ones ends up as "unknown".
    switch (state) {
    case WdfIoTargetStateUndefined:
        return "undefined";
    case WdfIoTargetStarted:
        return "started";
    case WdfIoTargetStopped:
        return "stopped";
    case WdfIoTargetClosedForQueryRemove:
        return "closed for query-remove";
    case WdfIoTargetClosed:
        return "closed";
    case WdfIoTargetDeleted:
        return "deleted";
    case WdfIoTargetPurged:
        return "purged";
    }
    return "unknown";
}

// The device object an open target reaches: the one its file object names
// (the controller behind a Resource Hub connection), else the one it opened.
PDEVICE_OBJECT TargetDevice(WDFIOTARGET target)
{
    // Both conditions are needed: a target may have no file object, and a file object may carry no
    // device. Either way the target's own device object is the answer.
    if (PFILE_OBJECT file = WdfIoTargetWdmGetTargetFileObject(target); file != nullptr && file->DeviceObject) {
        return file->DeviceObject;
    }
    return WdfIoTargetWdmGetTargetDeviceObject(target);
}

// "hub": the serial controller behind the Resource Hub; otherwise a COM
// port's label.
std::optional<std::string> CheckTargetPlace(Session& session, WDFIOTARGET target, const std::string& where)
{
    // Returns nullopt when the target reaches the expected device, otherwise the failure text.
    // "hub" is compared first, so a COM port with that label could not be selected here.
    sim::hw::Hardware& devices = session.machine.Devices();
    PDEVICE_OBJECT expected = nullptr;
    if (where == "hub") {
        expected = devices.Uart().DeviceObject();
    } else if (sim::hw::ComPort* port = devices.FindComPort(where)) {
        expected = port->Controller().DeviceObject();
    } else {
        return "no COM port named " + where;
    }
    // Places are compared by device object pointer, so two ports with similar settings are still
    // told apart.
    const PDEVICE_OBJECT reached = TargetDevice(target);
    if (reached == expected) {
        return std::nullopt;
    }
    // From here on the code only looks for a readable name for the device that was reached. Asking
    // for COM3 on a target that reaches the hub gives "expected the target on COM port COM3, got
    // the Resource Hub's serial controller".
    std::string actual = "another device";
    if (reached == devices.Uart().DeviceObject()) {
        actual = "the Resource Hub's serial controller";
    }
    for (sim::hw::ComPort* port : devices.ComPorts()) {
        if (reached == port->Controller().DeviceObject()) {
            actual = "COM port " + port->Options().label;
        }
    }
    return "expected the target on " + (where == "hub" ? std::string("the Resource Hub's serial controller")
                                                       : "COM port " + where) +
           ", got " + actual;
}

}  // namespace

// Gives the first static child that is not marked missing, or null when there is no function
// device or each of its children is missing. The presence, identity and extension lookups all go
// through here, so they agree on which child is meant.
WDFDEVICE ChildDevice(Session& session)
{
    const WDFDEVICE parent = session.machine.Pnp().FunctionDevice();
    if (parent == nullptr) {
        return nullptr;
    }
    for (const StaticChild& child : session.machine.Host().Fx().StaticChildren(parent)) {
        if (child.presence != ChildPresence::Missing) {
            return child.device;
        }
    }
    return nullptr;
}

namespace {

// Each item is quoted, so a list holding one empty string prints as "" while an empty list prints
// as none. The quotes also make the text non-empty after the first item, which is what the
// separator test relies on.
std::string Join(const std::vector<std::u16string>& items)
{
    std::string text;
    for (const std::u16string& item : items) {
        text += (text.empty() ? "" : ", ") + Quoted(ToUtf8(item));
    }
    return text.empty() ? "none" : text;
}

}  // namespace

// Null means either that there is no child or that the framework found no such context on it. The
// context is looked up by its type's name and then cast, so the string and the cast type must be
// changed together.
const PDO_EXTENSION* ChildExtension(Session& session)
{
    const WDFDEVICE child = ChildDevice(session);
    if (child == nullptr) {
        return nullptr;
    }
    return static_cast<const PDO_EXTENSION*>(
        session.machine.Host().Fx().FindContext(WdfObjectFromHandle(child), "PDO_EXTENSION"));
}

Outcome RunExpectTarget(Session& session, const Command& command)
{
    // The targets are read from the driver's own device extension, so the function device has to
    // exist first. That holds for "absent" as well: without a device the command fails instead of
    // counting the target as absent.
    const FDO_EXTENSION* fdo = session.machine.FdoExtension();
    if (fdo == nullptr) {
        return Failed("no function device (add it first)");
    }
    const std::string& kind = command.args.Get("TARGET").token.text;
    // Any word other than "uart" and "reset" selects the standby target.
    const WDFIOTARGET target = kind == "uart" ? fdo->UartTarget
                               : kind == "reset" ? fdo->ResetGpioTarget
                                                 : fdo->StandbyGpioTarget;
    const std::string& wanted = command.args.Get("STATE").token.text;
    // A null handle is the one case that satisfies "absent". It returns at once, so a WHERE given
    // along with it is not looked at.
    if (target == nullptr) {
        return wanted == "absent" ? Outcome{} : Failed("expected the " + kind + " target " + wanted + ", got absent");
    }
    const WDF_IO_TARGET_STATE state = WdfIoTargetGetState(target);
    // "open" accepts a started or a stopped target. A non-null handle never satisfies "absent",
    // even if its state is closed or deleted; the message then names that state.
    const bool holds = wanted == "open"      ? state == WdfIoTargetStarted || state == WdfIoTargetStopped
                       : wanted == "started" ? state == WdfIoTargetStarted
                       : wanted == "stopped" ? state == WdfIoTargetStopped
                                             : false;
    if (!holds) {
        return Failed("expected the " + kind + " target " + wanted + ", got " + TargetStateName(state));
    }
    // The place is checked only after the state has matched, so a wrong state is the error
    // reported when both are wrong.
    if (command.args.Has("WHERE")) {
        if (auto error = CheckTargetPlace(session, target, command.args.Get("WHERE").token.text)) {
            return Failed(*error);
        }
    }
    return Outcome{};
}

Outcome RunExpectIdle(Session& session, const Command& command)
{
    const WDFDEVICE device = session.machine.Pnp().FunctionDevice();
    // A missing device leaves settings null, which joins the next test. No device and no policy
    // therefore give the same message.
    const DeviceSettings* settings = device == nullptr ? nullptr : session.machine.Host().Fx().Settings(device);
    const bool wantEnabled = command.args.Get("STATE").token.text == "enabled";
    // Having no policy is not the same as a disabled one: expecting "disabled" fails here too.
    if (settings == nullptr || !settings->idleSettings) {
        return Failed(std::string("expected idle ") + (wantEnabled ? "enabled" : "disabled") +
                      ", got no S0-idle policy assigned");
    }
    // Enabled is a three-way value in WDF, so WdfUseDefault counts as disabled here, just like
    // WdfFalse.
    const bool enabled = settings->idleSettings->Enabled == WdfTrue;
    if (enabled != wantEnabled) {
        return Failed(std::string("expected idle ") + (wantEnabled ? "enabled" : "disabled") + ", got " +
                      (enabled ? "enabled" : "disabled"));
    }
    return Outcome{};
}

namespace {

// PrepareExpectChild and RunExpectChild share this test, so the words that take no TEXT are the
// same ones that go to the presence check.
bool IsPresence(std::string_view what) { return what == "present" || what == "absent"; }

Outcome ExpectChildPresence(Session& session, const Command& command)
{
    const bool present = ChildDevice(session) != nullptr;
    const bool wanted = command.args.Get("WHAT").token.text == "present";
    if (present != wanted) {
        return Failed(std::string("expected the child ") + (wanted ? "present" : "absent") + ", got " +
                      (present ? "present" : "absent"));
    }
    return Outcome{};
}

Outcome ExpectChildIdentity(Session& session, const Command& command)
{
    const WDFDEVICE child = ChildDevice(session);
    // A missing child and a child without a recorded identity both end in "no child device".
    const DeviceSettings* settings = child == nullptr ? nullptr : session.machine.Host().Fx().Settings(child);
    if (settings == nullptr || !settings->childIdentity) {
        return Failed("no child device");
    }
    const ChildIdentity& identity = *settings->childIdentity;
    const std::string& property = command.args.Get("WHAT").token.text;
    const std::u16string wanted = ToUtf16(command.args.Get("TEXT").token.text);
    std::vector<std::u16string> actual;
    // For "hardware-id" the text must match twice: the device ID is compared first, then the
    // hardware ID list below must hold that same text and nothing else.
    if (property == "hardware-id") {
        actual = identity.hardwareIds;
        if (identity.deviceId != wanted) {
            return Failed("expected the device ID " + Quoted(ToUtf8(wanted)) + ", got " +
                          Quoted(ToUtf8(identity.deviceId)));
        }
    } else if (property == "compatible-id") {
        actual = identity.compatibleIds;
    } else if (property == "instance-id") {
        actual = {identity.instanceId};
    } else {
        // Any remaining property other than "description" is read as the location. Each text
        // record adds one entry, so a child with two records fails the comparison below even if
        // both say the same.
        for (const ChildIdentity::Text& text : identity.texts) {
            actual.push_back(property == "description" ? text.description : text.location);
        }
    }
    // The whole list is compared with a list of one, so extra entries fail as well. If "A" is
    // wanted and the child has "A" and "B", the message ends in got "A", "B"; for an empty list it
    // ends in got none.
    if (actual != std::vector<std::u16string>{wanted}) {
        return Failed("expected the child's " + property + " " + Quoted(ToUtf8(wanted)) + ", got " + Join(actual));
    }
    return Outcome{};
}

}  // namespace

std::optional<std::string> PrepareExpectChild(const ParseContext&, Args& args)
{
    // ExpectChildIdentity reads TEXT without asking whether it is there, so its absence has to be
    // caught at this point. A text next to "present" or "absent" is refused because
    // ExpectChildPresence would ignore it.
    const std::string& what = args.Get("WHAT").token.text;
    if (IsPresence(what) && args.Has("TEXT")) {
        return what + " takes no text";
    }
    if (!IsPresence(what) && !args.Has("TEXT")) {
        return what + " needs the expected \"TEXT\"";
    }
    return std::nullopt;
}

Outcome RunExpectChild(Session& session, const Command& command)
{
    return IsPresence(command.args.Get("WHAT").token.text) ? ExpectChildPresence(session, command)
                                                            : ExpectChildIdentity(session, command);
}

}  // namespace vxa::tools
