/*
 * Turns the text of registry commands into key paths and typed values, and applies them to a
 * registry store. Parsing and changing are kept apart: ResolveKey and ParseRegData fill only their
 * output and report bad text as an error string, while the Reg functions take a full path and a
 * finished value and change the store. Installing, adding and denying all go through
 * CreateKeyWithParents, so a key is made together with its ancestors. Two tables, of root names
 * and of type names, drive the parsing, and no state is kept between calls.
 */
#include "sim/registry_setup.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/host/text.h"
#include "platform/ntkernel.h"
#include "sim/numbers.h"

namespace vxa::sim {
namespace {

// Must have no trailing backslash: ResolveKey tests the character right after this prefix, and
// CreateKeyWithParents starts its search one past that character.
constexpr std::string_view kMachineRoot = "\\Registry\\Machine";

bool EqualsIgnoringCase(std::string_view a, std::string_view b)
{
    // The size check has to come first, because this form of std::equal reads as many characters
    // of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts keep a negative char away from tolower, for which it is undefined.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The root part of a key name and what it stands for.
struct KeyRoot {
    std::string_view name;
    std::string (*path)(const Board& board);
};

// Only DEVICE depends on the board, which is why an entry holds a function and not a fixed path. A
// name must match the whole first component of a key, so the order of entries does not matter.
const KeyRoot kRoots[] = {
    {"DEVICE", [](const Board& board) { return board.receiver.hardwareKeyPath; }},
    {"PARAMETERS", [](const Board&) { return std::string(kParametersKeyPath); }},
    {"RADIO", [](const Board&) { return std::string(kRadioKeyPath); }},
    {"HKLM", [](const Board&) { return std::string(kMachineRoot); }},
    {"HKEY_LOCAL_MACHINE", [](const Board&) { return std::string(kMachineRoot); }},
};

struct TypeName {
    std::string_view name;
    ULONG type;
};

const TypeName kTypes[] = {
    {"REG_NONE", REG_NONE},     {"REG_SZ", REG_SZ},         {"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {"REG_BINARY", REG_BINARY}, {"REG_DWORD", REG_DWORD},   {"REG_MULTI_SZ", REG_MULTI_SZ},
    {"REG_QWORD", REG_QWORD},
};

std::optional<ULONG> TypeFromName(std::string_view name)
{
    for (const TypeName& entry : kTypes) {
        if (EqualsIgnoringCase(entry.name, name)) {
            return entry.type;
        }
    }
    return std::nullopt;
}

// Appends as it goes, so after an error the pairs before the bad one are already in bytes.
// ParseRegData passes a local vector and drops it in that case.
std::optional<std::string> ParseHexBytes(std::string_view digits, std::vector<UCHAR>* bytes)
{
    if (digits.size() % 2 != 0) {
        return "hex data needs an even number of digits";
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
        ULONGLONG byte = 0;
        // Each pair gets its own 0x prefix so that it is read as hexadecimal: "1f" becomes 0x1f,
        // which is 31.
        if (!ParseUnsigned("0x" + std::string(digits.substr(i, 2)), &byte)) {
            return "'" + std::string(digits) + "' is not hex data";
        }
        bytes->push_back(static_cast<UCHAR>(byte));
    }
    return std::nullopt;
}

// Items are separated by the two characters "\0" (as `reg add` takes them)
// or by a NUL character.
std::vector<std::u16string> SplitMultiString(std::string_view data)
{
    std::vector<std::u16string> items;
    // Without this, empty data would give one empty item instead of none.
    if (data.empty()) {
        return items;
    }
    std::string item;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\\' && i + 1 < data.size() && data[i + 1] == '0') {
            items.push_back(ToUtf16(item));
            item.clear();
            // Steps onto the 0 of the separator, which the loop then passes, so it does not begin
            // the next item.
            ++i;
        } else if (data[i] == '\0') {
            items.push_back(ToUtf16(item));
            item.clear();
        } else {
            item += data[i];
        }
    }
    // What follows the last separator is an item even when it is empty: a\0b gives "a" and "b",
    // while a\0 gives "a" and an empty item.
    items.push_back(ToUtf16(item));
    return items;
}

std::vector<UCHAR> LittleEndian(ULONGLONG value, size_t size)
{
    std::vector<UCHAR> bytes;
    for (size_t i = 0; i < size; ++i) {
        // Lowest byte first: 0x0102 in 8 bytes is 02 01 followed by six zeros.
        bytes.push_back(static_cast<UCHAR>(value >> (8 * i)));
    }
    return bytes;
}

}  // namespace

void CreateKeyWithParents(RegistryStore& registry, const std::string& path)
{
    const std::string normalized = RegistryStore::Normalize(path);
    // Starts past the separator that follows the root, so the first key made is the one directly
    // below \Registry\Machine. For \Registry\Machine\System\Services the loop makes the System key
    // and the call after it makes the full path.
    for (size_t separator = normalized.find('\\', kMachineRoot.size() + 1); separator != std::string::npos;
         separator = normalized.find('\\', separator + 1)) {
        registry.CreateKey(normalized.substr(0, separator));
    }
    registry.CreateKey(normalized);
}

void InstallRegistry(RegistryStore& registry, const Board& board)
{
    CreateKeyWithParents(registry, board.receiver.hardwareKeyPath);
    CreateKeyWithParents(registry, kServiceKeyPath);
    CreateKeyWithParents(registry, kParametersKeyPath);
}

std::optional<std::string> ResolveKey(std::string_view key, const Board& board, std::string* path)
{
    // The prefix must end at a component boundary, or \Registry\MachineX would pass as the machine
    // root.
    if (StartsWithIgnoringCase(key, kMachineRoot) &&
        (key.size() == kMachineRoot.size() || key[kMachineRoot.size()] == '\\')) {
        *path = RegistryStore::Normalize(std::string(key));
        return std::nullopt;
    }
    const size_t separator = key.find('\\');
    const std::string_view root = key.substr(0, separator);
    // Keeps its leading backslash so that it can be appended as it is: HKLM\Software splits into
    // HKLM and \Software, giving \Registry\Machine\Software before normalizing.
    const std::string_view rest = separator == std::string_view::npos ? std::string_view() : key.substr(separator);
    for (const KeyRoot& entry : kRoots) {
        if (EqualsIgnoringCase(entry.name, root)) {
            *path = RegistryStore::Normalize(entry.path(board) + std::string(rest));
            return std::nullopt;
        }
    }
    return "unknown registry key '" + std::string(key) +
           "': use HKLM\\..., \\Registry\\Machine\\... or DEVICE, PARAMETERS, RADIO";
}

bool IsByteType(std::string_view type)
{
    const std::optional<ULONG> code = TypeFromName(type);
    // An unknown name gives an empty optional, which equals neither code, so the answer is false.
    return code == REG_BINARY || code == REG_NONE;
}

std::optional<std::string> ParseRegData(std::string_view type, std::string_view data, RegistryValue* value)
{
    const std::optional<ULONG> code = TypeFromName(type);
    if (!code) {
        return "unknown value type '" + std::string(type) +
               "': use REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE";
    }
    ULONGLONG number = 0;
    switch (*code) {
    case REG_SZ:
    case REG_EXPAND_SZ:
        *value = RegistryStore::String(ToUtf16(data), *code);
        return std::nullopt;
    case REG_MULTI_SZ:
        *value = RegistryStore::MultiString(SplitMultiString(data));
        return std::nullopt;
    case REG_DWORD:
        // The number is parsed as 64 bits, so the range is checked here: 0xFFFFFFFF passes, while
        // the cast below would cut 0x100000000 to 0.
        if (!ParseUnsigned(data, &number) || number > 0xFFFFFFFFull) {
            return "REG_DWORD data must be a 32-bit number (decimal or 0x), not '" + std::string(data) + "'";
        }
        *value = RegistryStore::Dword(static_cast<ULONG>(number));
        return std::nullopt;
    case REG_QWORD:
        if (!ParseUnsigned(data, &number)) {
            return "REG_QWORD data must be a 64-bit number (decimal or 0x), not '" + std::string(data) + "'";
        }
        *value = RegistryValue{REG_QWORD, LittleEndian(number, 8)};
        return std::nullopt;
    case REG_BINARY:
    case REG_NONE: {
        std::vector<UCHAR> bytes;
        if (auto error = ParseHexBytes(data, &bytes)) {
            return error;
        }
        *value = RegistryValue{*code, std::move(bytes)};
        return std::nullopt;
    }
    }
    // Reached only by a type listed in kTypes without a case above; each entry has one now.
    return "unsupported value type '" + std::string(type) + "'";
}

void RegAdd(RegistryStore& registry, const std::string& path, const std::optional<std::string>& name,
            const std::optional<RegistryValue>& value)
{
    CreateKeyWithParents(registry, path);
    // Without a name only the key is made, and a value passed along is ignored.
    if (name) {
        registry.SetValue(path, *name, value.value_or(RegistryStore::String(u"")));
    }
}

std::optional<std::string> RegDelete(RegistryStore& registry, const std::string& path,
                                     const std::optional<std::string>& name)
{
    if (!registry.KeyExists(path)) {
        return "no registry key " + path;
    }
    if (!name) {
        registry.DeleteKey(path);
        return std::nullopt;
    }
    if (!registry.GetValue(path, *name)) {
        return "no value '" + *name + "' under " + path;
    }
    registry.DeleteValue(path, *name);
    return std::nullopt;
}

void RegDeny(RegistryStore& registry, const std::string& path)
{
    CreateKeyWithParents(registry, path);
    registry.Deny(path);
}

}  // namespace vxa::sim
