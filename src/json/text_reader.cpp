/*
 * Reads JSON text one byte at a time and either builds values from it, steps over them unbuilt, or
 * records why it cannot go on. The parsing methods share one cursor, pos_, and most report trouble
 * by returning false (next_key and next_element return -1) after fail() has stored the message,
 * position and place. Object and array readers call enter(), then next_key() or next_element()
 * until it gives 0, with colon() between a key and its value. Callers must stop at the first
 * failure, since the cursor stays where the trouble was. The functions at the end word values and
 * errors for messages.
 */
#include "json/text_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "json/writer.hpp"
#include "util/encoding.hpp"
#include "util/unicode.hpp"

namespace velmora::json {

using util::unicode::append_utf8;
using util::unicode::is_valid_utf8;
using util::unicode::next_scalar;

// ---------------------------------------------------------------- failures

bool TextReader::fail(ErrorClass cls, std::string msg, std::size_t at, bool unknown_step) {
    // The first failure wins: later calls leave the stored error alone, so a caller may report
    // again on its way out without hiding the real cause. The result is false on both paths, which
    // lets callers write "return fail(...)".
    if (failed_) return false;
    failed_ = true;
    error_.message = std::move(msg);
    error_.cls = cls;
    error_.has_position = true;
    // syntax() passes pos_ + 1, which lies one past the text when the cursor is already at its
    // end.
    if (at > text_.size()) at = text_.size();
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    error_.line = line;
    error_.column = at - line_start;
    if (track_place_) {
        // A place made of unknown steps alone tells the reader nothing.
        bool informative = false;
        for (auto& s : steps_) informative |= s.kind != Step::Unknown;
        if (informative) {
            std::string place;
            // Keys are joined by dots and indexes are attached directly: the steps key "labels",
            // index 2, key "name" give "labels[2].name". An unknown step shows as "?".
            auto add = [&](const Step& s) {
                if (s.kind == Step::Index) {
                    place += '[';
                    place += std::to_string(s.index);
                    place += ']';
                    return;
                }
                if (!place.empty()) place += '.';
                place += s.kind == Step::Key ? s.key : std::string("?");
            };
            for (auto& s : steps_) add(s);
            if (unknown_step) add(Step{Step::Unknown, {}, 0});
            error_.place = std::move(place);
        }
    }
    return false;
}

// The three wrappers differ in the column they give. syntax() blames the byte under the cursor,
// counted from 1; syntax_here() and data() give the number of bytes already consumed on the line,
// which suits an early end of text or a value that has just been read.
bool TextReader::syntax(std::string_view msg) { return fail(ErrorClass::Syntax, std::string(msg), pos_ + 1, false); }
bool TextReader::syntax_here(std::string_view msg) { return fail(ErrorClass::Syntax, std::string(msg), pos_, false); }
bool TextReader::data(std::string msg) { return fail(ErrorClass::Data, std::move(msg), pos_, false); }

bool TextReader::invalid_value(std::string_view unexpected, std::string_view expecting) {
    std::string m = "invalid value: ";
    m += unexpected;
    m += ", expected ";
    m += expecting;
    return data(std::move(m));
}

bool TextReader::invalid_length(std::size_t n, std::string_view expecting) {
    std::string m = "invalid length ";
    m += std::to_string(n);
    m += ", expected ";
    m += expecting;
    return data(std::move(m));
}

// Words the value at the cursor for an "invalid type" message. Scalars are really parsed, so a
// malformed one fails with its own syntax error instead. For a list or object only the opening
// bracket is looked at and nothing is consumed.
bool TextReader::describe_scalar(std::string& unexpected) {
    int c = peek_ws();
    switch (c) {
    case -1: return eof_value();
    case 'n':
        if (!parse_literal("null")) return false;
        unexpected = "null";
        return true;
    case 't':
        if (!parse_literal("true")) return false;
        unexpected = "boolean `true`";
        return true;
    case 'f':
        if (!parse_literal("false")) return false;
        unexpected = "boolean `false`";
        return true;
    case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        unexpected = unexpected_string(s);
        return true;
    }
    case '[': unexpected = "sequence"; return true;
    case '{': unexpected = "map"; return true;
    default:
        if (c == '-' || (c >= '0' && c <= '9')) {
            Number n;
            if (!parse_number(n)) return false;
            switch (n.kind) {
            case Number::Kind::Unsigned: unexpected = "integer `" + std::to_string(n.u) + "`"; break;
            case Number::Kind::Negative: unexpected = "integer `" + std::to_string(n.i) + "`"; break;
            case Number::Kind::Float: unexpected = unexpected_float(n.f); break;
            }
            return true;
        }
        return syntax("expected value");
    }
}

