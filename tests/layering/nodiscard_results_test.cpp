// Every function of src/ that returns std::expected (or one of the aliases
// of it declared with `using X = std::expected<...>`) is [[nodiscard]]:
// GCC 12's std::expected is not, so without the attribute a dropped error
// compiles silently. Checked on the sources themselves: each declaration in
// a header, and each definition in a source file unless a header declares
// that function [[nodiscard]] already. The same checker runs over planted
// sources, so the test is known to fail on a missing attribute.

#include <gtest/gtest.h>

#include "source_tree.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool is_ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The text with comments, string and character literals and preprocessor
// lines blanked out (line breaks kept), so that none is read as a
// declaration and a declaration after an #include line starts one.
std::string code_only(const std::string& t) {
    std::string out = t;
    const std::size_t n = t.size();
    auto blank = [&](std::size_t a, std::size_t b) {
        for (std::size_t k = a; k < std::min(b, n); ++k)
            if (out[k] != '\n') out[k] = ' ';
    };
    auto ident_at = [&](std::size_t k) { return k < n && is_ident(t[k]); };
    auto line_start = [&](std::size_t k) {
        while (k > 0 && (t[k - 1] == ' ' || t[k - 1] == '\t')) --k;
        return k == 0 || t[k - 1] == '\n';
    };
    std::size_t i = 0;
    while (i < n) {
        const char c = t[i];
        if (c == '#' && line_start(i)) {
            std::size_t j = i;
            while (j < n && t[j] != '\n') j += (t[j] == '\\' && j + 1 < n && t[j + 1] == '\n') ? 2 : 1;
            blank(i, j);
            i = j;
        } else if (t.compare(i, 2, "//") == 0) {
            std::size_t j = std::min(t.find('\n', i), n);
            blank(i, j);
            i = j;
        } else if (t.compare(i, 2, "/*") == 0) {
            std::size_t j = t.find("*/", i + 2);
            j = j == std::string::npos ? n : j + 2;
            blank(i, j);
            i = j;
        } else if (c == 'R' && i + 1 < n && t[i + 1] == '"' &&
                   (i == 0 || !ident_at(i - 1) || t[i - 1] == '8' || t[i - 1] == 'u' || t[i - 1] == 'U' ||
                    t[i - 1] == 'L')) {
            const std::size_t open = t.find('(', i + 2);
            const std::string close = ")" + t.substr(i + 2, open - i - 2) + "\"";
            std::size_t j = t.find(close, open);
            j = j == std::string::npos ? n : j + close.size();
            blank(i, j);
            i = j;
        } else if (c == '"' || (c == '\'' && (i == 0 || !ident_at(i - 1) ||
                                              ((t[i - 1] == 'u' || t[i - 1] == 'U' || t[i - 1] == 'L') &&
                                               (i < 2 || !ident_at(i - 2)))))) {
            // A quote after a digit is a digit separator, not a literal.
            std::size_t j = i + 1;
            while (j < n && t[j] != c) j += t[j] == '\\' ? 2 : 1;
            blank(i, j + 1);
            i = j + 1;
        } else {
            ++i;
        }
    }
    return out;
}

struct Declaration {
    std::string path;
    int line = 0;
    std::string name; // as written, possibly qualified
    bool nodiscard = false;
};

