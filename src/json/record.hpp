/*
 * Maps C++ types to JSON and back at compile time: each type resolves to a codec, and container
 * and record codecs call the codecs of their parts. Reading runs either over a TextReader, which
 * holds the position, the nesting and the place, or over a finished Value, which has none of these
 * and reports through a ReadError. Readers return false at the first failure and leave the target
 * half filled, so the entry points return the object only on success. Writing goes straight to a
 * Writer, to a Value, or to the text of the value form without building that Value.
 */
#pragma once
// Records: declared once, read and written by one generic mechanism.
//
// A record is a plain struct plus one specialisation of json::Record that
// lists its fields in declaration order. The order is the order in which the
// writer puts the keys and the element order of the record's array form.
//
//     struct LoginBody {
//         std::string username;
//         std::string password;
//         bool remember_me = false;
//     };
//     template <> struct velmora::json::Record<LoginBody> {
//         static constexpr std::string_view name = "LoginBody";
//         static constexpr auto fields = std::make_tuple(
//             json::field("username", &LoginBody::username),                 // required
//             json::field("password", &LoginBody::password),
//             json::field("remember_me", &LoginBody::remember_me, json::default_to(false)));
//     };
//
//     auto body = json::read_body<LoginBody>(request_bytes);   // json/reader.hpp
//     if (!body) ... // body.error(): message, place, position; is_syntax()
//     std::string out = json::to_json(view);                   // compact, declaration order
//     json::Value v   = json::to_value(view);                  // keys ascending
//
// field(key, member, when_absent = required, when_written = always):
//   when_absent:  json::required        missing key fails with "missing field `key`"
//                 json::nothing         optional holds nothing; array form still needs the element
//                 json::default_nothing optional holds nothing; array form may end before it
//                 json::default_empty   empty text/list/map; array form may end before it
//                 json::default_to(v)   the value v; array form may end before it
//   when_written: json::always          (an empty optional is written as null)
//                 json::omitted_when_nothing
//                 json::never_written   read-only request records
// The member's type chooses how the value is read and written: std::string,
// bool, char32_t (one character), std::uint8_t/int32_t/uint32_t/int64_t/
// uint64_t, float, double, json::Value (any JSON value), std::optional<X>,
// std::vector<X>, std::map<std::string, X> (sorted), std::unordered_map<
// std::string, X>, another record, or an enumeration declared through
// json::Enum. A special rule is a codec named explicitly:
//     json::field<json::WholeNumberMap>("answers", &ScoreRequest::answers)
// A codec is a struct with four static functions (see Codec<bool> below):
//     bool read(TextReader&, T&);  bool read(const Value&, T&, ReadError&);
//     void write(Writer&, const T&);  Value to_value(const T&);
//
// Enumerations written as their lowercase name:
//     template <> struct velmora::json::Enum<InterestTag> {
//         static constexpr std::array variants{
//             std::pair{std::string_view("technik"), InterestTag::Technik}, ...};
//     };

#include <array>
#include <cmath>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/error.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace velmora::json {

// These three primary templates are declared but not defined. A type without a Record or Enum
// specialisation therefore simply fails the concepts below, while a member type without a Codec
// stops the build where it is used.
template <class T> struct Record;
template <class T> struct Enum;
template <class T> struct Codec;

// ------------------------------------------------------------ declarations

struct Required {};
// Nothing and DefaultNothing fill the member the same way, with an empty M{}; they differ only in
// Field::may_end_array, that is, in whether the array form may stop before the field.
struct Nothing {};
struct DefaultNothing {};
// RecordCodec::apply_default recognises this rule by its `value` member, so another rule type that
// carries a default has to use the same name.
template <class V> struct DefaultTo {
    V value;
};
inline constexpr Required required{};
inline constexpr Nothing nothing{};
inline constexpr DefaultNothing default_nothing{};
// Shares its type with default_nothing because both mean M{}: an empty optional for one kind of
// member, an empty text, list or map for another.
inline constexpr DefaultNothing default_empty{};
template <class V> constexpr DefaultTo<V> default_to(V v) { return {v}; }

enum class Written { always, omitted_when_nothing, never };
inline constexpr Written always = Written::always;
// Another name for `always`, for optional members where the written null is worth spelling out at
// the declaration.
inline constexpr Written null_when_nothing = Written::always;
inline constexpr Written omitted_when_nothing = Written::omitted_when_nothing;
inline constexpr Written never_written = Written::never;

// One entry of Record<T>::fields. The types of the absence rule and the codec are template
// parameters, so they are settled per field at compile time; only `written` is looked at while
// running.
template <class Owner, class M, class Absent, class C> struct Field {
    using owner = Owner;
    using member_type = M;
    using codec = C;
    // Keys must differ within one record, since index_of stops at the first match and a second
    // field of the same key would not be reached. They must also need no JSON escaping, because
    // write_members puts them out raw. The view does not own its text, so string literals are the
    // natural source.
    std::string_view key;
    M Owner::*member;
    Absent absent;
    Written written;

    // True for DefaultNothing and DefaultTo. Only the array form asks this: in the object form a
    // Nothing field may be absent too.
    static constexpr bool may_end_array = !std::is_same_v<Absent, Required> && !std::is_same_v<Absent, Nothing>;
};

// C comes first so that a caller can name the codec and leave the other parameters to deduction;
// void stands for "use Codec<M>".
template <class C = void, class Owner, class M, class Absent = Required>
constexpr auto field(std::string_view key, M Owner::*member, Absent absent = {}, Written written = Written::always) {
    using Chosen = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    return Field<Owner, M, Absent, Chosen>{key, member, absent, written};
}

template <class T>
concept IsRecord = requires {
    Record<T>::fields;
    Record<T>::name;
};
// Must hold for a type before its EnumCodec is instantiated, as that codec refers to
// Enum<E>::variants straight away.
template <class T>
concept IsEnum = requires { Enum<T>::variants; };

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

