// The machine's registry store, its .reg import, and the kernel's key handles.
#include "platform/host/registry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <variant>

#include "platform/host/text.h"

namespace vxa {

namespace {

// Keeps a registry tree in memory, fills it from .reg text and hands out numbered handles to its
// keys. RegistryStore is a flat map from lowered, normalized paths to keys, so the tree exists
// only in the backslashes of those paths, and public methods that take a path normalize it first.
// ImportRegText has RegParser turn the whole text into a list of operations before the first is
// applied, so a malformed text changes nothing. KeyHandleTable holds paths rather than pointers
// into the store, so deleting a key leaves its handles open.
constexpr std::string_view kMachineRoot = "\\Registry\\Machine";
constexpr std::string_view kUserRoot = "\\Registry\\User";

// Lowers by way of UTF-16, because Lower works on wide text. Value names go through it too, which
// makes them case-insensitive like paths.
std::string LowerPath(const std::string& path) { return ToUtf8(Lower(ToUtf16(path))); }

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    // Keeps the loop below within the text.
    if (text.size() < prefix.size()) {
        return false;
    }
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

// The root names a path may start with, and what they stand for.
struct RootAlias {
    std::string_view alias;
    std::string_view root;
};
// The full kernel paths map to themselves so that Normalize also gives them one spelling. A root
// that is not in this table is refused by ParseKeyLine.
constexpr RootAlias kRootAliases[] = {
    {"HKEY_LOCAL_MACHINE", kMachineRoot},
    {"HKLM", kMachineRoot},
    {"HKEY_USERS", kUserRoot},
    {"HKU", kUserRoot},
    {"HKEY_CLASSES_ROOT", "\\Registry\\Machine\\Software\\Classes"},
    {"HKCR", "\\Registry\\Machine\\Software\\Classes"},
    {"\\Registry\\Machine", kMachineRoot},
    {"\\Registry\\User", kUserRoot},
};

// The root the path starts with (followed by a backslash or its end).
const RootAlias* FindRoot(std::string_view path)
{
    // "HKLM\Software" matches "HKLM", "HKLMX" does not. The result points into a static table and
    // stays valid.
    for (const RootAlias& alias : kRootAliases) {
        if (StartsWithNoCase(path, alias.alias) &&
            (path.size() == alias.alias.size() || path[alias.alias.size()] == '\\')) {
            return &alias;
        }
    }
    return nullptr;
}

std::string Trim(std::string_view text)
{
    size_t begin = 0;
    size_t end = text.size();
    // The cast matters: std::isspace is undefined for negative values, which the bytes of UTF-8
    // text are where char is signed.
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) {
        ++begin;
    }
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) {
        --end;
    }
    return std::string(text.substr(begin, end - begin));
}

void AppendUtf16Le(std::vector<UCHAR>& bytes, const std::u16string& text)
{
    for (const char16_t c : text) {
        // Low byte first: u'A' (0x0041) is stored as 41 00.
        bytes.push_back(static_cast<UCHAR>(c & 0xFF));
        bytes.push_back(static_cast<UCHAR>(c >> 8));
    }
}

// ---------------------------------------------------------------- .reg parsing

struct CreateKeyOp {
    std::string path;
};
struct DeleteKeyOp {
    std::string path;
};
struct SetValueOp {
    std::string path;
    // Empty for the key's default value, written '@' in the text.
    std::string name;
    RegistryValue value;
};
struct DeleteValueOp {
    std::string path;
    std::string name;
};
using RegOp = std::variant<CreateKeyOp, DeleteKeyOp, SetValueOp, DeleteValueOp>;

// Turns one .reg text into operations, without touching the store. The constructor decodes the
// text and splits it into lines; Parse then walks them once, carrying the current key and the
// file's format from line to line.
class RegParser {
public:
    explicit RegParser(const std::string& text) { SplitLines(Decode(text)); }

