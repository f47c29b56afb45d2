// The printf engine (see format.h) and the bounded formatters of the
// safe-string library built on it.
#include "platform/kernel/format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "platform/host/entry.h"
#include "platform/host/text.h"
#include "platform/ntkernel.h"

namespace vxa::kernel {

namespace {

// Which type an integer argument is read as. Char and Short still arrive as int, since variadic
// arguments are promoted, and are cut down after reading.
enum class Size { Char, Short, Int, LongLong, Pointer };

struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = 0;
    int precision = -1;  // none
    Size size = Size::Int;
    bool narrowPrefix = false;  // h before c, s
    bool widePrefix = false;    // l or w before c, s, Z
};

// Where an engine's text goes: a string that grows, or a caller's buffer
// that keeps what fits and counts the rest, so a bounded print formats in
// place and never allocates for its text.
template <typename Char>
class StringSink {
public:
    void Append(const Char* text, size_t length) { text_.append(text, length); }
    void Fill(size_t count, Char c) { text_.append(count, c); }
    std::basic_string<Char> Take() { return std::move(text_); }

private:
    std::basic_string<Char> text_;
};

// Keeps stored_ no greater than capacity_ and writes no terminator, so a caller that needs one
// holds back a character. After a cut the buffer is full, so later pieces store nothing and the
// text kept is an unbroken beginning of the whole.
template <typename Char>
class BufferSink {
public:
    BufferSink(Char* buffer, size_t capacity) : buffer_(buffer), capacity_(capacity) {}
    void Append(const Char* text, size_t length)
    {
        const size_t fits = std::min(length, Room());
        // Also keeps a null pointer away from memcpy: an empty prefix can be a string_view without
        // data.
        if (fits != 0) {
            std::memcpy(buffer_ + stored_, text, fits * sizeof(Char));
        }
        Advance(fits, length);
    }
    void Fill(size_t count, Char c)
    {
        const size_t fits = std::min(count, Room());
        std::fill_n(buffer_ + stored_, fits, c);
        Advance(fits, count);
    }
    size_t Stored() const { return stored_; }
    bool Truncated() const { return truncated_; }

private:
    size_t Room() const { return capacity_ - stored_; }
    void Advance(size_t stored, size_t wanted)
    {
        stored_ += stored;
        // Stays set once set. With one place left and two characters wanted, one is stored and the
        // flag goes up; how many were lost is not recorded.
        truncated_ = truncated_ || stored < wanted;
    }

    Char* const buffer_;
    const size_t capacity_;
    size_t stored_ = 0;
    bool truncated_ = false;
};

// Walks the format once, pulling arguments from args_ in order and pushing text to the sink. The
// list is held by reference so that each helper's va_arg moves the same position on; a helper that
// took too few or too many would shift everything after it.
template <typename Char, typename Sink>
class Engine {
public:
    Engine(const Char* format, va_list& args, Sink& out) : format_(format), args_(args), out_(out) {}

    void Run()
    {
        for (const Char* p = format_; *p != 0;) {
            const Char* literal = p;
            while (*p != 0 && *p != '%') {
                ++p;
            }
            // A run of plain text goes to the sink in one piece; Conversion then starts just past
            // the '%' and returns the point where the next run begins.
            if (p != literal) {
                out_.Append(literal, static_cast<size_t>(p - literal));
            }
            if (*p == '%') {
                p = Conversion(p + 1);
            }
        }
    }

private:
    // Parses and prints one conversion; returns where the format goes on.
    const Char* Conversion(const Char* p)
    {
        Directive directive;
        // Flags may come in any order and repeat. A leading 0 is taken here, so "%08x" is the zero
        // flag followed by width 8.
        for (;; ++p) {
            if (*p == '-') {
                directive.left = true;
            } else if (*p == '+') {
                directive.plus = true;
            } else if (*p == ' ') {
                directive.space = true;
            } else if (*p == '#') {
                directive.alternate = true;
            } else if (*p == '0') {
                directive.zero = true;
            } else {
                break;
            }
        }
        if (*p == '*') {
            // The order of the reads matters: a starred width comes first in the argument list,
            // then a starred precision, then the value. A negative width means left-aligned: -5
            // becomes '-' with width 5.
            directive.width = va_arg(args_, int);
            if (directive.width < 0) {
                directive.left = true;
                directive.width = -directive.width;
            }
            ++p;
        } else {
            directive.width = Number(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                directive.precision = va_arg(args_, int);  // negative: as if none
                ++p;
            } else {
                // A lone '.' reads as precision 0, since Number returns 0 where it finds no
                // digits.
                directive.precision = Number(p);
            }
        }
        p = SizePrefix(p, directive);
        if (*p == 0) {
            // Stays on the terminator instead of stepping past it, so Run's loop stops; "100%"
            // prints "100".
            return p;  // the format ended inside a conversion
        }
        Print(static_cast<char16_t>(*p), directive);
        return p + 1;
    }

