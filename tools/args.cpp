/*
 * Checks the tokens of one command line against the parameters its command declares and turns them
 * into typed values. MatchArgs drives the work: it tries tokens against parameters through
 * Convert, stores the results in Args under the parameter's name, and ends by looking for what is
 * still missing. Converters return an error text on failure and an empty optional on success, so a
 * mismatch can be reported or passed over. The other functions serve messages and options: a usage
 * line built from the same declarations, suggestions for mistyped names, and trace levels.
 */
#include "tools/args.h"

#include <algorithm>
#include <cctype>

#include "platform/host/text.h"
#include "platform/tracefacility.h"

namespace vxa::tools {
namespace {

std::string Quote(const Token& token) { return "'" + token.text + "'"; }

std::optional<std::string> ConvertVersion(const Token& token, std::array<ULONG, 3>* version)
{
    std::string_view rest = token.text;
    for (size_t part = 0; part < 3; ++part) {
        const size_t dot = part < 2 ? rest.find('.') : std::string_view::npos;
        if (part < 2 && dot == std::string_view::npos) {
            break;
        }
        ULONGLONG value = 0;
        const std::string_view digits = rest.substr(0, dot);
        // ParseNumber also takes 0x forms, so the digit check comes first to keep 0x1.0.0 from
        // passing as a version.
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos ||
            !ParseNumber(digits, &value) || value > 0xFFFFFFFFull) {
            break;
        }
        (*version)[part] = static_cast<ULONG>(value);
        if (part == 2) {
            return std::nullopt;
        }
        rest.remove_prefix(dot + 1);
    }
    return "expected a version MAJOR.MINOR.BUILD, not " + Quote(token);
}

std::optional<std::string> Convert(const Param& param, const Token& token, ArgValue* value)
{
    // The token is stored before any check because Word, Text, Any and Choice have no result
    // besides it; the other types also fill a field of their own.
    value->token = token;
    if (token.kind == TokenKind::Arrow) {
        return "unexpected '=>'";
    }
    const bool word = token.kind == TokenKind::Word;
    switch (param.type) {
    case ArgType::Word:
    case ArgType::Flag:
        return word ? std::nullopt : std::optional<std::string>("expected a word, not " + Quote(token));
    case ArgType::Text:
        return token.kind != TokenKind::HexData ? std::nullopt
                                                 : std::optional<std::string>("expected text, not " + Quote(token));
    case ArgType::Any:
    case ArgType::Rest:
        return std::nullopt;
    case ArgType::Number:
        if (!word || !ParseNumber(token.text, &value->number)) {
            return "expected a number (decimal or 0x), not " + Quote(token);
        }
        return std::nullopt;
    case ArgType::Status:
        return ConvertStatus(token, &value->status);
    case ArgType::Version:
        return word ? ConvertVersion(token, &value->version)
                    : std::optional<std::string>("expected a version MAJOR.MINOR.BUILD, not " + Quote(token));
    case ArgType::Duration:
        if (!word || !ParseDuration(token.text, &value->duration)) {
            return "expected a duration such as 20ms or 1.1s, not " + Quote(token);
        }
        return std::nullopt;
    case ArgType::Assignment: {
        // The split is at the first '=', so A=B=3 would need B=3 to be a number and is refused. A
        // token that starts with '=' has no name and is refused as well.
        const size_t equals = token.text.find('=');
        if (!word || equals == 0 || equals == std::string::npos ||
            !ParseNumber(std::string_view(token.text).substr(equals + 1), &value->number)) {
            return "expected NAME=NUMBER, not " + Quote(token);
        }
        value->name = token.text.substr(0, equals);
        return std::nullopt;
    }
    case ArgType::Choice: {
        // Walks the list one choice at a time: for "on|off" and the token off, the first round
        // compares on, drops it with its bar, and the second compares off. A quoted token skips
        // the loop and gets the error.
        std::string_view choices = param.choices;
        while (word) {
            const size_t bar = choices.find('|');
            if (choices.substr(0, bar) == token.text) {
                return std::nullopt;
            }
            if (bar == std::string_view::npos) {
                break;
            }
            choices.remove_prefix(bar + 1);
        }
        return "expected " + std::string(param.choices) + ", not " + Quote(token);
    }
    }
    return "unsupported argument type";
}

// All remaining tokens as one value: a single quoted string stays quoted.
ArgValue JoinRest(std::span<const Token> tokens)
{
    // Needs at least one token, since front() is read either way. A joined value is a new token
    // that keeps the column of the first one.
    ArgValue value;
    if (tokens.size() == 1) {
        value.token = tokens.front();
        return value;
    }
    value.token.column = tokens.front().column;
    for (const Token& token : tokens) {
        value.token.text += (value.token.text.empty() ? "" : " ") + token.text;
    }
    return value;
}

// The result points into params and lives as long as the declaration does. A quoted string is
// never a keyword, so quoting a word that looks like one leaves it to the positional parameters.
const Param* FindKeyword(std::span<const Param> params, const Token& token)
{
    if (token.kind != TokenKind::Word) {
        return nullptr;
    }
    for (const Param& param : params) {
        if (param.keyword && param.name == token.text) {
            return &param;
        }
    }
    return nullptr;
}

// Both kinds may hold several values; they differ in that Repeated must get at least one.
bool Repeats(const Param& param) { return param.presence == Presence::Repeated || param.presence == Presence::AnyNumber; }

}  // namespace