// ------------------------------------------------------------ messages

inline std::string msg_missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
inline std::string msg_duplicate(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
inline std::string msg_invalid_type(std::string_view unexpected, std::string_view expecting) {
    return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expecting);
}
inline std::string msg_invalid_value(std::string_view unexpected, std::string_view expecting) {
    return "invalid value: " + std::string(unexpected) + ", expected " + std::string(expecting);
}
inline std::string msg_invalid_length(std::size_t n, std::string_view expecting) {
    return "invalid length " + std::to_string(n) + ", expected " + std::string(expecting);
}
std::string msg_unknown_variant(std::string_view name, const std::string_view* variants, std::size_t count);

// Value-reader failures: no position, no place.
inline bool value_fail(ReadError& e, std::string msg) {
    e.message = std::move(msg);
    e.cls = ErrorClass::Data;
    e.has_position = false;
    // The constant false lets a reader fail and return in one statement.
    return false;
}
inline bool value_invalid_type(ReadError& e, const Value& v, std::string_view expecting) {
    return value_fail(e, msg_invalid_type(unexpected_of(v), expecting));
}

// ------------------------------------------------------------ scalar codecs

template <> struct Codec<std::string> {
    static bool read(TextReader& r, std::string& out) {
        if (r.peek_ws() == '"') return r.parse_string(out);
        return r.invalid_type("a string");
    }
    static bool read(const Value& v, std::string& out, ReadError& e) {
        if (!v.is_string()) return value_invalid_type(e, v, "a string");
        out = v.as_string();
        return true;
    }
    static void write(Writer& w, const std::string& s) { w.string(s); }
    static Value to_value(const std::string& s) { return Value(s); }
};

template <> struct Codec<bool> {
    static bool read(TextReader& r, bool& out) {
        int c = r.peek_ws();
        // The comma operator stores the value first and returns the result of parse_literal. A
        // text such as "tru" thus leaves `out` set although the read fails, which is harmless as
        // long as callers drop the target on false.
        if (c == 't') return out = true, r.parse_literal("true");
        if (c == 'f') return out = false, r.parse_literal("false");
        return r.invalid_type("a boolean");
    }
    static bool read(const Value& v, bool& out, ReadError& e) {
        if (!v.is_bool()) return value_invalid_type(e, v, "a boolean");
        out = v.as_bool();
        return true;
    }
    static void write(Writer& w, bool b) { w.boolean(b); }
    static Value to_value(bool b) { return Value(b); }
};

// One character: one Unicode scalar value.
std::optional<char32_t> single_scalar(std::string_view s) noexcept;
std::string scalar_to_utf8(char32_t c);

template <> struct Codec<char32_t> {
    static bool read(TextReader& r, char32_t& out) {
        if (r.peek_ws() != '"') return r.invalid_type("a character");
        std::string s;
        if (!r.parse_string(s)) return false;
        // The length is judged on the parsed string, not on the raw JSON. Both "" and "ab" are
        // refused as an invalid value, which is a different message from the invalid type given
        // for input that is not a string.
        auto c = single_scalar(s);
        if (!c) return r.invalid_value(unexpected_string(s), "a character");
        out = *c;
        return true;
    }
    static bool read(const Value& v, char32_t& out, ReadError& e) {
        if (!v.is_string()) return value_invalid_type(e, v, "a character");
        auto c = single_scalar(v.as_string());
        if (!c) return value_fail(e, msg_invalid_value(unexpected_string(v.as_string()), "a character"));
        out = *c;
        return true;
    }
    static void write(Writer& w, char32_t c) { w.string(scalar_to_utf8(c)); }
    static Value to_value(char32_t c) { return Value(scalar_to_utf8(c)); }
};

// The type name used in the "expected ..." part of messages. The last branch catches whatever is
// not listed before it; among the integer codecs below that is std::uint64_t.
template <class I> constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
    else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
    else return "usize";
}

template <class I> struct IntCodec {
    static constexpr std::string_view expecting = int_name<I>();
    // Expects a Number that is not a Float; both readers sort those out first. An Unsigned needs
    // only the upper bound (for std::uint8_t 255 fits, 256 does not) and a Negative only the lower
    // one (for std::int32_t -2147483648 fits, -2147483649 does not). For unsigned types a Negative
    // does not fit at all.
    static bool fits(const Number& n) {
        if (n.kind == Number::Kind::Unsigned) return n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max());
        if constexpr (std::is_signed_v<I>) return n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min());
        return false;
    }
    static bool read(TextReader& r, I& out) {
        int c = r.peek_ws();
        // The first character decides between a type error and a number. Only '-' or a digit is
        // passed on to parse_number, so a string or a list is reported as the wrong type rather
        // than as a malformed number.
        if (c != '-' && (c < '0' || c > '9')) return r.invalid_type(expecting);
        Number n;
        if (!r.parse_number(n)) return false;
        // A number delivered as Float is refused whatever its value; nothing is rounded or cut off
        // to make it an integer. This has to stand before fits(), which does not look at n.f.
        if (n.kind == Number::Kind::Float) return r.data(msg_invalid_type(unexpected_float(n.f), expecting));
        if (!fits(n)) {
            // Rebuilds the number from whichever half of `n` is in use, so 300 for a std::uint8_t
            // is reported as integer `300`, expected u8.
            std::string v = n.kind == Number::Kind::Unsigned ? std::to_string(n.u) : std::to_string(n.i);
            return r.invalid_value("integer `" + v + "`", expecting);
        }
        out = n.kind == Number::Kind::Unsigned ? static_cast<I>(n.u) : static_cast<I>(n.i);
        return true;
    }
    static bool read(const Value& v, I& out, ReadError& e) {
        Number n;
        // Fills a Number by hand so that fits() serves both readers. A floating value lands in the
        // last branch and is a type error, as it is when read from text.
        if (v.is_unsigned()) n.kind = Number::Kind::Unsigned, n.u = v.as_unsigned();
        else if (v.is_negative()) n.kind = Number::Kind::Negative, n.i = v.as_negative();
        else return value_invalid_type(e, v, expecting);
        if (!fits(n)) return value_fail(e, msg_invalid_value(unexpected_of(v), expecting));
        out = n.kind == Number::Kind::Unsigned ? static_cast<I>(n.u) : static_cast<I>(n.i);
        return true;
    }
    static void write(Writer& w, I i) {
        if constexpr (std::is_signed_v<I>) w.integer(i);
        else w.unsigned_integer(i);
    }
    static Value to_value(I i) {
        // The casts name one exact type for the Value constructor, since std::int64_t is long on
        // some platforms and long long on others.
        if constexpr (std::is_signed_v<I>) return Value(static_cast<long long>(i));
        else return Value(static_cast<unsigned long long>(i));
    }
};
template <> struct Codec<std::uint8_t> : IntCodec<std::uint8_t> {};
template <> struct Codec<std::int32_t> : IntCodec<std::int32_t> {};
template <> struct Codec<std::uint32_t> : IntCodec<std::uint32_t> {};
template <> struct Codec<std::int64_t> : IntCodec<std::int64_t> {};
template <> struct Codec<std::uint64_t> : IntCodec<std::uint64_t> {};