    static int Number(const Char*& p)
    {
        // All digits are consumed, but value stops growing once it reaches 100000, so it can't
        // overflow: 999999 is the largest result, and "1234567" gives 123456.
        int value = 0;
        while (*p >= '0' && *p <= '9') {
            if (value < 100000) {
                value = value * 10 + (*p - '0');
            }
            ++p;
        }
        return value;
    }

    static const Char* SizePrefix(const Char* p, Directive& directive)
    {
        if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
            directive.size = Size::LongLong;
            return p + 3;
        }
        if (p[0] == 'I' && p[1] == '3' && p[2] == '2') {
            directive.size = Size::Int;
            return p + 3;
        }
        switch (*p) {
        case 'I':
        case 'z':
        case 't':
            directive.size = Size::Pointer;
            return p + 1;
        case 'L':
        case 'j':
            directive.size = Size::LongLong;
            return p + 1;
        // The conversion letter isn't known yet, so h records both meanings: a short integer, and
        // narrow text for c and s.
        case 'h':
            directive.narrowPrefix = true;
            if (p[1] == 'h') {
                directive.size = Size::Char;
                return p + 2;
            }
            directive.size = Size::Short;
            return p + 1;
        case 'l':
            directive.widePrefix = true;
            if (p[1] == 'l') {
                directive.size = Size::LongLong;
                return p + 2;
            }
            return p + 1;  // long is 32 bits here
        case 'w':
            directive.widePrefix = true;
            return p + 1;
        default:
            return p;
        }
    }

    void Print(char16_t type, const Directive& directive)
    {
        switch (type) {
        case 'd':
        case 'i':
            Signed(directive);
            return;
        case 'u':
            Unsigned(directive, 10, false);
            return;
        case 'x':
            Unsigned(directive, 16, false);
            return;
        case 'X':
            Unsigned(directive, 16, true);
            return;
        case 'o':
            Unsigned(directive, 8, false);
            return;
        case 'p':
            Pointer(directive);
            return;
        case 'c':
        case 'C':
            Character(directive, IsWide(type == 'C', directive));
            return;
        case 's':
        case 'S':
            String(directive, IsWide(type == 'S', directive));
            return;
        case 'Z':
            Counted(directive);
            return;
        // The argument is still taken, so the conversions after it read their own.
        case 'n':
            (void)va_arg(args_, void*);  // never written: a format must not store through an argument
            return;
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            Floating(type, directive);
            return;
        default:
            // An unknown letter takes no argument for a value and loses its flags and width: "%5%"
            // prints just "%".
            Put(static_cast<Char>(type));  // "%%" and "%:" alike
            return;
        }
    }

    // Whether a c or s conversion takes a wide argument: the upper-case
    // letter swaps the output's own width, a prefix overrides both.
    static bool IsWide(bool upperCase, const Directive& directive)
    {
        // In narrow output %s takes char text and %S wide; in wide output it is the other way
        // round. %hs is narrow and %ws or %ls wide in both.
        if (directive.widePrefix) {
            return true;
        }
        if (directive.narrowPrefix) {
            return false;
        }
        const bool wideOutput = sizeof(Char) == sizeof(char16_t);
        return upperCase ? !wideOutput : wideOutput;
    }