bool Args::Has(std::string_view name) const { return values_.find(name) != values_.end(); }

// An absent name gives the empty list, whose front() is undefined, so ask Has first for a
// parameter that may be left out.
const ArgValue& Args::Get(std::string_view name) const { return All(name).front(); }

const std::vector<ArgValue>& Args::All(std::string_view name) const
{
    // One shared empty list lets callers loop over an absent name and still get a reference that
    // stays valid.
    static const std::vector<ArgValue> none;
    auto found = values_.find(name);
    return found == values_.end() ? none : found->second;
}

void Args::Add(std::string_view name, ArgValue value) { values_[std::string(name)].push_back(std::move(value)); }

std::optional<std::string> ConvertStatus(const Token& token, NTSTATUS* status)
{
    ULONGLONG number = 0;
    // Statuses such as 0xC0000001 exceed the largest positive NTSTATUS, so the number is limited
    // to 32 bits and cast through ULONG to keep its bit pattern.
    if (token.kind == TokenKind::Word && ParseNumber(token.text, &number) && number <= 0xFFFFFFFFull) {
        *status = static_cast<NTSTATUS>(static_cast<ULONG>(number));
        return std::nullopt;
    }
    if (token.kind == TokenKind::Word && StatusFromName(token.text, status)) {
        return std::nullopt;
    }
    return "expected a status name or number, not " + Quote(token);
}

