// Plug and Play steps, run on the machine's Plug and Play worker.
#include "platform/host/machine.h"
#include "platform/host/text.h"
#include "platform/host/trace.h"
#include "sim/registry_setup.h"
#include "tools/handlers.h"

namespace vxa::tools {
namespace {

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
    Machine& host = session.machine.Host();
    session.debugMark = host.Debugger().Lines().size();
    session.traceMark = host.Tracing().Events().size();
    session.uartLogAtLoad = session.machine.Devices().Uart().ControlLog().size();
    const std::u16string path = command.args.Has("REGISTRY_PATH")
                                    ? ToUtf16(command.args.Get("REGISTRY_PATH").token.text)
                                    : std::u16string(sim::kServiceRegistryPath);
    return FromStep(session.machine.Pnp().Load(path));
}

Outcome RunAdd(Session& session, const Command&) { return FromStep(session.machine.Pnp().Add()); }

Outcome RunUnload(Session& session, const Command&)
{
    session.resourcesListed = false;
    CloseClients(session);
    return FromStep(session.machine.Pnp().Unload());
}

}  // namespace vxa::tools