    // Returns nothing on success, else a message with the line number. After an error ops may hold
    // the operations of the lines before it, so the caller must not apply them.
    std::optional<std::string> Parse(std::vector<RegOp>& ops)
    {
        size_t index = 0;
        while (index < lines_.size() && Trim(lines_[index]).empty()) {
            ++index;
        }
        if (index == lines_.size()) {
            return Error(1, "empty file; expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\"");
        }
        const std::string header = Trim(lines_[index]);
        if (header == "REGEDIT4") {
            ansi_ = true;
        } else if (header != "Windows Registry Editor Version 5.00") {
            return Error(index + 1, "expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\", got \"" +
                                        header + "\"");
        }
        for (++index; index < lines_.size(); ++index) {
            // Taken before continuation lines are joined, so an error in a long value names the
            // line it starts on.
            const size_t lineNumber = index + 1;
            std::string line = Trim(lines_[index]);
            if (line.empty() || line[0] == ';') {
                continue;
            }
            if (line[0] == '[') {
                if (auto error = ParseKeyLine(line, lineNumber, ops)) {
                    return error;
                }
                continue;
            }
            // A value's data may go on over lines that end in a backslash.
            while (!line.empty() && line.back() == '\\' && index + 1 < lines_.size()) {
                // The backslash is dropped and the next line joined without its indentation:
                // "hex:01,\" followed by "  02" becomes "hex:01,02". Key lines never get here.
                line.pop_back();
                line += Trim(lines_[++index]);
            }
            if (auto error = ParseValueLine(line, lineNumber, ops)) {
                return error;
            }
        }
        return std::nullopt;
    }

private:
    static std::string Error(size_t line, const std::string& reason)
    {
        return "line " + std::to_string(line) + ": " + reason;
    }