namespace {

bool SameLetter(char a, char b)
{
    // tolower is undefined for negative values, which a plain char can hold, hence the casts.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

// Insertions, deletions, substitutions and swaps of neighbours, one each.
size_t EditDistance(std::string_view a, std::string_view b)
{
    // d[i][j] is the cost of turning the first i letters of a into the first j of b. The swap case
    // below looks back two rows and columns, which is why the whole table is kept: laod becomes
    // load at cost 1, not 2.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (SameLetter(a[i - 1], b[j - 1]) ? 0 : 1)});
            if (i > 1 && j > 1 && SameLetter(a[i - 1], b[j - 2]) && SameLetter(a[i - 2], b[j - 1])) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

}  // namespace

std::optional<std::string> ClosestName(std::string_view word, std::span<const std::string_view> names)
{
    const size_t allowed = word.size() <= 3 ? 1 : word.size() <= 8 ? 2 : 3;
    std::optional<std::string> best;
    // Starting one above the limit lets the strict comparison accept distances up to the limit
    // itself. On a tie the earlier name stays.
    size_t bestDistance = allowed + 1;
    for (std::string_view name : names) {
        const size_t distance = EditDistance(word, name);
        if (distance < bestDistance) {
            bestDistance = distance;
            best = std::string(name);
        }
    }
    return best;
}

std::string DidYouMean(std::string_view word, std::span<const std::string_view> names)
{
    const std::optional<std::string> closest = ClosestName(word, names);
    return closest ? " (did you mean '" + *closest + "'?)" : "";
}

std::optional<UCHAR> ParseTraceLevel(std::string_view text)
{
    struct LevelName {
        std::string_view name;
        UCHAR level;
    };
    static constexpr LevelName kLevels[] = {
        {"critical", TRACE_LEVEL_CRITICAL},       {"error", TRACE_LEVEL_ERROR},
        {"warning", TRACE_LEVEL_WARNING},         {"information", TRACE_LEVEL_INFORMATION},
        {"verbose", TRACE_LEVEL_VERBOSE},
    };
    ULONGLONG number = 0;
    // Numbers are tried before names, so 256 is refused here and never looked up. Names must match
    // in case.
    if (ParseNumber(text, &number)) {
        return number <= 0xFF ? std::optional<UCHAR>(static_cast<UCHAR>(number)) : std::nullopt;
    }
    for (const LevelName& entry : kLevels) {
        if (entry.name == text) {
            return entry.level;
        }
    }
    return std::nullopt;
}

std::optional<std::string> MatchArgs(std::span<const Param> params, std::span<const Token> tokens, Args* args)
{
    std::vector<const Param*> positional;
    for (const Param& param : params) {
        if (!param.keyword) {
            positional.push_back(&param);
        }
    }
    size_t next = 0;  // the positional parameter the next token may fill
    for (size_t i = 0; i < tokens.size(); ++i) {
        const Token& token = tokens[i];
        // Keywords come before positional parameters, so a bare word equal to a keyword never
        // fills a positional one.
        if (const Param* keyword = FindKeyword(params, token)) {
            if (args->Has(keyword->name) && !Repeats(*keyword)) {
                return Quote(token) + " given twice";
            }
            ArgValue value;
            if (keyword->type == ArgType::Flag) {
                value.token = token;
            } else if (i + 1 >= tokens.size()) {
                // The token after a keyword is its value even if it spells another keyword, and
                // ++i below keeps the loop from reading it again.
                return Quote(token) + " needs a value";
            } else if (auto error = Convert(*keyword, tokens[++i], &value)) {
                return std::string(keyword->name) + ": " + *error;
            }
            args->Add(keyword->name, std::move(value));
            continue;
        }
        std::optional<std::string> firstMismatch;
        bool placed = false;
        // Tries the token on one positional parameter after another. With an optional Status
        // before an Assignment, A=3 fails as a status, moves past it and is stored as A with
        // number 3. A parameter passed over is not tried again for later tokens.
        while (next < positional.size() && !placed) {
            const Param& param = *positional[next];
            // Rest swallows everything from this token on, words that look like keywords included.
            if (param.type == ArgType::Rest) {
                args->Add(param.name, JoinRest(tokens.subspan(i)));
                return std::nullopt;
            }
            ArgValue value;
            auto error = Convert(param, token, &value);
            if (!error) {
                args->Add(param.name, std::move(value));
                placed = true;
                // A repeating parameter stays current, so the next token is offered to it first.
                next += Repeats(param) ? 0 : 1;
                continue;
            }
            // A Repeated parameter may be left behind only once it holds a value.
            const bool mayBeSkipped = param.presence == Presence::Optional || param.presence == Presence::AnyNumber ||
                                      (param.presence == Presence::Repeated && args->Has(param.name));
            if (!mayBeSkipped) {
                return std::string(param.name) + ": " + *error;
            }
            // Keeps the complaint of the first parameter passed over, to explain the token if
            // nothing later takes it.
            firstMismatch = firstMismatch.value_or(std::string(param.name) + ": " + *error);
            ++next;
        }
        if (!placed) {
            return "unexpected " + Quote(token) + (firstMismatch ? " (" + *firstMismatch + ")" : "");
        }
    }
    // Tokens may run out before every parameter had its turn, and keywords have no turn at all, so
    // presence is checked over the full declaration.
    for (const Param& param : params) {
        const bool required = param.presence == Presence::Required || param.presence == Presence::Repeated;
        if (required && !args->Has(param.name)) {
            return "missing " + std::string(param.name);
        }
    }
    return std::nullopt;
}

std::string Usage(std::string_view words, std::span<const Param> params)
{
    std::string usage(words);
    for (const Param& param : params) {
        // A Choice shows its words in place of its name. An optional keyword nth with value name N
        // becomes [nth N], and an AnyNumber parameter X becomes [X...].
        std::string piece(param.type == ArgType::Choice ? param.choices : param.name);
        if (param.keyword && param.type != ArgType::Flag) {
            piece += " " + std::string(param.valueName.empty() ? "VALUE" : param.valueName);
        }
        if (Repeats(param)) {
            piece += "...";
        }
        if (param.presence == Presence::Optional || param.presence == Presence::AnyNumber) {
            piece = "[" + piece + "]";
        }
        usage += " " + piece;
    }
    return usage;
}

}  // namespace vxa::tools
