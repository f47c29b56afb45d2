// The software-trace facility: providers registered through the routines
// the driver looks up, a controller that enables flags and a level, and a
// formatted-trace consumer that keeps the latest events and can print each
// as it happens in the familiar formatted-trace line style.
// Thread-safety: all members lock the facility; provider callbacks are made
// without the lock held.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/host/exec.h"
#include "platform/tracefacility.h"

namespace vxa {

struct TraceEvent {
    GUID area;
    USHORT number;
    UCHAR level;
    ULONG flags;
    Ticks time;
    std::string function;
    std::string file;
    ULONG line;
    std::string text;
    ULONG thread = 0;  // the sending thread's id (ThreadState::id)
};

class TraceFacility {
public:
    explicit TraceFacility(Scheduler& clock);

    // The logger handle the controller's session hands to providers.
    static constexpr TRACEHANDLE kSessionLogger = 0x0000000000010001;

    // Controller: the enable state handed to every provider, now and at
    // registration. Events are kept (and printed) only while enabled, for
    // the enabled flags and levels; every event sent is formatted and counted.
    void Enable(ULONG flags, UCHAR level);
    void Disable();
    void SetPrint(bool on);
    void SetSink(std::function<void(const std::string& line)> sink);

    // Consumer: the latest kKeptEvents events, oldest first, so a run of
    // any length keeps the same memory; a printing session streams them all.
    static constexpr size_t kKeptEvents = 4096;
    std::vector<TraceEvent> Events() const;
    // Events kept since the run started (their sequence numbers), and those
    // from a sequence number on that are still kept.
    ULONGLONG EventCount() const;
    std::vector<TraceEvent> EventsSince(ULONGLONG sequence) const;
    ULONG FormattedCount() const;  // events formatted so far: disabled ones never are
    // "[0]0000.0001::12/22/2026-09:00:00.000 [device_add]EvtDriverDeviceAdd: text"
    static std::string FormatLine(const TraceEvent& event);

    bool IsRegistered(const GUID& provider) const;

    // The routines the driver finds by name.
    static NTSTATUS RegisterClassicProvider(LPCGUID ProviderGuid, ULONG Type, PETW_CLASSIC_CALLBACK EnableCallback,
                                            PVOID CallbackContext, REGHANDLE* RegHandle);
    static NTSTATUS Unregister(REGHANDLE RegHandle);
    static NTSTATUS QueryTraceInformation(ULONG TraceInformationClass, PVOID TraceInformation,
                                          ULONG TraceInformationLength, PULONG RequiredLength, PVOID Buffer);
    static NTSTATUS TraceMessageVa(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                   USHORT MessageNumber, const TRACE_MESSAGE_HEADER* Header, va_list Arguments);

private:
    NTSTATUS AddProvider(const GUID& guid, PETW_CLASSIC_CALLBACK callback, PVOID context, REGHANDLE* handle);
    NTSTATUS RemoveProvider(REGHANDLE handle);
    NTSTATUS Log(TRACEHANDLE logger, const GUID& area, USHORT number, const TRACE_MESSAGE_HEADER& header,
                 va_list arguments);
    // Hands the enable state to the providers (without the lock held).
    void Announce(bool enable, ULONG flags, UCHAR level);

    struct Provider {
        REGHANDLE handle;
        GUID guid;
        PETW_CLASSIC_CALLBACK callback;
        PVOID context;
    };
    Scheduler& clock_;
    mutable std::mutex mutex_;
    std::vector<Provider> providers_;
    REGHANDLE nextHandle_ = 1;
    bool enabled_ = false;
    ULONG enabledFlags_ = 0;
    UCHAR enabledLevel_ = 0;
    bool print_ = false;
    std::function<void(const std::string&)> sink_;
    std::deque<TraceEvent> events_;
    ULONGLONG eventCount_ = 0;
    ULONG formatted_ = 0;
};

}  // namespace vxa
