// The software-trace facility: providers, the controller and the consumer.
#include "platform/host/trace.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/host/entry.h"
#include "platform/kernel/format.h"

namespace vxa {

namespace {

// "driver/device_add.cpp" -> "device_add".
std::string FileStem(std::string_view file)
{
    const size_t slash = file.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        file.remove_prefix(slash + 1);
    }
    // Only the last dot counts, so "a.b.cpp" gives "a.b". A name whose one dot comes first, such
    // as ".cpp", is kept whole instead of ending up empty.
    const size_t dot = file.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
        file = file.substr(0, dot);
    }
    return std::string(file);
}

TraceFacility& Facility() { return Machine::Current().Tracing(); }

}  // namespace

TraceFacility::TraceFacility(Scheduler& clock) : clock_(clock) {}

// The new flags and level replace the old ones; nothing is merged. The inner block ends the lock
// before Announce, which takes the same non-recursive mutex and would otherwise deadlock.
void TraceFacility::Enable(ULONG flags, UCHAR level)
{
    {
        std::lock_guard lock(mutex_);
        enabled_ = true;
        enabledFlags_ = flags;
        enabledLevel_ = level;
    }
    Announce(true, flags, level);
}

// Events already kept stay readable through Events and EventsSince; only the session state is
// cleared.
void TraceFacility::Disable()
{
    {
        std::lock_guard lock(mutex_);
        enabled_ = false;
        enabledFlags_ = 0;
        enabledLevel_ = 0;
    }
    Announce(false, 0, 0);
}

void TraceFacility::Announce(bool enable, ULONG flags, UCHAR level)
{
    // The loop runs over a copy, so a callback that registers or unregisters a provider changes
    // providers_ without disturbing the iteration.
    std::vector<Provider> providers;
    {
        std::lock_guard lock(mutex_);
        providers = providers_;
    }
    // A provider's callback may emit events, which take the lock.
    for (const Provider& provider : providers) {
        if (provider.callback != nullptr) {
            provider.callback(&provider.guid, enable ? kSessionLogger : 0, enable ? TRUE : FALSE, flags, level,
                              provider.context);
        }
    }
}

void TraceFacility::SetPrint(bool on)
{
    std::lock_guard lock(mutex_);
    print_ = on;
}