    // The casts drop what promotion or a larger value left in the upper bits: %hhx of 0x1FF prints
    // ff, and %hu of -1 prints 65535.
    ULONGLONG ReadUnsigned(Size size)
    {
        switch (size) {
        case Size::Char:
            return static_cast<UCHAR>(va_arg(args_, unsigned int));
        case Size::Short:
            return static_cast<USHORT>(va_arg(args_, unsigned int));
        case Size::Int:
            return va_arg(args_, unsigned int);
        case Size::LongLong:
            return va_arg(args_, unsigned long long);
        case Size::Pointer:
            return va_arg(args_, size_t);
        }
        return 0;
    }

    // Here the casts also bring back the sign: %hd of 65535 prints -1.
    LONGLONG ReadSigned(Size size)
    {
        switch (size) {
        case Size::Char:
            return static_cast<signed char>(va_arg(args_, int));
        case Size::Short:
            return static_cast<SHORT>(va_arg(args_, int));
        case Size::Int:
            return va_arg(args_, int);
        case Size::LongLong:
            return va_arg(args_, long long);
        case Size::Pointer:
            return va_arg(args_, ptrdiff_t);
        }
        return 0;
    }

    void Signed(const Directive& directive)
    {
        const LONGLONG value = ReadSigned(directive.size);
        // Negating as unsigned is defined even for the most negative value, whose magnitude,
        // 9223372036854775808, doesn't fit in a LONGLONG.
        const ULONGLONG magnitude = value < 0 ? 0 - static_cast<ULONGLONG>(value) : static_cast<ULONGLONG>(value);
        std::string_view prefix;
        if (value < 0) {
            prefix = "-";
        } else if (directive.plus) {
            prefix = "+";
        } else if (directive.space) {
            prefix = " ";
        }
        Integer(directive, magnitude, 10, false, prefix);
    }

    void Unsigned(const Directive& directive, unsigned base, bool upper)
    {
        const ULONGLONG value = ReadUnsigned(directive.size);
        std::string_view prefix;
        // Zero gets no 0x. Octal's leading zero isn't a prefix; Integer adds it, because a
        // precision may already have supplied it.
        if (directive.alternate && value != 0 && base == 16) {
            prefix = upper ? "0X" : "0x";
        }
        Integer(directive, value, base, upper, prefix);
    }

    void Integer(const Directive& directive, ULONGLONG value, unsigned base, bool upper, std::string_view prefix)
    {
        const char* digitSet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
        // Filled from the end: 22 octal digits at most, the precision's zeros
        // and octal's leading zero.
        char digits[160];
        char* const end = digits + sizeof(digits);
        char* first = end;
        // Yields no digits at all for 0; the loop that fills up to least adds its single '0'.
        for (ULONGLONG rest = value; rest != 0; rest /= base) {
            *--first = digitSet[rest % base];
        }
        // Precision is the least number of digits; 0 prints nothing for 0.
        const size_t least = directive.precision >= 0 ? static_cast<size_t>(directive.precision) : 1;
        // The zero flag gives way to '-' and to a precision. "%05d" of -42 becomes "-0042", while
        // "%5.3d" of 7 becomes "  007".
        const bool zeroFill = directive.zero && !directive.left && directive.precision < 0;
        // One place stays free for octal's extra zero. The subtraction below can't wrap: least is
        // 160 or more there and the digits are at most 22.
        if (least > sizeof(digits) - 1) {
            // More zeros than the buffer holds: a string of its own.
            std::string body(least - static_cast<size_t>(end - first), '0');
            body.append(first, end);
            Field(prefix, body, directive, zeroFill);
            return;
        }
        while (static_cast<size_t>(end - first) < least) {
            *--first = '0';
        }
        // Adds a zero only if none leads already: "%#o" of 8 gives "010", "%#.4o" gives "0010". An
        // empty result, from value 0 with precision 0, also becomes "0".
        if (directive.alternate && base == 8 && (first == end || *first != '0')) {
            *--first = '0';
        }
        Field(prefix, std::string_view(first, static_cast<size_t>(end - first)), directive, zeroFill);
    }

