// Plug and Play and power callbacks of the GPS-function child. The child has
// no hardware: the function device does the power work, and the upper driver
// learns of transitions through the power-state notification. These callbacks
// acknowledge and trace; they never fail, wait or touch shared state. The
// framework calls them one at a time at PASSIVE_LEVEL.
#include "driver/prototypes.h"
#include "util/trace.h"

namespace {

struct TIMESTAMP_TEXT {
    CHAR Text[SHORT_TIMESTAMP_BYTES];
};

// Time of day of the current system time. A formatting failure writes
// nothing, so the text stays empty and the trace still goes out.
TIMESTAMP_TEXT TakeTimestamp()
{
    TIMESTAMP_TEXT timestamp = {};
    (void)FormatShortTimestamp(timestamp.Text, sizeof(timestamp.Text));
    return timestamp;
}

}  // namespace

NTSTATUS PdoEvtDeviceD0Entry(WDFDEVICE Device, WDF_POWER_DEVICE_STATE PreviousState)
{
    const TIMESTAMP_TEXT timestamp = TakeTimestamp();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaChild, "%s Child %p enters D0 from %s",
                timestamp.Text, Device, WdfDevicePowerStateName(PreviousState));
    return STATUS_SUCCESS;
}

NTSTATUS PdoEvtDeviceD0Exit(WDFDEVICE Device, WDF_POWER_DEVICE_STATE TargetState)
{
    const TIMESTAMP_TEXT timestamp = TakeTimestamp();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaChild, "%s Child %p leaves D0 for %s",
                timestamp.Text, Device, WdfDevicePowerStateName(TargetState));
    return STATUS_SUCCESS;
}

// The child has no resources; the lists are not read.
NTSTATUS PdoEvtDevicePrepareHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesRaw, WDFCMRESLIST ResourcesTranslated)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaChild,
                "Child %p prepare-hardware (resource lists %p, %p not used)", Device, ResourcesRaw,
                ResourcesTranslated);
    return STATUS_SUCCESS;
}

NTSTATUS PdoEvtDeviceReleaseHardware(WDFDEVICE Device, WDFCMRESLIST ResourcesTranslated)
{
    const TIMESTAMP_TEXT timestamp = TakeTimestamp();
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_POWER, TraceAreaChild,
                "%s Child %p release-hardware (resource list %p not used)", timestamp.Text, Device,
                ResourcesTranslated);
    return STATUS_SUCCESS;
}

// Wake arming is accepted but arms nothing: the child declares no wake ability.
NTSTATUS PdoEvtDeviceEnableWakeAtBus(WDFDEVICE Device, SYSTEM_POWER_STATE PowerState)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHILD, TraceAreaChild, "Child %p wake at bus enabled for %s (%s)",
                Device, PowerState == PowerSystemWorking ? "S0" : "Sx", SystemPowerStateName(PowerState));
    return STATUS_SUCCESS;
}

VOID PdoEvtDeviceDisableWakeAtBus(WDFDEVICE Device)
{
    TraceEvents(TRACE_LEVEL_INFORMATION, TRACE_FLAG_CHILD, TraceAreaChild, "Child %p wake at bus disabled", Device);
}
