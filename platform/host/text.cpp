// Text conversions between the kernel's UTF-16 and the host's UTF-8, the
// status name table, GUID text and the case mapping the double shares.
#include "platform/host/text.h"

#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

namespace vxa {

namespace {

// U+FFFD stands in for whatever cannot be converted, in both directions: malformed UTF-8 bytes in
// DecodeUtf8 and unpaired surrogates in ToUtf8.
constexpr char32_t kReplacement = 0xFFFD;

// Appends one code point as one to four bytes; the lead byte's high bits give the length and each
// later byte carries six bits under 10xxxxxx. U+20AC becomes E2 82 AC. It checks nothing itself:
// ToUtf8 must pass no surrogate and nothing above 0x10FFFF.
void AppendUtf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// Appends one code point as one unit, or as a surrogate pair from 0x10000 up. Subtracting 0x10000
// leaves 20 bits, ten for each half: 0x1F600 gives 0xF600, hence D83D and DE00. DecodeUtf8 has
// already ruled out surrogates and values above 0x10FFFF, so the halves cannot spill over.
void AppendUtf16(std::u16string& out, char32_t code)
{
    if (code < 0x10000) {
        out.push_back(static_cast<char16_t>(code));
    } else {
        code -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (code >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (code & 0x3FF)));
    }
}

// Decodes one UTF-8 sequence at text[i]; advances i. Malformed input gives
// the replacement character and skips one byte, so nothing is lost silently
// beyond that byte.
char32_t DecodeUtf8(std::string_view text, size_t& i)
{
    // The caller must make sure that i is inside the text. The cast matters where char is signed:
    // a byte such as 0xE2 would otherwise be negative and pass the ASCII test below.
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    char32_t code = 0;
    // The smallest code that needs a sequence of this length; the check after the loop uses it to
    // reject overlong forms.
    char32_t minimum = 0;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        code = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        code = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        code = lead & 0x07;
        minimum = 0x10000;
    } else {
        // Either a continuation byte with no lead (0x80 to 0xBF) or 0xF8 and above, which start no
        // valid sequence.
        ++i;
        return kReplacement;
    }
    // The sequence runs past the end of the text. Only the lead is skipped, so the bytes left are
    // decoded on their own: E2 82 at the end gives two replacement characters.
    if (i + extra >= text.size()) {
        ++i;
        return kReplacement;
    }
    for (size_t k = 1; k <= extra; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        // Only the lead is skipped here too, because the byte that broke the sequence may start a
        // valid character: C3 41 gives a replacement character and then 'A'.
        if ((next & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        // Each continuation byte adds six low bits. For E2 82 AC the code goes from 0x2 to 0x82 to
        // 0x20AC.
        code = (code << 6) | (next & 0x3F);
    }
    // Well-formed bits can still hold a forbidden value: an overlong form (C0 80 decodes to 0,
    // below 0x80), a code past the Unicode limit, or a surrogate (ED A0 80 decodes to 0xD800),
    // which would put half a pair into the UTF-16 output.
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ++i;
        return kReplacement;
    }
    i += extra + 1;
    return code;
}

// One name and its value. The table macro makes both from the same identifier, so the text cannot
// drift from the constant.
struct StatusEntry {
    const char* name;
    NTSTATUS value;
};

// Every code of ntstatus.h, plus the ones the machine reports that the
// driver never names. The first name of a value is the one StatusName gives.
#define VXA_STATUS_ENTRY(name) StatusEntry{#name, name}
// The constants from here on must stand before the table, since the macro uses each name as a
// value as well as text. A new status needs both a constant and a table entry to be found by name.
constexpr NTSTATUS STATUS_OBJECT_NO_LONGER_EXISTS = MakeStatus(0xC0190021);
// Common I/O, device and power failures that scripts name, though the driver
// never returns them itself.
constexpr NTSTATUS STATUS_SERIAL_MORE_WRITES = MakeStatus(0x40000008);
constexpr NTSTATUS STATUS_SERIAL_COUNTER_TIMEOUT = MakeStatus(0x4000000C);
constexpr NTSTATUS STATUS_DEVICE_OFF_LINE = MakeStatus(0x80000010);
constexpr NTSTATUS STATUS_NO_DATA_DETECTED = MakeStatus(0x80000022);
constexpr NTSTATUS STATUS_NO_MEDIA_IN_DEVICE = MakeStatus(0xC0000013);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_MIX = MakeStatus(0xC0000030);
constexpr NTSTATUS STATUS_DEVICE_ALREADY_ATTACHED = MakeStatus(0xC0000038);
constexpr NTSTATUS STATUS_DATA_OVERRUN = MakeStatus(0xC000003C);
constexpr NTSTATUS STATUS_DATA_ERROR = MakeStatus(0xC000003E);
constexpr NTSTATUS STATUS_CRC_ERROR = MakeStatus(0xC000003F);
constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = MakeStatus(0xC000009C);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = MakeStatus(0xC00000A3);
constexpr NTSTATUS STATUS_INVALID_USER_BUFFER = MakeStatus(0xC00000E8);
constexpr NTSTATUS STATUS_UNEXPECTED_IO_ERROR = MakeStatus(0xC00000E9);
constexpr NTSTATUS STATUS_FILE_CLOSED = MakeStatus(0xC0000128);
constexpr NTSTATUS STATUS_PIPE_BROKEN = MakeStatus(0xC000014B);
constexpr NTSTATUS STATUS_SERIAL_NO_DEVICE_INITED = MakeStatus(0xC0000150);
constexpr NTSTATUS STATUS_DEVICE_CONFIGURATION_ERROR = MakeStatus(0xC0000182);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = MakeStatus(0xC0000185);
constexpr NTSTATUS STATUS_DEVICE_PROTOCOL_ERROR = MakeStatus(0xC0000186);
constexpr NTSTATUS STATUS_RETRY = MakeStatus(0xC000022D);
constexpr NTSTATUS STATUS_REQUEST_ABORTED = MakeStatus(0xC0000240);
constexpr NTSTATUS STATUS_POWER_STATE_INVALID = MakeStatus(0xC00002D3);
constexpr NTSTATUS STATUS_INSUFFICIENT_POWER = MakeStatus(0xC00002DE);
constexpr NTSTATUS STATUS_DEVICE_ENUMERATION_ERROR = MakeStatus(0xC0000366);
constexpr NTSTATUS STATUS_DEVICE_UNREACHABLE = MakeStatus(0xC0000464);
constexpr NTSTATUS STATUS_DEVICE_HARDWARE_ERROR = MakeStatus(0xC0000483);
// Both lookups scan this in order, so order matters where values repeat: STATUS_SUCCESS and
// STATUS_WAIT_0 are both 0, and 0 is reported as STATUS_SUCCESS because it comes first.
// StatusFromName still accepts either name.
constexpr StatusEntry kStatusTable[] = {
    VXA_STATUS_ENTRY(STATUS_SUCCESS),
    VXA_STATUS_ENTRY(STATUS_WAIT_0),
    VXA_STATUS_ENTRY(STATUS_TIMEOUT),
    VXA_STATUS_ENTRY(STATUS_POSSIBLE_DEADLOCK),
    VXA_STATUS_ENTRY(STATUS_PENDING),
    VXA_STATUS_ENTRY(STATUS_REPARSE),
    VXA_STATUS_ENTRY(STATUS_MORE_ENTRIES),
    VXA_STATUS_ENTRY(STATUS_OBJECT_NAME_EXISTS),
    VXA_STATUS_ENTRY(STATUS_BUFFER_OVERFLOW),
    VXA_STATUS_ENTRY(STATUS_NO_MORE_ENTRIES),
    VXA_STATUS_ENTRY(STATUS_DEVICE_BUSY),
    VXA_STATUS_ENTRY(STATUS_UNSUCCESSFUL),
    VXA_STATUS_ENTRY(STATUS_NOT_IMPLEMENTED),
    VXA_STATUS_ENTRY(STATUS_INVALID_INFO_CLASS),
    VXA_STATUS_ENTRY(STATUS_INFO_LENGTH_MISMATCH),
    VXA_STATUS_ENTRY(STATUS_ACCESS_VIOLATION),
    VXA_STATUS_ENTRY(STATUS_INVALID_HANDLE),
    VXA_STATUS_ENTRY(STATUS_INVALID_PARAMETER),
    VXA_STATUS_ENTRY(STATUS_NO_SUCH_DEVICE),
    VXA_STATUS_ENTRY(STATUS_INVALID_DEVICE_REQUEST),
    VXA_STATUS_ENTRY(STATUS_END_OF_FILE),
    VXA_STATUS_ENTRY(STATUS_NO_MEMORY),
    VXA_STATUS_ENTRY(STATUS_ACCESS_DENIED),
    VXA_STATUS_ENTRY(STATUS_BUFFER_TOO_SMALL),
    VXA_STATUS_ENTRY(STATUS_OBJECT_TYPE_MISMATCH),
    VXA_STATUS_ENTRY(STATUS_OBJECT_NAME_INVALID),
    VXA_STATUS_ENTRY(STATUS_OBJECT_NAME_NOT_FOUND),
    VXA_STATUS_ENTRY(STATUS_OBJECT_NAME_COLLISION),
    VXA_STATUS_ENTRY(STATUS_PORT_DISCONNECTED),
    VXA_STATUS_ENTRY(STATUS_OBJECT_PATH_NOT_FOUND),
    VXA_STATUS_ENTRY(STATUS_SHARING_VIOLATION),
    VXA_STATUS_ENTRY(STATUS_DELETE_PENDING),
    VXA_STATUS_ENTRY(STATUS_INTEGER_OVERFLOW),
    VXA_STATUS_ENTRY(STATUS_INSUFFICIENT_RESOURCES),
    VXA_STATUS_ENTRY(STATUS_DEVICE_NOT_CONNECTED),
    VXA_STATUS_ENTRY(STATUS_DEVICE_POWER_FAILURE),
    VXA_STATUS_ENTRY(STATUS_IO_TIMEOUT),
    VXA_STATUS_ENTRY(STATUS_NOT_SUPPORTED),
    VXA_STATUS_ENTRY(STATUS_DEVICE_DOES_NOT_EXIST),
    VXA_STATUS_ENTRY(STATUS_NOT_SAME_DEVICE),
    VXA_STATUS_ENTRY(STATUS_OPEN_FAILED),
    VXA_STATUS_ENTRY(STATUS_CANCELLED),
    VXA_STATUS_ENTRY(STATUS_INVALID_CONNECTION),
    VXA_STATUS_ENTRY(STATUS_INVALID_DEVICE_STATE),
    VXA_STATUS_ENTRY(STATUS_INVALID_BUFFER_SIZE),
    VXA_STATUS_ENTRY(STATUS_NOT_FOUND),
    VXA_STATUS_ENTRY(STATUS_DEVICE_REMOVED),
    VXA_STATUS_ENTRY(STATUS_INVALID_DEVICE_OBJECT_PARAMETER),
    VXA_STATUS_ENTRY(STATUS_OBJECT_NO_LONGER_EXISTS),
    VXA_STATUS_ENTRY(STATUS_SERIAL_MORE_WRITES),
    VXA_STATUS_ENTRY(STATUS_SERIAL_COUNTER_TIMEOUT),
    VXA_STATUS_ENTRY(STATUS_DEVICE_OFF_LINE),
    VXA_STATUS_ENTRY(STATUS_NO_DATA_DETECTED),
    VXA_STATUS_ENTRY(STATUS_NO_MEDIA_IN_DEVICE),
    VXA_STATUS_ENTRY(STATUS_INVALID_PARAMETER_MIX),
    VXA_STATUS_ENTRY(STATUS_DEVICE_ALREADY_ATTACHED),
    VXA_STATUS_ENTRY(STATUS_DATA_OVERRUN),
    VXA_STATUS_ENTRY(STATUS_DATA_ERROR),
    VXA_STATUS_ENTRY(STATUS_CRC_ERROR),
    VXA_STATUS_ENTRY(STATUS_DEVICE_DATA_ERROR),
    VXA_STATUS_ENTRY(STATUS_DEVICE_NOT_READY),
    VXA_STATUS_ENTRY(STATUS_INVALID_USER_BUFFER),
    VXA_STATUS_ENTRY(STATUS_UNEXPECTED_IO_ERROR),
    VXA_STATUS_ENTRY(STATUS_FILE_CLOSED),
    VXA_STATUS_ENTRY(STATUS_PIPE_BROKEN),
    VXA_STATUS_ENTRY(STATUS_SERIAL_NO_DEVICE_INITED),
    VXA_STATUS_ENTRY(STATUS_DEVICE_CONFIGURATION_ERROR),
    VXA_STATUS_ENTRY(STATUS_IO_DEVICE_ERROR),
    VXA_STATUS_ENTRY(STATUS_DEVICE_PROTOCOL_ERROR),
    VXA_STATUS_ENTRY(STATUS_RETRY),
    VXA_STATUS_ENTRY(STATUS_REQUEST_ABORTED),
    VXA_STATUS_ENTRY(STATUS_POWER_STATE_INVALID),
    VXA_STATUS_ENTRY(STATUS_INSUFFICIENT_POWER),
    VXA_STATUS_ENTRY(STATUS_DEVICE_ENUMERATION_ERROR),
    VXA_STATUS_ENTRY(STATUS_DEVICE_UNREACHABLE),
    VXA_STATUS_ENTRY(STATUS_DEVICE_HARDWARE_ERROR),
};
#undef VXA_STATUS_ENTRY

// Compares byte by byte with the C library's toupper, which suits the ASCII status names; it does
// not use the UTF-16 case mapping below. Equal sizes are checked first so that one index serves
// both views.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // toupper is undefined for negative values other than EOF, hence the casts to unsigned
        // char.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Pairs of (lower, upper) outside the regular ranges handled in code.
struct CasePair {
    char16_t lower;
    char16_t upper;
};
// Searched only by UpcaseChar, after its ranges, which leave these characters out on purpose.
// DowncaseChar reverses just the first pair; the others have upper-case forms whose lower case is
// a different letter.
constexpr CasePair kIrregularCase[] = {
    {u'\u00FF', u'\u0178'},  // y with diaeresis
    {u'\u0131', u'I'},       // dotless i upper-cases to I (one way only)
    {u'\u017F', u'S'},       // long s (one way only)
    {u'\u03C2', u'\u03A3'},  // final sigma (one way only)
};

}  // namespace