    void Pointer(const Directive& directive)
    {
        // Prints the full number of digits in upper case, 16 with 8-byte pointers, so a precision
        // and the 0 and # flags have no effect; a larger width pads with spaces.
        const auto value = reinterpret_cast<ULONG_PTR>(va_arg(args_, void*));
        char digits[2 * sizeof(void*) + 1];
        std::snprintf(digits, sizeof(digits), "%0*llX", static_cast<int>(2 * sizeof(void*)),
                      static_cast<unsigned long long>(value));
        Field("", digits, directive, false);
    }

    // Prefix and body padded to the width: spaces before (or after, with
    // '-'), or zeros between prefix and body.
    void Field(std::string_view prefix, std::string_view body, const Directive& directive, bool zeroFill)
    {
        const size_t length = prefix.size() + body.size();
        // Compared before subtracting, as the unsigned difference would wrap to a huge count when
        // the text is wider than the field. At most one of the three fills below runs, because
        // zeroFill is never set together with left.
        const size_t pad = static_cast<size_t>(directive.width) > length ? static_cast<size_t>(directive.width) - length : 0;
        if (!directive.left && !zeroFill) {
            out_.Fill(pad, ' ');
        }
        AppendNarrow(prefix);
        if (zeroFill) {
            out_.Fill(pad, '0');
        }
        AppendNarrow(body);
        if (directive.left) {
            out_.Fill(pad, ' ');
        }
    }

    void Put(Char c) { out_.Append(&c, 1); }

    // ASCII text (digits, prefixes, "(null)") in this output's width.
    void AppendNarrow(std::string_view text)
    {
        if constexpr (std::is_same_v<Char, char>) {
            out_.Append(text.data(), text.size());
        } else {
            for (const char c : text) {
                Put(static_cast<Char>(c));
            }
        }
    }

    // Pads with spaces only; the zero flag has no effect on text. Width counts units of the
    // output, so a character that takes two UTF-8 bytes uses up two places of it.
    void Text(std::basic_string_view<Char> text, const Directive& directive)
    {
        const size_t pad =
            static_cast<size_t>(directive.width) > text.size() ? static_cast<size_t>(directive.width) - text.size() : 0;
        if (!directive.left) {
            out_.Fill(pad, ' ');
        }
        out_.Append(text.data(), text.size());
        if (directive.left) {
            out_.Fill(pad, ' ');
        }
    }

    // Text of either width as it appears in this output; converted (UTF-8
    // or UTF-16) only where the widths differ and the text is not ASCII.
    void NarrowText(std::string_view text, const Directive& directive)
    {
        if constexpr (std::is_same_v<Char, char>) {
            Text(text, directive);
        } else {
            // A precision has already been applied to the argument's own bytes; the width is
            // measured on the converted text.
            Text(ToUtf16(text), directive);
        }
    }

    void WideText(std::u16string_view text, const Directive& directive)
    {
        if constexpr (std::is_same_v<Char, char16_t>) {
            Text(text, directive);
        } else if (std::all_of(text.begin(), text.end(), [](char16_t c) { return c < 0x80; })) {
            const size_t pad = static_cast<size_t>(directive.width) > text.size()
                                   ? static_cast<size_t>(directive.width) - text.size()
                                   : 0;
            if (!directive.left) {
                out_.Fill(pad, ' ');
            }
            // In runs through a small buffer: one append per run, not per character.
            char run[64];
            for (size_t done = 0; done < text.size();) {
                const size_t count = std::min(sizeof(run), text.size() - done);
                for (size_t i = 0; i < count; ++i) {
                    run[i] = static_cast<char>(text[done + i]);
                }
                out_.Append(run, count);
                done += count;
            }
            if (directive.left) {
                out_.Fill(pad, ' ');
            }
        } else {
            // One character outside ASCII sends the whole text through ToUtf8, and the width then
            // counts bytes.
            Text(ToUtf8(text), directive);
        }
    }

