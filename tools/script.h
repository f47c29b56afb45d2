// A scenario script, parsed whole before it runs: one command per line with
// its arguments checked against the command's table entry, and what "=>"
// expects of an action.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/args.h"
#include "tools/report.h"

namespace vxa::tools {

struct CommandSpec;

struct Command {
    size_t line = 0;
    std::string text;  // as written, without "=> ..." and the comment
    const CommandSpec* definition = nullptr;
    Args args;
    std::optional<Expected> expected;
};

struct ParseError {
    std::string file;
    size_t line = 0;  // 0: the file as a whole
    std::string reason;
    std::string Text() const;  // "file:line: reason"
};

struct Script {
    std::string file;              // as named on the command line, for messages
    std::filesystem::path folder;  // paths inside the script are relative to it
    std::vector<Command> commands;
    std::vector<ParseError> errors;
};

// A script's text may begin with a UTF-8 byte-order mark; it is skipped.
Script ParseScript(std::string_view source, std::string file, std::filesystem::path folder);
// The whole of a file (or pipe) a script is or names, or the reason it cannot
// be read: a folder or a device is refused before anything is read, and
// reading stops after kMaxInputFileBytes.
inline constexpr std::uintmax_t kMaxInputFileBytes = 64u << 20;
std::optional<std::string> ReadInputFile(const std::filesystem::path& path, std::string* contents);
// Reads and parses a file; an unreadable file gives a script with one error.
Script LoadScript(const std::string& path);

}  // namespace vxa::tools