// Converts UTF-16 to UTF-8 without failing: valid pairs are joined, and each unpaired surrogate
// becomes one replacement character. Zero units are carried through like any other. The reserve is
// only a first guess, as a unit can take up to three bytes.
std::string ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // A high surrogate counts only when a low one follows; the bounds test must come before
        // text[i + 1] is read.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // The reverse of the split in AppendUtf16: D83D DE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = 0x1F600.
            const char32_t code = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                  (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            AppendUtf8(out, code);
            // The low half is already used; without this step it would be seen again as an
            // unpaired surrogate.
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, unit);
        }
    }
    return out;
}

// The loop ends because DecodeUtf8 moves i forward by at least one byte on every path. The reserve
// is enough, since no sequence yields more units than it has bytes.
std::u16string ToUtf16(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        AppendUtf16(out, DecodeUtf8(text, i));
    }
    return out;
}

// Copies a counted string, which need not be terminated. Length is in bytes, so 10 means five
// characters. A null Buffer gives an empty string whatever Length says.
std::u16string FromCounted(const UNICODE_STRING& text)
{
    if (text.Buffer == nullptr) {
        return {};
    }
    return std::u16string(text.Buffer, text.Length / sizeof(WCHAR));
}

// Gives the first table name for the value, or eight hexadecimal digits such as 0xC0001234 for an
// unlisted one. StatusFromName reads that form back to the same status.
std::string StatusName(NTSTATUS status)
{
    for (const StatusEntry& entry : kStatusTable) {
        if (entry.value == status) {
            return entry.name;
        }
    }
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<ULONG>(status));
    return text;
}

