// The driver's context records as a debugger shows them: every field in
// declaration order, "Name = value". Numbers in decimal (booleans 0/1),
// connection IDs (LARGE_INTEGER) and handles in hexadecimal, strings in
// quotes, arrays as {a, b}.
//
// An array shows its meaningful entries: at least as many as its count
// field says (AsicBaudRateCount, ResourceSequenceLength) and every entry up
// to the last one that is not zero, so no stored value is ever hidden.
// "Name[i]" reaches any single entry; a counted string's "Name.Length" and
// "Name.MaximumLength" its counts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ntdef.h"

namespace vxa::tools {

struct FieldValue {
    enum class Kind { Number, Hex, Handle, Text, List };
    Kind kind = Kind::Number;
    LONGLONG number = 0;           // Number, Hex, Handle
    std::string text;              // Text
    std::vector<LONGLONG> items;   // List: every entry
    size_t shown = 0;              // List: the meaningful entries
    std::vector<std::pair<std::string, LONGLONG>> members;  // counted strings: Length, MaximumLength
    size_t width = 8;        // Number, Hex, Handle: bytes of the field; List: of one entry
    size_t memberWidth = 0;  // bytes of each member
};

std::string Display(const FieldValue& value);

struct RecordField {
    const char* name;
    FieldValue (*read)(const void* record);
    size_t offset;
    size_t size;
};

struct RecordLayout {
    const char* typeName;
    std::span<const RecordField> fields;
    const void* sample;  // a zero-filled record: the shape of each field's value
};

const RecordLayout& FdoExtensionLayout();
const RecordLayout* FindLayout(std::string_view typeName);

// "Name = value" for every field.
std::vector<std::string> DumpRecord(const RecordLayout& layout, const void* record);

// A field, an entry of an array field, or a member of a counted string.
struct FieldPath {
    const RecordLayout* layout = nullptr;
    const RecordField* field = nullptr;
    std::optional<size_t> index;
    std::string member;
    std::string text;  // as written
};

// What a script expects: a quoted string, or words ("1", "0x20", "NULL",
// "nonnull", "{115200, 921600}").
struct ExpectedValue {
    bool quoted = false;
    std::string text;
};

// Parse-time checks: the field exists and the expected value has the form
// the field's kind takes. Each returns an error text.
std::optional<std::string> ParseFieldPath(const RecordLayout& layout, std::string_view text, FieldPath* path);
std::optional<std::string> CheckExpectedForm(const FieldPath& path, const ExpectedValue& expected);

// Run time: nothing when the record holds the value, else "FIELD = got".
std::optional<std::string> CompareField(const FieldPath& path, const void* record, const ExpectedValue& expected);

}  // namespace vxa::tools
