// Plug and Play steps, run on the machine's Plug and Play worker.
#include "platform/host/machine.h"
#include "platform/host/text.h"
#include "platform/host/trace.h"
#include "sim/registry_setup.h"
#include "tools/handlers.h"

namespace vxa::tools {
namespace {

// The result is filled in even when the wait hung, so a set result does not prove that the step
// finished; hung has to be looked at as well.
Outcome FromStep(const sim::PnpStep& step)
{
    Outcome outcome;
    outcome.hung = step.wait == WaitResult::Hung;
    outcome.result = ActionResult{step.status, 0, {}};
    return outcome;
}

}  // namespace

Outcome RunLoad(Session& session, const Command& command)
{
    // The marks are taken before Load is called, so whatever the load itself prints, traces or
    // writes to the UART control log lies after them. Taken later, they would skip that output.
    Machine& host = session.machine.Host();
    session.debugMark = host.Debugger().Lines().size();
    session.traceMark = host.Tracing().EventCount();
    session.uartLogAtLoad = session.machine.Devices().Uart().ControlLog().size();
    // REGISTRY_PATH is optional; without it the load gets the simulator's own service key path.
    const std::u16string path = command.args.Has("REGISTRY_PATH")
                                    ? ToUtf16(command.args.Get("REGISTRY_PATH").token.text)
                                    : std::u16string(sim::kServiceRegistryPath);
    return FromStep(session.machine.Pnp().Load(path));
}

Outcome RunAdd(Session& session, const Command&) { return FromStep(session.machine.Pnp().Add()); }

Outcome RunStart(Session& session, const Command&)
{
    const sim::PnpStep step = session.machine.Pnp().Start();
    Outcome outcome = FromStep(step);
    // FromStep sets a result for a hung start too, so the note is added then as well. An empty
    // optional means the callback left no status: with only the first one set, the note reads
    // "prepare-hardware <status>, D0 entry not called".
    if (outcome.result) {
        auto shown = [](const std::optional<NTSTATUS>& status) {
            return status ? StatusName(*status) : std::string("not called");
        };
        outcome.result->note = "prepare-hardware " + shown(step.prepareHardware) + ", D0 entry " + shown(step.d0Entry);
    }
    return outcome;
}

Outcome RunStop(Session& session, const Command&) { return FromStep(session.machine.Pnp().Stop()); }

Outcome RunRemove(Session& session, const Command&) { return FromStep(session.machine.Pnp().Remove()); }

Outcome RunSurpriseRemove(Session& session, const Command&)
{
    return FromStep(session.machine.Pnp().SurpriseRemove());
}

Outcome RunSleep(Session& session, const Command&) { return FromStep(session.machine.Pnp().Sleep()); }

Outcome RunHibernate(Session& session, const Command&) { return FromStep(session.machine.Pnp().Hibernate()); }

Outcome RunShutdown(Session& session, const Command&) { return FromStep(session.machine.Pnp().Shutdown()); }

Outcome RunIdle(Session& session, const Command&) { return FromStep(session.machine.Pnp().Idle()); }

Outcome RunWake(Session& session, const Command&) { return FromStep(session.machine.Pnp().Wake()); }

// The location-sensor model prints what each notification told it.
Outcome RunSensor(Session& session, const Command& command)
{
    sim::LocationSensor& sensor = session.machine.Pnp().Sensor();
    const bool on = command.args.Get("MODE").token.text == "on";
    // The sink goes in before SetEnabled, so notifications raised while the sensor is being
    // enabled are already printed. The lambda holds its own copy of the console callback and keeps
    // no reference to the session. Without a console, or for "off", the present sink is left
    // alone.
    if (on && session.console) {
        sensor.SetSink([console = session.console](const std::string& line) { console("  sen| " + line); });
    }
    Outcome outcome;
    // A hang is reported here as a failure text, not through the hung flag that FromStep uses.
    if (sensor.SetEnabled(on) == WaitResult::Hung) {
        outcome.failure = "hang: the sensor's pending request never completed after its cancellation";
    }
    return outcome;
}

Outcome RunUnload(Session& session, const Command&)
{
    // The session's own state is put back and its clients are closed first; only then is the
    // driver unloaded.
    session.resourcesListed = false;
    CloseClients(session);
    return FromStep(session.machine.Pnp().Unload());
}

}  // namespace vxa::tools