// Tries the table names first, ignoring case, then a number of up to 32 bits. On failure it
// returns false and leaves the output untouched.
bool StatusFromName(std::string_view name, NTSTATUS* status)
{
    for (const StatusEntry& entry : kStatusTable) {
        if (EqualNoCase(entry.name, name)) {
            *status = entry.value;
            return true;
        }
    }
    // A number in hexadecimal (0x...) or decimal stands for itself.
    if (name.empty()) {
        return false;
    }
    // strtoull needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string digits(name);
    const bool hex = digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    char* end = nullptr;
    // The base is chosen explicitly so that a leading zero does not mean octal: "010" is 10.
    // Decimal 3221225473 and 0xC0000001 name the same status.
    const unsigned long long value = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
    // The whole text must be used up, which rejects "12ab" and a bare "0x". The digit test rejects
    // the leading spaces and signs that strtoull would accept, so "-1" fails. Overflow gives the
    // largest unsigned long long and fails the 32-bit limit.
    if (end == nullptr || *end != '\0' || !std::isdigit(static_cast<unsigned char>(digits[0])) || value > 0xFFFFFFFFull) {
        return false;
    }
    *status = static_cast<NTSTATUS>(static_cast<ULONG>(value));
    return true;
}

// The first three fields print as numbers and Data4 byte by byte in stored order. The text is
// always 38 characters with its braces, so 40 holds it and the terminator.
std::string GuidText(const GUID& guid)
{
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
                  guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4],
                  guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