void TraceFacility::SetSink(std::function<void(const std::string& line)> sink)
{
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

std::vector<TraceEvent> TraceFacility::Events() const
{
    std::lock_guard lock(mutex_);
    return std::vector<TraceEvent>(events_.begin(), events_.end());
}

// Counts each event ever kept, including those since dropped from events_, so it can be saved as
// the starting point for a later EventsSince.
ULONGLONG TraceFacility::EventCount() const
{
    std::lock_guard lock(mutex_);
    return eventCount_;
}

std::vector<TraceEvent> TraceFacility::EventsSince(ULONGLONG sequence) const
{
    std::lock_guard lock(mutex_);
    // The sequence number of the oldest event still kept. With 5000 counted and 4096 kept it is
    // 904: asking from 4990 skips 4086 and returns the last 10, asking from 100 skips none, and
    // asking from 6000 is clamped to 4096 and returns nothing.
    const ULONGLONG first = eventCount_ - events_.size();
    const ULONGLONG skip = sequence > first ? std::min<ULONGLONG>(sequence - first, events_.size()) : 0;
    return std::vector<TraceEvent>(events_.begin() + static_cast<std::ptrdiff_t>(skip), events_.end());
}

ULONG TraceFacility::FormattedCount() const
{
    std::lock_guard lock(mutex_);
    return formatted_;
}

std::string TraceFacility::FormatLine(const TraceEvent& event)
{
    char prefix[64];
    std::snprintf(prefix, sizeof(prefix), "[0]0000.%04X::", event.thread);
    std::string text = event.text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return prefix + TimeText(event.time) + " [" + FileStem(event.file) + "]" + event.function + ": " + text;
}

bool TraceFacility::IsRegistered(const GUID& provider) const
{
    std::lock_guard lock(mutex_);
    for (const Provider& entry : providers_) {
        if (entry.guid == provider) {
            return true;
        }
    }
    return false;
}

NTSTATUS TraceFacility::AddProvider(const GUID& guid, PETW_CLASSIC_CALLBACK callback, PVOID context,
                                    REGHANDLE* handle)
{
    bool enabled = false;
    ULONG flags = 0;
    UCHAR level = 0;
    Provider provider{};
    {
        std::lock_guard lock(mutex_);
        // Handles start at 1 and are not reused, so 0 can stand for "not registered". The same
        // GUID may be added twice and gets a separate handle each time.
        provider = Provider{nextHandle_++, guid, callback, context};
        providers_.push_back(provider);
        // Read under the same lock as the push: an Enable on another thread either shows in these
        // copies or finds the provider in the list when it announces.
        enabled = enabled_;
        flags = enabledFlags_;
        level = enabledLevel_;
    }
    *handle = provider.handle;
    // A session already running enables the new provider at once.
    if (enabled && callback != nullptr) {
        // Runs after the lock is released and the handle is stored, so the callback may already
        // log or use its handle.
        callback(&provider.guid, kSessionLogger, TRUE, flags, level, context);
    }
    return STATUS_SUCCESS;
}

NTSTATUS TraceFacility::RemoveProvider(REGHANDLE handle)
{
    std::lock_guard lock(mutex_);
    for (auto entry = providers_.begin(); entry != providers_.end(); ++entry) {
        if (entry->handle == handle) {
            providers_.erase(entry);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_HANDLE;
}

NTSTATUS TraceFacility::Log(TRACEHANDLE logger, const GUID& area, USHORT number, const TRACE_MESSAGE_HEADER& header,
                            va_list arguments)
{
    // The event is built in full before the lock is taken, which keeps the formatting out of the
    // locked part. Null names become empty strings, as a std::string can't be made from a null
    // pointer.
    TraceEvent event{area,
                     number,
                     header.Level,
                     header.Flags,
                     clock_.Now(),
                     header.Function != nullptr ? header.Function : "",
                     header.File != nullptr ? header.File : "",
                     header.Line,
                     kernel::FormatNarrow(header.Format, arguments),
                     CurrentThread().id};
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard lock(mutex_);
        // Counted ahead of the tests below, so FormattedCount also covers events that are refused
        // or filtered out.
        ++formatted_;
        if (!enabled_ || logger != kSessionLogger) {
            return STATUS_INVALID_HANDLE;
        }
        // One shared flag bit is enough and the level is an upper limit: with flags 0x6 and level
        // 4 enabled, flags 0x2 at level 4 pass and at level 5 do not. An event with no flags never
        // passes.
        if ((event.flags & enabledFlags_) == 0 || event.level > enabledLevel_) {
            return STATUS_SUCCESS;  // not asked for by the session
        }
        events_.push_back(event);
        ++eventCount_;
        // Once 4097 are held the oldest goes; eventCount_ stays as it is, and EventsSince derives
        // its offset from the difference.
        if (events_.size() > kKeptEvents) {
            events_.pop_front();
        }
        if (print_) {
            // Copied under the lock and called after it is released, so a sink may call back into
            // the facility or be replaced meanwhile.
            sink = sink_;
        }
    }
    if (sink) {
        sink(FormatLine(event));
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------- the routines the driver looks up

NTSTATUS TraceFacility::RegisterClassicProvider(LPCGUID ProviderGuid, ULONG Type, PETW_CLASSIC_CALLBACK EnableCallback,
                                                PVOID CallbackContext, REGHANDLE* RegHandle)
{
    constexpr const char* call = "EtwRegisterClassicProvider";
    (void)Type;
    if (!EnterCall(call, PASSIVE_LEVEL, CallSite{})) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (ProviderGuid == nullptr || RegHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *RegHandle = 0;
    // Comes after the parameter checks and before anything is registered; the caller's handle is
    // already 0 if the call fails here.
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    return Facility().AddProvider(*ProviderGuid, EnableCallback, CallbackContext, RegHandle);
}

NTSTATUS TraceFacility::Unregister(REGHANDLE RegHandle)
{
    if (!EnterCall("EtwUnregister", PASSIVE_LEVEL, CallSite{})) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return Facility().RemoveProvider(RegHandle);
}

NTSTATUS TraceFacility::QueryTraceInformation(ULONG TraceInformationClass, PVOID TraceInformation,
                                              ULONG TraceInformationLength, PULONG RequiredLength, PVOID Buffer)
{
    (void)Buffer;
    if (TraceInformationClass != TraceInformationClassLogger) {
        return STATUS_INVALID_INFO_CLASS;
    }
    // Reported before the buffer is checked, so a caller can ask for the size with a null buffer
    // and length 0.
    if (RequiredLength != nullptr) {
        *RequiredLength = sizeof(TRACEHANDLE);
    }
    if (TraceInformation == nullptr || TraceInformationLength < sizeof(TRACEHANDLE)) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    TraceFacility& facility = Facility();
    std::lock_guard lock(facility.mutex_);
    if (!facility.enabled_) {
        return STATUS_NOT_FOUND;
    }
    *static_cast<TRACEHANDLE*>(TraceInformation) = kSessionLogger;
    return STATUS_SUCCESS;
}

NTSTATUS TraceFacility::TraceMessageVa(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                                       USHORT MessageNumber, const TRACE_MESSAGE_HEADER* Header, va_list Arguments)
{
    (void)MessageFlags;
    if (Header == nullptr || Header->Format == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return Facility().Log(LoggerHandle, MessageGuid != nullptr ? *MessageGuid : GUID{}, MessageNumber, *Header,
                          Arguments);
}

}  // namespace vxa