// Every function declared or defined with a std::expected result.
std::vector<Declaration> expected_functions(const std::vector<Source>& sources) {
    std::vector<std::string> codes;
    for (const auto& s : sources) codes.push_back(code_only(s.text));
    std::set<std::string> aliases;
    const std::regex alias_re(R"(\busing\s+(\w+)\s*=\s*std::expected\s*<)");
    for (const auto& c : codes)
        for (std::sregex_iterator it(c.begin(), c.end(), alias_re), end; it != end; ++it) aliases.insert((*it)[1]);
    std::string names = "std::expected";
    for (const auto& a : aliases) names += "|(?:\\w+::)*" + a;
    const std::regex type_re("(?:" + names + ")\\s*<");
    const std::regex name_re(R"(^\s*((?:\w+::)*~?\w+)\s*\()");
    const std::regex qualifier_re(
        R"(^\s*(const\b|noexcept\b(\s*\([^()]*\))?|override\b|final\b|&&|&|[A-Z_][A-Z0-9_]*\s*\([^()]*\)))");
    const std::regex end_re(R"(^\s*(\{|;|=|->))");
    const std::set<std::string> keywords = {"static", "inline", "virtual", "constexpr", "friend", "explicit", "extern"};

    std::vector<Declaration> out;
    for (std::size_t f = 0; f < sources.size(); ++f) {
        const std::string& c = codes[f];
        const bool header = sources[f].path.ends_with(".hpp");
        for (std::sregex_iterator it(c.begin(), c.end(), type_re), end; it != end; ++it) {
            const std::size_t start = static_cast<std::size_t>(it->position());
            if (start > 0 && (is_ident(c[start - 1]) || c[start - 1] == ':')) continue; // part of a longer name
            // Backwards over attributes and specifiers to what ends the
            // previous declaration: only then is this a declaration's start.
            bool nodiscard = false, is_friend = false;
            std::size_t k = start;
            for (;;) {
                while (k > 0 && is_space(c[k - 1])) --k;
                if (k >= 2 && c.compare(k - 2, 2, "]]") == 0) {
                    const std::size_t open = c.rfind("[[", k - 2);
                    if (open == std::string::npos) break;
                    nodiscard = nodiscard || c.substr(open, k - open).find("nodiscard") != std::string::npos;
                    k = open;
                    continue;
                }
                std::size_t w = k;
                while (w > 0 && is_ident(c[w - 1])) --w;
                if (w < k && keywords.contains(c.substr(w, k - w))) {
                    is_friend = is_friend || c.substr(w, k - w) == "friend";
                    k = w;
                    continue;
                }
                break;
            }
            const char before = k == 0 ? ';' : c[k - 1];
            if (std::string_view(";{}:>").find(before) == std::string_view::npos) continue;
            if (before == ':' && k >= 2 && c[k - 2] == ':') continue;
            // The template arguments, then a name and a parameter list.
            std::size_t i = start + static_cast<std::size_t>(it->length());
            int depth = 1;
            for (; i < c.size() && depth > 0 && c[i] != ';' && c[i] != '{' && c[i] != '}'; ++i) {
                if (c[i] == '<') ++depth;
                if (c[i] == '>') --depth;
            }
            if (depth > 0) continue;
            std::smatch m;
            std::string rest = c.substr(i, 512);
            if (!std::regex_search(rest, m, name_re)) continue;
            const std::string name = m[1];
            i += static_cast<std::size_t>(m.length());
            for (depth = 1; i < c.size() && depth > 0; ++i) {
                if (c[i] == '(') ++depth;
                if (c[i] == ')') --depth;
            }
            for (;;) {
                rest = c.substr(i, 256);
                if (!std::regex_search(rest, m, qualifier_re)) break;
                i += static_cast<std::size_t>(m.length());
            }
            if (!std::regex_search(rest, m, end_re)) continue;
            const std::string ending = m[1];
            // In a source file "T x(...);" is a local variable.
            if (!header && ending == ";") continue;
            // A friend declaration names a function declared, with its
            // attributes, at namespace scope; it may carry none itself.
            if (is_friend && ending != "{") continue;
            const int line =
                static_cast<int>(std::count(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(start), '\n')) + 1;
            out.push_back({sources[f].path, line, name, nodiscard});
        }
    }
    return out;
}

