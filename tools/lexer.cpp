/*
 * Turns one line of the scenario language into tokens, and the text of numbers and durations into
 * values. Lex runs a LineLexer over the line: one cursor moves forward from token to token, each
 * helper starting where the one before left it, and the first error ends the walk with the tokens
 * found so far kept. Columns in tokens and errors count from 1 while the cursor counts from 0,
 * hence the + 1 where they are made. ParseNumber and ParseDuration do not touch the lexer's state.
 */
#include "tools/lexer.h"

#include <cstdint>

#include "sim/numbers.h"

namespace vxa::tools {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Holds a view of the line, not a copy, so the line must outlive the lexer; the result owns its
// strings. It serves one Run, since position_ is never set back.
class LineLexer {
public:
    explicit LineLexer(std::string_view line) : line_(line) {}

    LexedLine Run()
    {
        LexedLine result;
        size_t codeEnd = 0;
        while (!result.error) {
            SkipBlanks();
            if (AtEnd() || Peek() == '#') {
                break;
            }
            const size_t start = position_;
            result.error = Next(&result.tokens);
            codeEnd = position_;
            // Next adds one token on success and none on failure, so back() is the token that
            // began at start.
            if (!result.error && !result.tokens.empty()) {
                result.tokens.back().column = start + 1;
            }
        }
        // codeEnd follows the last token, so blanks and a comment after it are left out: in "  a b
        // # c" it is 5, the first non-blank is 2, and code is "a b". A line with no token leaves
        // codeEnd at 0, and the comparison then gives length 0 where the subtraction could wrap
        // around.
        result.code = std::string(line_.substr(FirstNonBlank(), codeEnd > FirstNonBlank() ? codeEnd - FirstNonBlank() : 0));
        return result;
    }

private:
    bool AtEnd() const { return position_ >= line_.size(); }
    char Peek() const { return line_[position_]; }
    void SkipBlanks()
    {
        while (!AtEnd() && IsBlank(Peek())) {
            ++position_;
        }
    }
    size_t FirstNonBlank() const
    {
        size_t i = 0;
        while (i < line_.size() && IsBlank(line_[i])) {
            ++i;
        }
        return i;
    }
    LexError ErrorHere(std::string reason) const { return LexError{position_ + 1, std::move(reason)}; }

    std::optional<LexError> Next(std::vector<Token>* tokens)
    {
        // Run has checked that a character is left, so Peek is within the line here.
        if (Peek() == '"') {
            return Quoted(tokens);
        }
        const size_t start = position_;
        // '#' ends a word even without a blank before it: a#b is the word a and a comment.
        while (!AtEnd() && !IsBlank(Peek()) && Peek() != '#') {
            if (Peek() == '"') {
                return ErrorHere("a quote may only start a token");
            }
            ++position_;
        }
        Token token;
        token.text = std::string(line_.substr(start, position_ - start));
        if (token.text == "=>") {
            token.kind = TokenKind::Arrow;
        } else if (token.text.size() >= 2 && (token.text[0] == 'x' || token.text[0] == 'X') && token.text[1] == ':') {
            token.kind = TokenKind::HexData;
            // The digits begin two characters after start and columns count from 1, hence start +
            // 3. For x:0g at the start of a line, the g is reported at column 4. A bare x: is data
            // of no bytes.
            if (auto error = DecodeHex(token.text.substr(2), start + 3, &token.bytes)) {
                return error;
            }
        }
        tokens->push_back(std::move(token));
        return std::nullopt;
    }

