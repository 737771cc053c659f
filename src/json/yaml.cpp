/*
 * Builds a Value from YAML text by consuming libyaml's event stream. Containers under construction
 * sit on a stack, and each finished node is placed into the container on top, or becomes the root.
 * Plain scalars are typed by their spelling, while other scalars stay strings. Anchored nodes are
 * stored as copies, and an alias charges their full size to the node budget before it is expanded.
 * Errors come back as YamlError rather than as exceptions.
 */
#include "json/yaml.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "util/diagnostics.hpp"

namespace velmora::json {
namespace {

// The whole text must be digits of the base, because std::from_chars would stop quietly at the
// first foreign character and accept the prefix. Empty text is refused.
bool all_digits(std::string_view s, int base) {
    if (s.empty()) return false;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (d >= base) return false;
    }
    return true;
}

// An integer in one of the forms a content author may write; nullopt-like
// result (false) when the text is no integer.
enum class IntResult { NotInt, Ok, OutOfRange };
// Handles an optional sign, then decimal, 0x, 0o or 0b digits: -0x10 gives -16. The magnitude is
// read unsigned and the sign applied afterwards, so the full range of both 64-bit types is
// reachable. out is set only on Ok.
IntResult parse_int(std::string_view s, Value& out) {
    bool neg = false;
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        neg = body[0] == '-';
        body.remove_prefix(1);
    }
    int base = 10;
    // A bare 0x has no digits after the prefix, so it falls to the leading-zero case and stays
    // text.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
        base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
        body.remove_prefix(2);
    } else if (body.size() > 1 && body[0] == '0') {
        return IntResult::NotInt; // 007 stays text
    }
    if (!all_digits(body, base)) return IntResult::NotInt;
    std::uint64_t mag = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), mag, base);
    if (r.ec == std::errc::result_out_of_range) return IntResult::OutOfRange;
    if (!neg) {
        out = Value(static_cast<unsigned long long>(mag));
        return IntResult::Ok;
    }
    // A negative magnitude may reach 2^63 exactly, the lowest signed 64-bit value; one more is out
    // of range.
    if (mag > (std::uint64_t{1} << 63)) return IntResult::OutOfRange;
    // The negation is done in unsigned arithmetic, where it wraps, since 2^63 has no positive
    // signed counterpart to negate.
    out = Value(static_cast<long long>(0 - mag));
    return IntResult::Ok;
}

// A decimal with a fraction or an exponent.
bool parse_float(std::string_view s, Value& out) {
    // The shape is checked by hand before any conversion, so words that std::from_chars would take
    // as numbers, such as inf and nan, are turned away here.
    std::string_view b = s;
    if (!b.empty() && (b[0] == '+' || b[0] == '-')) b.remove_prefix(1);
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i, ++int_digits;
    bool frac = false, exp = false;
    if (i < b.size() && b[i] == '.') {
        frac = true;
        ++i;
        while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i, ++frac_digits;
    }
    // A lone point has no digits on either side and stays text, while .5 passes.
    if (int_digits + frac_digits == 0) return false;
    if (i < b.size() && (b[i] == 'e' || b[i] == 'E')) {
        exp = true;
        ++i;
        if (i < b.size() && (b[i] == '+' || b[i] == '-')) ++i;
        std::size_t d = 0;
        while (i < b.size() && b[i] >= '0' && b[i] <= '9') ++i, ++d;
        if (d == 0) return false;
    }
    // The whole text must be used up, and digits alone do not count as a float: 007, already
    // refused by parse_int, is refused here too and ends up as text.
    if (i != b.size() || !(frac || exp)) return false;
    if (int_digits > 1 && b[0] == '0') return false; // leading zeros stay text
    // std::from_chars takes no leading plus, so +1.5 is converted as 1.5. At least one digit was
    // counted above, so s[0] exists.
    std::string text(s[0] == '+' ? s.substr(1) : s);
    // GCC 12 at -O2 reports an overlap in the inlined copy of this insertion
    // that cannot happen (a false -Wrestrict inside libstdc++).
    VELMORA_GCC_SUPPRESS("-Wrestrict")
    if (text.find('.') == 0 || text.starts_with("-.")) text.insert(text.find('.'), "0");
    VELMORA_GCC_RESTORE
    double d = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    // This code covers both overflow and underflow, and strtod tells them apart: 1e400 becomes
    // infinite and is refused, while 1e-400 becomes 0.0.
    if (r.ec == std::errc::result_out_of_range) {
        d = std::strtod(text.c_str(), nullptr);
        if (!std::isfinite(d)) return false; // too large: stays text
    } else if (r.ec != std::errc{} || r.ptr != text.data() + text.size()) {
        return false;
    }
    out = Value(d);
    return true;
}

} // namespace

