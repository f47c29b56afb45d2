// Registry queries: the table-driven query routines, values by handle, and
// the device keys a physical device object opens.
#include <cstring>

#include "platform/host/entry.h"
#include "platform/host/framework.h"
#include "platform/host/text.h"
#include "platform/kernel/strings.h"

using namespace vxa;

namespace {

// Answers registry queries from the machine's registry store. For a query table, KeyPathFor turns
// the starting point into a normalized path, and TableQuery then walks the entries, handing each
// value to a driver routine or storing it in the driver's variable. Values read by handle take
// another path: the handle gives the key path, and ValueRecord lays out the bytes to be copied.
// IoOpenDeviceRegistryKey hands out handles of the kind that ZwQueryValueKey and the table queries
// accept and ZwClose closes. The public calls check IRQL first.
constexpr ULONG kRelativeFlags = RTL_REGISTRY_HANDLE | RTL_REGISTRY_OPTIONAL;
// Covers the bits below the type-check byte, which hold the type of the default.
constexpr ULONG kTypeMask = (1u << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) - 1;

// Where the relative keys of the query routines start.
struct RelativeRoot {
    ULONG relativeTo;
    const char* path;
};
constexpr RelativeRoot kRelativeRoots[] = {
    {RTL_REGISTRY_SERVICES, "\\Registry\\Machine\\System\\CurrentControlSet\\Services"},
    {RTL_REGISTRY_CONTROL, "\\Registry\\Machine\\System\\CurrentControlSet\\Control"},
    {3, "\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion"},
    {4, "\\Registry\\Machine\\Hardware\\DeviceMap"},
    {5, "\\Registry\\User\\.Default"},
};

// Turns a starting point and path into one store path. It does not check that the key exists;
// QueryTable does that next.
NTSTATUS KeyPathFor(ULONG relativeTo, PCWSTR path, std::string* keyPath)
{
    if ((relativeTo & RTL_REGISTRY_HANDLE) != 0) {
        // With the handle flag the path argument is no text but the key handle itself, so it must
        // not be read as a string.
        const auto open = Machine::Current().KeyHandles().PathOf(const_cast<PWSTR>(path));
        if (!open) {
            return STATUS_INVALID_HANDLE;
        }
        *keyPath = *open;
        return STATUS_SUCCESS;
    }
    // The flags are removed so that the rest can be compared with the plain root numbers.
    const ULONG base = relativeTo & ~kRelativeFlags;
    if (base == RTL_REGISTRY_ABSOLUTE) {
        if (path == nullptr || path[0] != u'\\') {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        *keyPath = RegistryStore::Normalize(ToUtf8(path));
        return STATUS_SUCCESS;
    }
    for (const RelativeRoot& root : kRelativeRoots) {
        if (root.relativeTo == base) {
            std::string full = root.path;
            // A null or empty path means the root key itself.
            if (path != nullptr && path[0] != 0) {
                full += "\\" + ToUtf8(path);
            }
            *keyPath = RegistryStore::Normalize(full);
            return STATUS_SUCCESS;
        }
    }
    return STATUS_INVALID_PARAMETER;
}

// These types are stored through a UNICODE_STRING in direct queries; others go through StoreData.
bool IsStringType(ULONG type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// The length of a default given with DefaultLength 0: strings measure
// themselves, other types have none.
ULONG DefaultLength(ULONG type, PCVOID data)
{
    const auto* text = static_cast<const WCHAR*>(data);
    size_t chars = 0;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        while (text[chars] != 0) {
            ++chars;
        }
        // Counts the terminator too: "ab" gives (2 + 1) * 2 = 6 bytes.
        return static_cast<ULONG>((chars + 1) * sizeof(WCHAR));
    }
    if (type == REG_MULTI_SZ) {
        // Up to the empty string that ends the list.
        while (text[chars] != 0 || (chars > 0 && text[chars - 1] != 0)) {
            ++chars;
        }
        return static_cast<ULONG>((chars + 1) * sizeof(WCHAR));
    }
    return 0;
}

// Runs one query table against the store, entry by entry.
class TableQuery {
public:
    TableQuery(const std::string& top, PVOID context) : top_(top), key_(top), context_(context) {}

    NTSTATUS Run(PRTL_QUERY_REGISTRY_TABLE table)
    {
        // The table ends at an entry with neither a routine nor a name.
        for (PRTL_QUERY_REGISTRY_TABLE entry = table; entry->QueryRoutine != nullptr || entry->Name != nullptr;
             ++entry) {
            // The first failure ends the walk. What earlier entries stored or deleted stays as it
            // is.
            const NTSTATUS status = Entry(*entry);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

private:
    NTSTATUS Entry(RTL_QUERY_REGISTRY_TABLE& entry)
    {
        // Returns to the starting key after an earlier entry moved to a subkey. The same entry
        // goes on to be handled below.
        if ((entry.Flags & RTL_QUERY_REGISTRY_TOPKEY) != 0) {
            key_ = top_;
        }
        if ((entry.Flags & RTL_QUERY_REGISTRY_SUBKEY) != 0) {
            if (entry.Name == nullptr) {
                return STATUS_INVALID_PARAMETER;
            }
            // Later entries read the subkey; a missing one reads as empty.
            key_ = RegistryStore::Normalize(top_ + "\\" + ToUtf8(entry.Name));
            const NTSTATUS open = Store().CheckOpen(key_);
            if (open == STATUS_ACCESS_DENIED ||
                (open == STATUS_OBJECT_NAME_NOT_FOUND && (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0)) {
                return open;
            }
            // Without a routine the entry only selects the key for the entries after it.
            return entry.QueryRoutine != nullptr ? AllValues(entry) : STATUS_SUCCESS;
        }
        if (entry.Name == nullptr) {
            // A direct store needs a named value, as there is just one variable to fill.
            if ((entry.Flags & RTL_QUERY_REGISTRY_DIRECT) != 0) {
                return STATUS_INVALID_PARAMETER;
            }
            return AllValues(entry);
        }
        const std::string name = ToUtf8(entry.Name);
        const std::optional<RegistryValue> value = Store().GetValue(key_, name);
        if (value) {
            const NTSTATUS status = Process(entry, entry.Name, value->type, value->data);
            // Deleted only after the value was handed over successfully, so a failing routine or a
            // buffer that is too small does not lose it.
            if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE) != 0) {
                Store().DeleteValue(key_, name);
            }
            return status;
        }
        if ((entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        // With TYPECHECK the top byte of DefaultType is the expected type.
        const ULONG defaultType =
            (entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0 ? entry.DefaultType & kTypeMask : entry.DefaultType;
        if (defaultType == REG_NONE || entry.DefaultData == nullptr) {
            return STATUS_SUCCESS;  // no value and no default: nothing is touched
        }
        // A length given by the driver wins; zero makes a string default measure itself. Other
        // types then get length 0 and are processed as an empty value.
        const ULONG length =
            entry.DefaultLength != 0 ? entry.DefaultLength : DefaultLength(defaultType, entry.DefaultData);
        const auto* bytes = static_cast<const UCHAR*>(entry.DefaultData);
        return Process(entry, entry.Name, defaultType, std::vector<UCHAR>(bytes, bytes + length));
    }

    // An entry without a name: every value of the key, or with NOVALUE one
    // call with no value.
    NTSTATUS AllValues(RTL_QUERY_REGISTRY_TABLE& entry)
    {
        if ((entry.Flags & RTL_QUERY_REGISTRY_NOVALUE) != 0) {
            // The routine cannot be null here: a nameless entry without one ends the table, and a
            // subkey entry without one does not get this far.
            return entry.QueryRoutine(nullptr, REG_NONE, nullptr, 0, context_, entry.EntryContext);
        }
        for (const auto& [name, value] : Store().Values(key_)) {
            std::u16string wideName = ToUtf16(name);
            const NTSTATUS status = Process(entry, wideName.data(), value.type, value.data);
            if (!NT_SUCCESS(status)) {
                return status;
            }
        }
        return STATUS_SUCCESS;
    }

    // Common end for stored values and defaults. The data is taken by value, so the routine gets a
    // writable buffer of its own and cannot change the store.
    NTSTATUS Process(RTL_QUERY_REGISTRY_TABLE& entry, PWSTR name, ULONG type, std::vector<UCHAR> data)
    {
        const ULONG length = static_cast<ULONG>(data.size());
        if ((entry.Flags & RTL_QUERY_REGISTRY_DIRECT) != 0) {
            // The expected type sits in the top byte. With REG_DWORD (4) there, a REG_SZ value (1)
            // is refused before anything is written. A default is checked the same way, by the
            // type in its lower bits.
            if ((entry.Flags & RTL_QUERY_REGISTRY_TYPECHECK) != 0 &&
                type != entry.DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) {
                return STATUS_OBJECT_TYPE_MISMATCH;
            }
            // In a direct query EntryContext is the destination, not a value passed through to a
            // routine.
            if (entry.EntryContext == nullptr) {
                return STATUS_INVALID_PARAMETER;
            }
            return IsStringType(type) ? StoreString(entry.EntryContext, data) : StoreData(entry.EntryContext, type, data);
        }
        if (entry.QueryRoutine == nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        // Without NOEXPAND a multi-string reaches the routine one string at
        // a time (and expandable text as plain text: the machine has no
        // environment to expand from).
        const bool expand = (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) == 0;
        if (expand && type == REG_MULTI_SZ) {
            auto* text = reinterpret_cast<PWSTR>(data.data());
            const size_t chars = data.size() / sizeof(WCHAR);
            // For "ab", zero, "c", zero, zero the routine is called with "ab" and 6 bytes, then
            // with "c" and 4 bytes; the empty string at index 5 ends the loop. An empty list makes
            // no call and succeeds.
            for (size_t start = 0; start < chars && text[start] != 0;) {
                size_t end = start;
                while (end < chars && text[end] != 0) {
                    ++end;
                }
                const NTSTATUS status = entry.QueryRoutine(name, REG_SZ, text + start,
                                                           static_cast<ULONG>((end - start + 1) * sizeof(WCHAR)),
                                                           context_, entry.EntryContext);
                // A failing routine ends the list, and the remaining strings are not passed.
                if (!NT_SUCCESS(status)) {
                    return status;
                }
                start = end + 1;
            }
            return STATUS_SUCCESS;
        }
        const ULONG passedType = expand && type == REG_EXPAND_SZ ? REG_SZ : type;
        // An empty value reaches the routine as a null pointer with length 0.
        return entry.QueryRoutine(name, passedType, data.empty() ? nullptr : data.data(), length, context_,
                                  entry.EntryContext);
    }

    // Strings go into the UNICODE_STRING the entry points to; with no
    // buffer there, one is allocated (freed with RtlFreeUnicodeString).
    static NTSTATUS StoreString(PVOID entryContext, const std::vector<UCHAR>& data)
    {
        auto* destination = static_cast<PUNICODE_STRING>(entryContext);
        // An odd last byte is dropped, since it is no whole character.
        size_t textBytes = data.size() & ~size_t{1};
        // Only one terminator is removed. It is added back in the size to store, so text saved
        // with or without a terminator ends up the same.
        if (textBytes >= sizeof(WCHAR) && data[textBytes - 1] == 0 && data[textBytes - 2] == 0) {
            textBytes -= sizeof(WCHAR);
        }
        const size_t storedBytes = textBytes + sizeof(WCHAR);
        // The lengths of a UNICODE_STRING are 16 bits wide, and 0xFFFE is the largest even number
        // they hold.
        if (storedBytes > 0xFFFE) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (destination->Buffer == nullptr) {
            auto* buffer =
                static_cast<PWSTR>(vxa::kernel::AllocateStringBuffer(storedBytes, "RtlQueryRegistryValues"));
            if (buffer == nullptr) {
                return STATUS_NO_MEMORY;
            }
            destination->Buffer = buffer;
            destination->MaximumLength = static_cast<USHORT>(storedBytes);
        } else if (textBytes > destination->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(destination->Buffer, data.data(), textBytes);
        destination->Length = static_cast<USHORT>(textBytes);
        // The terminator is written only if it fits and is not counted in Length. "Lab" is 6 bytes
        // of text: a buffer of 8 gets the terminator, one of 6 gets the text alone, and one of 4
        // was refused above.
        if (storedBytes <= destination->MaximumLength) {
            destination->Buffer[textBytes / sizeof(WCHAR)] = 0;
        }
        return STATUS_SUCCESS;
    }

    // Data of up to four bytes goes straight into the entry's variable.
    // Longer data needs a buffer whose first LONG gives its size: negative,
    // the data alone is stored; positive, a length and a type come first.
    static NTSTATUS StoreData(PVOID entryContext, ULONG type, const std::vector<UCHAR>& data)
    {
        auto* destination = static_cast<UCHAR*>(entryContext);
        const ULONG length = static_cast<ULONG>(data.size());
        // Short data ignores the size convention, so the variable needs no preset value. Only the
        // bytes present are written: a 2-byte value leaves the other two bytes of a ULONG as they
        // were.
        if (length <= sizeof(ULONG)) {
            // An empty value stores nothing (and has no data to copy from).
            if (length != 0) {
                std::memmove(destination, data.data(), length);
            }
            return STATUS_SUCCESS;
        }
        LONG size = 0;
        // Read before anything is stored, because the data goes over the same bytes.
        std::memcpy(&size, destination, sizeof(size));
        if (size < 0) {
            // Widened before the negation, as the most negative LONG has no positive counterpart
            // in 32 bits. For 6 bytes of data a first LONG of -6 is enough and -5 is refused.
            if (static_cast<ULONG>(-static_cast<LONGLONG>(size)) < length) {
                return STATUS_BUFFER_TOO_SMALL;
            }
            std::memmove(destination, data.data(), length);
            return STATUS_SUCCESS;
        }
        // Length and type take 8 bytes ahead of the data, so 6 bytes of data need a size of at
        // least 14. A size of 0 lands here and is refused.
        if (static_cast<ULONG>(size) < length + 2 * sizeof(ULONG)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(destination, &length, sizeof(ULONG));
        std::memcpy(destination + sizeof(ULONG), &type, sizeof(ULONG));
        std::memmove(destination + 2 * sizeof(ULONG), data.data(), length);
        return STATUS_SUCCESS;
    }

    static RegistryStore& Store() { return Machine::Current().Registry(); }

    // The key the query started at; subkey entries are resolved against it.
    const std::string top_;
    // The key that named and nameless entries read now. It is carried from entry to entry, so the
    // order of the table matters.
    std::string key_;
    PVOID context_;
};

// Shared body of both public query routines; the name passed in call serves the IRQL check and the
// injected failure. The starting key is checked before any entry runs, so a missing or denied one
// leaves the driver's variables untouched.
NTSTATUS QueryTable(const char* call, ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                    PVOID Context)
{
    if (!EnterCall(call, PASSIVE_LEVEL, CallSite{})) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (auto failure = InjectedFailure(call, STATUS_OBJECT_NAME_NOT_FOUND, {{"relativeTo", RelativeTo}})) {
        return *failure;
    }
    if (QueryTable == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::string key;
    NTSTATUS status = KeyPathFor(RelativeTo, Path, &key);
    if (NT_SUCCESS(status)) {
        status = Machine::Current().Registry().CheckOpen(key);
    }
    // An optional key that is missing is no error, and nothing is touched.
    if (status == STATUS_OBJECT_NAME_NOT_FOUND && (RelativeTo & RTL_REGISTRY_OPTIONAL) != 0) {
        return STATUS_SUCCESS;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return TableQuery(key, Context).Run(QueryTable);
}

// Copies bytes, so the offset needs no alignment. The record must already be large enough.
void PutUlong(std::vector<UCHAR>& record, size_t offset, ULONG value)
{
    std::memcpy(record.data() + offset, &value, sizeof(value));
}

// The record of a value in one of the information classes, and the size
// of its fixed part.
NTSTATUS ValueRecord(KEY_VALUE_INFORMATION_CLASS kind, const std::u16string& name, const RegistryValue& value,
                     std::vector<UCHAR>& record, size_t& fixed)
{
    const ULONG nameBytes = static_cast<ULONG>(name.size() * sizeof(WCHAR));
    const ULONG dataBytes = static_cast<ULONG>(value.data.size());
    switch (kind) {
    case KeyValueBasicInformation:
        fixed = 3 * sizeof(ULONG);
        // Sized and zeroed first. The ULONG at offset 0 is not written afterwards and stays 0 in
        // all three layouts.
        record.assign(fixed + nameBytes, 0);
        PutUlong(record, 4, value.type);
        PutUlong(record, 8, nameBytes);
        std::memcpy(record.data() + fixed, name.data(), nameBytes);
        return STATUS_SUCCESS;
    case KeyValueFullInformation: {
        fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
        // The data starts at the next ULONG boundary after the name.
        const ULONG dataOffset = static_cast<ULONG>((fixed + nameBytes + 3) & ~size_t{3});
        record.assign(dataOffset + dataBytes, 0);
        PutUlong(record, 4, value.type);
        PutUlong(record, 8, dataOffset);
        PutUlong(record, 12, dataBytes);
        PutUlong(record, 16, nameBytes);
        std::memcpy(record.data() + fixed, name.data(), nameBytes);
        std::memcpy(record.data() + dataOffset, value.data.data(), dataBytes);
        return STATUS_SUCCESS;
    }
    case KeyValuePartialInformation:
        fixed = KEY_VALUE_PARTIAL_INFORMATION_HEADER;
        record.assign(fixed + dataBytes, 0);
        PutUlong(record, 4, value.type);
        PutUlong(record, 8, dataBytes);
        std::memcpy(record.data() + fixed, value.data.data(), dataBytes);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_INFO_CLASS;
}

}  // namespace

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment)
{
    (void)Environment;
    // The leading :: is needed because the parameter of the same name hides the function.
    return ::QueryTable("RtlQueryRegistryValues", RelativeTo, Path, QueryTable, Context);
}

NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                  PVOID Context, PVOID Environment)
{
    (void)Environment;
    return ::QueryTable("RtlQueryRegistryValuesEx", RelativeTo, Path, QueryTable, Context);
}

NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength, CallSite site)
{
    constexpr const char* call = "ZwQueryValueKey";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (auto failure = InjectedFailure(call, STATUS_OBJECT_NAME_NOT_FOUND)) {
        return *failure;
    }
    Machine& machine = Machine::Current();
    const std::optional<std::string> path = machine.KeyHandles().PathOf(KeyHandle);
    if (!path) {
        return STATUS_INVALID_HANDLE;
    }
    // A null buffer is accepted with Length 0, so a caller can ask for the size alone.
    if (ValueName == nullptr || ResultLength == nullptr || (KeyValueInformation == nullptr && Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::u16string name = FromCounted(*ValueName);
    const std::optional<RegistryValue> value = machine.Registry().GetValue(*path, ToUtf8(name));
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::vector<UCHAR> record;
    size_t fixed = 0;
    // The whole record is built first, so its exact size is known before the caller's buffer is
    // touched. An unknown information class leaves here with ResultLength unset.
    const NTSTATUS status = ValueRecord(KeyValueInformationClass, name, *value, record, fixed);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *ResultLength = static_cast<ULONG>(record.size());
    // ResultLength is already set, so the caller can allocate that much and ask again. Nothing is
    // written to the buffer.
    if (Length < fixed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // Too small for the whole record: the fixed part tells the caller what
    // to expect.
    const bool whole = Length >= record.size();
    // A full record with a 3-character name and 4 bytes of data is 28 + 4 = 32 bytes. A buffer of
    // 20 to 31 bytes gets the 20 fixed bytes and STATUS_BUFFER_OVERFLOW; 32 or more gets it all.
    std::memcpy(KeyValueInformation, record.data(), whole ? record.size() : fixed);
    return whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS ZwClose(HANDLE Handle, CallSite site)
{
    if (!EnterCall("ZwClose", PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A handle that is not open gives an error status.
    return Machine::Current().KeyHandles().Close(Handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 HANDLE* DeviceRegKey, CallSite site)
{
    constexpr const char* call = "IoOpenDeviceRegistryKey";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (auto failure = InjectedFailure(call, STATUS_OBJECT_NAME_NOT_FOUND,
                                       {{"access", DesiredAccess}, {"type", DevInstKeyType}})) {
        return *failure;
    }
    if (DeviceObject == nullptr || DeviceRegKey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *DeviceRegKey = nullptr;
    // Only a physical device object knows its node.
    const auto* node = static_cast<const PhysicalDevice*>(DeviceObject->PlatformData);
    // Other device objects have no node here and are refused.
    if (node == nullptr) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    std::string path;
    switch (DevInstKeyType) {
    case PLUGPLAY_REGKEY_DEVICE:
        path = node->hardwareKeyPath;
        break;
    case PLUGPLAY_REGKEY_DRIVER:
        break;  // the machine's nodes carry no software key
    default:
        return STATUS_INVALID_PARAMETER;
    }
    Machine& machine = Machine::Current();
    // An empty path counts as a missing key, so a driver key request ends here with
    // STATUS_OBJECT_NAME_NOT_FOUND.
    const NTSTATUS status = path.empty() ? STATUS_OBJECT_NAME_NOT_FOUND : machine.Registry().CheckOpen(path);
    // A handle is opened only for a key that passed the check; otherwise the caller's handle stays
    // null. The caller ends it with ZwClose.
    if (NT_SUCCESS(status)) {
        *DeviceRegKey = machine.KeyHandles().Open(path, DesiredAccess, FormatSite(site));
    }
    return status;
}