bool TextReader::invalid_type(std::string_view expecting) {
    std::string unexpected;
    // A fault inside the value itself is already recorded and takes precedence over the type
    // complaint.
    if (!describe_scalar(unexpected)) return false;
    std::string m = "invalid type: ";
    m += unexpected;
    m += ", expected ";
    m += expecting;
    return data(std::move(m));
}

// ------------------------------------------------------------ building blocks

bool TextReader::enter() {
    ++pos_;
    // parse_value_at() calls itself for nested containers, so this limit bounds the use of the
    // call stack. The depth is raised before the test: a depth equal to max_depth still passes.
    if (++depth_ > max_depth) return syntax_here("recursion limit exceeded");
    return true;
}

// Checks the rest of a word whose first letter the caller has already matched. "nul" at the end of
// the text is an early end, "nulx" is a syntax error at the x. What follows the word is left for
// the caller to judge.
bool TextReader::parse_literal(std::string_view word) {
    // The first letter is in view and chosen the literal.
    ++pos_;
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (at_end()) return eof_value();
        if (text_[pos_] != word[i]) return syntax("expected ident");
        ++pos_;
    }
    return true;
}

// Decodes a string into out, with the cursor on the opening quote at entry and just past the
// closing one on success. Unescaped bytes are copied in whole runs, and run marks where the
// current one began. On failure out may hold a part of the string.
bool TextReader::parse_string(std::string& out) {
    out.clear();
    ++pos_; // opening quote
    std::size_t run = pos_;
    // Reads exactly four hex digits, high digit first, and leaves the cursor after them. A bad
    // digit is not consumed, so the error column points at it.
    auto read_hex4 = [&](std::uint32_t& v) {
        v = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return syntax_here("EOF while parsing a string");
            int d = util::hex_value(text_[pos_]);
            if (d < 0) return syntax("unexpected end of hex escape");
            v = (v << 4) | static_cast<std::uint32_t>(d);
            ++pos_;
        }
        return true;
    };
    for (;;) {
        if (at_end()) return syntax_here("EOF while parsing a string");
        // The unsigned type matters: with a signed char, the bytes of multi-byte characters would
        // be negative and pass for control characters below.
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) {
            std::string_view seg = text_.substr(run, pos_ - run);
            // Runs end only at ASCII bytes, which do not occur inside a multi-byte UTF-8 sequence,
            // so checking each run alone cannot split a valid character.
            if (!is_valid_utf8(seg)) return syntax("invalid unicode code point");
            out.append(seg);
            if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string");
            ++pos_;
            if (c == '"') return true;
            if (at_end()) return syntax_here("EOF while parsing a string");
            char e = text_[pos_++];
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp;
                if (!read_hex4(cp)) return false;
                // A trailing surrogate may only follow a leading one, where it is read as lo
                // below. Met first, it stands for no character.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return syntax_here("invalid unicode code point");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        if (at_end()) return syntax_here("EOF while parsing a string");
                        return syntax("lone leading surrogate in hex escape");
                    }
                    pos_ += 2;
                    std::uint32_t lo;
                    if (!read_hex4(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) return syntax_here("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            // The escape letter was already consumed; stepping back makes the error column point
            // at it.
            default: --pos_; return syntax("invalid escape");
            }
            // The next run starts after the escape, so its raw characters are not copied along
            // with the decoded ones.
            run = pos_;
        } else {
            ++pos_;
        }
    }
}

// Moves past a string without storing it, for skip_value(). Control characters and the form of
// escapes are checked as in parse_string(); the text is not decoded, so UTF-8 validity and the
// pairing of surrogates are not looked at.
bool TextReader::skip_string() {
    ++pos_;
    for (;;) {
        if (at_end()) return syntax_here("EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) return syntax("control character (\\u0000-\\u001F) found while parsing a string");
        ++pos_;
        if (c == '\\') {
            if (at_end()) return syntax_here("EOF while parsing a string");
            char e = text_[pos_++];
            switch (e) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': break;
            case 'u':
                for (int k = 0; k < 4; ++k) {
                    if (at_end()) return syntax_here("EOF while parsing a string");
                    if (util::hex_value(text_[pos_]) < 0) return syntax("unexpected end of hex escape");
                    ++pos_;
                }
                break;
            default: --pos_; return syntax("invalid escape");
            }
        }
    }
}

