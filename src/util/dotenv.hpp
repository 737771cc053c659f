#pragma once
// The optional ".env" file: KEY=VALUE lines that add variables the
// environment lacks. A broken or missing file never stops the start, but a
// file that is there and is not read to its end says so: the lines it leaves
// out may be the ones that keep the server on loopback. Logging is not
// installed yet when the file is loaded, so the loader hands back what went
// wrong and the start logs it once logging is in place.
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

#include <cstddef>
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

// Where and why the reading of a file's text stopped short.
struct DotenvStop {
    std::size_t line = 0; // 1-based: the line where the entry that does not parse begins
    std::string_view reason; // "unclosed quote", ...
    bool operator==(const DotenvStop&) const = default;
};

struct DotenvText {
    std::vector<DotenvEntry> entries; // those before the first malformed line
    std::optional<DotenvStop> stop;   // set when a malformed line ended the reading
};

// The entries of a file's text up to the first malformed line, and where it
// stopped. `env` answers ${NAME} expansions for variables set outside the
// file.
DotenvText read_dotenv(std::string_view text, const EnvGet& env);
// The entries alone.
std::vector<DotenvEntry> parse_dotenv(std::string_view text, const EnvGet& env);

// The first ".env" in `start` or its nearest ancestor that has one.
std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// What a load could not take in: the file that was found, and either the
// malformed line that ended its reading (nothing after it was read) or why
// the file could not be read at all.
struct DotenvTrouble {
    std::filesystem::path file;
    std::optional<DotenvStop> stop; // unset: the file could not be read
    std::string error;              // why not, when it could not
};

// Find the file from the working directory, read it and set each variable
// that the environment does not hold yet; `env` is the environment as it
// is, for the expansions. No file anywhere is no trouble.
std::optional<DotenvTrouble> load_dotenv(const EnvGet& env);

} // namespace velmora::util
