// What the system says about itself, and the routines it exports by name.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/host/entry.h"
#include "platform/host/text.h"
#include "platform/host/trace.h"

using namespace vxa;

namespace {

// Answers version queries from the current machine's SystemInfo and turns routine names into
// addresses. RtlGetVersion is local to this source, so callers obtain it by name through
// MmGetSystemRoutineAddress, which searches kExports. SystemInfo is read anew on each call, both
// for the version numbers and for the flags that decide whether a listed routine is exported.
constexpr ULONG kPlatformIdNt = 2;

NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation)
{
    constexpr const char* call = "RtlGetVersion";
    if (!EnterCall(call, PASSIVE_LEVEL, CallSite{})) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The caller must set dwOSVersionInfoSize beforehand, and to this exact size.
    if (VersionInformation == nullptr || VersionInformation->dwOSVersionInfoSize != RTL_OSVERSIONINFOW_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = InjectedFailure(call, STATUS_UNSUCCESSFUL)) {
        return *failure;
    }
    const SystemInfo& system = Machine::Current().System();
    VersionInformation->dwMajorVersion = system.majorVersion;
    VersionInformation->dwMinorVersion = system.minorVersion;
    VersionInformation->dwBuildNumber = system.buildNumber;
    VersionInformation->dwPlatformId = kPlatformIdNt;
    // One element is held back for the terminator; longer service pack text is cut.
    constexpr size_t room = sizeof(VersionInformation->szCSDVersion) / sizeof(WCHAR) - 1;
    const size_t length = std::min(system.servicePack.size(), room);
    std::memcpy(VersionInformation->szCSDVersion, system.servicePack.data(), length * sizeof(WCHAR));
    // Clears the whole rest of the array, which ends the text and leaves nothing of its earlier
    // content.
    std::memset(VersionInformation->szCSDVersion + length, 0,
                sizeof(VersionInformation->szCSDVersion) - length * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// The member pointer names a flag without tying the entry to one machine; the lookup applies it to
// whichever SystemInfo is current.
struct Export {
    std::u16string_view name;
    PVOID address;
    bool SystemInfo::*present;  // NULL: always exported
};

// Drops the routine's type, so whoever calls through the address must cast it back to the exact
// signature.
PVOID Address(auto routine) { return reinterpret_cast<PVOID>(routine); }

const Export kExports[] = {
    {u"RtlGetVersion", Address(&RtlGetVersion), &SystemInfo::hasRtlGetVersion},
    {u"RtlQueryRegistryValuesEx", Address(&RtlQueryRegistryValuesEx), &SystemInfo::hasRtlQueryRegistryValuesEx},
    {u"RtlQueryRegistryValues", Address(&RtlQueryRegistryValues), nullptr},
    {u"PsGetVersion", Address(&PsGetVersion), nullptr},
    {u"KeQuerySystemTime", Address(&KeQuerySystemTime), nullptr},
    {u"EtwRegisterClassicProvider", Address(&TraceFacility::RegisterClassicProvider), &SystemInfo::hasTraceRoutines},
    {u"EtwUnregister", Address(&TraceFacility::Unregister), &SystemInfo::hasTraceRoutines},
    {u"WmiQueryTraceInformation", Address(&TraceFacility::QueryTraceInformation), &SystemInfo::hasTraceRoutines},
    {u"WmiTraceMessageVa", Address(&TraceFacility::TraceMessageVa), &SystemInfo::hasTraceRoutines},
};

}  // namespace

// Each output is optional. FALSE is also what a refused call returns, so the result does not tell
// whether the outputs were filled.
BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber, PUNICODE_STRING CSDVersion, CallSite site)
{
    if (!EnterCall("PsGetVersion", PASSIVE_LEVEL, site)) {
        return FALSE;
    }
    const SystemInfo& system = Machine::Current().System();
    if (MajorVersion != nullptr) {
        *MajorVersion = system.majorVersion;
    }
    if (MinorVersion != nullptr) {
        *MinorVersion = system.minorVersion;
    }
    if (BuildNumber != nullptr) {
        *BuildNumber = system.buildNumber;
    }
    if (CSDVersion != nullptr && CSDVersion->Buffer != nullptr) {
        // Limited by the caller's MaximumLength, then rounded down to whole characters: 28 bytes
        // of text into 21 gives 20. No terminator is added, so Length marks the end.
        const size_t bytes = std::min<size_t>(system.servicePack.size() * sizeof(WCHAR), CSDVersion->MaximumLength);
        std::memcpy(CSDVersion->Buffer, system.servicePack.data(), bytes & ~size_t{1});
        CSDVersion->Length = static_cast<USHORT>(bytes & ~size_t{1});
    }
    return FALSE;  // a free build, not a checked one
}

PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName, CallSite site)
{
    constexpr const char* call = "MmGetSystemRoutineAddress";
    if (!EnterCall(call, PASSIVE_LEVEL, site) || SystemRoutineName == nullptr) {
        return nullptr;
    }
    if (InjectedFailure(call, STATUS_NOT_FOUND)) {
        return nullptr;
    }
    // The counted text is compared as a whole and case matters, so a name must match its table
    // entry exactly.
    const std::u16string name = FromCounted(*SystemRoutineName);
    const SystemInfo& system = Machine::Current().System();
    for (const Export& entry : kExports) {
        if (entry.name == name) {
            // A routine that is listed but switched off gives null, just like an unknown name, so
            // callers must test the address before using it.
            return entry.present == nullptr || system.*entry.present ? entry.address : nullptr;
        }
    }
    return nullptr;
}