    // UTF-16LE files (as the registry editor writes them) become UTF-8.
    static std::string Decode(const std::string& text)
    {
        // FF FE is the byte order mark of UTF-16LE.
        if (text.size() >= 2 && static_cast<UCHAR>(text[0]) == 0xFF && static_cast<UCHAR>(text[1]) == 0xFE) {
            std::u16string wide;
            // Starts after the mark and takes whole pairs, so an odd last byte is dropped.
            for (size_t i = 2; i + 1 < text.size(); i += 2) {
                // Without the casts a byte of 0x80 or more would be sign-extended where char is
                // signed, and would spoil the other half.
                wide.push_back(static_cast<char16_t>(static_cast<UCHAR>(text[i]) |
                                                     (static_cast<UCHAR>(text[i + 1]) << 8)));
            }
            return ToUtf8(wide);
        }
        // The UTF-8 mark has to go, as Trim would leave it and the header comparison would fail.
        if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            return text.substr(3);
        }
        return text;
    }

    void SplitLines(const std::string& text)
    {
        std::string line;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' || text[i] == '\n') {
                lines_.push_back(line);
                line.clear();
                // CR LF ends one line, not two, so that line numbers match those an editor shows.
                if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                    ++i;
                }
            } else {
                line.push_back(text[i]);
            }
        }
        // Keeps a last line that has no line end; a text that ends in one gets no extra empty
        // line.
        if (!line.empty()) {
            lines_.push_back(line);
        }
    }

    std::optional<std::string> ParseKeyLine(const std::string& line, size_t lineNumber, std::vector<RegOp>& ops)
    {
        // The line is trimmed and starts with '[', so passing this check means at least two
        // characters, which the substr below relies on.
        if (line.back() != ']') {
            return Error(lineNumber, "a key line must end in ']'");
        }
        std::string path = Trim(std::string_view(line).substr(1, line.size() - 2));
        // "[-HKLM\Software\A]" deletes the key with everything under it.
        const bool remove = !path.empty() && path[0] == '-';
        if (remove) {
            path = Trim(std::string_view(path).substr(1));
        }
        if (path.empty() || FindRoot(path) == nullptr) {
            return Error(lineNumber, "unknown root key in [" + path + "]");
        }
        path = RegistryStore::Normalize(path);
        if (remove) {
            ops.push_back(DeleteKeyOp{path});
            // Values right after a deleted key are then an error; with the old key still current,
            // SetValue would create it again.
            currentKey_.reset();
        } else {
            ops.push_back(CreateKeyOp{path});
            currentKey_ = path;
        }
        return std::nullopt;
    }

    std::optional<std::string> ParseValueLine(const std::string& line, size_t lineNumber, std::vector<RegOp>& ops)
    {
        size_t position = 0;
        std::string name;
        if (line[0] == '@') {
            // '@' leaves the name empty, which is how the default value is stored.
            position = 1;
        } else if (line[0] == '"') {
            auto error = ParseQuoted(line, position, name, lineNumber);
            if (error) {
                return error;
            }
        } else {
            return Error(lineNumber, "expected [key], \"name\"=value or @=value");
        }
        while (position < line.size() && std::isspace(static_cast<unsigned char>(line[position]))) {
            ++position;
        }
        if (position == line.size() || line[position] != '=') {
            return Error(lineNumber, "expected '=' after the value name");
        }
        const std::string data = Trim(std::string_view(line).substr(position + 1));
        if (!currentKey_) {
            return Error(lineNumber, "a value outside any key");
        }
        // Must come before ParseData, which knows no such data and would reject it. A quoted "-"
        // keeps its quotes in data and so is an ordinary string.
        if (data == "-") {
            ops.push_back(DeleteValueOp{*currentKey_, name});
            return std::nullopt;
        }
        RegistryValue value;
        if (auto error = ParseData(data, value, lineNumber)) {
            return error;
        }
        ops.push_back(SetValueOp{*currentKey_, name, std::move(value)});
        return std::nullopt;
    }

    // A quoted text starting at line[position]; leaves position after the
    // closing quote.
    static std::optional<std::string> ParseQuoted(const std::string& line, size_t& position, std::string& text,
                                                  size_t lineNumber)
    {
        for (size_t i = position + 1; i < line.size(); ++i) {
            if (line[i] == '"') {
                position = i + 1;
                return std::nullopt;
            }
            if (line[i] == '\\') {
                if (i + 1 == line.size() || (line[i + 1] != '\\' && line[i + 1] != '"')) {
                    return Error(lineNumber, "a backslash in a quoted text must be written \\\\ (or \\\" for a quote)");
                }
                // Steps over the backslash, so that the escaped character is added below and an
                // escaped quote does not end the text.
                ++i;
            }
            text.push_back(line[i]);
        }
        return Error(lineNumber, "unterminated quoted text");
    }

    std::optional<std::string> ParseData(const std::string& data, RegistryValue& value, size_t lineNumber) const
    {
        if (!data.empty() && data[0] == '"') {
            size_t position = 0;
            std::string text;
            if (auto error = ParseQuoted(data, position, text, lineNumber)) {
                return error;
            }
            // Only white space may follow the closing quote.
            if (!Trim(std::string_view(data).substr(position)).empty()) {
                return Error(lineNumber, "unexpected text after the quoted value");
            }
            value = RegistryStore::String(ToUtf16(text), REG_SZ);
            return std::nullopt;
        }
        if (StartsWithNoCase(data, "dword:")) {
            // Skips the six characters of "dword:". Eight hexadecimal digits are the most a 32-bit
            // value holds; "dword:1f" gives 31.
            const std::string digits = Trim(std::string_view(data).substr(6));
            if (digits.empty() || digits.size() > 8 || !AllHex(digits)) {
                return Error(lineNumber, "dword: takes one to eight hexadecimal digits, got \"" + digits + "\"");
            }
            value = RegistryStore::Dword(static_cast<ULONG>(std::strtoul(digits.c_str(), nullptr, 16)));
            return std::nullopt;
        }
        // Matches the bare prefix only; ParseHex checks that '(' or ':' comes next.
        if (StartsWithNoCase(data, "hex")) {
            return ParseHex(data, value, lineNumber);
        }
        return Error(lineNumber, "unknown value data \"" + data + "\"");
    }

    std::optional<std::string> ParseHex(const std::string& data, RegistryValue& value, size_t lineNumber) const
    {
        // Just past "hex". Without a type in parentheses the data is binary.
        size_t position = 3;
        ULONG type = REG_BINARY;
        if (position < data.size() && data[position] == '(') {
            const size_t close = data.find(')', position);
            // A missing ')' gives empty digits and so fails below, before close is used to compute
            // a position.
            const std::string digits = close == std::string::npos ? "" : data.substr(position + 1, close - position - 1);
            if (digits.empty() || digits.size() > 8 || !AllHex(digits)) {
                return Error(lineNumber, "hex(TYPE): takes the type in hexadecimal");
            }
            type = static_cast<ULONG>(std::strtoul(digits.c_str(), nullptr, 16));
            position = close + 1;
        }
        if (position >= data.size() || data[position] != ':') {
            return Error(lineNumber, "expected ':' after hex");
        }
        std::vector<UCHAR> bytes;
        const std::string list = Trim(std::string_view(data).substr(position + 1));
        size_t start = 0;
        // An empty list is valid and gives a value without data. Otherwise the loop ends at the
        // item with no comma after it.
        while (!list.empty()) {
            const size_t comma = list.find(',', start);
            // In "0a,ff" the first item runs from 0 for 2 characters. For the last one comma is
            // npos, and substr cuts the huge length at the end of the list. A trailing comma
            // leaves an empty item, which is an error.
            const std::string item = Trim(std::string_view(list).substr(start, comma - std::min(comma, start)));
            if (item.empty() || item.size() > 2 || !AllHex(item)) {
                return Error(lineNumber, "\"" + item + "\" is not a byte in hexadecimal");
            }
            bytes.push_back(static_cast<UCHAR>(std::strtoul(item.c_str(), nullptr, 16)));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        // REGEDIT4 files hold expandable and multi-string data as 8-bit text.
        if (ansi_ && (type == REG_EXPAND_SZ || type == REG_MULTI_SZ)) {
            std::vector<UCHAR> wide;
            // Each byte becomes one UTF-16LE unit with a zero high byte, so 41 00 becomes 41 00 00
            // 00. Other types keep their bytes as written.
            for (const UCHAR byte : bytes) {
                wide.push_back(byte);
                wide.push_back(0);
            }
            bytes = std::move(wide);
        }
        value.type = type;
        value.data = std::move(bytes);
        return std::nullopt;
    }

    static bool AllHex(const std::string& text)
    {
        // True for an empty text, which is why callers test for that first.
        for (const char c : text) {
            if (!std::isxdigit(static_cast<unsigned char>(c))) {
                return false;
            }
        }
        return true;
    }

    std::vector<std::string> lines_;
    // The key that value lines apply to; empty before the first key line and after a deletion.
    std::optional<std::string> currentKey_;
    // Set by a REGEDIT4 header.
    bool ansi_ = false;
};

}  // namespace

