// Counted strings.
#include "platform/kernel/strings.h"

#include <algorithm>

#include "platform/host/entry.h"
#include "platform/host/text.h"

using namespace vxa;

namespace vxa::kernel {

// Builds, compares, converts, copies and frees counted strings, whose Length and MaximumLength are
// in bytes and which need no terminator. Apart from RtlUpcaseUnicodeChar, each Rtl routine goes
// through EnterCall first and ends early when that refuses the call. The two Init routines point a
// string at the caller's own text, while RtlUpcaseUnicodeString and RtlDuplicateUnicodeString can
// take a new buffer from AllocateStringBuffer. That buffer comes from the current machine's pool
// under kStringPoolTag and has to go back through RtlFreeUnicodeString, which frees with the same
// tag.
PVOID AllocateStringBuffer(SIZE_T bytes, const char* call)
{
    if (InjectedFailure(call, STATUS_NO_MEMORY, {{"size", bytes}})) {
        return nullptr;
    }
    return Machine::Current().Pool().Allocate(bytes, kStringPoolTag, CallSite{nullptr, 0, call});
}

}  // namespace vxa::kernel

namespace {

// The longest counted string: 0xFFFF bytes rounded down to whole
// characters, less room for a terminator.
constexpr USHORT kMaxUnicodeBytes = 0xFFFC;
// Counts the terminator, unlike kMaxUnicodeBytes: RtlInitAnsiString stops at 0xFFFD bytes of text,
// so MaximumLength reaches 0xFFFE at most.
constexpr USHORT kMaxAnsiBytes = 0xFFFE;

// Folding to upper case also decides the order: 'a' (0x61) sorts after '_' (0x5F) as it stands,
// but before it once folded to 'A' (0x41).
WCHAR Fold(WCHAR c, BOOLEAN caseInsensitive) { return caseInsensitive ? UpcaseChar(c) : c; }

// The sign gives the order, and the size is the gap at the first difference: "abc" against "abd"
// gives -1. When one string begins with the other, the character counts decide, so "ab" against
// "abcd" gives -2. Halving Length drops an odd last byte. Neither pointer is checked here, so
// callers must do it.
LONG Compare(PCUNICODE_STRING first, PCUNICODE_STRING second, BOOLEAN caseInsensitive)
{
    const USHORT firstChars = first->Length / sizeof(WCHAR);
    const USHORT secondChars = second->Length / sizeof(WCHAR);
    const USHORT common = std::min(firstChars, secondChars);
    for (USHORT i = 0; i < common; ++i) {
        const WCHAR a = Fold(first->Buffer[i], caseInsensitive);
        const WCHAR b = Fold(second->Buffer[i], caseInsensitive);
        if (a != b) {
            return static_cast<LONG>(a) - static_cast<LONG>(b);
        }
    }
    return static_cast<LONG>(firstChars) - static_cast<LONG>(secondChars);
}

// Knows nothing of the base: letters run on to 35 for 'z', so the caller must still compare the
// result with its base. 'g' gives 16, which base 16 has to turn down.
int DigitValue(WCHAR c)
{
    if (c >= u'0' && c <= u'9') {
        return c - u'0';
    }
    if (c >= u'a' && c <= u'z') {
        return c - u'a' + 10;
    }
    if (c >= u'A' && c <= u'Z') {
        return c - u'A' + 10;
    }
    return -1;
}

}  // namespace

// Copies no text: Buffer aliases SourceString, which must outlive the string and must not be
// passed to RtlFreeUnicodeString. For u"abc" Length becomes 6 and MaximumLength 8. A null source
// gives an empty string with a null Buffer.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString, CallSite site)
{
    if (!EnterCall("RtlInitUnicodeString", DISPATCH_LEVEL, site) || DestinationString == nullptr) {
        return;
    }
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    DestinationString->Length = 0;
    DestinationString->MaximumLength = 0;
    if (SourceString != nullptr) {
        size_t bytes = 0;
        // Text longer than 0xFFFC bytes is cut there without an error, which keeps the two extra
        // bytes of MaximumLength within a USHORT.
        while (SourceString[bytes / sizeof(WCHAR)] != 0 && bytes < kMaxUnicodeBytes) {
            bytes += sizeof(WCHAR);
        }
        DestinationString->Length = static_cast<USHORT>(bytes);
        DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    }
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString, CallSite site)
{
    if (!EnterCall("RtlInitAnsiString", DISPATCH_LEVEL, site) || DestinationString == nullptr) {
        return;
    }
    DestinationString->Buffer = const_cast<PSTR>(SourceString);
    DestinationString->Length = 0;
    DestinationString->MaximumLength = 0;
    if (SourceString != nullptr) {
        size_t bytes = 0;
        while (SourceString[bytes] != 0 && bytes < kMaxAnsiBytes - 1u) {
            ++bytes;
        }
        DestinationString->Length = static_cast<USHORT>(bytes);
        DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
    }
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter) { return UpcaseChar(SourceCharacter); }