// Moves over one number by the JSON grammar without computing it. The cursor must be on an
// existing byte, a minus sign or a digit, because the first test reads it unchecked. int_end
// becomes the offset just past the integer digits: for "-12.5e3" at offset 0 it is 3.
bool TextReader::scan_number(bool& is_float, std::size_t& int_end) {
    is_float = false;
    auto digit = [&] { return !at_end() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (text_[pos_] == '-') ++pos_;
    if (at_end()) return eof_value();
    if (text_[pos_] == '0') {
        ++pos_;
        // JSON allows no leading zeros: "0" and "0.5" pass, "01" is rejected here.
        if (digit()) return syntax("invalid number");
    } else if (digit()) {
        while (digit()) ++pos_;
    } else {
        return syntax("invalid number");
    }
    int_end = pos_;
    if (!at_end() && text_[pos_] == '.') {
        ++pos_;
        // A fraction or an exponent alone makes the number a float, whatever its value: "1.0" and
        // "1e2" do not become integers.
        is_float = true;
        if (at_end()) return eof_value();
        if (!digit()) return syntax("invalid number");
        while (digit()) ++pos_;
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        is_float = true;
        if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (at_end()) return eof_value();
        if (!digit()) return syntax("invalid number");
        while (digit()) ++pos_;
    }
    return true;
}

namespace {
// Correctly rounded decimal-to-binary; out-of-range is told apart from
// underflow (which quietly rounds towards zero).
template <class F> bool decimal_to(std::string_view s, F& out) {
    F v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc{}) {
        out = v;
        return std::isfinite(v);
    }
    // from_chars reports too large and too small alike and leaves v untouched. strtof and strtod
    // tell them apart: as a double, "1e400" becomes infinity and is refused, while "1e-400"
    // becomes zero and is accepted. They need a terminated string, hence the copy.
    std::string z(s);
    if constexpr (sizeof(F) == sizeof(float)) v = std::strtof(z.c_str(), nullptr);
    else v = std::strtod(z.c_str(), nullptr);
    out = v;
    return std::isfinite(v);
}
} // namespace

// Picks the narrowest fitting form: unsigned for whole numbers from 0 up, negative for whole
// numbers below 0, float for the rest. Whole numbers beyond the 64-bit ranges are not an error but
// become floats, so 18446744073709551616 is read as a double with its rounding.
bool TextReader::parse_number(Number& n) {
    n.begin = pos_;
    bool is_float;
    std::size_t int_end;
    if (!scan_number(is_float, int_end)) return false;
    n.end = pos_;
    std::string_view s = text_.substr(n.begin, n.end - n.begin);
    bool neg = s[0] == '-';
    if (!is_float) {
        std::uint64_t mag = 0;
        bool overflow = false;
        for (std::size_t i = neg ? 1 : 0; i < s.size(); ++i) {
            unsigned d = static_cast<unsigned>(s[i] - '0');
            // Tests before multiplying, as the product could wrap. With mag at
            // 1844674407370955161, a last digit of 5 still fits (the limit is that same number),
            // while 6 lowers the limit to 1844674407370955160 and counts as overflow.
            if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                overflow = true;
                break;
            }
            mag = mag * 10 + d;
        }
        if (!overflow) {
            if (!neg) {
                n.kind = Number::Kind::Unsigned;
                n.u = mag;
                return true;
            }
            // -0 has no integer form: it stays the float negative zero.
            if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
                n.kind = Number::Kind::Negative;
                // The negation is done unsigned, where wrapping is defined, so a magnitude of 2^63
                // gives the lowest int64 without signed overflow.
                n.i = static_cast<std::int64_t>(0 - mag);
                return true;
            }
        }
    }
    n.kind = Number::Kind::Float;
    if (!decimal_to(s, n.f)) return syntax_here("number out of range");
    return true;
}

// Rounds the digits straight to float. Going through double would round twice and could land on a
// neighbouring float. The range is that of float, so "1e39" fails here though parse_number()
// accepts it.
bool TextReader::parse_f32(float& out) {
    std::size_t begin = pos_;
    bool is_float;
    std::size_t int_end;
    if (!scan_number(is_float, int_end)) return false;
    if (!decimal_to(text_.substr(begin, pos_ - begin), out)) return syntax_here("number out of range");
    return true;
}