// ---------------------------------------------------------------- store

std::string RegistryStore::Normalize(const std::string& path)
{
    std::string text = Trim(path);
    std::string normalized;
    if (const RootAlias* root = FindRoot(text)) {
        normalized = std::string(root->root);
        // What is left is empty or starts with a backslash, because FindRoot matches whole
        // components only.
        text = text.substr(root->alias.size());
    }
    // Collapse doubled separators and drop a trailing one.
    for (const char c : text) {
        // For example "HKLM\\Software\" becomes "\Registry\Machine\Software". Letter case is kept
        // below the root; LowerPath handles it at lookup.
        if (c == '\\' && !normalized.empty() && normalized.back() == '\\') {
            continue;
        }
        normalized.push_back(c);
    }
    // A path that is only a backslash is kept.
    while (normalized.size() > 1 && normalized.back() == '\\') {
        normalized.pop_back();
    }
    return normalized;
}

// Needs mutex_ held for as long as the returned reference is used, and a path that Normalize has
// already treated.
RegistryStore::Key& RegistryStore::CreateKeyLocked(const std::string& normalized)
{
    // Every key's parents exist too, down from the hive ("\Registry\Machine").
    const size_t hiveSeparator = normalized.find('\\', 1);
    // The length of each prefix to create: "\Registry\Machine\Software\A" gives 17, 26 and 28, so
    // "\Registry" itself gets no entry. With no second backslash the loop condition fails at once
    // and only the path itself is created.
    std::vector<size_t> ends;
    for (size_t separator = normalized.find('\\', hiveSeparator + 1);
         hiveSeparator != std::string::npos && separator != std::string::npos;
         separator = normalized.find('\\', separator + 1)) {
        ends.push_back(separator);
    }
    ends.push_back(normalized.size());
    Key* key = nullptr;
    for (const size_t end : ends) {
        const std::string prefix = normalized.substr(0, end);
        // Creates the entry if it is missing. An empty path marks a new one, so an existing key
        // keeps its values and the spelling it was first created with.
        Key& entry = keys_[LowerPath(prefix)];
        if (entry.path.empty()) {
            entry.path = prefix;
        }
        key = &entry;
    }
    return *key;
}

