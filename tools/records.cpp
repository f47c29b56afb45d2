/*
 * Turns the fields of two context records into typed values that can be printed, or compared with
 * values written in a script. Each table entry pairs a field name with a reader function generated
 * from a member pointer, and the reader picks the value's kind from the member's C++ type. A
 * script's path goes through ParseFieldPath first, then CheckExpectedForm, and at run time
 * CompareField reads a record with the resolved path. The first two need no live record, because
 * they read the layout's zero-filled sample to learn the shape of a field. Records travel as
 * untyped pointers, so the caller must pair a record with the layout of its own type.
 */
#include "tools/records.h"

#include <cstdint>
#include <cstdio>
#include <type_traits>

#include "driver/context.h"
#include "platform/host/text.h"
#include "sim/numbers.h"
#include "tools/args.h"

namespace vxa::tools {
namespace {

// ---------------------------------------------------------------- reading fields by their type

template <typename T>
    requires std::is_pointer_v<T>
FieldValue Value(T handle)
{
    FieldValue value;
    value.kind = FieldValue::Kind::Handle;
    value.number = static_cast<LONGLONG>(reinterpret_cast<ULONG_PTR>(handle));
    value.width = sizeof(T);
    return value;
}

// Widening to LONGLONG sign-extends signed types, so the field's real size is kept in width.
// Comparison later needs it to cut the number back to the bits the field holds.
template <typename T>
    requires std::is_integral_v<T>
FieldValue Value(T number)
{
    FieldValue value;
    value.number = static_cast<LONGLONG>(number);
    value.width = sizeof(T);
    return value;
}

// The width stays at its default of 8 bytes, which is the size of QuadPart.
FieldValue Value(const LARGE_INTEGER& number)
{
    FieldValue value;
    value.kind = FieldValue::Kind::Hex;
    value.number = number.QuadPart;
    return value;
}

FieldValue Text(std::u16string_view text)
{
    FieldValue value;
    value.kind = FieldValue::Kind::Text;
    value.text = ToUtf8(text);
    return value;
}

// A counted string shows Length bytes of its buffer, never more than its
// MaximumLength allows.
FieldValue Value(const UNICODE_STRING& string)
{
    // The smaller count wins, and dividing by the character size drops an odd last byte. With
    // Length 10 and MaximumLength 8, four 2-byte characters are read. A null Buffer gives empty
    // text whatever the counts say, which also lets the zero-filled sample be read.
    const size_t bytes = string.Length < string.MaximumLength ? string.Length : string.MaximumLength;
    FieldValue value = Text(string.Buffer == nullptr ? std::u16string_view()
                                                     : std::u16string_view(string.Buffer, bytes / sizeof(WCHAR)));
    // The members carry the counts as stored, not the clipped one, so a script can still see a
    // Length larger than MaximumLength.
    value.members = {{"Length", string.Length}, {"MaximumLength", string.MaximumLength}};
    value.memberWidth = sizeof(string.Length);
    return value;
}

// A character array shows its text up to the first NUL, or all of it.
template <size_t N>
FieldValue Value(const WCHAR (&characters)[N])
{
    // The bound is tested before the character, so an array without a NUL is not read past its
    // end.
    size_t length = 0;
    while (length < N && characters[length] != 0) {
        ++length;
    }
    return Text(std::u16string_view(characters, length));
}

// Copies all N entries, so an index can reach one that is not displayed, and works out how many to
// show. The count is clipped to N, then raised to cover the last nonzero entry: {5, 0, 7, 0} with
// a count of 1 gives shown = 3. A negative count turns into a huge size_t and is clipped to N as
// well.
template <typename T, size_t N, typename Count>
FieldValue List(const T (&items)[N], Count count)
{
    FieldValue value;
    value.kind = FieldValue::Kind::List;
    value.width = sizeof(T);
    size_t shown = static_cast<size_t>(count) < N ? static_cast<size_t>(count) : N;
    for (size_t i = 0; i < N; ++i) {
        value.items.push_back(static_cast<LONGLONG>(items[i]));
        if (items[i] != 0 && i + 1 > shown) {
            shown = i + 1;
        }
    }
    value.shown = shown;
    return value;
}

// Splits a pointer to member into its record type and its field type. The primary template has no
// body, so using it with anything but a pointer to member fails to compile.
template <typename>
struct MemberTraits;
template <typename RecordType, typename T>
struct MemberTraits<T RecordType::*> {
    using Record = RecordType;
    using Type = T;
};
template <auto Member>
using RecordOf = typename MemberTraits<decltype(Member)>::Record;
template <auto Member>
using MemberType = typename MemberTraits<decltype(Member)>::Type;

// One instantiation per member gives a plain function whose address fits RecordField::read. The
// cast from void is unchecked, so record must point to the type the member belongs to.
template <auto Member>
FieldValue Read(const void* record)
{
    using Record = RecordOf<Member>;
    return Value(static_cast<const Record*>(record)->*Member);
}

// Numeric arrays have to come through here. Passed to Value, such an array would decay to a
// pointer, match the handle overload and show an address instead of its entries.
template <auto Member, auto CountMember>
FieldValue ReadCounted(const void* record)
{
    using Record = RecordOf<Member>;
    const Record* typed = static_cast<const Record*>(record);
    return List(typed->*Member, typed->*CountMember);
}

// The offsetof macro wants a member's name, and here there is only a pointer to member, so the
// distance is measured on a real object. The object is a function-local static, built at the first
// call, so the tables below can call this while they are being initialized.
template <auto Member>
size_t OffsetOf()
{
    using Record = RecordOf<Member>;
    static const Record sample{};
    return static_cast<size_t>(reinterpret_cast<const char*>(&(sample.*Member)) -
                               reinterpret_cast<const char*>(&sample));
}

template <auto Member>
RecordField Field(const char* name)
{
    return RecordField{name, Read<Member>, OffsetOf<Member>(), sizeof(MemberType<Member>)};
}

template <auto Member, auto CountMember>
RecordField CountedField(const char* name)
{
    return RecordField{name, ReadCounted<Member, CountMember>, OffsetOf<Member>(), sizeof(MemberType<Member>)};
}

// ---------------------------------------------------------------- the records

using F = FDO_EXTENSION;
// DumpRecord prints in the order of this table, and ParseFieldPath matches these names exactly,
// including case. A field added to the record stays invisible to both until it gets a line here.
// OffsetOf is not constexpr, so the table may be filled only at program start; static initializers
// in other source files must not depend on it.
const RecordField kFdoExtensionFields[] = {
    Field<&F::ChildListLock>("ChildListLock"),
    Field<&F::ChildCreated>("ChildCreated"),
    Field<&F::Device>("Device"),
    Field<&F::FunctionDeviceObject>("FunctionDeviceObject"),
    Field<&F::PhysicalDeviceObject>("PhysicalDeviceObject"),
    Field<&F::InterfaceSymbolicLink>("InterfaceSymbolicLink"),
    Field<&F::InstanceName>("InstanceName"),
    Field<&F::InstanceNameValid>("InstanceNameValid"),
    Field<&F::UseComPortTarget>("UseComPortTarget"),
    Field<&F::ComPortNameBuffer>("ComPortNameBuffer"),
    Field<&F::ComPortName>("ComPortName"),
    Field<&F::ComPortNotificationEntry>("ComPortNotificationEntry"),
    Field<&F::ComPortInterfaceLink>("ComPortInterfaceLink"),
    Field<&F::UartTarget>("UartTarget"),
    Field<&F::UartTargetOpen>("UartTargetOpen"),
    Field<&F::StateLock>("StateLock"),
    CountedField<&F::AsicBaudRates, &F::AsicBaudRateCount>("AsicBaudRates"),
    Field<&F::AsicBaudRateCount>("AsicBaudRateCount"),
    Field<&F::FlushUARTOnOpen>("FlushUARTOnOpen"),
    Field<&F::UartFifosFlushed>("UartFifosFlushed"),
    Field<&F::UartConnectionId>("UartConnectionId"),
    Field<&F::I2cConnectionId>("I2cConnectionId"),
    Field<&F::ResetGpioConnectionId>("ResetGpioConnectionId"),
    Field<&F::ResetGpioTarget>("ResetGpioTarget"),
    Field<&F::ResetGpioTargetStarted>("ResetGpioTargetStarted"),
    Field<&F::StandbyGpioConnectionId>("StandbyGpioConnectionId"),
    Field<&F::StandbyGpioTarget>("StandbyGpioTarget"),
    Field<&F::StandbyGpioTargetStarted>("StandbyGpioTargetStarted"),
    Field<&F::ResourceSequenceEnforcement>("ResourceSequenceEnforcement"),
    Field<&F::ResourceSequenceLength>("ResourceSequenceLength"),
    CountedField<&F::ResourceSequence, &F::ResourceSequenceLength>("ResourceSequence"),
    Field<&F::ConfigurationKeyOpened>("ConfigurationKeyOpened"),
    Field<&F::ControlRequest>("ControlRequest"),
    Field<&F::WriteRequestCount>("WriteRequestCount"),
    Field<&F::WriteCompletionCount>("WriteCompletionCount"),
    Field<&F::ReadRequestCount>("ReadRequestCount"),
    Field<&F::ReadCompletionCount>("ReadCompletionCount"),
    Field<&F::OpenCount>("OpenCount"),
    Field<&F::UartTargetStarted>("UartTargetStarted"),
    Field<&F::DelayGpioWrite>("DelayGpioWrite"),
    Field<&F::DelayComClose>("DelayComClose"),
    Field<&F::SpareLock>("SpareLock"),
    Field<&F::PendingPowerStateRequest>("PendingPowerStateRequest"),
    Field<&F::PendingPowerStateLock>("PendingPowerStateLock"),
    Field<&F::ControlRequestLock>("ControlRequestLock"),
    Field<&F::ComPortAttachLock>("ComPortAttachLock"),
    Field<&F::TargetStartLock>("TargetStartLock"),
};

// Gives path and form checks the kind, entry count and member names of each field. Those follow
// from the field's type, so they hold for real records too.
const FDO_EXTENSION kFdoExtensionSample{};
const RecordLayout kFdoExtensionLayout{"FDO_EXTENSION", kFdoExtensionFields, &kFdoExtensionSample};

using P = PDO_EXTENSION;
const RecordField kPdoExtensionFields[] = {
    Field<&P::FdoContext>("FdoContext"),
    Field<&P::SerialNumber>("SerialNumber"),
};

const PDO_EXTENSION kPdoExtensionSample{};
const RecordLayout kPdoExtensionLayout{"PDO_EXTENSION", kPdoExtensionFields, &kPdoExtensionSample};

// ---------------------------------------------------------------- display and comparison

std::string Hex(ULONGLONG value, int width)
{
    // Room for "0x", 16 digits and the NUL, 19 characters in all. The width is a minimum, so
    // longer values are not cut.
    char text[24];
    std::snprintf(text, sizeof(text), "0x%0*llx", width, static_cast<unsigned long long>(value));
    return text;
}

std::string QuotedText(const std::string& text)
{
    std::string shown = "\"";
    // Reading the bytes as unsigned keeps those from 0x80 up out of the control-character branch,
    // so UTF-8 sequences pass through whole.
    for (unsigned char c : text) {
        if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\x%02X", c);
            shown += escape;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown + "\"";
}

// Strips blanks only, not tabs. The result is a view into the caller's text and must not outlive
// it.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// A number as the field of that width holds it: written signed or unsigned
// (so -1 and 0xFFFFFFFF both mean a ULONG of all ones, and 0x8000000000000002
// a 64-bit ID with its top bit set), reduced to the width's bits. Nothing
// when it is no number or does not fit the width either way.
std::optional<ULONGLONG> ParseNumberOfWidth(std::string_view text, size_t width)
{
    // Shifting a 64-bit value by 64 is undefined, so the full width gets its mask directly. For a
    // width of 2 the mask is 0xFFFF: "65535" and "-1" both give 0xFFFF, while "65536" and "-32769"
    // are refused.
    const ULONGLONG mask = width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
    ULONGLONG value = 0;
    if (!text.empty() && text.front() == '-') {
        LONGLONG negative = 0;
        if (!sim::ParseSigned(text, &negative)) {
            return std::nullopt;
        }
        const LONGLONG lowest = width >= 8 ? INT64_MIN : -(1ll << (8 * width - 1));
        if (negative < lowest) {
            return std::nullopt;
        }
        return static_cast<ULONGLONG>(negative) & mask;
    }
    if (!sim::ParseUnsigned(text, &value) || (value & ~mask) != 0) {
        return std::nullopt;
    }
    return value;
}

// Undoes the sign extension made by Value, so stored and expected numbers meet in the same form. A
// 4-byte -1 becomes 0xFFFFFFFF, equal to what ParseNumberOfWidth returns for "-1" at that width.
ULONGLONG Bits(LONGLONG number, size_t width)
{
    const ULONGLONG mask = width >= 8 ? ~0ull : (1ull << (8 * width)) - 1;
    return static_cast<ULONGLONG>(number) & mask;
}

// "{a, b}" with blanks anywhere; "{}" is the empty list.
bool ParseList(std::string_view text, size_t width, std::vector<ULONGLONG>* items)
{
    text = Trim(text);
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') {
        return false;
    }
    std::string_view inner = Trim(text.substr(1, text.size() - 2));
    while (!inner.empty()) {
        // Without a further comma, find returns npos, and substr then takes the whole remainder as
        // the last item.
        const size_t comma = inner.find(',');
        const std::optional<ULONGLONG> item = ParseNumberOfWidth(Trim(inner.substr(0, comma)), width);
        if (!item) {
            return false;
        }
        items->push_back(*item);
        if (comma == std::string_view::npos) {
            break;
        }
        inner = Trim(inner.substr(comma + 1));
        // Text must follow a comma, so "{1, }" is refused although "{}" is accepted.
        if (inner.empty()) {
            return false;
        }
    }
    return true;
}

// On success exactly one of the two results is set: number, or nonNull for the word "nonnull".
// Matches depends on this when it dereferences number. Numbers are tried before words, the words
// are case-sensitive, and a quoted value is refused, so "1" in quotes does not stand for 1.
bool ParseScalar(const FieldValue::Kind kind, size_t width, const ExpectedValue& expected,
                 std::optional<ULONGLONG>* number, bool* nonNull)
{
    if (expected.quoted) {
        return false;
    }
    if (const std::optional<ULONGLONG> value = ParseNumberOfWidth(expected.text, width)) {
        *number = value;
        return true;
    }
    // TRUE means exactly 1, so a field that holds 2 does not match it.
    if (kind == FieldValue::Kind::Number && (expected.text == "TRUE" || expected.text == "FALSE")) {
        *number = expected.text == "TRUE" ? 1 : 0;
        return true;
    }
    if (kind == FieldValue::Kind::Handle && expected.text == "NULL") {
        *number = 0;
        return true;
    }
    if (kind == FieldValue::Kind::Handle && expected.text == "nonnull") {
        *nonNull = true;
        return true;
    }
    return false;
}

const char* FormHint(FieldValue::Kind kind)
{
    switch (kind) {
    case FieldValue::Kind::Number:
        return "a number (or TRUE/FALSE)";
    case FieldValue::Kind::Hex:
        return "a number";
    case FieldValue::Kind::Handle:
        return "NULL, nonnull or a number";
    case FieldValue::Kind::Text:
        return "a quoted string";
    case FieldValue::Kind::List:
        return "a list such as {1, 2}";
    }
    return "a value";
}

// The value the path names: the field itself, one entry, or one member.
FieldValue Resolve(const FieldPath& path, const void* record)
{
    FieldValue value = path.field->read(record);
    // The index is not checked here. ParseFieldPath has already held it against the sample, whose
    // entry count is the array's fixed size. The entry becomes a plain Number with the width of
    // one element, so it is compared and displayed like a scalar field.
    if (path.index) {
        FieldValue entry;
        entry.number = value.items[*path.index];
        entry.width = value.width;
        return entry;
    }
    // An empty path.member equals no member name, so a path without a suffix falls through to the
    // whole field.
    for (const auto& [name, number] : value.members) {
        if (name == path.member) {
            FieldValue member;
            member.number = number;
            member.width = value.memberWidth;
            return member;
        }
    }
    return value;
}

bool Matches(const FieldValue& actual, const ExpectedValue& expected)
{
    switch (actual.kind) {
    case FieldValue::Kind::Text:
        return expected.text == actual.text;
    case FieldValue::Kind::List: {
        // Every entry, or the entries dt shows.
        std::vector<ULONGLONG> items;
        // With {5, 0, 7, 0} stored and three entries shown, both "{5, 0, 7}" and "{5, 0, 7, 0}"
        // match, but "{5, 0}" does not. The size check also keeps the loop below within the stored
        // entries.
        if (!ParseList(expected.text, actual.width, &items) || items.size() > actual.items.size() ||
            (items.size() != actual.items.size() && items.size() != actual.shown)) {
            return false;
        }
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i] != Bits(actual.items[i], actual.width)) {
                return false;
            }
        }
        return true;
    }
    case FieldValue::Kind::Number:
    case FieldValue::Kind::Hex:
    case FieldValue::Kind::Handle: {
        std::optional<ULONGLONG> number;
        bool nonNull = false;
        if (!ParseScalar(actual.kind, actual.width, expected, &number, &nonNull)) {
            return false;
        }
        return nonNull ? actual.number != 0 : *number == Bits(actual.number, actual.width);
    }
    }
    return false;
}

}  // namespace

