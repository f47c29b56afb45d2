// The driver as a software-trace provider. Events carry a level, one flag
// bit, the GUID of their source area and a message number (the line of the
// call), and are formatted only when the controller has enabled their flag
// and at least their level.
#pragma once

#include "platform/tracefacility.h"

// Control GUID {2C8E4B61-7D05-4A9F-B3E2-58F1A0C6D947}.
inline constexpr GUID VxaGnssTraceControlGuid = {
    0x2C8E4B61, 0x7D05, 0x4A9F, {0xB3, 0xE2, 0x58, 0xF1, 0xA0, 0xC6, 0xD9, 0x47}};

// Source areas of the events.
inline constexpr GUID TraceAreaDevice = {0x6A1D3C20, 0x51B7, 0x4E02, {0x9C, 0x11, 0x3D, 0x8E, 0x40, 0x72, 0xA5, 0x01}};
inline constexpr GUID TraceAreaGpioPower = {0x6A1D3C20, 0x51B7, 0x4E02, {0x9C, 0x11, 0x3D, 0x8E, 0x40, 0x72, 0xA5, 0x02}};
inline constexpr GUID TraceAreaChild = {0x6A1D3C20, 0x51B7, 0x4E02, {0x9C, 0x11, 0x3D, 0x8E, 0x40, 0x72, 0xA5, 0x03}};
inline constexpr GUID TraceAreaDriver = {0x6A1D3C20, 0x51B7, 0x4E02, {0x9C, 0x11, 0x3D, 0x8E, 0x40, 0x72, 0xA5, 0x04}};

// Flag bits.
inline constexpr ULONG TRACE_FLAG_GENERAL = 0x001;       // driver, device add, configuration, resources, PnP, COM port
inline constexpr ULONG TRACE_FLAG_CHILD = 0x002;         // child device
inline constexpr ULONG TRACE_FLAG_POWER = 0x004;         // power transitions and notifications
inline constexpr ULONG TRACE_FLAG_OPEN_CLOSE = 0x008;    // file open and close
inline constexpr ULONG TRACE_FLAG_READ = 0x010;          // read path
inline constexpr ULONG TRACE_FLAG_WRITE = 0x020;         // write path
inline constexpr ULONG TRACE_FLAG_SYNC_CONTROL = 0x040;  // synchronous control exchanges
inline constexpr ULONG TRACE_FLAG_IOCTL = 0x080;         // device control and queue events
inline constexpr ULONG TRACE_FLAG_CANCEL = 0x100;        // cancellation of the child's pending request
inline constexpr ULONG TRACE_FLAG_HEXDUMP = 0x200;       // hex dumps of data read and written

// Registration at driver entry, unregistration at cleanup. Registration
// failing (or the facility missing) leaves tracing off; nothing else changes.
NTSTATUS TraceRegister(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath);
VOID TraceUnregister(PDRIVER_OBJECT DriverObject);

// One test of the enable state; callable at any IRQL.
BOOLEAN TraceIsEnabled(UCHAR Level, ULONG Flag);

// The short timestamp an event at this level and flag starts with, taken
// only when the event will be emitted; otherwise the buffer (at least
// SHORT_TIMESTAMP_BYTES) is left as it is.
VOID TraceShortTimestamp(UCHAR Level, ULONG Flag, PCHAR Buffer, ULONG Length);

// The hex dump of traced data (the length taken as 16 bits), formatted only
// when information-level dumps will be emitted. FALSE: no dump to trace;
// a disabled dump leaves the text as it is.
BOOLEAN TraceHexDump(const UCHAR* Data, SIZE_T Length, PCHAR Text, USHORT TextLength);

// Formats and sends one event; call only through TraceEvents.
VOID TraceWrite(UCHAR Level, ULONG Flag, const GUID& Area, USHORT MessageNumber, PCSTR Function, PCSTR File,
                PCSTR Format, ...);

// The call site (function, file, line) is part of every event, which only
// a macro can capture in this form; the enable test comes before any argument
// is evaluated or formatted.
#define TraceEvents(Level, Flag, Area, ...)                                                              \
    do {                                                                                                 \
        if (TraceIsEnabled((Level), (Flag))) {                                                           \
            TraceWrite((Level), (Flag), (Area), static_cast<USHORT>(__LINE__), __func__, __FILE__, __VA_ARGS__); \
        }                                                                                                \
    } while (0)