// With AllocateDestinationString the old Buffer is overwritten, not freed, so the caller must no
// longer need it. The new buffer holds exactly the text, with no terminator. Without the flag the
// caller's buffer must be large enough; nothing is written when it is too small.
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString, CallSite site)
{
    constexpr const char* call = "RtlUpcaseUnicodeString";
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (DestinationString == nullptr || SourceString == nullptr ||
        (SourceString->Buffer == nullptr && SourceString->Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Clears the lowest bit so that half a character is never counted: a Length of 7 is treated as
    // 6.
    const USHORT length = SourceString->Length & ~static_cast<USHORT>(1);
    if (AllocateDestinationString) {
        auto* buffer = static_cast<PWSTR>(vxa::kernel::AllocateStringBuffer(length, call));
        if (buffer == nullptr) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = length;
    } else if (length > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    // Source and destination may be the same string.
    for (USHORT i = 0; i < length / sizeof(WCHAR); ++i) {
        DestinationString->Buffer[i] = UpcaseChar(SourceString->Buffer[i]);
    }
    DestinationString->Length = length;
    return STATUS_SUCCESS;
}

// A refused call or a null argument gives 0, the same value as for equal strings.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive, CallSite site)
{
    if (!EnterCall("RtlCompareUnicodeString", PASSIVE_LEVEL, site) || String1 == nullptr || String2 == nullptr) {
        return 0;
    }
    return Compare(String1, String2, CaseInSensitive);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive, CallSite site)
{
    if (!EnterCall("RtlEqualUnicodeString", DISPATCH_LEVEL, site) || String1 == nullptr || String2 == nullptr) {
        return FALSE;
    }
    // Different character counts settle the answer before any text is read.
    return String1->Length / sizeof(WCHAR) == String2->Length / sizeof(WCHAR) &&
                   Compare(String1, String2, CaseInSensitive) == 0
               ? TRUE
               : FALSE;
}

// String1 is the prefix and String2 the string searched. An empty String1 matches any String2,
// since the loop has nothing to compare.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive, CallSite site)
{
    if (!EnterCall("RtlPrefixUnicodeString", PASSIVE_LEVEL, site) || String1 == nullptr ||
        String2 == nullptr) {
        return FALSE;
    }
    const USHORT prefixChars = String1->Length / sizeof(WCHAR);
    if (prefixChars > String2->Length / sizeof(WCHAR)) {
        return FALSE;
    }
    for (USHORT i = 0; i < prefixChars; ++i) {
        if (Fold(String1->Buffer[i], CaseInSensitive) != Fold(String2->Buffer[i], CaseInSensitive)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Leading blanks, then a sign, then (for base 0) a 0x, 0o or 0b prefix,
// then digits up to the first character that is none; a minus sign negates
// in 32 bits. No digit at all gives 0. A magnitude beyond 32 bits is refused
// with STATUS_INTEGER_OVERFLOW instead of wrapping to a wrong number.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value, CallSite site)
{
    if (!EnterCall("RtlUnicodeStringToInteger", PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (String == nullptr || (String->Buffer == nullptr && String->Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Value == nullptr) {
        return STATUS_ACCESS_VIOLATION;
    }
    const WCHAR* text = String->Buffer;
    size_t remaining = String->Length / sizeof(WCHAR);
    // Every character up to the space counts as blank, control characters and an embedded zero
    // included.
    while (remaining > 0 && *text <= u' ') {
        ++text;
        --remaining;
    }
    bool negative = false;
    if (remaining > 0 && (*text == u'+' || *text == u'-')) {
        negative = *text == u'-';
        ++text;
        --remaining;
    }
    if (Base == 0) {
        Base = 10;
        if (remaining >= 2 && text[0] == u'0') {
            // Just the lower-case letters are recognised: "0x1F" gives 31, but in "0X1F" base 10
            // stays, the digits end at 'X' and the result is 0. With an explicit base 16 no prefix
            // is skipped, so "0x1F" gives 0 as well.
            const ULONG prefixed = text[1] == u'x' ? 16 : text[1] == u'o' ? 8 : text[1] == u'b' ? 2 : 0;
            if (prefixed != 0) {
                Base = prefixed;
                text += 2;
                remaining -= 2;
            }
        }
    }
    ULONGLONG total = 0;
    for (; remaining > 0; ++text, --remaining) {
        const int digit = DigitValue(*text);
        // The first character outside the base ends the number without an error, so "12ab" in base
        // 10 gives 12.
        if (digit < 0 || static_cast<ULONG>(digit) >= Base) {
            break;
        }
        total = total * Base + static_cast<ULONG>(digit);
        // Checked after each digit, so total enters the next step at 32 bits or less, and times 16
        // plus 15 stays far within 64 bits. Value is left untouched on this path.
        if (total > 0xFFFFFFFFull) {
            return STATUS_INTEGER_OVERFLOW;
        }
    }
    // The subtraction is unsigned and wraps: "-5" stores 0xFFFFFFFB, which reads as -5 in a signed
    // 32-bit integer.
    const ULONG magnitude = static_cast<ULONG>(total);
    *Value = negative ? 0u - magnitude : magnitude;
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString, CallSite site)
{
    if (!EnterCall("RtlFreeUnicodeString", PASSIVE_LEVEL, site) || UnicodeString == nullptr) {
        return;
    }
    // Clearing the fields afterwards makes a second call on the same string harmless to the pool,
    // because it finds a null Buffer. Other copies of the structure still hold the old pointer.
    if (UnicodeString->Buffer != nullptr) {
        Machine::Current().Pool().Free(UnicodeString->Buffer, vxa::kernel::kStringPoolTag,
                                       CallSite{nullptr, 0, "RtlFreeUnicodeString"});
    }
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = 0;
    UnicodeString->MaximumLength = 0;
}

// Never allocates and reports no truncation: what does not fit in the destination's MaximumLength
// is dropped, and a caller can tell from Length alone. A missing source empties the destination
// but keeps its Buffer.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString, CallSite site)
{
    if (!EnterCall("RtlCopyUnicodeString", DISPATCH_LEVEL, site) || DestinationString == nullptr) {
        return;
    }
    if (SourceString == nullptr || SourceString->Buffer == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    // Rounded down to whole characters after the minimum is taken, as MaximumLength may be odd: 10
    // source bytes into 7 gives 6. The terminator would then need 8, so none is written.
    const USHORT bytes = std::min<USHORT>(SourceString->Length, DestinationString->MaximumLength) &
                         ~static_cast<USHORT>(1);
    RtlMoveMemory(DestinationString->Buffer, SourceString->Buffer, bytes);
    DestinationString->Length = bytes;
    // Terminated when there is room, as the kernel does.
    if (bytes + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[bytes / sizeof(WCHAR)] = 0;
    }
}

// StringOut is filled in after the copy has succeeded, so the error returns leave it as it was. On
// success the caller owns the new buffer.
NTSTATUS RtlDuplicateUnicodeString(ULONG Flags, PCUNICODE_STRING StringIn, PUNICODE_STRING StringOut, CallSite site)
{
    constexpr const char* call = "RtlDuplicateUnicodeString";
    constexpr ULONG allocateNullString = 2;
    if (!EnterCall(call, PASSIVE_LEVEL, site)) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (StringIn == nullptr || StringOut == nullptr ||
        (Flags & ~(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE | allocateNullString)) != 0 ||
        StringIn->Length > StringIn->MaximumLength || StringIn->Length % sizeof(WCHAR) != 0 ||
        (StringIn->Buffer == nullptr && StringIn->Length != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    const bool terminate = (Flags & RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE) != 0;
    // An empty input needs no buffer unless allocateNullString asks for one; the null Buffer is
    // still valid input for RtlFreeUnicodeString.
    if (StringIn->Length == 0 && (Flags & allocateNullString) == 0) {
        StringOut->Buffer = nullptr;
        StringOut->Length = 0;
        StringOut->MaximumLength = 0;
        return STATUS_SUCCESS;
    }
    const size_t bytes = StringIn->Length + (terminate ? sizeof(WCHAR) : 0);
    // The sum is kept in a size_t because it can pass 16 bits: a Length of 0xFFFE plus a
    // terminator is 0x10000, which would become 0 in MaximumLength.
    if (bytes > 0xFFFE) {
        return STATUS_INVALID_PARAMETER;
    }
    auto* buffer = static_cast<PWSTR>(vxa::kernel::AllocateStringBuffer(bytes, call));
    if (buffer == nullptr) {
        return STATUS_NO_MEMORY;
    }
    RtlCopyMemory(buffer, StringIn->Buffer, StringIn->Length);
    if (terminate) {
        buffer[StringIn->Length / sizeof(WCHAR)] = 0;
    }
    StringOut->Buffer = buffer;
    // Length leaves the terminator out and MaximumLength counts it: three characters with a
    // terminator give 6 and 8.
    StringOut->Length = StringIn->Length;
    StringOut->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}