// Numbers print as signed decimals. Hex values take as few digits as they need, so zero is 0x0,
// while handles are padded to at least eight, so a null one is 0x00000000. A list prints its first
// shown entries, and a counted string prints its text without its counts.
std::string Display(const FieldValue& value)
{
    switch (value.kind) {
    case FieldValue::Kind::Number:
        return std::to_string(value.number);
    case FieldValue::Kind::Hex:
        return Hex(static_cast<ULONGLONG>(value.number), 1);
    case FieldValue::Kind::Handle:
        return Hex(static_cast<ULONGLONG>(value.number), 8);
    case FieldValue::Kind::Text:
        return QuotedText(value.text);
    case FieldValue::Kind::List: {
        std::string text = "{";
        for (size_t i = 0; i < value.shown; ++i) {
            text += (i == 0 ? "" : ", ") + std::to_string(value.items[i]);
        }
        return text + "}";
    }
    }
    return {};
}

const RecordLayout& FdoExtensionLayout() { return kFdoExtensionLayout; }

// The name must match exactly; an unknown one gives nullptr. The layouts are static objects, so
// the pointer stays valid and is not the caller's to free.
const RecordLayout* FindLayout(std::string_view typeName)
{
    for (const RecordLayout* layout : {&kFdoExtensionLayout, &kPdoExtensionLayout}) {
        if (typeName == layout->typeName) {
            return layout;
        }
    }
    return nullptr;
}