// Nearest 32-bit float of a double; beyond the 32-bit range an infinity.
float nearest_f32(double d) noexcept;

template <> struct Codec<float> {
    static bool read(TextReader& r, float& out) {
        int c = r.peek_ws();
        // Tested before parse_f32 so that input of another kind gives a type error naming f32.
        if (c != '-' && (c < '0' || c > '9')) return r.invalid_type("f32");
        return r.parse_f32(out);
    }
    static bool read(const Value& v, float& out, ReadError& e) {
        // Integers go to float in one step. Passing through double first could round twice and end
        // on a different float.
        if (v.is_unsigned()) out = static_cast<float>(v.as_unsigned());
        else if (v.is_negative()) out = static_cast<float>(v.as_negative());
        else if (v.is_float()) out = nearest_f32(v.as_float());
        else return value_invalid_type(e, v, "f32");
        return true;
    }
    static void write(Writer& w, float f) { w.f32(f); }
    // JSON has no spelling for infinities or NaN, so they become null. Codec<float> refuses null
    // when reading, so a value that must survive the round trip needs an optional member.
    static Value to_value(float f) { return std::isfinite(f) ? Value(static_cast<double>(f)) : Value(); }
};

template <> struct Codec<double> {
    static bool read(TextReader& r, double& out) {
        int c = r.peek_ws();
        if (c != '-' && (c < '0' || c > '9')) return r.invalid_type("f64");
        Number n;
        if (!r.parse_number(n)) return false;
        // Integers are accepted for a double and converted. Beyond 2^53 this loses digits:
        // 9007199254740993 becomes 9007199254740992.
        out = n.kind == Number::Kind::Unsigned   ? static_cast<double>(n.u)
              : n.kind == Number::Kind::Negative ? static_cast<double>(n.i)
                                                 : n.f;
        return true;
    }
    static bool read(const Value& v, double& out, ReadError& e) {
        if (!v.is_number()) return value_invalid_type(e, v, "f64");
        out = v.as_double();
        return true;
    }
    static void write(Writer& w, double d) { w.f64(d); }
    static Value to_value(double d);
};

template <> struct Codec<Value> {
    static bool read(TextReader& r, Value& out) { return r.parse_value(out); }
    // The error parameter stays unnamed because this read cannot fail: it accepts null and every
    // other kind and copies the whole tree.
    static bool read(const Value& v, Value& out, ReadError&) {
        out = v;
        return true;
    }
    static void write(Writer& w, const Value& v) { w.value(v); }
    static Value to_value(const Value& v) { return v; }
};

// ------------------------------------------------------------ containers

template <class Inner> struct OptionalCodec {
    // Inner is a codec, not a value type. A special codec can therefore be made optional by naming
    // OptionalCodec<ItsCodec> in field(), while plain members arrive here through
    // Codec<std::optional<X>>.
    template <class X> static bool read(TextReader& r, std::optional<X>& out) {
        // The letter n alone commits to null, and parse_literal then checks the rest. For
        // std::optional<Value> this means that null gives an empty optional and not an optional
        // holding a null Value.
        if (r.peek_ws() == 'n') {
            out.reset();
            return r.parse_literal("null");
        }
        // emplace() creates a default X and the inner codec reads into it in place. After a failed
        // read the optional holds that unfinished X.
        return Inner::read(r, out.emplace());
    }
    template <class X> static bool read(const Value& v, std::optional<X>& out, ReadError& e) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return Inner::read(v, out.emplace(), e);
    }
    template <class X> static void write(Writer& w, const std::optional<X>& v) {
        // An empty optional is written as null here. Leaving out the whole key is decided earlier,
        // by RecordCodec::left_out, because at this point the key is already written.
        if (v) Inner::write(w, *v);
        else w.null();
    }
    template <class X> static Value to_value(const std::optional<X>& v) { return v ? Inner::to_value(*v) : Value(); }
};
template <class X> struct Codec<std::optional<X>> : OptionalCodec<Codec<X>> {};

