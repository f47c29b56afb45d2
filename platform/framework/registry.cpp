// Registry-key objects over the machine's registry store, and their value
// queries.
#include <cstring>

#include "platform/framework/impl.h"
#include "platform/host/text.h"

namespace vxa::fx {
namespace {

// Opens registry keys as framework objects and copies their values out to the caller. A key object
// carries a normalized path, and a query looks its value up in the store by that path on each
// call, so it reads what the store holds then. The queries share one order: entry check, handle
// lookup, parameter check, injected failure, store lookup, then any checks on the value found. The
// order decides which status a caller sees when several things are wrong at once.
std::string ValueNameOf(PCUNICODE_STRING name) { return ToUtf8(FromCounted(*name)); }

// Length counts bytes, so 8 is four characters and 7 is refused. An empty name passes even with a
// null buffer: value queries hand it on to the store, while opening a key refuses it separately.
bool ValidName(PCUNICODE_STRING name)
{
    return name != nullptr && name->Length % sizeof(WCHAR) == 0 && (name->Length == 0 || name->Buffer != nullptr);
}

// The items of a multi-string: terminated strings one after another, ended
// by an empty one or by the end of the data.
std::vector<std::u16string> SplitMultiString(const std::vector<UCHAR>& data)
{
    std::vector<std::u16string> items;
    std::u16string item;
    // Testing at + 1 against the size, rather than subtracting from it, keeps empty data from
    // wrapping around, and leaves out an odd last byte: 5 bytes give two characters.
    for (size_t at = 0; at + 1 < data.size(); at += sizeof(WCHAR)) {
        // Joined from two bytes, low one first, so the data needs no alignment: 41 00 becomes
        // 0x0041.
        auto ch = static_cast<char16_t>(data[at] | (data[at + 1] << 8));
        if (ch != u'\0') {
            item.push_back(ch);
        } else if (item.empty()) {
            // Anything after the empty string is ignored. The characters a, b, 0, c, 0, 0 give
            // "ab" and "c"; data that starts with a terminator gives no items.
            return items;
        } else {
            items.push_back(std::move(item));
            // A moved-from string has no specified content, so it is emptied before the next item
            // is built in it.
            item.clear();
        }
    }
    // The data ended inside a string that has no terminator; that string still counts.
    if (!item.empty()) {
        items.push_back(std::move(item));
    }
    return items;
}

// An empty result means there is no such value, which the queries answer with
// STATUS_OBJECT_NAME_NOT_FOUND. A value that exists with no data is a result of its own.
std::optional<RegistryValue> ValueOf(const FxKey& key, PCUNICODE_STRING name)
{
    return Machine::Current().Registry().GetValue(key.Path(), ValueNameOf(name));
}

}  // namespace

// Writes the handle through key on success and leaves it alone on failure, so a caller that wants
// NULL then must set it first.
NTSTATUS OpenKey(const std::string& path, ACCESS_MASK access, const WDF_OBJECT_ATTRIBUTES* attributes,
                 Object* defaultParent, const char* call, const CallSite& site, WDFKEY* key)
{
    NTSTATUS status = ObjectTable::CheckAttributes(attributes, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES, {{"access", access}})) {
        return *failure;
    }
    if (path.empty()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto& registry = Machine::Current().Registry();
    // The check and the key object use the same normalized path, so later queries go to the key
    // that was checked.
    std::string normalized = RegistryStore::Normalize(path);
    status = registry.CheckOpen(normalized);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto object = std::make_shared<FxKey>(site, normalized, access);
    status = Objects().Insert(object, attributes, defaultParent, call, site);
    if (NT_SUCCESS(status)) {
        *key = object->HandleAs<WDFKEY>();
    }
    return status;
}

}  // namespace vxa::fx

using namespace vxa;
using namespace vxa::fx;

