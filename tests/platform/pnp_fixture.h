// A tiny bus driver for the Plug and Play and power tests. Each callback of
// its function device and of its one child records itself, as
// "fdo D0Entry D3Final" or "child PrepareHardware", with the system power
// action it saw in D0 entry and exit ("fdo D0Exit D3 Sleep"); a test makes
// any callback fail by name. Its prepare-hardware can create the child
// the way a bus driver does, and its release-hardware reports it missing.
// A test may give its queue a read path and stop handling of its own, and
// add to its function device's D0 exit.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/framework/pnp.h"
#include "tests/platform/framework_fixture.h"

namespace vxa::test {

// Holds a test's switches and the log of callbacks in static members, because the framework calls
// plain functions that carry no pointer to a fixture. DeviceAdd registers the callbacks and
// creates the function device with its queue; each callback goes through Record, which logs it and
// looks up the status to return. PrepareHardware and CreateChild build the child, which shares
// several of these callbacks, so Role tells the two apart. As the state outlives a test, Reset
// must run between tests.
struct PnpDriver {
    static inline std::vector<std::string> calls;
    static inline std::map<std::string, NTSTATUS> failures;  // "fdo D0Entry" -> the status it returns
    static inline bool createChild = false;
    static inline bool markChildMissingOnRelease = true;
    static inline std::optional<WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS> idleSettings;
    static inline WDFDEVICE fdo = nullptr;
    static inline WDFDEVICE child = nullptr;
    static inline bool keepReads = false;  // reads stay with the driver instead of completing at once
    // Only the latest kept read is remembered: a second one overwrites the handle of the first.
    static inline WDFREQUEST keptRead = nullptr;
    static inline int readsPresented = 0;
    // Set before the device is added; unset: reads as above, and no EvtIoStop.
    static inline std::function<void(WDFREQUEST)> read;
    static inline std::function<void(WDFREQUEST, ULONG)> stop;
    // The function may capture a test's locals, so such a test must clear it before they go out of
    // scope; removing the device can exit D0 once more.
    static inline std::function<void(WDFDEVICE)> d0Exit;  // after the record of the function device's D0 exit

    // Only forgets the device and request handles and deletes nothing, so it belongs after the
    // devices are gone.
    static void Reset()
    {
        calls.clear();
        failures.clear();
        createChild = false;
        markChildMissingOnRelease = true;
        idleSettings.reset();
        fdo = nullptr;
        child = nullptr;
        keepReads = false;
        keptRead = nullptr;
        readsPresented = 0;
        read = nullptr;
        stop = nullptr;
        d0Exit = nullptr;
    }

    // Relies on WdfPdoGetParent giving null for the function device.
    static std::string Role(WDFDEVICE device) { return WdfPdoGetParent(device) != nullptr ? "child" : "fdo"; }

    static std::string StateName(WDF_POWER_DEVICE_STATE state)
    {
        switch (state) {
        case WdfPowerDeviceD0:
            return "D0";
        case WdfPowerDeviceD1:
            return "D1";
        case WdfPowerDeviceD2:
            return "D2";
        case WdfPowerDeviceD3:
            return "D3";
        case WdfPowerDeviceD3Final:
            return "D3Final";
        case WdfPowerDevicePrepareForHibernation:
            return "PrepareForHibernation";
        // The enum's bounds are listed instead of a default label, so a compiler that checks enum
        // switches can point out a newly added state. Values outside the enum still end at "?".
        case WdfPowerDeviceInvalid:
        case WdfPowerDeviceMaximum:
            break;
        }
        return "?";
    }

    // The leading space is part of the result, so that with no action nothing trails the state:
    // "D3" stays "D3", while a sleep gives "D3 Sleep".
    static std::string ActionName(POWER_ACTION action)
    {
        switch (action) {
        case PowerActionNone:
            return "";
        case PowerActionSleep:
            return " Sleep";
        case PowerActionHibernate:
            return " Hibernate";
        case PowerActionShutdown:
            return " Shutdown";
        case PowerActionReserved:
        case PowerActionShutdownReset:
        case PowerActionShutdownOff:
        case PowerActionWarmEject:
            break;
        }
        return " other";
    }