// Reading from text follows a fixed protocol: check the bracket, enter(), then next_element()
// before each element. A negative result is a failure that the reader has recorded, zero is the
// end of the list, and any other result means an element follows.
template <class Inner> struct ListCodec {
    template <class X> static bool read(TextReader& r, std::vector<X>& out) {
        if (r.peek_ws() != '[') return r.invalid_type("a sequence");
        if (!r.enter()) return false;
        // The list is replaced, not extended, so elements that the target held before the read do
        // not survive.
        out.clear();
        bool first = true;
        for (std::size_t i = 0;; ++i) {
            int k = r.next_element(first);
            if (k < 0) return false;
            // Returns without bump() or leave(); compare the object form in EnumCodec, which
            // closes its brace by hand and has to call both.
            if (k == 0) return true;
            // The index is pushed before the element is read, so a failure inside the element
            // happens while the place includes it. It is popped only after success; on failure the
            // whole read stops and nothing uses the place afterwards.
            r.push_index(i);
            // emplace_back() must yield a real X& to read into. std::vector<bool> returns a proxy
            // instead, so a list of bool does not compile with this codec.
            if (!Inner::read(r, out.emplace_back())) return false;
            r.pop();
        }
    }
    template <class X> static bool read(const Value& v, std::vector<X>& out, ReadError& e) {
        if (!v.is_array()) return value_invalid_type(e, v, "a sequence");
        out.clear();
        // The size is known here, unlike in the text reader, so the list is allocated once.
        out.reserve(v.as_array().size());
        for (const Value& el : v.as_array())
            if (!Inner::read(el, out.emplace_back(), e)) return false;
        return true;
    }
    template <class X> static void write(Writer& w, const std::vector<X>& v) {
        w.raw('[');
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) w.raw(',');
            Inner::write(w, v[i]);
        }
        w.raw(']');
    }
    template <class X> static Value to_value(const std::vector<X>& v) {
        Array a;
        a.reserve(v.size());
        for (const auto& x : v) a.push_back(Inner::to_value(x));
        return Value(std::move(a));
    }
};
template <class X> struct Codec<std::vector<X>> : ListCodec<Codec<X>> {};

// Maps from text: a key given twice keeps the later value.
template <class Inner> struct MapCodec {
    // Works for any map with std::string keys that has clear() and insert_or_assign(), which is
    // how the sorted and the unordered map share one codec.
    template <class M> static bool read(TextReader& r, M& out) {
        if (r.peek_ws() != '{') return r.invalid_type("a map");
        if (!r.enter()) return false;
        out.clear();
        bool first = true;
        std::string key;
        for (;;) {
            int k = r.next_key(first, key);
            if (k < 0) return false;
            if (k == 0) return true;
            // The key joins the place before the colon is checked, so a failure at the colon
            // already belongs to this key.
            r.push_key(key);
            if (!r.colon()) return false;
            // A fresh value for each key: when a key is repeated, the later value replaces the
            // earlier one whole and the two are not merged.
            typename M::mapped_type v{};
            if (!Inner::read(r, v)) return false;
            // Popped before the key is moved into the map, so the place no longer needs the text
            // when it goes, whether push_key keeps a copy or a view. The emptied string is then
            // reused for the next key.
            r.pop();
            out.insert_or_assign(std::move(key), std::move(v));
        }
    }
    template <class M> static bool read(const Value& v, M& out, ReadError& e) {
        if (!v.is_object()) return value_invalid_type(e, v, "a map");
        out.clear();
        for (const auto& [k, el] : v.as_object()) {
            typename M::mapped_type x{};
            if (!Inner::read(el, x, e)) return false;
            // The key is copied because the source is const; the value was built locally and can
            // be moved.
            out.insert_or_assign(k, std::move(x));
        }
        return true;
    }
    template <class M> static void write(Writer& w, const M& m) {
        w.raw('{');
        bool first = true;
        // Keys come out in the order of the container: sorted for std::map, unspecified for
        // std::unordered_map. Text that must be reproducible has to go through to_value or
        // write_value_form.
        for (const auto& [k, v] : m) {
            if (!first) w.raw(',');
            first = false;
            w.string(k);
            w.raw(':');
            Inner::write(w, v);
        }
        w.raw('}');
    }
    template <class M> static Value to_value(const M& m) {
        Object o;
        for (const auto& [k, v] : m) o.insert_or_assign(k, Inner::to_value(v));
        return Value(std::move(o));
    }
};
template <class X, class Cmp, class A> struct Codec<std::map<std::string, X, Cmp, A>> : MapCodec<Codec<X>> {};
template <class X, class H, class E, class A> struct Codec<std::unordered_map<std::string, X, H, E, A>>
    : MapCodec<Codec<X>> {};

// ------------------------------------------------------------ enumerations