NTSTATUS WdfRegistryOpenKey(WDFKEY ParentKey, PCUNICODE_STRING KeyName, ACCESS_MASK DesiredAccess,
                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY* Key, CallSite site)
{
    constexpr const char* call = "WdfRegistryOpenKey";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // The length check also protects the look at the first character below, which needs a name
    // that is not empty. A call refused here leaves *Key as it was.
    if (Key == nullptr || !ValidName(KeyName) || KeyName->Length == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    *Key = nullptr;
    std::string name = ToUtf8(FromCounted(*KeyName));
    std::string path;
    if (ParentKey != nullptr) {
        auto parent = Objects().Get<FxKey>(ParentKey, call, site);
        if (parent == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        // Under a parent the name is appended to the parent's path, and OpenKey normalizes the
        // result.
        path = parent->Path() + "\\" + name;
    } else if (name.front() == '\\') {
        path = name;
    } else {
        return STATUS_OBJECT_NAME_INVALID;  // a relative name needs a parent key
    }
    return OpenKey(path, DesiredAccess, KeyAttributes, DriverAsParent(), call, site, Key);
}

VOID WdfRegistryClose(WDFKEY Key, CallSite site)
{
    constexpr const char* call = "WdfRegistryClose";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return;
    }
    // A handle that is not a usable key ends the call before anything is deleted.
    if (Objects().Get<FxKey>(Key, call, site) == nullptr) {
        return;
    }
    Objects().Delete(WdfObjectFromHandle(Key), site, true);
}

NTSTATUS WdfRegistryQueryValue(WDFKEY Key, PCUNICODE_STRING ValueName, ULONG ValueLength, PVOID Value,
                               PULONG ValueLengthQueried, PULONG ValueType, CallSite site)
{
    constexpr const char* call = "WdfRegistryQueryValue";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto key = Objects().Get<FxKey>(Key, call, site);
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    // A null buffer goes with length 0, which is how a caller asks for the size and type alone.
    if (!ValidName(ValueName) || (Value == nullptr && ValueLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = InjectedFailure(call, STATUS_OBJECT_NAME_NOT_FOUND)) {
        return *failure;
    }
    auto value = ValueOf(*key, ValueName);
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto length = static_cast<ULONG>(value->data.size());
    if (ValueLengthQueried != nullptr) {
        *ValueLengthQueried = length;
    }
    if (ValueType != nullptr) {
        *ValueType = value->type;
    }
    // Length and type are already written by now. For a 10-byte value and a 4-byte buffer the
    // caller gets 10, the type and this status, and can call again with enough room.
    if (length > ValueLength) {
        return STATUS_BUFFER_OVERFLOW;  // nothing copied; the length says what is needed
    }
    // With an empty value, Value may be null, and memcpy must not be given a null pointer even for
    // 0 bytes.
    if (length != 0) {
        std::memcpy(Value, value->data.data(), length);
    }
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryULong(WDFKEY Key, PCUNICODE_STRING ValueName, PULONG Value, CallSite site)
{
    constexpr const char* call = "WdfRegistryQueryULong";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto key = Objects().Get<FxKey>(Key, call, site);
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (!ValidName(ValueName) || Value == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (auto failure = InjectedFailure(call, STATUS_OBJECT_NAME_NOT_FOUND)) {
        return *failure;
    }
    auto value = ValueOf(*key, ValueName);
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // Size comes before type: 8 bytes of any type are an overflow, while 3 bytes, or 4 bytes that
    // are not REG_DWORD, are a type mismatch.
    if (value->data.size() > sizeof(ULONG)) {
        return STATUS_BUFFER_OVERFLOW;
    }
    if (value->type != REG_DWORD || value->data.size() != sizeof(ULONG)) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    std::memcpy(Value, value->data.data(), sizeof(ULONG));
    return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryMultiString(WDFKEY Key, PCUNICODE_STRING ValueName, PWDF_OBJECT_ATTRIBUTES StringsAttributes,
                                     WDFCOLLECTION Collection, CallSite site)
{
    constexpr const char* call = "WdfRegistryQueryMultiString";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto key = Objects().Get<FxKey>(Key, call, site);
    auto collection = Objects().Get<FxCollection>(Collection, call, site);
    if (key == nullptr || collection == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (!ValidName(ValueName)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Checked before the lookup, so bad attributes fail even when the list turns out to be empty.
    NTSTATUS status = ObjectTable::CheckAttributes(StringsAttributes, call, site);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (auto failure = InjectedFailure(call, STATUS_INSUFFICIENT_RESOURCES)) {
        return *failure;
    }
    auto value = ValueOf(*key, ValueName);
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (value->type != REG_MULTI_SZ) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    // All items or none: a failure takes back the strings this query made.
    std::vector<std::shared_ptr<FxString>> added;
    for (const auto& item : SplitMultiString(value->data)) {
        std::shared_ptr<FxString> string;
        status = CreateString(item, StringsAttributes, collection.get(), call, site, &string);
        if (!NT_SUCCESS(status)) {
            // status keeps the failure, which starts the rollback below and is returned.
            break;
        }
        collection->Add(string);
        added.push_back(std::move(string));
    }
    if (!NT_SUCCESS(status)) {
        for (const auto& string : added) {
            // Taken out of the collection before the delete, so the collection does not go on
            // listing a deleted string.
            collection->Remove(string);
            Objects().Delete(string->Handle(), site, false);
        }
    }
    return status;
}

NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY Key, PCUNICODE_STRING ValueName, PUSHORT ValueByteLength,
                                       PUNICODE_STRING Value, CallSite site)
{
    constexpr const char* call = "WdfRegistryQueryUnicodeString";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto key = Objects().Get<FxKey>(Key, call, site);
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (!ValidName(ValueName) || (Value != nullptr && Value->Buffer == nullptr && Value->MaximumLength != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    // From here on a failure leaves 0 in the length, except a buffer that is too small, which
    // reports the size needed.
    if (ValueByteLength != nullptr) {
        *ValueByteLength = 0;
    }
    if (auto failure = InjectedFailure(call, STATUS_OBJECT_NAME_NOT_FOUND)) {
        return *failure;
    }
    auto value = ValueOf(*key, ValueName);
    if (!value) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    if (value->type != REG_SZ && value->type != REG_EXPAND_SZ) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    const auto& data = value->data;
    // Without this check the cast below would cut the size: 65536 bytes would become 0.
    if (data.size() > 0xFFFF) {
        return STATUS_INTEGER_OVERFLOW;  // does not fit a counted string
    }
    auto length = static_cast<USHORT>(data.size());
    if (ValueByteLength != nullptr) {
        *ValueByteLength = length;
    }
    if (Value == nullptr) {
        return STATUS_SUCCESS;  // the caller asked for the length only
    }
    // The whole stored data must fit, terminator included: "ab" stored in 6 bytes is refused by a
    // 4-byte buffer, although its final Length would be 4.
    if (length > Value->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(Value->Buffer, data.data(), length);
    // The counted string leaves out the stored terminator.
    USHORT counted = length & ~USHORT{1};
    // One terminator at most is dropped: 6 bytes of "ab" and its terminator give Length 4. Data
    // stored without a terminator keeps its full even length, and empty data gives 0.
    if (counted >= sizeof(WCHAR) && Value->Buffer[counted / sizeof(WCHAR) - 1] == u'\0') {
        counted = static_cast<USHORT>(counted - sizeof(WCHAR));
    }
    Value->Length = counted;
    return STATUS_SUCCESS;
}