    // The failure is looked up without the detail, while the log gets it. D0 entry from D3 after a
    // sleep logs "fdo D0Entry D3 Sleep" but looks up "fdo D0Entry", so one entry in failures
    // covers every state and action. The call is logged even when it is made to fail, and the
    // entry stays, so later calls fail too.
    static NTSTATUS Record(WDFDEVICE device, const std::string& name, const std::string& detail = "")
    {
        const std::string key = Role(device) + " " + name;
        calls.push_back(key + detail);
        auto failure = failures.find(key);
        return failure == failures.end() ? STATUS_SUCCESS : failure->second;
    }

    // Keeps the order and strips the role, so "child D0Entry D3Final" comes back as "D0Entry
    // D3Final". Unlike TakeCalls it leaves the log as it is.
    static std::vector<std::string> Calls(const std::string& role)
    {
        std::vector<std::string> mine;
        for (const auto& call : calls) {
            // A search that may only match at position 0 is a prefix test; the added space makes
            // the role match as a whole word.
            if (call.rfind(role + " ", 0) == 0) {
                mine.push_back(call.substr(role.size() + 1));
            }
        }
        return mine;
    }

    // The swap empties the log, so the next check sees only what happened after this one.
    static std::vector<std::string> TakeCalls()
    {
        std::vector<std::string> taken;
        taken.swap(calls);
        return taken;
    }

    // ---- callbacks, shared by the function device and the child
    static NTSTATUS PrepareHardware(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST)
    {
        NTSTATUS status = Record(device, "PrepareHardware");
        // The child runs this callback too and must not create a child of its own. A failure the
        // test asked for skips both steps below.
        if (NT_SUCCESS(status) && Role(device) == "fdo") {
            if (idleSettings) {
                // A copy, because the call takes a pointer to a structure it may change, and the
                // test's settings should stay as given.
                WDF_DEVICE_POWER_POLICY_IDLE_SETTINGS settings = *idleSettings;
                EXPECT_EQ(WdfDeviceAssignS0IdleSettings(device, &settings), STATUS_SUCCESS);
            }
            if (createChild) {
                // A child that can't be made fails the function device's own prepare-hardware.
                status = CreateChild(device);
            }
        }
        return status;
    }

    static NTSTATUS ReleaseHardware(WDFDEVICE device, WDFCMRESLIST)
    {
        Record(device, "ReleaseHardware");
        if (Role(device) == "fdo" && markChildMissingOnRelease) {
            // The static list may only be walked between this lock and the unlock below, which has
            // to follow on every path.
            WdfFdoLockStaticChildListForIteration(device);
            WDFDEVICE walked = nullptr;
            // The walk starts from null and passes the previous child back in to get the next,
            // until null ends it.
            while ((walked = WdfFdoRetrieveNextStaticChild(device, walked, WdfRetrieveAddedChildren)) != nullptr) {
                EXPECT_EQ(WdfPdoMarkMissingEx(walked), STATUS_SUCCESS);
            }
            WdfFdoUnlockStaticChildListFromIteration(device);
        }
        return STATUS_SUCCESS;
    }

    static NTSTATUS D0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous)
    {
        // The system power action is read inside the callback, so the log shows what the driver
        // itself could see at that moment.
        return Record(device, "D0Entry", " " + StateName(previous) + ActionName(WdfDeviceGetSystemPowerAction(device)));
    }