template <class E> struct EnumCodec {
    // Bound to the std::array in Enum<E>. Its order matters twice: it is the order of the names in
    // the error message, and the first entry wins in both searches below.
    static constexpr auto& variants = Enum<E>::variants;
    static std::string unknown(std::string_view name) {
        // Copies just the names into a plain array, so that the message is built by one ordinary
        // function instead of once per enumeration type.
        std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(variants)>>> names{};
        for (std::size_t i = 0; i < names.size(); ++i) names[i] = variants[i].first;
        return msg_unknown_variant(name, names.data(), names.size());
    }
    // An exact, case-sensitive search. The pointer leads into the static table, so it stays valid;
    // null means that the name is unknown.
    static const E* find(std::string_view name) {
        for (const auto& [n, v] : variants)
            if (n == name) return &v;
        return nullptr;
    }
    // The first entry with this value gives the name. Two names may share a value: both are read,
    // only the first is written. An enumerator that is not in the table has an empty name, so a
    // new enumerator needs an entry before it is written.
    static std::string_view name_of(E e) {
        for (const auto& [n, v] : variants)
            if (v == e) return n;
        return {};
    }
    static bool read(TextReader& r, E& out) {
        int c = r.peek_ws();
        std::string name;
        // The usual form, a plain string. The object form further down gives the same result but
        // is parsed step by step, because it allows exactly one key and only null as its value.
        if (c == '"') {
            if (!r.parse_string(name)) return false;
            const E* v = find(name);
            if (!v) return r.data(unknown(name));
            out = *v;
            return true;
        }
        if (c != '{') {
            // -1 is the end of the text and gets its own error. Other input, such as a number, is
            // reported as a syntax error here, whereas the value reader calls it an invalid type.
            if (c == -1) return r.eof_value();
            return r.syntax("expected value");
        }
        // The object form {"name": null}.
        if (!r.enter()) return false;
        c = r.peek_ws();
        if (c != '"') {
            if (c == -1) return r.eof_value();
            return r.invalid_type("variant identifier");
        }
        if (!r.parse_string(name)) return false;
        const E* v = find(name);
        // The name is judged before the colon and the value are looked at, so an unknown name is
        // reported even when the rest of the object is wrong as well.
        if (!v) return r.data(unknown(name));
        if (!r.colon()) return false;
        c = r.peek_ws();
        // A variant carries no data, so {"technik": 1} fails with a type error that expects unit.
        if (c != 'n') return r.invalid_type("unit");
        if (!r.parse_literal("null")) return false;
        c = r.peek_ws();
        if (c == -1) return r.syntax_here("EOF while parsing an object");
        // After the null only the closing brace may follow. A comma ends up here too, which is how
        // a second key is refused.
        if (c != '}') return r.syntax_here("expected value");
        // Consumes the brace, and leave() pairs with the enter() above. Without that pair the
        // nesting count would stay one too high for the rest of the document.
        r.bump();
        r.leave();
        out = *v;
        return true;
    }
    static bool read(const Value& v, E& out, ReadError& e) {
        const std::string* name = nullptr;
        if (v.is_string()) {
            name = &v.as_string();
        } else if (v.is_object()) {
            const Object& o = v.as_object();
            // Tested before begin() is used: an empty object has no first entry to look at.
            if (o.size() != 1) return value_fail(e, msg_invalid_value("map", "map with a single key"));
            name = &o.begin()->first;
            const E* x = find(*name);
            // Name first, then payload, the same order as in the text reader, so both report an
            // unknown variant before a wrong payload.
            if (!x) return value_fail(e, unknown(*name));
            if (!o.begin()->second.is_null()) return value_invalid_type(e, o.begin()->second, "unit");
            out = *x;
            return true;
        } else {
            return value_invalid_type(e, v, "string or map");
        }
        const E* x = find(*name);
        if (!x) return value_fail(e, unknown(*name));
        out = *x;
        return true;
    }
    // The plain string form is the one written; the object form is only understood when reading.
    static void write(Writer& w, E v) { w.string(name_of(v)); }
    static Value to_value(E v) { return Value(std::string(name_of(v))); }
};
template <class E>
    requires IsEnum<E>
struct Codec<E> : EnumCodec<E> {};

// ------------------------------------------------------------ records

