#pragma once
// ECMA-262 regular expressions (the Unicode-mode grammar JSON Schema
// patterns are written in), matched over code points.
//
// Matching simulates the automaton breadth-first (no backtracking), so time
// grows linearly with the instance and the C++ stack depth does not depend on
// the instance at all: no pattern/instance pair can hang or overflow the
// server. Lookahead and lookbehind are supported (each answer is memoised per
// position); backreferences are parsed but cannot be matched this way, so a
// pattern that uses one does not compile for matching.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velmora::schema {

struct RegexProgram;

class Regex {
public:
    // Parses and compiles `pattern`; the error text names the problem. An
    // escaped ASCII punctuation character stands for itself ("\\-"), which
    // strict Unicode mode (is_valid_regex) refuses.
    [[nodiscard]] static std::expected<Regex, std::string> compile(std::string_view pattern);
    // Whether the pattern matches anywhere in `subject` (UTF-8; invalid
    // bytes count as U+FFFD). Safe to call from several threads.
    bool search(std::string_view subject) const;

private:
    std::shared_ptr<const RegexProgram> prog_;
};

// Whether `pattern` is a syntactically valid ECMA-262 (Unicode mode)
// regular expression, backreferences included.
bool is_valid_regex(std::string_view pattern);

// The scalars of a UTF-8 text, shared with the format checks.
std::u32string decode_utf8(std::string_view s);

} // namespace velmora::schema