    static NTSTATUS D0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target)
    {
        NTSTATUS status =
            Record(device, "D0Exit", " " + StateName(target) + ActionName(WdfDeviceGetSystemPowerAction(device)));
        // Runs even when the record returned a failure, and can't change the status. What it sets
        // off is logged after the D0 exit itself.
        if (d0Exit && Role(device) == "fdo") {
            d0Exit(device);
        }
        return status;
    }

    static NTSTATUS SelfManagedIoInit(WDFDEVICE device) { return Record(device, "SelfManagedIoInit"); }
    static NTSTATUS SelfManagedIoRestart(WDFDEVICE device) { return Record(device, "SelfManagedIoRestart"); }
    static NTSTATUS SelfManagedIoSuspend(WDFDEVICE device) { return Record(device, "SelfManagedIoSuspend"); }
    // A callback without a result drops the status from Record, so an entry in failures has no
    // effect on it.
    static VOID SelfManagedIoFlush(WDFDEVICE device) { Record(device, "SelfManagedIoFlush"); }
    static VOID SelfManagedIoCleanup(WDFDEVICE device) { Record(device, "SelfManagedIoCleanup"); }
    static VOID SurpriseRemoval(WDFDEVICE device) { Record(device, "SurpriseRemoval"); }
    static NTSTATUS QueryStop(WDFDEVICE device) { return Record(device, "QueryStop"); }
    static NTSTATUS QueryRemove(WDFDEVICE device) { return Record(device, "QueryRemove"); }
    static NTSTATUS ArmWakeFromS0(WDFDEVICE device) { return Record(device, "ArmWakeFromS0"); }
    static VOID DisarmWakeFromS0(WDFDEVICE device) { Record(device, "DisarmWakeFromS0"); }
    static NTSTATUS EnableWakeAtBus(WDFDEVICE device, SYSTEM_POWER_STATE state)
    {
        // PowerSystemWorking is 1 and stands for S0, so the difference is the number of the
        // S-state: PowerSystemSleeping3 is 4 and gives "S3".
        return Record(device, "EnableWakeAtBus", " S" + std::to_string(state - PowerSystemWorking));
    }
    static VOID DisableWakeAtBus(WDFDEVICE device) { Record(device, "DisableWakeAtBus"); }

    // For the function device only; DescribeChild registers a shorter set for the child.
    static WDF_PNPPOWER_EVENT_CALLBACKS PnpCallbacks()
    {
        WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
        WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
        callbacks.EvtDevicePrepareHardware = PrepareHardware;
        callbacks.EvtDeviceReleaseHardware = ReleaseHardware;
        callbacks.EvtDeviceD0Entry = D0Entry;
        callbacks.EvtDeviceD0Exit = D0Exit;
        callbacks.EvtDeviceSelfManagedIoInit = SelfManagedIoInit;
        callbacks.EvtDeviceSelfManagedIoRestart = SelfManagedIoRestart;
        callbacks.EvtDeviceSelfManagedIoSuspend = SelfManagedIoSuspend;
        callbacks.EvtDeviceSelfManagedIoFlush = SelfManagedIoFlush;
        callbacks.EvtDeviceSelfManagedIoCleanup = SelfManagedIoCleanup;
        callbacks.EvtDeviceSurpriseRemoval = SurpriseRemoval;
        callbacks.EvtDeviceQueryStop = QueryStop;
        callbacks.EvtDeviceQueryRemove = QueryRemove;
        return callbacks;
    }

    static VOID Read(WDFQUEUE, WDFREQUEST request, size_t)
    {
        // Counted before the read is handed on, so a test's own handler sees 1 during the first
        // read.
        ++readsPresented;
        // Looked up at each read, so a handler that needs a started device, such as one that
        // forwards to a target, can be installed later. It takes precedence over keepReads.
        if (read) {
            read(request);
        } else if (keepReads) {
            keptRead = request;
        } else {
            WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, 0);
        }
    }

    // Calling an empty std::function throws, so a stop function that was set when the device was
    // added must stay set while the queue lives.
    static VOID Stop(WDFQUEUE, WDFREQUEST request, ULONG flags) { stop(request, flags); }

    static NTSTATUS DeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init)
    {
        WDF_PNPPOWER_EVENT_CALLBACKS pnp = PnpCallbacks();
        // Callbacks and device type go into the init structure, which WdfDeviceCreate consumes, so
        // they must all be set before that call.
        WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
        WDF_POWER_POLICY_EVENT_CALLBACKS policy;
        WDF_POWER_POLICY_EVENT_CALLBACKS_INIT(&policy);
        policy.EvtDeviceArmWakeFromS0 = ArmWakeFromS0;
        policy.EvtDeviceDisarmWakeFromS0 = DisarmWakeFromS0;
        WdfDeviceInitSetPowerPolicyEventCallbacks(init, &policy);
        WdfDeviceInitSetDeviceType(init, FILE_DEVICE_BUS_EXTENDER);
        NTSTATUS status = WdfDeviceCreate(&init, nullptr, &fdo);
        if (NT_SUCCESS(status)) {
            // Power-managed, as a queue is by default.
            WDF_IO_QUEUE_CONFIG config;
            // Parallel dispatch lets several reads be with the driver at the same time.
            WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
            config.EvtIoRead = Read;
            // Decided once, when the queue is made: setting stop afterwards does not give this
            // queue an EvtIoStop.
            config.EvtIoStop = stop ? Stop : nullptr;
            status = WdfIoQueueCreate(fdo, &config, nullptr, nullptr);
        }
        return status;
    }

    // The result points at the caller's characters without copying them, so they must outlive it;
    // string literals do.
    static UNICODE_STRING Text(const char16_t* text)
    {
        UNICODE_STRING counted;
        RtlInitUnicodeString(&counted, text);
        return counted;
    }

    // What a bus driver does for its child: a described record, the device,
    // its capabilities, the static list. A failed step frees or deletes what
    // it made.
    static NTSTATUS CreateChild(WDFDEVICE device)
    {
        PWDFDEVICE_INIT init = WdfPdoInitAllocate(device);
        if (init == nullptr) {
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        NTSTATUS status = DescribeChild(init);
        if (NT_SUCCESS(status)) {
            status = WdfDeviceCreate(&init, nullptr, &child);
        }
        // Covers a failed description as well as a failed create. WdfDeviceCreate clears init only
        // on success, so here it is still the driver's to free.
        if (!NT_SUCCESS(status)) {
            WdfDeviceInitFree(init);
            return status;
        }
        WDF_DEVICE_PNP_CAPABILITIES pnpCaps;
        WDF_DEVICE_PNP_CAPABILITIES_INIT(&pnpCaps);
        pnpCaps.Removable = WdfFalse;
        // The same 22 as in the instance ID and description that DescribeChild assigns.
        pnpCaps.Address = 22;
        pnpCaps.UINumber = 22;
        WdfDeviceSetPnpCapabilities(child, &pnpCaps);
        WDF_DEVICE_POWER_CAPABILITIES powerCaps;
        WDF_DEVICE_POWER_CAPABILITIES_INIT(&powerCaps);
        // Maps system state S3 to device state D3 for the child.
        powerCaps.DeviceState[PowerSystemSleeping3] = PowerDeviceD3;
        WdfDeviceSetPowerCapabilities(child, &powerCaps);
        status = WdfFdoAddStaticChild(device, child);
        if (!NT_SUCCESS(status)) {
            // A child that did not get into the static list is still the driver's to delete.
            // Clearing the handle keeps tests from using a deleted device.
            WdfObjectDelete(WdfObjectFromHandle(child));
            child = nullptr;
        }
        return status;
    }

    // The first step that fails skips the rest and its status is returned; the init structure
    // stays with CreateChild, which frees it.
    static NTSTATUS DescribeChild(PWDFDEVICE_INIT init)
    {
        WdfDeviceInitSetDeviceType(init, FILE_DEVICE_BUS_EXTENDER);
        UNICODE_STRING id = Text(u"Bus\\TinyChild");
        UNICODE_STRING compatible = Text(u"TinyChildDevice");
        UNICODE_STRING instance = Text(u"22");
        UNICODE_STRING description = Text(u"Tiny child_22");
        UNICODE_STRING location = Text(u"Tiny bus - child");
        NTSTATUS status = WdfPdoInitAssignDeviceID(init, &id);
        if (NT_SUCCESS(status)) {
            // The device ID doubles as the hardware ID.
            status = WdfPdoInitAddHardwareID(init, &id);
        }
        if (NT_SUCCESS(status)) {
            status = WdfPdoInitAddCompatibleID(init, &compatible);
        }
        if (NT_SUCCESS(status)) {
            status = WdfPdoInitAssignInstanceID(init, &instance);
        }
        if (NT_SUCCESS(status)) {
            status = WdfPdoInitAddDeviceText(init, &description, &location, 0x409);
        }
        if (NT_SUCCESS(status)) {
            // The same locale as the text added above, so a query in a locale without text of its
            // own falls back to it.
            WdfPdoInitSetDefaultLocale(init, 0x409);
            WdfPdoInitAllowForwardingRequestToParent(init);
            WDF_PDO_EVENT_CALLBACKS pdo;
            WDF_PDO_EVENT_CALLBACKS_INIT(&pdo);
            pdo.EvtDeviceEnableWakeAtBus = EnableWakeAtBus;
            pdo.EvtDeviceDisableWakeAtBus = DisableWakeAtBus;
            WdfPdoInitSetEventCallbacks(init, &pdo);
            // Just the hardware and D0 callbacks, so the log has no self-managed I/O, query or
            // surprise-removal entries for the child.
            WDF_PNPPOWER_EVENT_CALLBACKS pnp;
            WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
            pnp.EvtDevicePrepareHardware = PrepareHardware;
            pnp.EvtDeviceReleaseHardware = ReleaseHardware;
            pnp.EvtDeviceD0Entry = D0Entry;
            pnp.EvtDeviceD0Exit = D0Exit;
            WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
        }
        return status;
    }
};