// The tests run from the narrowest form to the widest: null and boolean words, integers, special
// floats, ordinary floats, then text. Only the listed spellings count, so yes and tRUE stay
// strings.
std::expected<Value, YamlError> resolve_plain_scalar(std::string_view s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value();
    if (s == "true" || s == "True" || s == "TRUE") return Value(true);
    if (s == "false" || s == "False" || s == "FALSE") return Value(false);
    Value v;
    switch (parse_int(s, v)) {
    case IntResult::Ok: return v;
    // An integer too big for 64 bits is an error; it is not rounded to a float or kept as text.
    case IntResult::OutOfRange: return std::unexpected(YamlError{"JSON number out of range"});
    case IntResult::NotInt: break;
    }
    std::string_view t = s;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
    // Infinities and not-a-number have no JSON form, so they become null. A sign is allowed only
    // on infinity: -.inf is null, but -.nan stays text.
    if (t == ".inf" || t == ".Inf" || t == ".INF") return Value();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value();
    if (parse_float(s, v)) return v;
    return Value(std::string(s));
}

namespace {

// Owns the libyaml parser and at most one live event. Pointers into ev are valid only until the
// next call to next(), which frees the old event. Copying is disabled because two owners would
// free the same memory.
struct Parser {
    yaml_parser_t p;
    yaml_event_t ev;
    bool has_event = false;
    Parser() { yaml_parser_initialize(&p); }
    ~Parser() {
        if (has_event) yaml_event_delete(&ev);
        yaml_parser_delete(&p);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
    bool next() {
        if (has_event) yaml_event_delete(&ev);
        // After a failed parse has_event is false, so the destructor does not delete an event that
        // was never delivered.
        has_event = yaml_parser_parse(&p, &ev) != 0;
        return has_event;
    }
    std::string error() const {
        std::string m = p.problem ? p.problem : "invalid YAML";
        // libyaml counts lines and columns from zero, hence the + 1.
        m += " at line " + std::to_string(p.problem_mark.line + 1) + " column " +
             std::to_string(p.problem_mark.column + 1);
        if (p.context) {
            m += ", ";
            m += p.context;
        }
        return m;
    }
};

std::string scalar_text(const yaml_event_t& ev) {
    // The explicit length keeps any NUL bytes inside the scalar, which a C string conversion would
    // cut at.
    return std::string(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
}

} // namespace

std::expected<Value, YamlError> parse_yaml(std::string_view text, const YamlLimits& limits) {
    Parser ps;
    // libyaml refuses a null input pointer, which an empty view may carry.
    static const unsigned char empty[1] = {0};
    const unsigned char* input = text.empty() ? empty : reinterpret_cast<const unsigned char*>(text.data());
    // libyaml reads from this buffer without copying it, so text must outlive the parser.
    yaml_parser_set_input_string(&ps.p, input, text.size());

    // Containers under construction. A mapping alternates key and value;
    // `key` holds the pending key while its value is built.
    struct Frame {
        Value v;
        bool is_map;
        std::string key;
        bool have_key = false;
        std::string anchor;
        // The node count before this container was counted. For an anchored [a, b] at the start it
        // is 0, and the count at the closing bracket is 3, so an alias to it costs 3 nodes.
        std::size_t nodes_at_start;
    };
    std::vector<Frame> stack;
    // Anchored nodes with their node count (for the budget) and, for a
    // scalar, its text (an alias may stand as a mapping key).
    struct Anchored {
        Value value;
        std::size_t nodes;
        std::optional<std::string> text;
    };
    std::map<std::string, Anchored> anchors;
    std::size_t nodes = 0;
    int documents = 0;
    Value root;
    bool have_root = false;

    auto fail = [](std::string m) { return std::unexpected(YamlError{std::move(m)}); };

    // Places a finished node into its parent (or as the root). For a mapping
    // awaiting a key, a scalar becomes the key text.
    auto place = [&](Value v, const std::string* key_text) -> std::expected<void, YamlError> {
        if (stack.empty()) {
            root = std::move(v);
            have_root = true;
            return {};
        }
        Frame& f = stack.back();
        if (!f.is_map) {
            f.v.as_array().push_back(std::move(v));
            return {};
        }
        if (!f.have_key) {
            // A container that starts in key position is rejected at its start event, so this
            // catches an alias that names a container.
            if (!key_text) return std::unexpected(YamlError{"mapping keys must be scalars"});
            // The key is the scalar's text, not its resolved value: 1 becomes the key "1" and ~
            // becomes "~".
            f.key = *key_text;
            f.have_key = true;
            return {};
        }
        // A repeated key replaces the earlier value, so the last one wins.
        f.v.as_object().insert_or_assign(std::move(f.key), std::move(v));
        f.have_key = false;
        return {};
    };

    for (;;) {
        if (!ps.next()) return fail(ps.error());
        yaml_event_t& ev = ps.ev;
        switch (ev.type) {
        // A stream with no document yields null.
        case YAML_STREAM_END_EVENT: return have_root ? root : Value();
        case YAML_DOCUMENT_START_EVENT:
            if (++documents > 1)
                return fail("deserializing from YAML containing more than one document is not supported");
            break;
        case YAML_SCALAR_EVENT: {
            if (++nodes > limits.max_nodes) return fail("YAML document is too large (node limit exceeded)");
            std::string s = scalar_text(ev);
            Value v;
            bool plain = ev.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
            const char* tag = reinterpret_cast<const char*>(ev.data.scalar.tag);
            bool str_tag = tag && std::string_view(tag) == "tag:yaml.org,2002:str";
            // Quoted and block scalars are always strings, and so is a plain one tagged as a
            // string: 5 is a number, "5" and !!str 5 are text. Other tags have no effect.
            if (plain && !str_tag) {
                // Keys are resolved as well, although only their text is kept, so an integer key
                // beyond 64 bits fails the document.
                auto r = resolve_plain_scalar(s);
                if (!r) return std::unexpected(r.error());
                v = std::move(*r);
            } else {
                v = Value(s);
            }
            if (ev.data.scalar.anchor)
                anchors.insert_or_assign(reinterpret_cast<const char*>(ev.data.scalar.anchor), Anchored{v, 1, s});
            auto r = place(std::move(v), &s);
            if (!r) return std::unexpected(r.error());
            break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
            if (++nodes > limits.max_nodes) return fail("YAML document is too large (node limit exceeded)");
            // The stack holds only the containers still open, so siblings do not add up; with a
            // limit of 2, a third open level fails.
            if (static_cast<int>(stack.size()) >= limits.max_depth) return fail("YAML nesting is too deep");
            if (!stack.empty() && stack.back().is_map && !stack.back().have_key)
                return fail("mapping keys must be scalars");
            bool is_map = ev.type == YAML_MAPPING_START_EVENT;
            const unsigned char* a = is_map ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor;
            Frame f{is_map ? Value(Object{}) : Value(Array{}), is_map,   {}, false,
                    a ? reinterpret_cast<const char*>(a) : "", nodes - 1};
            stack.push_back(std::move(f));
            break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
            // The frame must leave the stack before place runs, because place treats the top frame
            // as the parent.
            Frame f = std::move(stack.back());
            stack.pop_back();
            // The anchor is recorded only once the container is complete. An alias inside it
            // therefore cannot refer to it, and finds either an earlier anchor of the same name or
            // none.
            if (!f.anchor.empty())
                anchors.insert_or_assign(f.anchor, Anchored{f.v, nodes - f.nodes_at_start, std::nullopt});
            auto r = place(std::move(f.v), nullptr);
            if (!r) return std::unexpected(r.error());
            break;
        }
        case YAML_ALIAS_EVENT: {
            std::string name = reinterpret_cast<const char*>(ev.data.alias.anchor);
            auto it = anchors.find(name);
            if (it == anchors.end()) return fail("unknown anchor `" + name + "`");
            // The whole copied subtree is charged before the copy is made. Aliases nested in
            // anchored nodes are already part of the stored count, so repeated expansion cannot
            // slip past the limit.
            nodes += it->second.nodes;
            if (nodes > limits.max_nodes) return fail("YAML document is too large (node limit exceeded)");
            const std::string* kt = it->second.text ? &*it->second.text : nullptr;
            auto r = place(it->second.value, kt);
            if (!r) return std::unexpected(r.error());
            break;
        }
        // The remaining events, such as the stream start and document end, carry no node.
        default: break;
        }
    }
}

} // namespace velmora::json