// Checks and passes over one whole value without building it. Nesting is kept in a local stack
// instead of recursion, so deep input costs one char per level and neither enter() nor the depth
// limit takes part. For [1,{"a":2}] the stack goes "]", then "]}", and is empty again at the end.
bool TextReader::skip_value() {
    std::vector<char> stack; // the closer of each open container
    for (;;) {
        // A value is expected here.
        int c = peek_ws();
        // Stays true for scalars and for empty containers, which are complete at once. A container
        // with content clears it, because its first value has to be read next.
        bool scalar_done = true;
        switch (c) {
        case -1: return eof_value();
        case '{':
            ++pos_;
            c = peek_ws();
            if (c == '}') {
                ++pos_;
                break;
            }
            if (c == -1) return syntax_here("EOF while parsing an object");
            if (c != '"') return syntax("key must be a string");
            // The first key and its colon are consumed here, so the main loop meets only values;
            // later keys are handled after their comma below.
            if (!skip_string() || !colon()) return false;
            stack.push_back('}');
            scalar_done = false;
            break;
        case '[':
            ++pos_;
            c = peek_ws();
            if (c == ']') {
                ++pos_;
                break;
            }
            if (c == -1) return syntax_here("EOF while parsing a list");
            stack.push_back(']');
            scalar_done = false;
            break;
        case '"':
            if (!skip_string()) return false;
            break;
        case 'n':
            if (!parse_literal("null")) return false;
            break;
        case 't':
            if (!parse_literal("true")) return false;
            break;
        case 'f':
            if (!parse_literal("false")) return false;
            break;
        default: {
            if (c != '-' && (c < '0' || c > '9')) return syntax("expected value");
            bool is_float;
            std::size_t int_end;
            if (!scan_number(is_float, int_end)) return false;
        }
        }
        if (!scalar_done) continue;
        // After a value: close containers until one wants another value.
        for (;;) {
            // No container is left open, so the value just finished is the one the caller asked to
            // skip.
            if (stack.empty()) return true;
            char closer = stack.back();
            c = peek_ws();
            if (c == -1) return syntax_here(closer == '}' ? "EOF while parsing an object" : "EOF while parsing a list");
            if (c == closer) {
                ++pos_;
                // The closed container is itself a finished value of the one around it, so the
                // same test runs again one level up.
                stack.pop_back();
                continue;
            }
            if (c != ',') return syntax(closer == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
            ++pos_;
            c = peek_ws();
            if (c == closer) return syntax("trailing comma");
            if (closer == '}') {
                if (c == -1) return eof_value();
                if (c != '"') return syntax("key must be a string");
                if (!skip_string() || !colon()) return false;
            }
            // Back to the outer loop for the next value. In a list, an end of text after the comma
            // is reported there.
            break;
        }
    }
}

// Skips whitespace and reports an end of text, then leaves the choice by first byte to
// parse_value_at(), which expects to stand on the value. On failure out keeps what it held before.
bool TextReader::parse_value(Value& out) {
    int c = peek_ws();
    if (c == -1) return eof_value();
    return parse_value_at(out);
}

bool TextReader::parse_value_at(Value& out) {
    int c = peek();
    switch (c) {
    case 'n':
        if (!parse_literal("null")) return false;
        out = Value();
        return true;
    case 't':
        if (!parse_literal("true")) return false;
        out = Value(true);
        return true;
    case 'f':
        if (!parse_literal("false")) return false;
        out = Value(false);
        return true;
    case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = Value(std::move(s));
        return true;
    }
    case '[': {
        if (!enter()) return false;
        Array a;
        bool first = true;
        for (std::size_t i = 0;; ++i) {
            int r = next_element(first);
            if (r < 0) return false;
            if (r == 0) break;
            // The step is pushed before the item is read, so a fault inside it carries its index.
            // Failing returns skip pop(), which does no harm: the place was already written into
            // the error and later failures are ignored.
            push_index(i);
            a.emplace_back();
            // Parsing into the new last element avoids a move. The reference stays valid because
            // nested calls work on containers of their own.
            if (!parse_value(a.back())) return false;
            pop();
        }
        leave();
        out = Value(std::move(a));
        return true;
    }
    case '{': {
        if (!enter()) return false;
        Object o;
        bool first = true;
        std::string key;
        for (;;) {
            int r = next_key(first, key);
            if (r < 0) return false;
            if (r == 0) break;
            push_key(key);
            if (!colon()) return false;
            Value v;
            if (!parse_value(v)) return false;
            pop();
            // A repeated key replaces the earlier value: {"a":1,"a":2} gives a = 2. The key may be
            // left moved-from, which is fine because parse_string() clears it before the next use.
            o.insert_or_assign(std::move(key), std::move(v));
        }
        leave();
        out = Value(std::move(o));
        return true;
    }
    default: {
        if (c != '-' && (c < '0' || c > '9')) return syntax("expected value");
        Number n;
        if (!parse_number(n)) return false;
        switch (n.kind) {
        case Number::Kind::Unsigned: out = Value(static_cast<unsigned long long>(n.u)); break;
        case Number::Kind::Negative: out = Value(static_cast<long long>(n.i)); break;
        case Number::Kind::Float: out = Value(n.f); break;
        }
        return true;
    }
    }
}

