#include "util/dotenv.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace velmora::util {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9') || c == '.'; }

class Parser {
public:
    Parser(std::string_view text, const EnvGet& env) : s_(text), env_(env) {
        if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    }

    std::vector<DotenvEntry> run() {
        while (!at_end()) {
            skip_blanks();
            if (at_end()) break;
            char c = peek();
            if (c == '\n' || c == '\r' || c == '#') {
                skip_line();
                continue;
            }
            auto entry = parse_entry();
            if (!entry) break;  // malformed: keep what came before, drop the rest
            out_.push_back(std::move(*entry));
        }
        return std::move(out_);
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }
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
            if (c == '\r' && !(pos_ + 1 >= s_.size() || s_[pos_ + 1] == '\n')) return false;
            skip_line();
            return true;
        }
        return false;
    }

    std::optional<DotenvEntry> parse_entry() {
        if (s_.substr(pos_).starts_with("export") && pos_ + 6 < s_.size() && is_blank(s_[pos_ + 6])) {
            pos_ += 6;
            skip_blanks();
        }
        std::size_t start = pos_;
        if (at_end() || !is_key_start(peek())) return std::nullopt;
        while (!at_end() && is_key_char(peek())) ++pos_;
        std::string key(s_.substr(start, pos_ - start));
        skip_blanks();
        if (at_end() || peek() != '=') return std::nullopt;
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
        if (!value || !finish_line()) return std::nullopt;
        return DotenvEntry{std::move(key), std::move(*value)};
    }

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
            if (c == '$' && expand_into(v)) continue;
            v += c;
            ++pos_;
        }
        return std::nullopt;  // no closing quote
    }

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
        if (s_.substr(pos_).substr(0, 2) != "${") return false;
        auto close = s_.find('}', pos_ + 2);
        if (close == std::string_view::npos) return false;
        std::string_view name = s_.substr(pos_ + 2, close - pos_ - 2);
        if (name.empty() || !is_key_start(name.front())) return false;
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
};

} // namespace

std::vector<DotenvEntry> parse_dotenv(std::string_view text, const EnvGet& env) { return Parser(text, env).run(); }

std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start) {
    std::error_code ec;
    std::filesystem::path dir = start;
    while (true) {
        auto candidate = dir / ".env";
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
        auto parent = dir.parent_path();
        if (parent.empty() || parent == dir) return std::nullopt;
        dir = parent;
    }
}

void load_dotenv(const EnvGet& env) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) return;
    auto file = find_dotenv(cwd);
    if (!file) return;
    std::ifstream in(*file, std::ios::binary);
    if (!in) return;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return;
    for (const auto& entry : parse_dotenv(text, env)) {
        // Existing variables win; setenv with overwrite 0 keeps them.
        ::setenv(entry.key.c_str(), entry.value.c_str(), 0);
    }
}

} // namespace velmora::util