template <class T> struct RecordCodec {
    static constexpr auto& fields = Record<T>::fields;
    // The number of fields. It also serves as the index for "no such field" in index_of and its
    // callers.
    static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
    using Seq = std::make_index_sequence<N>;

    static std::string expecting() { return "struct " + std::string(Record<T>::name); }
    // The expectation used when an array has too few elements. For LoginBody it reads "struct
    // LoginBody with 3 elements".
    static std::string length_text() {
        return "struct " + std::string(Record<T>::name) + " with " + std::to_string(N) +
               (N == 1 ? " element" : " elements");
    }

    // Compares the key with the fields in declaration order and stops at the first match. With
    // LoginBody "password" gives 1 and an unknown key gives 3, which is N. Callers must test for N
    // before they use the result as an index.
    static std::size_t index_of(std::string_view key) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            std::size_t idx = N;
            (void)((std::get<I>(fields).key == key ? (idx = I, true) : false) || ...);
            return idx;
        }(Seq{});
    }

    // Turns a field description into a reference to the member of this particular object. The
    // const version below serves the writers.
    template <class F> static auto& member(T& out, const F& f) { return out.*(f.member); }
    template <class F> static const auto& member(const T& out, const F& f) { return out.*(f.member); }

    // Overwrites the member even if the struct has an initialiser of its own, so the rule in
    // field() decides: a bool initialised to true but declared with default_empty becomes false
    // when its key is absent.
    template <class F> static void apply_default(T& out, const F& f) {
        using M = typename F::member_type;
        // True for DefaultTo only. The conversion to M lets the default have another type than the
        // member, for instance a plain value for an optional.
        if constexpr (requires { f.absent.value; }) member(out, f) = M(f.absent.value);
        else member(out, f) = M{};
    }
    template <class F> static constexpr bool is_required() {
        return std::is_same_v<std::remove_cvref_t<decltype(std::declval<F>().absent)>, Required>;
    }

    // Reads the value for field idx with the reader `fn(field)`.
    template <class Fn> static bool dispatch(std::size_t idx, Fn&& fn) {
        // Turns an index known only while running into a call with the matching field, whose type
        // differs from field to field. The comma makes a match count as true even when fn failed,
        // so the fold stops there and `ok` alone carries the result. An index of N matches nothing
        // and returns true.
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool ok = true;
            (void)((idx == I ? (ok = fn(std::get<I>(fields)), true) : false) || ...);
            return ok;
        }(Seq{});
    }

    // After the object closed: unset fields in declaration order.
    template <class Fail> static bool finish(T& out, const std::array<bool, N>& seen, Fail&& fail) {
        // The fold stops at the first failure, so of several absent required keys the first
        // declared one is named: {"remember_me": true} as a LoginBody gives "missing field
        // `username`". The caller supplies `fail`, which lets the text and the value reader share
        // this step.
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool ok = true;
            auto one = [&](const auto& f, bool was_seen) {
                if (was_seen) return true;
                using F = std::remove_cvref_t<decltype(f)>;
                // Decided at compile time: a required field has no default to apply. A Nothing
                // field is not required here and becomes empty.
                if constexpr (is_required<F>()) return fail(msg_missing(f.key));
                else {
                    apply_default(out, f);
                    return true;
                }
            };
            ((ok = one(std::get<I>(fields), seen[I])) && ...);
            return ok;
        }(Seq{});
    }

    static bool read(TextReader& r, T& out) {
        // A record is accepted in two forms, as an object with keys or as an array with the values
        // in declaration order. Any other start is a type error that names the struct.
        int c = r.peek_ws();
        if (c == '{') return read_object(r, out);
        if (c == '[') return read_array(r, out);
        if (c == -1) return r.eof_value();
        return r.invalid_type(expecting());
    }

    static bool read_object(TextReader& r, T& out) {
        if (!r.enter()) return false;
        // One flag per field, used twice: to refuse a repeated key and, once the object has
        // closed, to find the fields that still need a default.
        std::array<bool, N> seen{};
        bool first = true;
        std::string key;
        for (;;) {
            int k = r.next_key(first, key);
            if (k < 0) return false;
            if (k == 0) break;
            std::size_t idx = index_of(key);
            // The bound is tested first because seen[N] would lie outside the array. The check
            // also precedes push_key, so the failure is placed at the record and not inside the
            // repeated key. Repeats of unknown keys are let through.
            if (idx < N && seen[idx]) return r.data(msg_duplicate(key));
            r.push_key(key);
            if (!r.colon()) return false;
            if (idx < N) {
                seen[idx] = true;
                if (!dispatch(idx, [&](const auto& f) {
                        using F = std::remove_cvref_t<decltype(f)>;
                        // The codec comes from the field and not from the member type, so a codec
                        // named in field() takes effect here.
                        return F::codec::read(r, member(out, f));
                    }))
                    return false;
            } else if (!r.skip_value()) {
                return false;
            }
            r.pop();
        }
        // Runs only after the closing brace, when the last key has been popped, so an absent field
        // is reported at the record itself.
        return finish(out, seen, [&](std::string m) { return r.data(std::move(m)); });
    }

    static bool read_array(TextReader& r, T& out) {
        if (!r.enter()) return false;
        // `ended` records that next_element has met the closing bracket. From then on it must not
        // be called again, and the remaining fields take their defaults.
        bool first = true, ended = false;
        bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
            auto one = [&](const auto& f, std::size_t i) {
                using F = std::remove_cvref_t<decltype(f)>;
                if (!ended) {
                    int k = r.next_element(first);
                    if (k < 0) return false;
                    ended = k == 0;
                }
                if (ended) {
                    // With LoginBody, ["a","b"] is complete because remember_me may be absent and
                    // becomes false. ["a"] fails at password, index 1, with invalid length 1.
                    if constexpr (F::may_end_array) {
                        apply_default(out, f);
                        return true;
                    } else {
                        return r.invalid_length(i, length_text());
                    }
                }
                r.push_index(i);
                if (!F::codec::read(r, member(out, f))) return false;
                r.pop();
                return true;
            };
            bool good = true;
            ((good = one(std::get<I>(fields), I)) && ...);
            return good;
        }(Seq{});
        if (!ok) return false;
        // If the bracket was met early, the array is already closed. Otherwise exactly N values
        // were read and the end is still to come, so end_record_array has to confirm it.
        return ended || r.end_record_array();
    }

    static bool read(const Value& v, T& out, ReadError& e) {
        if (v.is_object()) return read_members(v.as_object(), out, e);
        // Objects go to read_members; what follows is the array form, with the same rules for a
        // short array as in read_array.
        if (!v.is_array()) return value_invalid_type(e, v, expecting());
        const Array& a = v.as_array();
        bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
            auto one = [&](const auto& f, std::size_t i) {
                using F = std::remove_cvref_t<decltype(f)>;
                if (i >= a.size()) {
                    if constexpr (F::may_end_array) {
                        apply_default(out, f);
                        return true;
                    } else {
                        return value_fail(e, msg_invalid_length(i, length_text()));
                    }
                }
                return F::codec::read(a[i], member(out, f), e);
            };
            bool good = true;
            ((good = one(std::get<I>(fields), I)) && ...);
            return good;
        }(Seq{});
        if (!ok) return false;
        // Checked after the fields, so a bad element among the first N is reported before the
        // surplus. Four elements for LoginBody give "invalid length 4, expected fewer elements in
        // array".
        if (a.size() > N) return value_fail(e, msg_invalid_length(a.size(), "fewer elements in array"));
        return true;
    }

    // Shared by the writers and to_value, so they agree on which keys appear. omitted_when_nothing
    // acts only on std::optional members; an empty text or list with that setting is still
    // written.
    template <class F> static bool left_out(const T& v, const F& f) {
        if (f.written == Written::never) return true;
        using M = typename F::member_type;
        if constexpr (IsOptional<M>::value)
            return f.written == Written::omitted_when_nothing && !member(v, f).has_value();
        return false;
    }

    static void write(Writer& w, const T& v) {
        w.raw('{');
        write_members(w, v, true);
        w.raw('}');
    }

    // The members alone, for callers that put keys of their own in front
    // (the "type" of a tagged message).
    static void write_members(Writer& w, const T& v, bool first) {
        // Pass first = true when the brace has just been opened and false when a key was already
        // put in front, so that a comma precedes the first member written here. The caller writes
        // both braces.
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    using F = std::remove_cvref_t<decltype(fd)>;
                    // Left out before the comma is considered, so a skipped field leaves no stray
                    // comma behind.
                    if (left_out(v, fd)) return;
                    if (!first) w.raw(',');
                    first = false;
                    w.raw('"');
                    // Written without escaping, which is why a key in field() must not contain
                    // quotes, backslashes or control characters.
                    w.raw(fd.key);
                    w.raw("\":");
                    F::codec::write(w, member(v, fd));
                };
                (one(f), ...);
            },
            fields);
    }

    // Members given as key/value pairs in document order, repeats kept (a
    // message whose tag was taken out first): a repeated field is refused.
    static bool read_pairs(const std::vector<std::pair<std::string, Value>>& pairs, T& out, ReadError& e) {
        return read_members(pairs, out, e);
    }

    // Members as key/value pairs; unknown keys are passed over. An object's
    // keys are unique, so the repeat refusal only ever meets pairs.
    template <class Members> static bool read_members(const Members& members, T& out, ReadError& e) {
        // The value-model counterpart of read_object: the same flags, the same duplicate check and
        // the same finish step, but without a place to maintain. It needs only a range of
        // key/value pairs, so an Object and a vector of pairs both fit.
        std::array<bool, N> seen{};
        for (const auto& [k, el] : members) {
            std::size_t idx = index_of(k);
            // Skipping is enough here; the value is already parsed, so nothing has to be consumed.
            if (idx == N) continue;
            if (seen[idx]) return value_fail(e, msg_duplicate(k));
            seen[idx] = true;
            if (!dispatch(idx, [&](const auto& f) {
                    using F = std::remove_cvref_t<decltype(f)>;
                    return F::codec::read(el, member(out, f), e);
                }))
                return false;
        }
        return finish(out, seen, [&](std::string m) { return value_fail(e, std::move(m)); });
    }

    static Value to_value(const T& v) {
        Object o;
        std::apply(
            [&](const auto&... f) {
                auto one = [&](const auto& fd) {
                    using F = std::remove_cvref_t<decltype(fd)>;
                    // The same test as in write_members, so a never_written field is absent from
                    // the value form as well.
                    if (left_out(v, fd)) return;
                    o.insert_or_assign(std::string(fd.key), F::codec::to_value(member(v, fd)));
                };
                (one(f), ...);
            },
            fields);
        return Value(std::move(o));
    }
};
// The concept keeps this specialisation away from other types. A type that had both a Record and
// an Enum specialisation would match two Codec specialisations equally well and not compile.
template <class T>
    requires IsRecord<T>
