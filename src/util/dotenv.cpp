/*
 * Finds the nearest .env file from the working directory upwards, parses it in one pass and sets
 * its entries in the process environment. The parser's methods share one cursor, pos_, and each
 * moves it past what it has read. Finished entries collect in out_, where "${NAME}" is looked up,
 * so a reference sees only definitions above it. The first malformed entry ends the parse, yet the
 * entries before it still take effect and the trouble is returned beside them. load_dotenv changes
 * the environment through setenv, so it belongs before other threads that read it.
 */
#include "util/dotenv.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace velmora::util {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

// Holds a view of the text and a reference to the look-up, so both must outlive it. It serves one
// run, as run() moves the collected entries out.
class Parser {
public:
    Parser(std::string_view text, const EnvGet& env) : s_(text), env_(env) {
        // A UTF-8 byte order mark is stepped over; it cannot start a name, so the first entry
        // would be refused.
        if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    }

    DotenvText run() {
        DotenvText result;
        while (!at_end()) {
            skip_blanks();
            if (at_end()) break;
            char c = peek();
            if (c == '\n' || c == '\r' || c == '#') {
                skip_line();
                continue;
            }
            // Kept so that the trouble names the line where the entry begins; an unclosed quote is
            // noticed only at the end of the text.
            const std::size_t start = pos_;
            auto entry = parse_entry();
            if (!entry) {
                // Malformed: keep what came before, drop the rest.
                result.stop = DotenvStop{line_of(start), why_};
                break;
            }
            out_.push_back(std::move(*entry));
        }
        result.entries = std::move(out_);
        return result;
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }
    std::size_t line_of(std::size_t at) const {
        return 1 + static_cast<std::size_t>(std::count(s_.begin(), s_.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    }
    // The returned nullopt converts to the caller's optional. why_ is only a view, so pass text
    // that lasts, such as the literals used here.
    std::nullopt_t refuse(std::string_view why) {
        why_ = why;
        return std::nullopt;
    }
    char peek() const { return s_[pos_]; }
    void skip_blanks() {
        while (!at_end() && is_blank(peek())) ++pos_;
    }
    void skip_line() {
        while (!at_end() && peek() != '\n') ++pos_;
        if (!at_end()) ++pos_;
    }
    // After a value: only blanks, a comment or the end of the line may follow.
    bool finish_line() {
        skip_blanks();
        if (at_end()) return true;
        char c = peek();
        if (c == '#' || c == '\n' || c == '\r') {
            // A carriage return counts as a line end only before a newline or at the end of the
            // text.
            if (c == '\r' && !(pos_ + 1 >= s_.size() || s_[pos_ + 1] == '\n')) return false;
            skip_line();
            return true;
        }
        return false;
    }

    std::optional<DotenvEntry> parse_entry() {
        // "export" is a prefix only when a blank follows, so "exported=1" and "export=1" remain
        // ordinary names.
        if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && is_blank(s_[pos_ + 6])) {
            pos_ += 6;
            skip_blanks();
        }
        std::size_t start = pos_;
        if (at_end() || !is_key_start(peek())) return refuse("not a NAME=value line");
        while (!at_end() && is_key_char(peek())) ++pos_;
        std::string key(s_.substr(start, pos_ - start));
        skip_blanks();
        if (at_end() || peek() != '=') return refuse("not a NAME=value line");
        ++pos_;
        skip_blanks();
        std::optional<std::string> value;
        if (!at_end() && peek() == '\'') {
            value = single_quoted();
        } else if (!at_end() && peek() == '"') {
            value = double_quoted();
        } else {
            value = unquoted();
        }
        // Only the quoted forms can come back empty-handed; unquoted() always gives a value, if an
        // empty one.
        if (!value) return refuse("unclosed quote");
        if (!finish_line()) return refuse("text after the value");
        return DotenvEntry{std::move(key), std::move(*value)};
    }

    // Everything up to the next single quote is taken as it stands, newlines included, with no
    // escapes and no "${NAME}".
    std::optional<std::string> single_quoted() {
        ++pos_;
        auto end = s_.find('\'', pos_);
        if (end == std::string_view::npos) return std::nullopt;
        std::string v(s_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return v;
    }

    std::optional<std::string> double_quoted() {
        ++pos_;
        std::string v;
        while (!at_end()) {
            char c = peek();
            if (c == '"') {
                ++pos_;
                return v;
            }
            // Handled before the '$' test, so "\${A}" yields the plain text "${A}". A backslash
            // that ends the text has nothing to escape and falls through to the unclosed quote.
            if (c == '\\' && pos_ + 1 < s_.size()) {
                char e = s_[pos_ + 1];
                pos_ += 2;
                switch (e) {
                case 'n': v += '\n'; break;
                case 'r': v += '\r'; break;
                case 't': v += '\t'; break;
                case '"': v += '"'; break;
                case '\\': v += '\\'; break;
                case '$': v += '$'; break;
                default:  // unknown escapes stay as written
                    v += '\\';
                    v += e;
                }
                continue;
            }
            // When nothing was expanded the cursor has not moved, and the '$' is kept as an
            // ordinary character, as in "$5" or "$NAME".
            if (c == '$' && expand_into(v)) continue;
            v += c;
            ++pos_;
        }
        return std::nullopt;  // no closing quote
    }

    // Reads to the end of the line or to a comment. Backslashes and quotes inside the value are
    // plain characters here. "A=b #c" gives "b", because the blank before the comment is trimmed
    // at the end, and "A=#c" gives an empty value.
    std::optional<std::string> unquoted() {
        std::string v;
        while (!at_end()) {
            char c = peek();
            if (c == '\n' || c == '\r') break;
            // A comment needs a blank before it, so "a#b" keeps its hash.
            if (c == '#' && (v.empty() || is_blank(v.back()))) break;
            if (c == '$' && expand_into(v)) continue;
            v += c;
            ++pos_;
        }
        while (!v.empty() && is_blank(v.back())) v.pop_back();
        return v;
    }

    // "${NAME}" at the current position: append its value and step over it.
    bool expand_into(std::string& v) {
        // All tests come before v or pos_ is touched, so after false the caller can go on from the
        // same '$'.
        if (s_.substr(pos_).substr(0, 2) != "${") return false;
        auto close = s_.find('}', pos_ + 2);
        if (close == std::string_view::npos) return false;
        std::string_view name = s_.substr(pos_ + 2, close - pos_ - 2);
        if (name.empty() || !is_key_start(name.front())) return false;
        // The search for '}' may run past the end of the line; a newline is no name character, so
        // such a match is refused here.
        for (char c : name) {
            if (!is_key_char(c)) return false;
        }
        v += lookup(name);
        pos_ = close + 1;
        return true;
    }

    // The value the variable will have after loading: the environment wins
    // over the file, and within the file the first definition wins.
    std::string lookup(std::string_view name) const {
        // After "A=1", "B=${A}2" gives "12", unless the environment has its own A. An unknown name
        // gives an empty text.
        if (auto e = env_(name)) return *e;
        for (const auto& entry : out_) {
            if (entry.key == name) return entry.value;
        }
        return {};
    }

    std::string_view s_;
    const EnvGet& env_;
    std::size_t pos_ = 0;
    std::vector<DotenvEntry> out_;
    std::string_view why_; // of the entry that did not parse
};

} // namespace

DotenvText read_dotenv(std::string_view text, const EnvGet& env) { return Parser(text, env).run(); }

// Drops the stop mark, so the caller cannot tell a file cut short from a complete one.
std::vector<DotenvEntry> parse_dotenv(std::string_view text, const EnvGet& env) {
    return read_dotenv(text, env).entries;
}

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
    std::error_code ec;
    std::filesystem::path dir = start;
    while (true) {
        auto candidate = dir / ".env";
        // The error_code form does not throw: a directory that cannot be examined counts as having
        // no file, and the search goes on above it.
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        auto parent = dir.parent_path();
        // The root is its own parent, and a relative path runs out into an empty one; without both
        // tests the loop would not end.
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = parent;
    }
}

std::optional<DotenvTrouble> load_dotenv(const EnvGet& env) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    auto file = find_dotenv(cwd);
    if (!file) return std::nullopt;
    // Cleared so that an error read below does not stem from an earlier call; if it is still 0
    // after a failure, the text "read error" is used.
    errno = 0;
    std::ifstream in(*file, std::ios::binary);
    std::string text;
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (!in.is_open() || in.bad()) {
        const int error = errno;
        return DotenvTrouble{*file, std::nullopt, error ? std::strerror(error) : "read error"};
    }
    DotenvText read = read_dotenv(text, env);
    // Overwrite 0 also lets the first of two definitions in the file win, which is the rule
    // lookup() follows when it expands a reference.
    for (const auto& entry : read.entries) {
        // Existing variables win; setenv with overwrite 0 keeps them.
        ::setenv(entry.key.c_str(), entry.value.c_str(), 0);
    }
    if (read.stop) return DotenvTrouble{*file, read.stop, {}};
    return std::nullopt;
}

} // namespace velmora::util
