// What the runner prints: result lines of actions, what "=>" expects and
// how a mismatch reads, and data as hex and (where printable) as text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ntdef.h"
#include "tools/lexer.h"

namespace vxa::tools {

struct ActionResult {
    NTSTATUS status = STATUS_SUCCESS;
    ULONGLONG bytes = 0;
    std::vector<UCHAR> data;
    std::string note;  // what else the action reports ("prepare-hardware ..., D0 entry ...")
};

// "=> STATUS [N] [DATA]"
struct Expected {
    NTSTATUS status = STATUS_SUCCESS;
    std::optional<ULONGLONG> bytes;
    std::optional<std::vector<UCHAR>> data;
};

// How many data bytes a result line shows unless told otherwise.
inline constexpr size_t kDefaultDataBytes = 32;
inline constexpr size_t kAllData = static_cast<size_t>(-1);

// "STATUS_TIMEOUT (0x00000102)"
std::string StatusText(NTSTATUS status);
// `x:0D0A "\r\n"`: hex always, the text too when every byte is printable
// (or CR, LF, tab). Beyond `limit` bytes only the first ones are shown, then
// "... (+N bytes)".
std::string DataText(const std::vector<UCHAR>& data, size_t limit = kAllData);
// "LINE: COMMAND -> STATUS (0xXXXXXXXX) N bytes [data][; note]"
std::string ResultLine(size_t line, std::string_view command, const ActionResult& result,
                       size_t dataLimit = kAllData);
// "FAIL file:line: message"
std::string FailLine(std::string_view file, size_t line, std::string_view message);

// The tokens after "=>". Returns an error text.
std::optional<std::string> ParseExpected(std::span<const Token> tokens, Expected* expected);
// Nothing when the result meets the expectation, else "expected ..., got ...";
// data that differs is shown up to dataLimit bytes with the first offset
// where it differs.
std::optional<std::string> CheckExpected(const Expected& expected, const ActionResult& result,
                                         size_t dataLimit = kAllData);

}  // namespace vxa::tools