struct Codec<T> : RecordCodec<T> {};

// ------------------------------------------------------------ value-form text

// The text that Writer::value(to_value(v)) gives (object keys ascending,
// 32-bit floats as their exact 64-bit value), written straight from the
// record without building the value first: no node per key, no copied text.
// Members with a codec of their own go through their value form.
template <class M> void write_value_form(Writer& w, const M& m);

// Lets write_value_form recognise a list by its type, as IsOptional does for optionals.
template <class T> struct IsVector : std::false_type {};
template <class X> struct IsVector<std::vector<X>> : std::true_type {};

// Writes a record with its keys sorted. The sorting is done once per record type at compile time;
// while running, only the finished index list is walked. Any change to what RecordCodec::to_value
// produces has to be mirrored here, or the two texts drift apart.
template <class T> struct ValueFormRecord {
    using RC = RecordCodec<T>;
    static constexpr std::size_t N = RC::N;

    // Field indices in ascending key order (byte order, as Object keeps it).
    static constexpr std::array<std::size_t, N> order = [] {
        // The keys are gathered into an array first because a tuple cannot be indexed with a loop
        // variable.
        std::array<std::string_view, N> keys{};
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((keys[I] = std::get<I>(RC::fields).key), ...);
        }(typename RC::Seq{});
        std::array<std::size_t, N> idx{};
        for (std::size_t i = 0; i < N; ++i) idx[i] = i;
        // An insertion sort that moves indices and leaves the keys in place. For LoginBody,
        // declared as username, password, remember_me, the indices go from 0,1,2 to 1,0,2 and then
        // to 1,2,0: password, remember_me, username.
        for (std::size_t i = 1; i < N; ++i)
            for (std::size_t j = i; j > 0 && keys[idx[j]] < keys[idx[j - 1]]; --j) std::swap(idx[j], idx[j - 1]);
        return idx;
    }();

    // Finds the key for an index known only while running, with the same fold as
    // RecordCodec::dispatch.
    static constexpr std::string_view key_of(std::size_t i) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            std::string_view k;
            (void)((i == I ? (k = std::get<I>(RC::fields).key, true) : false) || ...);
            return k;
        }(typename RC::Seq{});
    }

    // Writes field i unless it is left out; `first` says whether a comma is due.
    static void member(Writer& w, const T& v, std::size_t i, bool& first) {
        // `first` is a reference because the comma state has to carry over from one call to the
        // next, and a field that is left out must not change it.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            auto one = [&](const auto& f) {
                using F = std::remove_cvref_t<decltype(f)>;
                if (RC::left_out(v, f)) return;
                if (!first) w.raw(',');
                first = false;
                w.string(f.key);
                w.raw(':');
                using M = typename F::member_type;
                // Direct writing chooses by the member's type alone and would bypass a codec named
                // in field(), such as WholeNumberMap. Those members are therefore turned into a
                // Value by their own codec and written from that.
                if constexpr (std::is_same_v<typename F::codec, Codec<M>>) write_value_form(w, RC::member(v, f));
                else w.value(F::codec::to_value(RC::member(v, f)));
            };
            (void)((i == I ? (one(std::get<I>(RC::fields)), true) : false) || ...);
        }(typename RC::Seq{});
    }

    // The object with one more key, placed (or replacing the member of that
    // key) where the value form would have it; `extra(w)` writes its value.
    template <class Extra> static void write(Writer& w, const T& v, std::string_view extra_key, Extra&& extra) {
        w.raw('{');
        bool first = true;
        // An empty key means that there is nothing extra, so `extra` is not called. Nested records
        // are written this way.
        bool extra_done = extra_key.empty();
        auto put_extra = [&] {
            if (!first) w.raw(',');
            first = false;
            w.string(extra_key);
            w.raw(':');
            extra(w);
            extra_done = true;
        };
        for (std::size_t i : order) {
            std::string_view key = key_of(i);
            // Sorted keys mean that the first key not below the extra one marks its place. With
            // "type" added to a LoginBody, password and remember_me come first, then type, then
            // username.
            if (!extra_done && extra_key <= key) {
                put_extra();
                // On an equal key the extra value has taken the member's place, so the member is
                // skipped and the key appears once. A merely greater key falls through and is
                // written after the extra one.
                if (key == extra_key) continue;
            }
            member(w, v, i, first);
        }
        // Reached with the extra key still open when it sorts after every field, or when the
        // record has no fields.
        if (!extra_done) put_extra();
        w.raw('}');
    }
};

