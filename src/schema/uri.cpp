/*
 * Resolves schema identifiers as plain text, with no lookup and no error result: any input yields
 * some string. Resolving splits reference and base into parts, picks each part from one or the
 * other, clears the path of dot segments and joins the parts again. The optional parts keep one
 * distinction alive through all of this, between a part that is absent and one that is present but
 * empty.
 */
#include "schema/uri.hpp"

#include <optional>

#include "util/diagnostics.hpp"
#include "util/encoding.hpp"

namespace velmora::schema::uri {
namespace {

struct Parts {
    std::optional<std::string> scheme;
    std::optional<std::string> authority;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

bool is_scheme_char(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    if (first) return false;
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Takes the fragment off first, then the query, since either may hold a ':' or '/' that would
// mislead the scheme and authority steps after them. "urn:a:b#c" gives scheme "urn", path "a:b"
// and fragment "c".
Parts parse(std::string_view s) {
    Parts p;
    if (auto hash = s.find('#'); hash != std::string_view::npos) {
        p.fragment = std::string(s.substr(hash + 1));
        s = s.substr(0, hash);
    }
    if (auto q = s.find('?'); q != std::string_view::npos) {
        p.query = std::string(s.substr(q + 1));
        s = s.substr(0, q);
    }
    // A scheme is letters up to the first ':' that comes before any '/'.
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == ':') {
            if (i > 0) {
                p.scheme = std::string(s.substr(0, i));
                s = s.substr(i + 1);
            }
            break;
        }
        if (!is_scheme_char(c, i == 0)) break;
    }
    if (s.starts_with("//")) {
        s = s.substr(2);
        auto end = s.find('/');
        p.authority = std::string(s.substr(0, end));
        s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
    }
    p.path = std::string(s);
    return p;
}

// Moves one segment at a time from `in` to `out`, so that ".." can take back the last one moved.
// For "/a/./b/../c", `out` goes through "/a", "/a/b" and "/a" again to "/a/c".
std::string remove_dot_segments(std::string_view in) {
    std::string out;
    while (!in.empty()) {
        if (in.starts_with("../")) in.remove_prefix(3);
        else if (in.starts_with("./")) in.remove_prefix(2);
        else if (in.starts_with("/./")) in.remove_prefix(2);
        else if (in == "/.") in = "/";
        else if (in.starts_with("/../") || in == "/..") {
            // A slash stays behind in `in`, so "/a/.." ends as "/" and not as an empty path.
            if (in == "/..") in = "/";
            else in.remove_prefix(3);
            // A ".." above the root finds `out` empty and erases nothing: "/../a" becomes "/a".
            auto last = out.rfind('/');
            out.erase(last == std::string::npos ? 0 : last);
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            // The search starts behind a leading '/', so each pass takes at least one character
            // and the loop ends.
            std::size_t start = in.front() == '/' ? 1 : 0;
            auto next = in.find('/', start);
            if (next == std::string_view::npos) next = in.size();
            out.append(in.substr(0, next));
            in.remove_prefix(next);
        }
    }
    return out;
}

std::string merge(const Parts& base, std::string_view ref_path) {
    // GCC 12 at -O2 reports an overlap in the inlined string copy of this
    // concatenation that cannot happen (a false -Wrestrict inside libstdc++).
    VELMORA_GCC_SUPPRESS("-Wrestrict")
    if (base.authority && base.path.empty()) return "/" + std::string(ref_path);
    VELMORA_GCC_RESTORE
    auto last = base.path.rfind('/');
    // A base without any '/' has no directory to keep: "b.json" against "a.json" is just "b.json".
    if (last == std::string::npos) return std::string(ref_path);
    return base.path.substr(0, last + 1) + std::string(ref_path);
}

std::string compose(const Parts& p) {
    std::string out;
    if (p.scheme) out += *p.scheme + ":";
    if (p.authority) out += "//" + *p.authority;
    out += p.path;
    if (p.query) out += "?" + *p.query;
    if (p.fragment) out += "#" + *p.fragment;
    return out;
}

} // namespace

std::string resolve(std::string_view base_text, std::string_view ref_text) {
    Parts ref = parse(ref_text);
    Parts base = parse(base_text);
    Parts t;
    if (ref.scheme) {
        t = ref;
        t.path = remove_dot_segments(ref.path);
    } else {
        if (ref.authority) {
            t.authority = ref.authority;
            t.path = remove_dot_segments(ref.path);
            t.query = ref.query;
        } else {
            // A reference without a path, such as "#/a", stays on the base document, so the base's
            // query is kept unless the reference brings its own: against "x.json?v=1" the result
            // is "x.json?v=1#/a".
            if (ref.path.empty()) {
                t.path = base.path;
                t.query = ref.query ? ref.query : base.query;
            } else {
                if (ref.path.front() == '/') t.path = remove_dot_segments(ref.path);
                else t.path = remove_dot_segments(merge(base, ref.path));
                t.query = ref.query;
            }
            t.authority = base.authority;
        }
        t.scheme = base.scheme;
        // The base's own fragment is dropped; only the reference can supply one.
        t.fragment = ref.fragment;
    }
    return compose(t);
}

Split split_fragment(std::string_view u) {
    Split s;
    auto hash = u.find('#');
    if (hash == std::string_view::npos) {
        s.uri = std::string(u);
        return s;
    }
    s.uri = std::string(u.substr(0, hash));
    s.fragment = std::string(u.substr(hash + 1));
    s.has_fragment = true;
    return s;
}

std::string percent_decode(std::string_view s) { return util::percent_decode(s); }

} // namespace velmora::schema::uri
