/*
 * Turns script text into a Script, which holds the commands ready to run and the errors found.
 * LoadScript reads the file and hands its text to ParseScript, which lexes it line by line and
 * lets ParseCommand find the command, match its arguments and read what follows "=>". A bad line
 * adds an error and parsing goes on, so one pass can report several mistakes. A script with errors
 * keeps its good commands, so a caller has to look at the errors before running it.
 */
#include "tools/script.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/commands.h"

namespace vxa::tools {
namespace {

// "unknown command 'expect foo': expect takes fdo, dbgprint, ..."
std::string UnknownCommand(std::span<const Token> tokens)
{
    // There must be at least one token; ParseCommand has already turned away an empty body.
    const std::string& first = tokens.front().text;
    std::string known;
    std::vector<std::string_view> nextWords;
    for (const CommandSpec& definition : Commands()) {
        const std::string_view words = definition.words;
        const size_t blank = words.find(' ');
        if (blank != std::string_view::npos && words.substr(0, blank) == first) {
            // Cuts out the second word: in "expect fdo state" the blanks are at 6 and 10, and 10 -
            // 6 - 1 gives the 3 letters of "fdo". Without a second blank the count becomes huge
            // and substr stops at the end.
            const std::string_view next = words.substr(blank + 1, words.find(' ', blank + 1) - blank - 1);
            // Blank and comma are part of the search so that only whole words match: " dbg," is
            // not found in " dbgprint,".
            if (known.find(" " + std::string(next) + ",") == std::string::npos) {
                known += " " + std::string(next) + ",";
                nextWords.push_back(next);
            }
        }
    }
    std::string shown = first;
    if (tokens.size() > 1) {
        shown += " " + tokens[1].text;
    }
    if (known.empty()) {
        // A mistyped first word: the closest command, by its first word or by its words in full.
        std::vector<std::string_view> names;
        for (const CommandSpec& definition : Commands()) {
            names.push_back(definition.words.substr(0, definition.words.find(' ')));
            names.push_back(definition.words);
        }
        return "unknown command '" + shown + "'" + DidYouMean(first, names);
    }
    // Drops the comma after the last word. The blank known begins with separates it from "takes".
    known.pop_back();
    const std::string hint = tokens.size() > 1 ? DidYouMean(tokens[1].text, nextWords) : "";
    return "unknown command '" + shown + "'" + hint + ": " + first + " takes" + known;
}

std::optional<std::string> ParseCommand(const LexedLine& lexed, const ParseContext& context, Command* command)
{
    std::span<const Token> tokens = lexed.tokens;
    // Without "=>" this ends at tokens.size(): the body is then the whole line, and the later
    // tests of arrow against the size skip the expectation.
    size_t arrow = 0;
    while (arrow < tokens.size() && tokens[arrow].kind != TokenKind::Arrow) {
        ++arrow;
    }
    const std::span<const Token> body = tokens.subspan(0, arrow);
    if (body.empty()) {
        return "'=>' needs a command before it";
    }
    size_t wordCount = 0;
    command->definition = FindCommand(body, &wordCount);
    if (command->definition == nullptr) {
        return UnknownCommand(body);
    }
    const CommandSpec& definition = *command->definition;
    if (auto error = MatchArgs(definition.params, body.subspan(wordCount), &command->args)) {
        return *error + " (usage: " + Usage(definition.words, definition.params) + ")";
    }
    if (arrow < tokens.size()) {
        if (definition.kind != CommandKind::Action) {
            return "'" + std::string(definition.words) + "' is not an action and takes no '=>'";
        }
        Expected expected;
        if (auto error = ParseExpected(tokens.subspan(arrow + 1), &expected)) {
            return error;
        }
        command->expected = expected;
    }
    // Runs after the other checks, so it sees arguments that already match the table entry.
    if (definition.prepare != nullptr) {
        if (auto error = definition.prepare(context, command->args)) {
            return error;
        }
    }
    // The command as written, up to "=>".
    const size_t end = arrow < tokens.size() ? tokens[arrow].column - tokens.front().column : lexed.code.size();
    command->text = lexed.code.substr(0, end);
    while (!command->text.empty() && (command->text.back() == ' ' || command->text.back() == '\t')) {
        command->text.pop_back();
    }
    return std::nullopt;
}

}  // namespace

std::string ParseError::Text() const
{
    return file + (line == 0 ? "" : ":" + std::to_string(line)) + ": " + reason;
}

Script ParseScript(std::string_view source, std::string file, std::filesystem::path folder)
{
    Script script{std::move(file), std::move(folder), {}, {}};
    // The folder parameter has been moved from by now, so the context takes the folder from the
    // script.
    const ParseContext context{script.folder};
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (source.starts_with(byteOrderMark)) {
        source.remove_prefix(byteOrderMark.size());
    }
    size_t lineNumber = 0;
    while (!source.empty()) {
        // Counted before any line is skipped, so blank and bad lines keep the numbers in step with
        // the file.
        ++lineNumber;
        // For a last line without a newline this is npos: the line is all that is left, and source
        // becomes empty and ends the loop.
        const size_t newline = source.find('\n');
        const std::string_view line = source.substr(0, newline);
        source = newline == std::string_view::npos ? std::string_view() : source.substr(newline + 1);

        const LexedLine lexed = Lex(line);
        if (lexed.error) {
            script.errors.push_back(
                {script.file, lineNumber, "column " + std::to_string(lexed.error->column) + ": " + lexed.error->reason});
            continue;
        }
        if (lexed.tokens.empty()) {
            continue;
        }
        Command command;
        command.line = lineNumber;
        if (auto error = ParseCommand(lexed, context, &command)) {
            script.errors.push_back({script.file, lineNumber, *error});
            continue;
        }
        script.commands.push_back(std::move(command));
    }
    return script;
}

std::optional<std::string> ReadInputFile(const std::filesystem::path& path, std::string* contents)
{
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error) {
        return error.message();
    }
    if (std::filesystem::is_directory(status)) {
        return "it is a folder";
    }
    // A pipe is read like a file; a device would never end, or never start.
    if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_fifo(status)) {
        return "it is a device, not a file";
    }
    std::ifstream input(path, std::ios::binary);
    if (!input) {
        return std::strerror(errno);
    }
    std::string text;
    char chunk[1 << 16];
    // The last read usually falls short and fails, yet its bytes count: 70000 bytes arrive as
    // 65536, then 4464, and the next read gets 0 and ends the loop.
    while (input.read(chunk, sizeof chunk) || input.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(input.gcount()));
        // Tested after each chunk, as a pipe has no size to ask for beforehand. The text passes
        // the limit by at most one chunk.
        if (text.size() > kMaxInputFileBytes) {
            return "more than the " + std::to_string(kMaxInputFileBytes) + " bytes a script's file may hold";
        }
    }
    // Tells a read error from the plain end of the file. The caller's string is assigned only
    // after this test, so an error leaves it unchanged.
    if (input.bad()) {
        return std::strerror(errno);
    }
    *contents = std::move(text);
    return std::nullopt;
}

Script LoadScript(const std::string& path)
{
    std::string contents;
    if (auto error = ReadInputFile(path, &contents)) {
        Script script{path, {}, {}, {}};
        script.errors.push_back({path, 0, "cannot read the script: " + *error});
        return script;
    }
    return ParseScript(contents, path, std::filesystem::path(path).parent_path());
}

}  // namespace vxa::tools