std::vector<std::string> DumpRecord(const RecordLayout& layout, const void* record)
{
    std::vector<std::string> lines;
    for (const RecordField& field : layout.fields) {
        lines.push_back(std::string(field.name) + " = " + Display(field.read(record)));
    }
    return lines;
}

// Splits the text at the first '[' or '.', so "Name[2]" becomes the field "Name" and the rest
// "[2]". Returns nothing on success and the error text otherwise. The path must come in fresh,
// since a null field after the search is what marks an unknown name. It keeps pointers into the
// layout, which must outlive it.
std::optional<std::string> ParseFieldPath(const RecordLayout& layout, std::string_view text, FieldPath* path)
{
    path->text = std::string(text);
    path->layout = &layout;
    const size_t split = text.find_first_of("[.");
    const std::string_view name = text.substr(0, split);
    for (const RecordField& field : layout.fields) {
        if (field.name == name) {
            path->field = &field;
        }
    }
    if (path->field == nullptr) {
        std::vector<std::string_view> names;
        for (const RecordField& field : layout.fields) {
            names.push_back(field.name);
        }
        return std::string(layout.typeName) + " has no field '" + std::string(name) + "'" + DidYouMean(name, names);
    }
    if (split == std::string_view::npos) {
        return std::nullopt;
    }
    const FieldValue sample = path->field->read(layout.sample);
    const std::string_view rest = text.substr(split);
    if (rest.front() == '[') {
        ULONGLONG index = 0;
        // The test for the closing bracket comes before the substr, so a lone "[" is refused
        // before its length minus two could wrap around.
        if (sample.kind != FieldValue::Kind::List || rest.back() != ']' ||
            !sim::ParseUnsigned(rest.substr(1, rest.size() - 2), &index)) {
            return "'" + std::string(text) + "': only array fields take an index [N]";
        }
        // The limit is the array's full size, not the shown count, so entries beyond the displayed
        // ones can be addressed.
        if (index >= sample.items.size()) {
            return "'" + std::string(text) + "': " + std::string(name) + " has " +
                   std::to_string(sample.items.size()) + " entries";
        }
        path->index = static_cast<size_t>(index);
        return std::nullopt;
    }
    for (const auto& [member, number] : sample.members) {
        if (rest.substr(1) == member) {
            path->member = member;
            return std::nullopt;
        }
    }
    return "'" + std::string(text) + "': " + std::string(name) + " has no member '" + std::string(rest.substr(1)) + "'";
}