// Maps one UTF-16 unit to one unit, so text never changes length. Anything without a rule here
// comes back unchanged, surrogates included.
char16_t UpcaseChar(char16_t c)
{
    if (c < u'a') {
        return c;
    }
    if (c <= u'z') {
        return static_cast<char16_t>(c - 0x20);
    }
    // These blocks keep lower case 0x20 above upper case, such as 0xE9 to 0xC9. The exceptions
    // would map wrongly: 0xF7 is the division sign and would become the multiplication sign, and
    // final sigma 0x3C2 would land on the unassigned 0x3A2.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) ||
        (c >= 0x430 && c <= 0x44F) || (c >= 0xFF41 && c <= 0xFF5A)) {
        return static_cast<char16_t>(c - 0x20);
    }
    // Cyrillic 0x450 to 0x45F lies 0x50 above its capitals, unlike the main alphabet: 0x451
    // becomes 0x401.
    if (c >= 0x450 && c <= 0x45F) {
        return static_cast<char16_t>(c - 0x50);
    }
    // Latin Extended-A: upper case at even, lower case at odd code points,
    // except the stretch 0x139-0x148 and 0x179-0x17E where the roles swap.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x178 &&
        c != 0x17F) {
        // Normally 0x101 goes to 0x100; in the swapped stretches 0x13A goes to 0x139. The code
        // points excluded above do not pair with their neighbour, so the parity rule would give
        // another letter.
        const bool swapped = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        const bool lower = swapped ? (c % 2 == 0) : (c % 2 == 1);
        return lower ? static_cast<char16_t>(c - 1) : c;
    }
    for (const CasePair& pair : kIrregularCase) {
        if (pair.lower == c) {
            return pair.upper;
        }
    }
    return c;
}

