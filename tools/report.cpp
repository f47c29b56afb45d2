/*
 * Words action results and expectations as the text the runner prints, and reads the tokens after
 * "=>" into an expectation that can be compared. ParseExpected fills an Expected while a script is
 * parsed; CheckExpected later compares it with an ActionResult and words a mismatch through
 * Describe. Data bytes are formatted by DataText in result lines and mismatches alike. Nothing is
 * kept between calls, and in the two functions that return an optional text, no text means
 * success.
 */
#include "tools/report.h"

#include <cstdio>

#include "platform/host/text.h"
#include "tools/args.h"

namespace vxa::tools {
namespace {

bool Printable(const std::vector<UCHAR>& data)
{
    for (UCHAR c : data) {
        if ((c < 0x20 || c > 0x7E) && c != '\r' && c != '\n' && c != '\t') {
            return false;
        }
    }
    return true;
}

std::string Escaped(const std::vector<UCHAR>& data)
{
    std::string text;
    for (UCHAR c : data) {
        switch (c) {
        case '\r':
            text += "\\r";
            break;
        case '\n':
            text += "\\n";
            break;
        case '\t':
            text += "\\t";
            break;
        // Backslash and quote are escaped too, so a data backslash followed by n reads \\n and
        // cannot be taken for a line feed.
        case '\\':
            text += "\\\\";
            break;
        case '"':
            text += "\\\"";
            break;
        default:
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::string BytesText(ULONGLONG bytes) { return std::to_string(bytes) + " bytes"; }

// The parts of a result an expectation names, written the same way for both.
std::string Describe(NTSTATUS status, std::optional<ULONGLONG> bytes, const std::vector<UCHAR>* data,
                     size_t dataLimit)
{
    std::string text = StatusName(status);
    if (bytes) {
        text += " " + BytesText(*bytes);
    }
    if (data != nullptr) {
        text += " " + DataText(*data, dataLimit);
    }
    return text;
}

size_t FirstDifference(const std::vector<UCHAR>& a, const std::vector<UCHAR>& b)
{
    // Stops at the end of the shorter vector: 01 02 against 01 02 03 gives 2, the shorter length.
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) {
        ++i;
    }
    return i;
}

}  // namespace

std::string StatusText(NTSTATUS status)
{
    char code[16];
    std::snprintf(code, sizeof(code), "0x%08X", static_cast<unsigned>(status));
    return StatusName(status) + " (" + code + ")";
}

std::string DataText(const std::vector<UCHAR>& data, size_t limit)
{
    // Five bytes 41 42 43 44 45 with a limit of 2 read `x:4142 "AB" ... (+3 bytes)`. Only the
    // shown bytes decide whether the text part appears, so a binary byte past the limit does not
    // suppress it.
    const bool cut = data.size() > limit;
    const std::vector<UCHAR> shown = cut ? std::vector<UCHAR>(data.begin(), data.begin() + limit) : data;
    std::string text = "x:";
    for (UCHAR c : shown) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02X", c);
        text += digits;
    }
    // Printable holds for an empty vector, so without the first test empty data would read `x: ""`
    // instead of `x:`.
    if (!shown.empty() && Printable(shown)) {
        text += " \"" + Escaped(shown) + "\"";
    }
    if (cut) {
        text += " ... (+" + std::to_string(data.size() - limit) + " bytes)";
    }
    return text;
}

std::string ResultLine(size_t line, std::string_view command, const ActionResult& result, size_t dataLimit)
{
    std::string text = std::to_string(line) + ": " + std::string(command) + " -> " + StatusText(result.status) + " " +
                       BytesText(result.bytes);
    if (!result.data.empty()) {
        text += " " + DataText(result.data, dataLimit);
    }
    if (!result.note.empty()) {
        text += "; " + result.note;
    }
    return text;
}

std::string FailLine(std::string_view file, size_t line, std::string_view message)
{
    return "FAIL " + std::string(file) + ":" + std::to_string(line) + ": " + std::string(message);
}

std::optional<std::string> ParseExpected(std::span<const Token> tokens, Expected* expected)
{
    if (tokens.empty()) {
        return "'=>' needs an expected status";
    }
    // The expectation is filled while the tokens are read, so after an error it may be partly set
    // and must not be used.
    if (auto error = ConvertStatus(tokens[0], &expected->status)) {
        return "after '=>': " + *error;
    }
    size_t next = 1;
    ULONGLONG bytes = 0;
    // Count and data are both optional, but their order is fixed: a number after the data is left
    // over and refused below.
    if (next < tokens.size() && tokens[next].kind == TokenKind::Word && ParseNumber(tokens[next].text, &bytes)) {
        expected->bytes = bytes;
        ++next;
    }
    if (next < tokens.size() && (tokens[next].kind == TokenKind::Quoted || tokens[next].kind == TokenKind::HexData)) {
        expected->data = tokens[next].bytes;
        ++next;
    }
    if (next < tokens.size()) {
        return "after '=>': unexpected '" + tokens[next].text + "' (expected STATUS [BYTES] [DATA])";
    }
    // A count of 4 beside three bytes of data contradicts itself and is refused here, before
    // anything runs.
    if (expected->bytes && expected->data && *expected->bytes != expected->data->size()) {
        return "after '=>': " + std::to_string(*expected->bytes) + " bytes expected but the data has " +
               std::to_string(expected->data->size());
    }
    return std::nullopt;
}

std::optional<std::string> CheckExpected(const Expected& expected, const ActionResult& result, size_t dataLimit)
{
    const bool statusHolds = expected.status == result.status;
    // A part the expectation does not name holds whatever the result has there.
    const bool bytesHold = !expected.bytes || *expected.bytes == result.bytes;
    const bool dataHolds = !expected.data || *expected.data == result.data;
    if (statusHolds && bytesHold && dataHolds) {
        return std::nullopt;
    }
    const std::optional<ULONGLONG> gotBytes = expected.bytes ? std::optional<ULONGLONG>(result.bytes) : std::nullopt;
    std::string text = "expected " +
                       Describe(expected.status, expected.bytes, expected.data ? &*expected.data : nullptr, dataLimit) +
                       ", got " + Describe(result.status, gotBytes, expected.data ? &result.data : nullptr, dataLimit);
    // dataHolds can be false only when expected.data is set, so the dereference is valid. The
    // offset counts from 0 over the whole data, even past dataLimit.
    if (!dataHolds) {
        text += " (the data differs from byte " + std::to_string(FirstDifference(*expected.data, result.data)) + ")";
    }
    return text;
}

}  // namespace vxa::tools