// Needs a path that ParseFieldPath accepted. Judging the form on the sample reports a malformed
// value before there is a record to compare.
std::optional<std::string> CheckExpectedForm(const FieldPath& path, const ExpectedValue& expected)
{
    const FieldValue sample = Resolve(path, path.layout->sample);
    const FieldValue::Kind kind = sample.kind;
    bool wellFormed = false;
    switch (kind) {
    case FieldValue::Kind::Text:
        // Text fields accept quoted and bare words alike, since Matches compares only the
        // characters.
        wellFormed = true;
        break;
    case FieldValue::Kind::List: {
        std::vector<ULONGLONG> items;
        // Only syntax and entry width are judged here. Whether the number of entries fits depends
        // on the record's shown count, so Matches decides that.
        wellFormed = !expected.quoted && ParseList(expected.text, sample.width, &items);
        break;
    }
    case FieldValue::Kind::Number:
    case FieldValue::Kind::Hex:
    case FieldValue::Kind::Handle: {
        std::optional<ULONGLONG> number;
        bool nonNull = false;
        wellFormed = ParseScalar(kind, sample.width, expected, &number, &nonNull);
        break;
    }
    }
    if (wellFormed) {
        return std::nullopt;
    }
    return path.text + " takes " + FormHint(kind) + ", not '" + expected.text + "'";
}

// The text returned on a mismatch is the displayed value alone, without the field's name. An
// expected value that cannot be parsed for the field's kind counts as a mismatch too, not as a
// separate error.
std::optional<std::string> CompareField(const FieldPath& path, const void* record, const ExpectedValue& expected)
{
    const FieldValue actual = Resolve(path, record);
    if (Matches(actual, expected)) {
        return std::nullopt;
    }
    return Display(actual);
}

}  // namespace vxa::tools
