// Command arguments as a command's table entry declares them, and the one
// matcher that checks a line's tokens against the declaration.
//
// Positional parameters come in order; an optional one is skipped when the
// token does not fit it. Keyword parameters ("nth N", "/v NAME", the flag
// "/f") may stand anywhere after the command's words.
#pragma once

#include <any>
#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tools/lexer.h"

namespace vxa::tools {

enum class ArgType {
    Word,        // a bare word
    Text,        // a bare word or a quoted string
    Any,         // a word, a quoted string or x:HEX data
    Number,      // decimal or 0x hexadecimal
    Status,      // a status by platform name (STATUS_TIMEOUT) or number
    Version,     // MAJOR.MINOR.BUILD
    Duration,    // 20ms, 1.1s
    Assignment,  // NAME=NUMBER
    Choice,      // one of the words listed in Param::choices ("on|off")
    Rest,        // all remaining tokens: one quoted string, or the words joined by blanks
    Flag,        // a keyword that stands alone
};

enum class Presence { Required, Optional, Repeated, AnyNumber };

struct Param {
    std::string_view name;  // shown in usage; for keyword parameters the keyword itself
    ArgType type;
    Presence presence = Presence::Required;
    bool keyword = false;
    std::string_view choices = {};
    std::string_view valueName = {};  // keyword parameters: what follows the keyword, for usage
};

struct ArgValue {
    Token token;
    ULONGLONG number = 0;  // Number; Assignment's value
    NTSTATUS status = 0;
    Ticks duration = 0;
    std::string name;  // Assignment's NAME
    std::array<ULONG, 3> version{};
};

class Args {
public:
    bool Has(std::string_view name) const;
    const ArgValue& Get(std::string_view name) const;  // the first value; the name must be present
    const std::vector<ArgValue>& All(std::string_view name) const;
    void Add(std::string_view name, ArgValue value);

    // What a command's parse-time step worked out (a registry value, a file's text).
    std::any prepared;

private:
    std::map<std::string, std::vector<ArgValue>, std::less<>> values_;
};

// Returns an error text, or nothing with *args filled.
std::optional<std::string> MatchArgs(std::span<const Param> params, std::span<const Token> tokens, Args* args);

// "fail CALL [STATUS] [nth N] [times N] [ARG=VALUE]"
std::string Usage(std::string_view words, std::span<const Param> params);

// Token conversions the matcher uses, also for what follows "=>".
std::optional<std::string> ConvertStatus(const Token& token, NTSTATUS* status);
// The name closest to a mistyped word (case ignored, a few edits away at
// most, scaled to the word's length), for "did you mean ...?".
std::optional<std::string> ClosestName(std::string_view word, std::span<const std::string_view> names);
// " (did you mean 'X'?)" or nothing.
std::string DidYouMean(std::string_view word, std::span<const std::string_view> names);

// A trace level: 0 to 255, or critical, error, warning, information, verbose.
std::optional<UCHAR> ParseTraceLevel(std::string_view text);

}  // namespace vxa::tools