    void Character(const Directive& directive, bool wide)
    {
        // A char or char16_t argument arrives as int. The view has an explicit length of 1, so a
        // zero character is printed like any other.
        const int value = va_arg(args_, int);
        if (wide) {
            const char16_t c = static_cast<char16_t>(value);
            WideText(std::u16string_view(&c, 1), directive);
        } else {
            const char c = static_cast<char>(value);
            NarrowText(std::string_view(&c, 1), directive);
        }
    }

    // At most precision characters (units of the argument's width).
    static size_t Limit(const Directive& directive, size_t available)
    {
        return directive.precision >= 0 && static_cast<size_t>(directive.precision) < available
                   ? static_cast<size_t>(directive.precision)
                   : available;
    }

    void String(const Directive& directive, bool wide)
    {
        if (wide) {
            const auto* text = va_arg(args_, const char16_t*);
            if (text == nullptr) {
                // A null pointer prints "(null)", padded to the width but not cut by the
                // precision.
                NarrowText("(null)", directive);
                return;
            }
            size_t length = 0;
            // The precision is tested before the character is read, so "%.3s" may be given three
            // characters without a terminator.
            while ((directive.precision < 0 || length < static_cast<size_t>(directive.precision)) && text[length] != 0) {
                ++length;
            }
            WideText(std::u16string_view(text, length), directive);
        } else {
            const auto* text = va_arg(args_, const char*);
            if (text == nullptr) {
                NarrowText("(null)", directive);
                return;
            }
            size_t length = 0;
            while ((directive.precision < 0 || length < static_cast<size_t>(directive.precision)) && text[length] != 0) {
                ++length;
            }
            NarrowText(std::string_view(text, length), directive);
        }
    }

    void Counted(const Directive& directive)
    {
        if (directive.widePrefix) {
            const auto* text = va_arg(args_, const UNICODE_STRING*);
            if (text == nullptr || text->Buffer == nullptr) {
                NarrowText("(null)", directive);
                return;
            }
            // Length is in bytes, so 12 gives 6 characters, and "%.4wZ" prints 4 of them. The
            // count alone sets the end: no terminator is needed, and zeros inside the text are
            // printed.
            const size_t length = Limit(directive, text->Length / sizeof(WCHAR));
            WideText(std::u16string_view(text->Buffer, length), directive);
        } else {
            const auto* text = va_arg(args_, const ANSI_STRING*);
            if (text == nullptr || text->Buffer == nullptr) {
                NarrowText("(null)", directive);
                return;
            }
            const size_t length = Limit(directive, text->Length);
            NarrowText(std::string_view(text->Buffer, length), directive);
        }
    }

    void Floating(char16_t type, const Directive& directive)
    {
        const double value = va_arg(args_, double);
        // Rebuilds the directive for the host's snprintf, with width and precision passed as
        // arguments. The size prefix plays no part: a double is read in every case.
        std::string format = "%";
        if (directive.left) {
            format += '-';
        }
        if (directive.plus) {
            format += '+';
        }
        if (directive.space) {
            format += ' ';
        }
        if (directive.alternate) {
            format += '#';
        }
        if (directive.zero) {
            format += '0';
        }
        format += "*.*";
        format += static_cast<char>(type);
        const int precision = directive.precision >= 0 ? directive.precision : 6;
        // The first call only measures; the second writes. For 0.5 with "%.2f" it returns 4, the
        // string gets 5 places to fit the terminator, and resize takes that one off. A negative
        // result counts as 0 and prints nothing.
        const int needed = std::snprintf(nullptr, 0, format.c_str(), directive.width, precision, value);
        std::string text(static_cast<size_t>(needed > 0 ? needed : 0) + 1, '\0');
        std::snprintf(text.data(), text.size(), format.c_str(), directive.width, precision, value);
        text.resize(text.size() - 1);
        AppendNarrow(text);
    }