// --------------------------------------------------------- objects, arrays

int TextReader::next_key(bool& first, std::string& key) {
    // Until the key is known, the place shows "?" for it: a bad key inside member "a" is reported
    // at "a.?". The step is popped on both successful ways out.
    push_unknown();
    int c = peek_ws();
    if (c == '}') {
        pop();
        ++pos_;
        leave();
        return 0;
    }
    if (c == -1) {
        syntax_here("EOF while parsing an object");
        return -1;
    }
    if (!first) {
        if (c != ',') {
            syntax("expected `,` or `}`");
            return -1;
        }
        ++pos_;
        c = peek_ws();
        // The closing brace was accepted above only without a comma before it, so {"a":1,} ends
        // here.
        if (c == '}') {
            syntax("trailing comma");
            return -1;
        }
        if (c == -1) {
            eof_value();
            return -1;
        }
    }
    first = false;
    if (c != '"') {
        syntax("key must be a string");
        return -1;
    }
    if (!parse_string(key)) return -1;
    pop();
    return 1;
}

bool TextReader::colon() {
    int c = peek_ws();
    if (c == ':') {
        ++pos_;
        return true;
    }
    if (c == -1) return syntax_here("EOF while parsing an object");
    return syntax("expected `:`");
}

// The list counterpart of next_key(): 1 means an item should follow and is still unread, 0 that
// the closing bracket was consumed, -1 a failure. An end of text right after a comma still gives
// 1, and reading the item then reports it.
int TextReader::next_element(bool& first) {
    int c = peek_ws();
    if (c == ']') {
        ++pos_;
        leave();
        return 0;
    }
    if (c == -1) {
        syntax_here("EOF while parsing a list");
        return -1;
    }
    if (!first) {
        if (c != ',') {
            syntax("expected `,` or `]`");
            return -1;
        }
        ++pos_;
        c = peek_ws();
        if (c == ']') {
            syntax("trailing comma");
            return -1;
        }
    }
    first = false;
    return 1;
}

// Closes a list whose expected items have been read, so only the bracket may follow. The comma is
// consumed to tell a trailing comma ("1,]") from a surplus item ("1,2]"), which is reported at
// that item.
bool TextReader::end_record_array() {
    int c = peek_ws();
    if (c == ']') {
        ++pos_;
        leave();
        return true;
    }
    if (c == -1) return syntax_here("EOF while parsing a list");
    if (c == ',') {
        ++pos_;
        if (peek_ws() == ']') return syntax("trailing comma");
    }
    return syntax("trailing characters");
}

// To be called after the top-level value: only whitespace may remain, so "{} x" fails at the x.
bool TextReader::end_document() {
    if (peek_ws() != -1) return syntax("trailing characters");
    return true;
}

// ------------------------------------------------------------ descriptions

std::string unexpected_string(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out = "string \"";
    for (std::size_t i = 0; i < s.size();) {
        std::size_t start = i;
        char32_t c = next_scalar(s, i);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            // Control characters (C0, DEL and C1) would garble a log line.
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
                out += "\\u{";
                if (c >> 4) out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
                out += "}";
            } else {
                out.append(s.substr(start, i - start));
            }
        }
    }
    out += "\"";
    return out;
}

std::string unexpected_float(double d) { return "floating point `" + format_f64(d) + "`"; }

// Gives an already parsed value the same wording that describe_scalar() gives raw text, so
// messages read alike on either path; TaggedCodec uses it for a tag that is not a string.
std::string unexpected_of(const Value& v) {
    switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Unsigned: return "integer `" + std::to_string(v.as_unsigned()) + "`";
    case Kind::Negative: return "integer `" + std::to_string(v.as_negative()) + "`";
    case Kind::Float: return unexpected_float(v.as_float());
    case Kind::String: return unexpected_string(v.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    return "null";
}

// ------------------------------------------------------------ error text

std::string ReadError::message_with_position() const {
    // Errors not raised through fail() may have no position; their line and column would mean
    // nothing, so the bare message is returned.
    if (!has_position) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ReadError::text() const {
    if (place.empty()) return message_with_position();
    return place + ": " + message_with_position();
}

} // namespace velmora::json
