/*
 * Runs a driver through load, add, start and unload on a new simulated machine, with the target's
 * own steps hooked in before the load and after a successful start. Refusals by the driver are
 * accepted outcomes, while hangs, verifier breaches and leftovers abort the process. The helpers
 * that send controls need a started driver, so they belong in the running hook.
 */
#include "fuzz/fuzz_machine.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/host/client.h"
#include "platform/host/framework.h"
#include "sim/registry_setup.h"

namespace vxa::fuzz {
namespace {

[[noreturn]] void Crash(const std::string& why)
{
    std::fprintf(stderr, "fuzz: %s\n", why.c_str());
    std::fflush(stderr);
    std::abort();
}

// Looks at the wait result alone; a failing status passes, and the caller decides whether to go
// on.
void Require(const sim::PnpStep& step, const char* what, sim::SimMachine& machine)
{
    if (step.wait == WaitResult::Hung) {
        Crash(std::string(what) + " hung: " + machine.Host().Clock().LastHangReport());
    }
}

// Sends the controls at once; what has not ended when the last is sent
// (a wait on a mask, a power-state notification) is cancelled.
void SendAll(ClientFile& file, const std::vector<Control>& controls, const char* where)
{
    // Sending everything before the first wait lets requests overlap, so a pending mask wait does
    // not hold back the controls behind it.
    std::vector<std::shared_ptr<PendingIo>> pending;
    for (const Control& control : controls) {
        pending.push_back(file.DeviceControlAsync(control.code, control.input, control.outputLength));
    }
    for (const std::shared_ptr<PendingIo>& io : pending) {
        // Requests are settled in sending order, and cancelling one may let later ones finish by
        // themselves. The wait follows even a cancel, since a request that never completes after
        // it is a hang.
        if (!io->Done()) {
            io->Cancel();
        }
        if (io->Wait().hung) {
            Crash(std::string("a device control on ") + where + " hung: " + Machine::Current().Clock().LastHangReport());
        }
    }
}

}  // namespace

void OpenAndClose(const std::vector<Control>& controls)
{
    std::unique_ptr<ClientFile> file;
    // Fuzzed settings can make the open fail, which ends the step quietly.
    if (!NT_SUCCESS(ClientFile::Open(u"\\??\\VXAGNSS1", GENERIC_READ | GENERIC_WRITE, &file))) {
        return;
    }
    SendAll(*file, controls, "the pass-through");
    file->Close();
}

void SendToChild(sim::SimMachine& machine, const std::vector<Control>& controls)
{
    const WDFDEVICE parent = machine.Pnp().FunctionDevice();
    for (const StaticChild& child : machine.Host().Fx().StaticChildren(parent)) {
        // A child marked missing yields null, so its device handle is not used.
        PDEVICE_OBJECT object =
            child.presence == ChildPresence::Missing ? nullptr : WdfDeviceWdmGetDeviceObject(child.device);
        if (object != nullptr && object->PlatformData != nullptr) {
            SendAll(*ClientFile::Attach(object), controls, "the child");
        }
    }
}

void LiveThrough(const DriverLife& life)
{
    sim::SimMachine machine;
    // Installed before setUp and the load, so a breach in those steps aborts too.
    machine.Host().Checks().SetHandler([](const Breach& breach) { Crash("verifier: " + breach.Report()); });
    if (life.setUp) {
        life.setUp(machine);
    }
    sim::PnpManager& pnp = machine.Pnp();
    Require(pnp.Load(sim::kServiceRegistryPath), "load", machine);
    if (pnp.DriverLoaded()) {
        const sim::PnpStep added = pnp.Add();
        Require(added, "add", machine);
        if (life.start && NT_SUCCESS(added.status)) {
            const sim::PnpStep started = pnp.Start();
            Require(started, "start", machine);
            if (NT_SUCCESS(started.status) && life.running) {
                life.running(machine);
            }
        }
        // Runs even when add or start failed, so cleanup after a partial start is tested as well.
        Require(pnp.Unload(), "unload", machine);
    }
    // Counted after the unload, or straight after a refused load; two objects and one pool block
    // report 3.
    const size_t leaks = machine.Host().Fx().LiveObjects().size() + machine.Host().Pool().Live().size();
    if (leaks != 0) {
        Crash(std::to_string(leaks) + " framework objects or pool blocks left after the unload");
    }
}

}  // namespace vxa::fuzz