void RegistryStore::CreateKey(const std::string& path)
{
    std::lock_guard lock(mutex_);
    CreateKeyLocked(Normalize(path));
}

void RegistryStore::DeleteKey(const std::string& path)
{
    std::lock_guard lock(mutex_);
    const std::string lower = LowerPath(Normalize(path));
    // The trailing backslash separates real subkeys from siblings whose names merely start the
    // same.
    const std::string children = lower + "\\";
    // The key and its subkeys sort together, among keys that merely start
    // with the same text ("a\b c" sorts between "a\b" and "a\b\c").
    for (auto key = keys_.lower_bound(lower); key != keys_.end() && key->first.compare(0, lower.size(), lower) == 0;) {
        if (key->first == lower || key->first.compare(0, children.size(), children) == 0) {
            // erase returns the next entry; the erased iterator must not be advanced.
            key = keys_.erase(key);
        } else {
            ++key;
        }
    }
}

bool RegistryStore::KeyExists(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    return keys_.count(LowerPath(Normalize(path))) != 0;
}

void RegistryStore::SetValue(const std::string& path, const std::string& name, RegistryValue value)
{
    std::lock_guard lock(mutex_);
    // Creates the key and its parents if they are missing, so a value can be set without CreateKey
    // first.
    Key& key = CreateKeyLocked(Normalize(path));
    // Found by lowered name but listed as written; setting it again replaces both the spelling and
    // the data.
    key.values[LowerPath(name)] = {name, std::move(value)};
}

void RegistryStore::DeleteValue(const std::string& path, const std::string& name)
{
    std::lock_guard lock(mutex_);
    const auto key = keys_.find(LowerPath(Normalize(path)));
    // A missing key or value is ignored, and the key is not created.
    if (key != keys_.end()) {
        key->second.values.erase(LowerPath(name));
    }
}

std::optional<RegistryValue> RegistryStore::GetValue(const std::string& path, const std::string& name) const
{
    std::lock_guard lock(mutex_);
    const auto key = keys_.find(LowerPath(Normalize(path)));
    if (key == keys_.end()) {
        // The same result as for a missing value below; KeyExists tells the two apart.
        return std::nullopt;
    }
    const auto value = key->second.values.find(LowerPath(name));
    if (value == key->second.values.end()) {
        return std::nullopt;
    }
    return value->second.second;
}

std::vector<std::pair<std::string, RegistryValue>> RegistryStore::Values(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, RegistryValue>> values;
    const auto key = keys_.find(LowerPath(Normalize(path)));
    if (key != keys_.end()) {
        // Sorted by lowered name, so the default value with its empty name comes first.
        for (const auto& [lower, entry] : key->second.values) {
            values.push_back(entry);
        }
    }
    return values;
}

std::vector<std::string> RegistryStore::SubKeys(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    const std::string children = LowerPath(Normalize(path)) + "\\";
    // Paths with this prefix are contiguous in the sorted map, so the first one without it ends
    // the search.
    for (auto key = keys_.lower_bound(children); key != keys_.end(); ++key) {
        if (key->first.compare(0, children.size(), children) != 0) {
            break;
        }
        // A further backslash means a deeper descendant: listing "a" gives "b" for "a\b" and skips
        // "a\b\c".
        if (key->first.find('\\', children.size()) == std::string::npos) {
            // Cuts the name from the path as spelt, using the length of the lowered prefix, so
            // lowering a path must not change its length in bytes.
            names.push_back(key->second.path.substr(children.size()));
        }
    }
    return names;
}

void RegistryStore::Deny(const std::string& path)
{
    std::lock_guard lock(mutex_);
    // Creates the key if needed, since a missing one would be reported as not found. Only this key
    // is marked: subkeys stay open to CheckOpen, and the store's own reads and writes ignore the
    // mark.
    CreateKeyLocked(Normalize(path)).denied = true;
}

NTSTATUS RegistryStore::CheckOpen(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    // Looks at the key's own mark and not at those of its parents.
    const auto key = keys_.find(LowerPath(Normalize(path)));
    if (key == keys_.end()) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return key->second.denied ? STATUS_ACCESS_DENIED : STATUS_SUCCESS;
}

