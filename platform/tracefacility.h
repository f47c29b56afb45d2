// The system's software-trace facility as a provider sees it. The driver
// finds these routines at run time with MmGetSystemRoutineAddress, by the
// names given below, and may run without them when the lookup fails.
//
// The provider keeps the enable state the controller hands to its callback
// and tests it before formatting anything: a disabled event costs one test.
#pragma once

#include <cstdarg>

#include "platform/ntkernel.h"

using REGHANDLE = ULONGLONG;
using TRACEHANDLE = ULONGLONG;

inline constexpr UCHAR TRACE_LEVEL_NONE = 0;
inline constexpr UCHAR TRACE_LEVEL_CRITICAL = 1;
inline constexpr UCHAR TRACE_LEVEL_ERROR = 2;
inline constexpr UCHAR TRACE_LEVEL_WARNING = 3;
inline constexpr UCHAR TRACE_LEVEL_INFORMATION = 4;
inline constexpr UCHAR TRACE_LEVEL_VERBOSE = 5;

// Called by the controller whenever a session enables or disables the
// provider; Flags and Level are the new enable state.
using PETW_CLASSIC_CALLBACK = VOID (*)(LPCGUID ControlGuid, TRACEHANDLE Logger, BOOLEAN Enable, ULONG Flags,
                                       UCHAR Level, PVOID CallbackContext);

// "EtwRegisterClassicProvider"
using PFN_ETW_REGISTER_CLASSIC_PROVIDER = NTSTATUS (*)(LPCGUID ProviderGuid, ULONG Type,
                                                       PETW_CLASSIC_CALLBACK EnableCallback,
                                                       PVOID CallbackContext, REGHANDLE* RegHandle);
// "EtwUnregister"
using PFN_ETW_UNREGISTER = NTSTATUS (*)(REGHANDLE RegHandle);

// "WmiQueryTraceInformation": asks for the current logger handle of a
// provider (information class TraceInformationClassLogger).
inline constexpr ULONG TraceInformationClassLogger = 1;
using PFN_WMI_QUERY_TRACE_INFORMATION = NTSTATUS (*)(ULONG TraceInformationClass, PVOID TraceInformation,
                                                     ULONG TraceInformationLength, PULONG RequiredLength,
                                                     PVOID Buffer);

// What an event carries besides its arguments. Format uses the kernel
// formatter's conversions (see RtlStringCchPrintfA).
struct TRACE_MESSAGE_HEADER {
    UCHAR Level;
    ULONG Flags;
    PCSTR Format;
    PCSTR Function;
    PCSTR File;
    ULONG Line;
};

// "WmiTraceMessageVa": MessageGuid names the event's source area and
// MessageNumber the message within it.
using PFN_WMI_TRACE_MESSAGE_VA = NTSTATUS (*)(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                              USHORT MessageNumber, const TRACE_MESSAGE_HEADER* Header,
                                              va_list Arguments);
inline constexpr ULONG TRACE_MESSAGE_SEQUENCE = 1;
inline constexpr ULONG TRACE_MESSAGE_GUID = 2;
inline constexpr ULONG TRACE_MESSAGE_SYSTEMINFO = 0x20;
inline constexpr ULONG TRACE_MESSAGE_TIMESTAMP = 4;
