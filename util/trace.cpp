// Trace provider registration over the routines the system exports.
#include "util/trace.h"

#include "driver/prototypes.h"

namespace {

// The driver's trace registration: the one piece of driver-wide state
// besides the service name and the OS version text. Written at driver entry
// and cleanup (alone) and by the controller's callback; the enable state is
// read racily by design, as a provider's enable bits are.
struct TRACE_REGISTRATION {
    PFN_ETW_REGISTER_CLASSIC_PROVIDER Register;
    PFN_ETW_UNREGISTER Unregister;
    PFN_WMI_TRACE_MESSAGE_VA TraceMessage;
    // Filled in by Register and meaningful only while Registered is TRUE.
    REGHANDLE Handle;
    // The session that TraceWrite sends to, as last handed over by the callback.
    TRACEHANDLE Logger;
    volatile ULONG EnableFlags;
    volatile UCHAR EnableLevel;
    BOOLEAN Registered;
};

TRACE_REGISTRATION TraceRegistration;

// Returns null for a routine the system does not export, so the driver can still load without it.
// MmGetSystemRoutineAddress must be called at PASSIVE_LEVEL.
PVOID LookUpRoutine(PCWSTR Name)
{
    UNICODE_STRING routineName;
    RtlInitUnicodeString(&routineName, Name);
    return MmGetSystemRoutineAddress(&routineName);
}

VOID TraceEnableCallback(LPCGUID ControlGuid, TRACEHANDLE Logger, BOOLEAN Enable, ULONG Flags, UCHAR Level,
                         PVOID CallbackContext)
{
    (void)ControlGuid;
    (void)CallbackContext;
    TraceRegistration.Logger = Logger;
    TraceRegistration.EnableLevel = Enable ? Level : TRACE_LEVEL_NONE;
    // Flags are written last on purpose of order: TraceIsEnabled refuses every event while they
    // are 0, whatever the level.
    TraceRegistration.EnableFlags = Enable ? Flags : 0;
}

}  // namespace

NTSTATUS TraceRegister(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath)
{
    (void)DriverObject;
    (void)RegistryPath;
    // Has to come before the registration, since clearing later would wipe what the callback
    // stored.
    RtlZeroMemory(&TraceRegistration, sizeof(TraceRegistration));
    TraceRegistration.Register =
        reinterpret_cast<PFN_ETW_REGISTER_CLASSIC_PROVIDER>(LookUpRoutine(u"EtwRegisterClassicProvider"));
    TraceRegistration.Unregister = reinterpret_cast<PFN_ETW_UNREGISTER>(LookUpRoutine(u"EtwUnregister"));
    TraceRegistration.TraceMessage = reinterpret_cast<PFN_WMI_TRACE_MESSAGE_VA>(LookUpRoutine(u"WmiTraceMessageVa"));
    if (TraceRegistration.Register == nullptr || TraceRegistration.Unregister == nullptr ||
        TraceRegistration.TraceMessage == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = TraceRegistration.Register(&VxaGnssTraceControlGuid, 0, TraceEnableCallback, nullptr,
                                                 &TraceRegistration.Handle);
    if (NT_SUCCESS(status)) {
        // Set only on success. Until then TraceIsEnabled answers FALSE, even if the callback has
        // already stored flags.
        TraceRegistration.Registered = TRUE;
    }
    return status;
}

VOID TraceUnregister(PDRIVER_OBJECT DriverObject)
{
    (void)DriverObject;
    if (!TraceRegistration.Registered) {
        return;
    }
    // Events are switched off before the handle is given up. A second call, or one after a failed
    // registration, returns above.
    TraceRegistration.Registered = FALSE;
    TraceRegistration.EnableFlags = 0;
    TraceRegistration.EnableLevel = TRACE_LEVEL_NONE;
    TraceRegistration.Unregister(TraceRegistration.Handle);
}

// A lower level is more severe: with TRACE_LEVEL_WARNING (3) enabled, an error (2) passes and
// information (4) does not. One shared flag bit is enough.
BOOLEAN TraceIsEnabled(UCHAR Level, ULONG Flag)
{
    return TraceRegistration.Registered && (TraceRegistration.EnableFlags & Flag) != 0 &&
           Level <= TraceRegistration.EnableLevel;
}

// Leaves Buffer unwritten when the event is off, so it may be read only under the same level and
// flag.
VOID TraceShortTimestamp(UCHAR Level, ULONG Flag, PCHAR Buffer, ULONG Length)
{
    if (TraceIsEnabled(Level, Flag)) {
        FormatShortTimestamp(Buffer, Length);
    }
}

// TRUE means Text holds a terminated dump; when dumps are off, no time is spent on formatting.
BOOLEAN TraceHexDump(const UCHAR* Data, SIZE_T Length, PCHAR Text, USHORT TextLength)
{
    if (!TraceIsEnabled(TRACE_LEVEL_INFORMATION, TRACE_FLAG_HEXDUMP)) {
        return FALSE;
    }
    return NT_SUCCESS(FormatHexDump(Data, static_cast<USHORT>(Length), Text, TextLength)) ? TRUE : FALSE;
}

// Makes no check itself: call it only after TraceIsEnabled returned TRUE, as TraceMessage is null
// before registration.
VOID TraceWrite(UCHAR Level, ULONG Flag, const GUID& Area, USHORT MessageNumber, PCSTR Function, PCSTR File,
                PCSTR Format, ...)
{
    const TRACE_MESSAGE_HEADER header = {Level, Flag, Format, Function, File, MessageNumber};
    va_list arguments;
    va_start(arguments, Format);
    TraceRegistration.TraceMessage(TraceRegistration.Logger, TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_GUID, &Area,
                                   MessageNumber, &header, arguments);
    va_end(arguments);
}
