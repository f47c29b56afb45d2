// The software-trace facility: providers registered through the routines
// the driver looks up, a controller that enables flags and a level, and a
// formatted-trace consumer that keeps every event and can print it as it
// happens in the familiar formatted-trace line style.
// Thread-safety: all members lock the facility; provider callbacks are made
// without the lock held.
#pragma once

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
};

class TraceFacility {
public:
    explicit TraceFacility(Scheduler& clock);

    // Controller: the enable state handed to every provider, now and at registration.
    void Enable(ULONG flags, UCHAR level);
    void Disable();
    void SetPrint(bool on);
    void SetSink(std::function<void(const std::string& line)> sink);

    // Consumer.
    std::vector<TraceEvent> Events() const;
    ULONG FormattedCount() const;  // events formatted so far: disabled ones never are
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
    ULONG enabledFlags_ = 0;
    UCHAR enabledLevel_ = 0;
    bool print_ = false;
    std::function<void(const std::string&)> sink_;
    std::vector<TraceEvent> events_;
    ULONG formatted_ = 0;
};

}  // namespace vxa