    const Char* format_;
    va_list& args_;
    Sink& out_;
};

// The whole text of a format, however long.
template <typename Char>
std::basic_string<Char> FormatToString(const Char* format, va_list args)
{
    if (format == nullptr) {
        return {};
    }
    StringSink<Char> out;
    va_list copy;
    // The engine uses up a copy, so the caller's list keeps its position. The copy is also a true
    // va_list object: where the type is an array, the parameter is only a pointer and wouldn't
    // bind to the engine's reference.
    va_copy(copy, args);
    Engine<Char, StringSink<Char>>(format, copy, out).Run();
    va_end(copy);
    return out.Take();
}

// Formats into buffer[0, capacity); the text's length in *length; false
// when it did not fit whole.
template <typename Char>
bool FormatInto(Char* buffer, size_t capacity, const Char* format, va_list args, size_t* length)
{
    // The format must not be null; PrintBounded and RtlUnicodeStringPrintf check it before
    // calling.
    BufferSink<Char> out(buffer, capacity);
    va_list copy;
    va_copy(copy, args);
    Engine<Char, BufferSink<Char>>(format, copy, out).Run();
    va_end(copy);
    *length = out.Stored();
    return !out.Truncated();
}

// The library's largest count of characters.
constexpr SIZE_T kMaxCch = 2147483647;

template <typename Char>
NTSTATUS PrintBounded(Char* dest, SIZE_T cch, const Char* format, va_list args)
{
    if (dest == nullptr || cch == 0 || cch > kMaxCch) {
        return STATUS_INVALID_PARAMETER;
    }
    // Even a refused format leaves the destination terminated, as an empty string.
    if (format == nullptr) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t length = 0;
    // One character is held back for the terminator, which is why cch must not be 0. With cch 4,
    // "hello" becomes "hel" plus the terminator and STATUS_BUFFER_OVERFLOW.
    const bool whole = FormatInto(dest, cch - 1, format, args, &length);
    dest[length] = 0;
    return whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

// A terminator must come within cchMax characters.
template <typename Char>
NTSTATUS MeasureBounded(const Char* text, SIZE_T cchMax, SIZE_T* length)
{
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    SIZE_T count = 0;
    if (text != nullptr && cchMax != 0 && cchMax <= kMaxCch) {
        // The limit is tested before the read. "abc" measured with cchMax 4 gives 3; with cchMax 3
        // its terminator lies beyond the limit and the call fails with a length of 0.
        while (count < cchMax && text[count] != 0) {
            ++count;
        }
        status = count < cchMax ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    if (length != nullptr) {
        *length = NT_SUCCESS(status) ? count : 0;
    }
    return status;
}

// The Rtl routines below pass this check before they touch the destination or read any text, so
// they share one limit, DISPATCH_LEVEL.
bool EnterFormatter(const char* call) { return EnterCall(call, DISPATCH_LEVEL, CallSite{}); }

// One printf of the library: refused above its IRQL, else bounded to cch.
template <typename Char>
NTSTATUS PrintAs(const char* call, Char* dest, SIZE_T cch, const Char* format, va_list args)
{
    return EnterFormatter(call) ? PrintBounded(dest, cch, format, args) : STATUS_INVALID_DEVICE_STATE;
}

}  // namespace

// The character type follows from the pointer. Unlike the Rtl routines, FormatNarrow and
// FormatWide make no IRQL check and treat a null format as empty text.
std::string FormatNarrow(PCSTR format, va_list args) { return FormatToString(format, args); }

std::u16string FormatWide(PCWSTR format, va_list args) { return FormatToString(format, args); }

}  // namespace vxa::kernel

