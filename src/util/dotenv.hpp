#pragma once
// The optional ".env" file: KEY=VALUE lines that add variables the
// environment lacks. Loading never fails loudly: logging is not installed yet
// when it runs, and a broken or missing file must not stop the start.
//
// Syntax, line by line:
//   # a comment                 blank lines and full-line comments are skipped
//   export KEY=value            "export " is optional
//   KEY=value # note            unquoted: trimmed, " #" starts a comment
//   KEY='literal $x \n'         single quotes: taken as written
//   KEY="a\nb \"q\" ${HOME}"    double quotes: \n \r \t \" \\ \$ escapes
//   KEY=${OTHER}/x              ${NAME} expands in unquoted and double-quoted
//                               values (environment first, then earlier lines)
// Quoted values may span lines. Keys are letters, digits, "_" and "."
// (not starting with a digit). A UTF-8 byte-order mark is skipped. The first
// line that does not parse ends the file; the lines before it still count.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::util {

struct DotenvEntry {
    std::string key;
    std::string value;
    bool operator==(const DotenvEntry&) const = default;
};

using EnvGet = std::function<std::optional<std::string>(std::string_view name)>;

// The entries of a file's text up to the first malformed line. `env` answers
// ${NAME} expansions for variables set outside the file.
std::vector<DotenvEntry> parse_dotenv(std::string_view text, const EnvGet& env);

// The first ".env" in `start` or its nearest ancestor that has one.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Find the file from the working directory, read it and set each variable
// that the environment does not hold yet; `env` is the environment as it
// is, for the expansions. Silent on every failure.
void load_dotenv(const EnvGet& env);

} // namespace velmora::util
