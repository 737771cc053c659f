/*
 * Renders numbers, strings and whole Value trees as compact JSON, appending to a string. The
 * Writer methods and the free format functions share the same append functions, so a number or
 * string comes out alike by either route. Floats pass from std::to_chars to one layout step that
 * picks plain or exponent notation. A tree is walked with an explicit stack whose frames point
 * into the tree, so the tree must stay unchanged until the walk ends.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace velmora::json {
namespace {

// Lays out shortest digits: `sci` is std::to_chars' scientific form
// ("d.ddde±XX"), plain notation for exponents in [lo, hi].
void layout(std::string& out, const char* sci, std::size_t len, int lo, int hi) {
    // The input must contain an exponent, as std::to_chars' scientific form of a finite number
    // does. The digits are collected without the point, and exp gives the place of the first one:
    // 12.5 arrives as 1.25e+01 and yields digits 125 with exp 1.
    std::string_view s(sci, len);
    if (!s.empty() && s[0] == '-') {
        out.push_back('-');
        s.remove_prefix(1);
    }
    auto epos = s.find('e');
    std::string_view mant = s.substr(0, epos);
    int exp = 0;
    // std::from_chars accepts a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(s.data() + epos + 1 + (s[epos + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
    std::string digits;
    digits.reserve(mant.size());
    for (char c : mant)
        if (c != '.') digits.push_back(c);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    // The sign is already written by now, so negative zero comes out as -0.0.
    if (digits == "0") {
        out.append("0.0");
        return;
    }
    int n = static_cast<int>(digits.size());
    if (exp >= lo && exp <= hi) {
        // For 1.5e-04, exp is -4, so three zeros go before the digits: 0.00015.
        if (exp < 0) {
            out.append("0.");
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out.append(digits);
        } else if (n > exp + 1) {
            // For 12.5, exp + 1 = 2 digits stand before the point and the rest follow it.
            out.append(digits, 0, static_cast<std::size_t>(exp + 1));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(exp + 1));
        } else {
            // 1.2e+03 has the two digits 12 and needs 3 + 1 - 2 = 2 zeros, giving 1200.0. The
            // trailing .0 keeps the text distinct from an integer's.
            out.append(digits);
            out.append(static_cast<std::size_t>(exp + 1 - n), '0');
            out.append(".0");
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out.append(std::to_string(exp < 0 ? -exp : exp));
}

// Non-finite numbers have no JSON form and are written as null.
template <class Float> void append_float(std::string& out, Float f, int lo, int hi) {
    if (!std::isfinite(f)) {
        out.append("null");
        return;
    }
    // The shortest scientific form of a float or double fits well within 64 bytes, so the result's
    // error code is not consulted.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    layout(out, buf, static_cast<std::size_t>(r.ptr - buf), lo, hi);
}

} // namespace

// With these bounds 1e12 is written as 1000000000000.0 and 1e13 as 1e+13.
void append_f32(std::string& out, float f) { append_float(out, f, -6, 12); }

// The bounds differ from the 32-bit ones: a millionth is 1e-6 here, but 0.000001 from append_f32.
void append_f64(std::string& out, double d) { append_float(out, d, -5, 15); }

std::string format_f32(float f) {
    std::string s;
    append_f32(s, f);
    return s;
}

std::string format_f64(double d) {
    std::string s;
    append_f64(s, d);
    return s;
}

namespace {

// Whether eight bytes hold nothing to escape: no control character, no
// quote, no backslash (bytes of 0x80 and above never count).
bool plain_word(const char* p) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    std::uint64_t x;
    // Copying the bytes lets p have any alignment. Byte order does not matter, because only the
    // combined answer for all eight is used.
    std::memcpy(&x, p, sizeof x);
    auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    // Subtracting 0x20 sets the top bit of a byte below it, and masking with ~x discards bytes
    // that had that bit already. A borrow can spill only out of a byte that is itself a match, so
    // it never turns a plain word into a hit.
    const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
    return (below_space | has_zero(x ^ (ones * '"')) | has_zero(x ^ (ones * '\\'))) == 0;
}

} // namespace

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0; // start of the pending unescaped run
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Long texts are mostly plain: skip them a word at a time.
        while (i + 8 <= s.size() && plain_word(s.data() + i)) i += 8;
        if (i == s.size()) break;
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flush the plain bytes before this one; the next run starts just after it.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void Writer::integer(std::int64_t i) {
    // The longest 64-bit integer takes 20 characters, sign included.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
}

void Writer::unsigned_integer(std::uint64_t u) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, u);
    out_.append(buf, r.ptr);
}

void Writer::f32(float f) { append_f32(out_, f); }
void Writer::f64(double d) { append_f64(out_, d); }
void Writer::string(std::string_view s) { append_escaped(out_, s); }

void Writer::value(const Value& v) {
    // Iterative over an explicit stack: values built from outside input may
    // nest deeper than is safe to recurse.
    struct Frame {
        const Value* v;
        std::size_t i;
        Object::const_iterator it;
    };
    std::vector<Frame> stack;
    auto open = [&](const Value& x) {
        switch (x.kind()) {
        case Kind::Null: null(); return;
        case Kind::Bool: boolean(x.as_bool()); return;
        case Kind::Unsigned: unsigned_integer(x.as_unsigned()); return;
        case Kind::Negative: integer(x.as_negative()); return;
        case Kind::Float: f64(x.as_float()); return;
        case Kind::String: string(x.as_string()); return;
        case Kind::Array:
            raw('[');
            stack.push_back({&x, 0, {}});
            return;
        case Kind::Object:
            raw('{');
            stack.push_back({&x, 0, x.as_object().begin()});
            return;
        }
    };
    // A scalar is written at once and leaves the stack empty, so the loop is skipped.
    open(v);
    while (!stack.empty()) {
        // open may push a frame and reallocate the stack, leaving f dangling. The index or
        // iterator is therefore advanced before open runs, and f is not used after it.
        Frame& f = stack.back();
        if (f.v->is_array()) {
            const Array& a = f.v->as_array();
            if (f.i == a.size()) {
                raw(']');
                stack.pop_back();
                continue;
            }
            if (f.i) raw(',');
            const Value& e = a[f.i++];
            open(e);
        } else {
            const Object& o = f.v->as_object();
            if (f.it == o.end()) {
                raw('}');
                stack.pop_back();
                continue;
            }
            // For an object, i only tells whether a comma is due; the iterator tracks the
            // position.
            if (f.i++) raw(',');
            auto it = f.it++;
            string(it->first);
            raw(':');
            open(it->second);
        }
    }
}

std::string to_json(const Value& v) {
    Writer w;
    w.value(v);
    return w.take();
}

} // namespace velmora::json