template <class M> void write_value_form(Writer& w, const M& m) {
    // Chooses by type, with the types that need no intermediate Value first. Whatever matches no
    // branch, such as maps or char32_t, goes through Codec<M>::to_value at the end, so the keys of
    // an unordered map come out sorted as well.
    if constexpr (std::is_same_v<M, std::string>) w.string(m);
    else if constexpr (std::is_same_v<M, bool>) w.boolean(m);
    else if constexpr (std::is_same_v<M, float>) {
        // Widened to double as Codec<float>::to_value does, so the digits are those of the 64-bit
        // value: 0.1f is 0.1000000014... here, whereas to_json writes it through f32. The finite
        // test matches to_value too, which gives null.
        if (std::isfinite(m)) w.f64(static_cast<double>(m));
        else w.null();
    } else if constexpr (std::is_same_v<M, double>) {
        if (std::isfinite(m)) w.f64(m);
        else w.null();
    } else if constexpr (std::is_same_v<M, Value>) w.value(m);
    else if constexpr (std::is_same_v<M, std::uint8_t> || std::is_same_v<M, std::int32_t> ||
                       std::is_same_v<M, std::uint32_t> || std::is_same_v<M, std::int64_t> ||
                       std::is_same_v<M, std::uint64_t>)
        Codec<M>::write(w, m);
    else if constexpr (IsOptional<M>::value) {
        // Fields to be omitted were already dropped by left_out, so an empty optional arriving
        // here has to show as null.
        if (m) write_value_form(w, *m);
        else w.null();
    } else if constexpr (IsVector<M>::value) {
        w.raw('[');
        for (std::size_t i = 0; i < m.size(); ++i) {
            if (i) w.raw(',');
            write_value_form(w, m[i]);
        }
        w.raw(']');
    } else if constexpr (IsEnum<M>) w.string(EnumCodec<M>::name_of(m));
    else if constexpr (IsRecord<M>) ValueFormRecord<M>::write(w, m, {}, [](Writer&) {});
    else w.value(Codec<M>::to_value(m));
}

// ------------------------------------------------------------ special readers

// A map from text to whole numbers: any JSON number that is whole (within
// one double epsilon) is taken, clamped to the 32-bit range. The values are
// judged after the whole object has been read, so a failure names the map
// field, not a key inside it.
struct WholeNumberMap {
    using Map = std::unordered_map<std::string, std::int32_t>;
    // The rule shared by both readers. It returns false with `msg` set at the first bad entry and
    // may leave `out` partly filled. The input is unordered, so with several bad entries it is
    // unspecified which one is named.
    static bool judge(const std::unordered_map<std::string, Value>& raw, Map& out, std::string& msg);
    static bool read(TextReader& r, Map& out);
    static bool read(const Value& v, Map& out, ReadError& e);
    // Only reading is special: the stored numbers are already whole and in range, so writing uses
    // the ordinary integer map.
    static void write(Writer& w, const Map& m) { MapCodec<Codec<std::int32_t>>::write(w, m); }
    static Value to_value(const Map& m) { return MapCodec<Codec<std::int32_t>>::to_value(m); }
};

// ------------------------------------------------------------ entry points

// The whole text as one T; `track_place` adds the place to the messages.
template <class T, class C = Codec<T>>
[[nodiscard]] std::expected<T, ReadError> read_document(std::string_view text, bool track_place) {
    TextReader r(text, track_place);
    // T must be default-constructible. The codec fills this object in place, and after a failure
    // it is dropped, so a half-read record does not reach the caller.
    T out{};
    // end_document refuses text after the value. It runs only when the read succeeded, so the
    // first error is the one that take_error returns.
    if (!C::read(r, out) || !r.end_document()) return std::unexpected(r.take_error());
    return out;
}

// A request body: place and position in every message; data versus syntax.
template <class T, class C = Codec<T>> [[nodiscard]] std::expected<T, ReadError> read_body(std::string_view bytes) {
    // A caller can name a codec as the second argument to read the whole document by a special
    // rule; otherwise the codec follows from T.
    return read_document<T, C>(bytes, true);
}

// JSON text (a stored column, an upload field): position, no place.
template <class T, class C = Codec<T>> [[nodiscard]] std::expected<T, ReadError> read_text(std::string_view text) {
    return read_document<T, C>(text, false);
}

// The value model (content files, JSONB columns): neither position nor place.
template <class T, class C = Codec<T>> [[nodiscard]] std::expected<T, ReadError> read_value(const Value& v) {
    T out{};
    ReadError e;
    // `e` is filled by the failing codec and read only in this branch. No end check is needed, as
    // a Value is already complete.
    if (!C::read(v, out, e)) return std::unexpected(std::move(e));
    return out;
}

// Compact JSON text: records in declaration order.
template <class T, class C = Codec<T>>
    requires(!std::is_same_v<T, Value>)
std::string to_json(const T& v) {
    // Members of type std::unordered_map keep their container's order here, so equal records can
    // give different text. Where the text is compared or hashed, the value form with its sorted
    // keys is the steadier choice.
    Writer w;
    C::write(w, v);
    return w.take();
}

// The value model: object keys ascending, 32-bit floats as their exact
// 64-bit value. (write_value_form above writes its text directly.)
template <class T, class C = Codec<T>> Value to_value(const T& v) { return C::to_value(v); }

} // namespace velmora::json