std::string unqualified(const std::string& name) {
    auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

// The folder of a source, where its functions are declared and defined.
std::string module_of(const std::string& path) {
    auto slash = path.find('/');
    return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Every function result that can be dropped silently, one line each.
std::vector<std::string> violations(const std::vector<Source>& sources) {
    const auto functions = expected_functions(sources);
    // A definition takes the attribute from its declaration in a header of
    // the same folder; a function of the same name elsewhere is another one.
    std::set<std::pair<std::string, std::string>> declared_nodiscard;
    for (const auto& d : functions)
        if (d.nodiscard && d.path.ends_with(".hpp"))
            declared_nodiscard.insert({module_of(d.path), unqualified(d.name)});
    std::vector<std::string> out;
    for (const auto& d : functions) {
        if (d.nodiscard) continue;
        if (d.path.ends_with(".cpp") && declared_nodiscard.contains({module_of(d.path), unqualified(d.name)})) continue;
        out.push_back(d.path + ":" + std::to_string(d.line) + ": " + d.name +
                      " returns std::expected without [[nodiscard]]");
    }
    return out;
}

TEST(NodiscardResults, EveryExpectedResultOfTheTreeIsNodiscard) {
    const auto sources = tree_sources();
    ASSERT_GT(sources.size(), 100u) << "src/ not found below " << VELMORA_SOURCE_DIR;
    // The checker must see the tree's functions at all.
    ASSERT_GT(expected_functions(sources).size(), 200u);
    std::string report;
    for (const auto& v : violations(sources)) report += v + "\n";
    EXPECT_TRUE(report.empty()) << report;
}

TEST(NodiscardResults, EachMissingAttributeIsReported) {
    struct Case {
        const char* name;
        std::vector<Source> sources;
        std::vector<std::string> expected; // the violations, in order
    };
    const Case cases[] = {
        {"a header declaration without it",
         {{"m/a.hpp", "#pragma once\nstd::expected<int, E> parse(std::string_view text);\n"}},
         {"m/a.hpp:2: parse returns std::expected without [[nodiscard]]"}},
        {"declarations with it, after specifiers, templates and qualifiers",
         {{"m/a.hpp", "[[nodiscard]] std::expected<int, E> parse(std::string_view);\n"
                      "class C {\npublic:\n    [[nodiscard]] static std::expected<void, E> f() noexcept;\n"
                      "    [[nodiscard]] virtual std::expected<int, E> g() const = 0;\n};\n"
                      "template <class T>\n[[nodiscard]] std::expected<T, E> read(const T&) REQUIRES(mu);\n"}},
         {}},
        {"a multi-line result type and a member function",
         {{"m/a.hpp",
           "class C {\n    std::expected<std::vector<std::pair<int, int>>, E>\n        pairs() const;\n};\n"}},
         {"m/a.hpp:2: pairs returns std::expected without [[nodiscard]]"}},
        {"an alias of std::expected",
         {{"m/a.hpp", "template <class T>\nusing Result = std::expected<T, E>;\nResult<int> count();\n"
                      "[[nodiscard]] Result<void> store();\n"},
          {"n/b.hpp", "m::Result<int> total();\n"}},
         {"m/a.hpp:3: count returns std::expected without [[nodiscard]]",
          "n/b.hpp:1: total returns std::expected without [[nodiscard]]"}},
        {"a file-local function, and a definition of a declared one",
         {{"m/a.hpp", "[[nodiscard]] std::expected<int, E> parse(std::string_view);\n"},
          {"m/a.cpp", "namespace {\nstd::expected<int, E> helper(int x) {\n    return x;\n}\n}\n"
                      "std::expected<int, E> parse(std::string_view t) {\n    return helper(1);\n}\n"
                      "std::expected<int, E> C::parse(std::string_view t) { return 2; }\n"}},
         {"m/a.cpp:2: helper returns std::expected without [[nodiscard]]"}},
        {"a file-local function named like a declared one of another folder",
         {{"m/a.hpp", "[[nodiscard]] std::expected<int, E> admit(int);\n"},
          {"n/b.cpp", "namespace {\nstd::expected<int, E> admit(int x) { return x; }\n}\n"}},
         {"n/b.cpp:2: admit returns std::expected without [[nodiscard]]"}},
        {"not declarations: comments, strings, variables, expressions, lambdas, parameters, friends",
         {{"m/a.hpp", "// std::expected<int, E> parse(int);\nclass C {\n"
                      "    friend std::expected<C, E> make(int);\n};\n"
                      "[[nodiscard]] std::expected<C, E> make(int);\n"
                      "void take(std::expected<int, E> r);\n"},
          {"m/a.cpp", "const char* s = \"std::expected<int, E> parse(int);\";\n"
                      "const char* r = R\"(std::expected<int, E> parse(int);)\";\n"
                      "void f() {\n    std::expected<int, E> r(std::unexpect, E{});\n"
                      "    std::expected<int, E> q = g();\n    auto l = [&]() -> std::expected<int, E> { return 1; };\n"
                      "    return std::expected<int, E>(3);\n}\n"}},
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(violations(c.sources), c.expected) << c.name;
}

} // namespace
