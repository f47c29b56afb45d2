// The scenario language's lines as tokens: blanks separate tokens, '#'
// outside quotes starts a comment, "text" carries the escapes \r \n \t \\ \"
// and \xHH, x:HEX is data given as hex digits, and "=>" introduces what an
// action is expected to give.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host/exec.h"
#include "platform/ntdef.h"

namespace vxa::tools {

enum class TokenKind { Word, Quoted, HexData, Arrow };

struct Token {
    TokenKind kind = TokenKind::Word;
    std::string text;          // Word: as written; Quoted: decoded; HexData: as written
    std::vector<UCHAR> bytes;  // Quoted and HexData: the data the token stands for
    size_t column = 0;         // 1-based, for messages
};

struct LexError {
    size_t column;
    std::string reason;
};

struct LexedLine {
    std::vector<Token> tokens;
    std::string code;  // the line without its comment, trimmed
    std::optional<LexError> error;
};

LexedLine Lex(std::string_view line);

// Numbers: decimal or 0x hexadecimal, the whole token.
bool ParseNumber(std::string_view text, ULONGLONG* value);
// Durations: a decimal number (with an optional fraction) and a unit, ms or
// s: "20ms", "1.1s". Rounded to whole 100-nanosecond ticks.
bool ParseDuration(std::string_view text, Ticks* value);

}  // namespace vxa::tools
