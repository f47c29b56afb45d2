/*
 * Builds 64-bit integers digit by digit, checking the range before each step so that overflow
 * fails instead of wrapping; ParseSigned strips the sign and leaves the magnitude to
 * ParseUnsigned, and both write the result only on success.
 */
#include "sim/numbers.h"

#include <limits>

namespace vxa::sim {
namespace {

// Gives -1 for a character that is no digit in this base: 'b' is 11 in base 16 but -1 in base 10.
int DigitValue(char c, unsigned base)
{
    int digit = -1;
    if (c >= '0' && c <= '9') {
        digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
    }
    return digit < static_cast<int>(base) ? digit : -1;
}

}  // namespace

bool ParseUnsigned(std::string_view text, ULONGLONG* value)
{
    unsigned base = 10;
    // A bare "0x" is too short to match, stays decimal and fails at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) {
        return false;
    }
    ULONGLONG result = 0;
    for (char c : text) {
        int digit = DigitValue(c, base);
        // Tests whether result * base + digit still fits without computing it. After
        // 1844674407370955161 a 5 is accepted, giving the 64-bit maximum, and a 6 is refused.
        if (digit < 0 || result > (std::numeric_limits<ULONGLONG>::max() - static_cast<ULONGLONG>(digit)) / base) {
            return false;
        }
        result = result * base + static_cast<ULONGLONG>(digit);
    }
    *value = result;
    return true;
}

bool ParseSigned(std::string_view text, LONGLONG* value)
{
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) {
        text.remove_prefix(1);
    }
    ULONGLONG magnitude = 0;
    if (!ParseUnsigned(text, &magnitude)) {
        return false;
    }
    // The negative side reaches one further, so -9223372036854775808 is accepted while its
    // positive counterpart is not.
    const ULONGLONG limit = static_cast<ULONGLONG>(std::numeric_limits<LONGLONG>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) {
        return false;
    }
    *value = negative ? static_cast<LONGLONG>(0 - magnitude) : static_cast<LONGLONG>(magnitude);
    return true;
}

}  // namespace vxa::sim