// Mirrors UpcaseChar's ranges, so a change to one usually needs the same change in the other. They
// are not exact inverses: long s 0x17F upper-cases to 'S', but stays as it is here.
char16_t DowncaseChar(char16_t c)
{
    if (c >= u'A' && c <= u'Z') {
        return static_cast<char16_t>(c + 0x20);
    }
    if (c < 0xC0) {
        return c;
    }
    // Skips the multiplication sign 0xD7 and the unassigned 0x3A2, which would otherwise turn into
    // final sigma.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F) || (c >= 0xFF21 && c <= 0xFF3A)) {
        return static_cast<char16_t>(c + 0x20);
    }
    if (c >= 0x400 && c <= 0x40F) {
        return static_cast<char16_t>(c + 0x50);
    }
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x178 &&
        c != 0x17F) {
        const bool swapped = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        const bool upper = swapped ? (c % 2 == 1) : (c % 2 == 0);
        return upper ? static_cast<char16_t>(c + 1) : c;
    }
    // The capital of 0xFF lies in Latin Extended-A, away from its lower case, so neither the
    // offsets nor the parity rule can reach it.
    if (c == 0x178) {
        return 0xFF;
    }
    return c;
}

// Lower-cases unit by unit, so the length stays the same and surrogate pairs pass through
// unchanged.
std::u16string Lower(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out) {
        c = DowncaseChar(c);
    }
    return out;
}

}  // namespace vxa