    static std::optional<LexError> DecodeHex(std::string_view digits, size_t column, std::vector<UCHAR>* bytes)
    {
        // Digits are checked before their number, so a stray character is reported at its own
        // column and bytes stays untouched on failure.
        for (size_t i = 0; i < digits.size(); ++i) {
            if (HexDigit(digits[i]) < 0) {
                return LexError{column + i, "'" + std::string(1, digits[i]) + "' is not a hex digit"};
            }
        }
        if (digits.size() % 2 != 0) {
            return LexError{column, "hex data needs an even number of digits"};
        }
        for (size_t i = 0; i < digits.size(); i += 2) {
            bytes->push_back(static_cast<UCHAR>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1])));
        }
        return std::nullopt;
    }

    std::optional<LexError> Quoted(std::vector<Token>* tokens)
    {
        const size_t open = position_;
        ++position_;
        Token token;
        token.kind = TokenKind::Quoted;
        while (true) {
            // The column is that of the opening quote, as the end of the line would not show where
            // the token began.
            if (AtEnd()) {
                return LexError{open + 1, "unterminated quote"};
            }
            const char c = Peek();
            if (c == '"') {
                ++position_;
                break;
            }
            if (c != '\\') {
                token.text += c;
                ++position_;
                continue;
            }
            if (auto error = Escape(&token.text)) {
                return error;
            }
        }
        // Keeps "a"b from being read as two tokens with nothing between them.
        if (!AtEnd() && !IsBlank(Peek()) && Peek() != '#') {
            return ErrorHere("expected a blank after the closing quote");
        }
        token.bytes.assign(token.text.begin(), token.text.end());
        tokens->push_back(std::move(token));
        return std::nullopt;
    }

    // At a backslash inside quotes.
    std::optional<LexError> Escape(std::string* text)
    {
        const size_t backslash = position_;
        ++position_;
        if (AtEnd()) {
            return LexError{backslash + 1, "unterminated quote"};
        }
        const char c = Peek();
        ++position_;
        switch (c) {
        case 'r':
            *text += '\r';
            return std::nullopt;
        case 'n':
            *text += '\n';
            return std::nullopt;
        case 't':
            *text += '\t';
            return std::nullopt;
        case '\\':
            *text += '\\';
            return std::nullopt;
        case '"':
            *text += '"';
            return std::nullopt;
        case 'x': {
            // position_ is already past the x. Exactly two digits are taken, so \x414 is the byte
            // 0x41 followed by the character 4.
            const int high = position_ < line_.size() ? HexDigit(line_[position_]) : -1;
            const int low = position_ + 1 < line_.size() ? HexDigit(line_[position_ + 1]) : -1;
            if (high < 0 || low < 0) {
                return LexError{backslash + 1, "\\x needs two hex digits"};
            }
            position_ += 2;
            *text += static_cast<char>(high * 16 + low);
            return std::nullopt;
        }
        default:
            return LexError{backslash + 1, std::string("unknown escape \\") + c +
                                               " (use \\r \\n \\t \\\\ \\\" or \\xHH)"};
        }
    }

    std::string_view line_;
    size_t position_ = 0;
};

}  // namespace

LexedLine Lex(std::string_view line)
{
    // A carriage return is no blank to the lexer, so the one from a CR LF line would become part
    // of the last word.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return LineLexer(line).Run();
}

bool ParseNumber(std::string_view text, ULONGLONG* value)
{
    return sim::ParseUnsigned(text, value);
}

bool ParseDuration(std::string_view text, Ticks* value)
{
    Ticks unit = 0;
    // The test for ms comes first because 20ms also ends in s.
    if (text.size() > 2 && text.substr(text.size() - 2) == "ms") {
        unit = kTicksPerMillisecond;
        text.remove_suffix(2);
    } else if (text.size() > 1 && text.back() == 's') {
        unit = kTicksPerSecond;
        text.remove_suffix(1);
    } else {
        return false;
    }
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // A dot needs digits on both sides: .5s and 5.s are refused.
    if (whole.empty() || (point != std::string_view::npos && fraction.empty())) {
        return false;
    }
    // Digits alone pass, which keeps the 0x form that ParseNumber takes, a sign and a second dot
    // out of durations.
    for (char c : std::string(whole) + std::string(fraction)) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    ULONGLONG wholeValue = 0;
    if (!sim::ParseUnsigned(whole, &wholeValue) || wholeValue > static_cast<ULONGLONG>(INT64_MAX / unit)) {
        return false;
    }
    // The fraction in ticks, rounded to the nearest tick.
    Ticks fractionTicks = 0;
    Ticks scale = unit;
    Ticks remainder = 0;
    for (char c : fraction) {
        const Ticks digit = c - '0';
        if (scale >= 10) {
            // Dividing before use makes the first digit count tenths of the unit: with 10,000,000
            // ticks in a second, the 1 after the dot in 1.1s adds 1,000,000.
            scale /= 10;
            fractionTicks += digit * scale;
        } else if (remainder == 0) {
            remainder = digit;
        }
    }
    if (remainder >= 5) {
        ++fractionTicks;
    }
    *value = static_cast<Ticks>(wholeValue) * unit + fractionTicks;
    return true;
}

}  // namespace vxa::tools