RegistryValue RegistryStore::String(const std::u16string& text, ULONG type)
{
    RegistryValue value;
    value.type = type;
    AppendUtf16Le(value.data, text);
    // The terminator is part of the data: "A" is stored as 41 00 00 00.
    AppendUtf16Le(value.data, std::u16string(1, u'\0'));
    return value;
}

RegistryValue RegistryStore::MultiString(const std::vector<std::u16string>& items)
{
    RegistryValue value;
    value.type = REG_MULTI_SZ;
    for (const std::u16string& item : items) {
        AppendUtf16Le(value.data, item);
        AppendUtf16Le(value.data, std::u16string(1, u'\0'));
    }
    // Ends the list after the last item's own terminator: "A" and "B" take five units, 10 bytes,
    // and an empty list is 2 bytes. An empty item would read as the end of the list.
    AppendUtf16Le(value.data, std::u16string(1, u'\0'));
    return value;
}

RegistryValue RegistryStore::Dword(ULONG number)
{
    RegistryValue value;
    value.type = REG_DWORD;
    // Little-endian: 0x12345678 is stored as 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8) {
        value.data.push_back(static_cast<UCHAR>(number >> shift));
    }
    return value;
}

RegistryValue RegistryStore::Binary(std::vector<UCHAR> bytes)
{
    RegistryValue value;
    value.type = REG_BINARY;
    value.data = std::move(bytes);
    return value;
}

std::optional<std::string> RegistryStore::ImportRegText(const std::string& text)
{
    std::vector<RegOp> ops;
    RegParser parser(text);
    if (auto error = parser.Parse(ops)) {
        return error;
    }
    // Applied in file order, so deleting a key and then naming it again leaves it with only the
    // values that follow. Each operation locks the store by itself, and another thread may see an
    // import half done.
    for (RegOp& op : ops) {
        if (auto* create = std::get_if<CreateKeyOp>(&op)) {
            CreateKey(create->path);
        } else if (auto* remove = std::get_if<DeleteKeyOp>(&op)) {
            DeleteKey(remove->path);
        } else if (auto* set = std::get_if<SetValueOp>(&op)) {
            // The operations belong to this call and are used once, so the data can be moved out.
            SetValue(set->path, set->name, std::move(set->value));
        } else if (auto* erase = std::get_if<DeleteValueOp>(&op)) {
            DeleteValue(erase->path, erase->name);
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- handles

HANDLE KeyHandleTable::Open(const std::string& path, ACCESS_MASK access, std::string site)
{
    // Checks neither that the key exists nor that it may be opened; that is what
    // RegistryStore::CheckOpen answers.
    std::lock_guard lock(mutex_);
    const ULONG_PTR handle = next_;
    // Handles go up in steps of four, as NT handles are multiples of four. Close gives no number
    // back, so a closed handle stays unknown instead of naming a key opened later.
    next_ += 4;
    handles_.emplace(handle, OpenKey{RegistryStore::Normalize(path), access, std::move(site)});
    return reinterpret_cast<HANDLE>(handle);
}

std::optional<std::string> KeyHandleTable::PathOf(HANDLE handle) const
{
    std::lock_guard lock(mutex_);
    const auto found = handles_.find(reinterpret_cast<ULONG_PTR>(handle));
    if (found == handles_.end()) {
        return std::nullopt;
    }
    // The path as normalized at Open; the key may have been deleted since.
    return found->second.path;
}

bool KeyHandleTable::Close(HANDLE handle)
{
    std::lock_guard lock(mutex_);
    // False for a handle that was never opened or is already closed.
    return handles_.erase(reinterpret_cast<ULONG_PTR>(handle)) != 0;
}

std::vector<std::string> KeyHandleTable::OpenKeys() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    // One path for each open handle, so a key opened twice is listed twice.
    for (const auto& [handle, key] : handles_) {
        paths.push_back(key.path);
    }
    return paths;
}

std::vector<KeyHandleTable::Leftover> KeyHandleTable::Leftovers() const
{
    std::lock_guard lock(mutex_);
    std::vector<Leftover> open;
    for (const auto& [handle, key] : handles_) {
        // Copied with the site given to Open, so a report can say where a handle left open came
        // from.
        open.push_back(Leftover{reinterpret_cast<HANDLE>(handle), key.path, key.site});
    }
    return open;
}

}  // namespace vxa