using vxa::kernel::EnterFormatter;
using vxa::kernel::FormatInto;
using vxa::kernel::PrintAs;

NTSTATUS RtlStringCchVPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, va_list Args)
{
    return PrintAs("RtlStringCchVPrintfA", Dest, cchDest, Format, Args);
}

NTSTATUS RtlStringCchVPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, va_list Args)
{
    return PrintAs("RtlStringCchVPrintfW", Dest, cchDest, Format, Args);
}

NTSTATUS RtlStringCchPrintfA(PSTR Dest, SIZE_T cchDest, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    const NTSTATUS status = PrintAs("RtlStringCchPrintfA", Dest, cchDest, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfA(PSTR Dest, SIZE_T cbDest, PCSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    const NTSTATUS status = PrintAs("RtlStringCbPrintfA", Dest, cbDest, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfW(PWSTR Dest, SIZE_T cchDest, PCWSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    const NTSTATUS status = PrintAs("RtlStringCchPrintfW", Dest, cchDest, Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfW(PWSTR Dest, SIZE_T cbDest, PCWSTR Format, ...)
{
    va_list args;
    va_start(args, Format);
    // Bytes become characters and an odd byte is dropped: 11 gives 5, four of text and the
    // terminator; 1 gives 0 and is refused.
    const NTSTATUS status = PrintAs("RtlStringCbPrintfW", Dest, cbDest / sizeof(WCHAR), Format, args);
    va_end(args);
    return status;
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, PCWSTR Format, ...)
{
    if (!EnterFormatter("RtlUnicodeStringPrintf")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // A counted string needs no terminator: the whole buffer holds text.
    if (DestinationString == nullptr || DestinationString->Buffer == nullptr ||
        DestinationString->MaximumLength < sizeof(WCHAR) || DestinationString->Length > DestinationString->MaximumLength ||
        DestinationString->Length % sizeof(WCHAR) != 0 || DestinationString->MaximumLength % sizeof(WCHAR) != 0) {
        // The old Length has to be valid too, although the new text replaces it; an odd byte count
        // can't be whole characters.
        return STATUS_INVALID_PARAMETER;
    }
    if (Format == nullptr) {
        DestinationString->Length = 0;
        return STATUS_INVALID_PARAMETER;
    }
    va_list args;
    va_start(args, Format);
    size_t length = 0;
    const bool whole = FormatInto(DestinationString->Buffer, DestinationString->MaximumLength / sizeof(WCHAR),
                                  Format, args, &length);
    va_end(args);
    // The cast can't lose bits, as the text never exceeds MaximumLength. With MaximumLength 8,
    // "hello" stores 4 characters, Length is 8 and the status is STATUS_BUFFER_OVERFLOW.
    DestinationString->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    return whole ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlStringCchLengthW(PCWSTR Str, SIZE_T cchMax, SIZE_T* pcchLength)
{
    if (!EnterFormatter("RtlStringCchLengthW")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return vxa::kernel::MeasureBounded(Str, cchMax, pcchLength);
}

NTSTATUS RtlStringCchLengthA(PCSTR Str, SIZE_T cchMax, SIZE_T* pcchLength)
{
    if (!EnterFormatter("RtlStringCchLengthA")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    return vxa::kernel::MeasureBounded(Str, cchMax, pcchLength);
}

NTSTATUS RtlStringCchCopyW(PWSTR Dest, SIZE_T cchDest, PCWSTR Src)
{
    if (!EnterFormatter("RtlStringCchCopyW")) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (Dest == nullptr || cchDest == 0 || cchDest > vxa::kernel::kMaxCch) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Src == nullptr) {
        Dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    SIZE_T length = 0;
    while (length < cchDest - 1 && Src[length] != 0) {
        Dest[length] = Src[length];
        ++length;
    }
    Dest[length] = 0;
    // Non-zero only if the loop ran out of room: "abc" into 4 places ends on its terminator and
    // succeeds; into 3 it stores "ab" and overflows.
    return Src[length] != 0 ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}