// Loads the tiny bus driver and adds its function device.
class PnpTest : public FrameworkTest {
protected:
    void SetUp() override
    {
        FrameworkTest::SetUp();
        PnpDriver::Reset();
        // In place before Load, and so before a device can be added.
        TinyDriver::deviceAdd = PnpDriver::DeviceAdd;
        Load();
    }

    void TearDown() override
    {
        // The base goes first, because callbacks can still run while it tears down, and they use
        // the log, the handles and the functions that Reset clears.
        FrameworkTest::TearDown();
        PnpDriver::Reset();
    }

    WDFDEVICE AddFdo()
    {
        WDFDEVICE device = Add();
        // Checks that the device the fixture got back is the one DeviceAdd stored.
        EXPECT_EQ(device, PnpDriver::fdo);
        return device;
    }

    // A read of the function device, as a client without an open sends it.
    std::shared_ptr<IoPacket> SubmitRead(WDFDEVICE device)
    {
        auto packet = std::make_shared<IoPacket>();
        packet->major = IoMajor::Read;
        // All reads of a fixture share this buffer, so reads outstanding together write to the
        // same bytes, and a packet must not be completed with data after the fixture is gone.
        packet->outputBuffer = readBuffer_;
        packet->outputLength = sizeof(readBuffer_);
        fx::PeekDevice(device)->Io().Submit(packet);
        return packet;
    }

    WaitResult WaitFor(const std::shared_ptr<IoPacket>& packet)
    {
        // Passes no deadline; the caller has to check the result to know that the read really
        // completed.
        return machine().Clock().WaitUntil([&] { return packet->IsCompleted(); }, std::nullopt, "a test's read",
                                          true);
    }

    // Adds and starts the function device; with a child, enumerates and starts it too.
    WDFDEVICE StartedFdo()
    {
        WDFDEVICE device = AddFdo();
        EXPECT_EQ(fx().StartDevice(device).status, STATUS_SUCCESS);
        // The child's handle exists only now, since the function device's prepare-hardware creates
        // it during the start above.
        if (PnpDriver::createChild) {
            fx().EnumerateChildren(device);
            EXPECT_EQ(fx().StartDevice(PnpDriver::child).status, STATUS_SUCCESS);
        }
        // Drops the start-up callbacks, so a test's log begins with the started device. A test of
        // the start itself has to use AddFdo and start the device on its own.
        PnpDriver::calls.clear();
        return device;
    }

private:
    UCHAR readBuffer_[16] = {};
};

using Calls = std::vector<std::string>;

}  // namespace vxa::test
