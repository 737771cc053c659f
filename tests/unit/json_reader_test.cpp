// Reading records from request bodies, stored JSON text and the value model:
// the exact refusal texts (with place and position), the array form, absent
// versus null, integer ranges and float forms.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"

namespace json = velmora::json;

namespace {

// Only remember_me has a default in the Record below, so a body must supply the other two fields
// whether it is an object or an array.
struct Login {
    std::string username;
    std::string password;
    bool remember_me = false;
};

struct Inner {
    std::vector<std::uint8_t> levels;
    std::optional<std::string> note;
};

struct Outer {
    std::string name;
    Inner inner;
    std::map<std::string, Inner> by_key;
    std::optional<std::int64_t> limit;
    float x = 0;
};

// b and c share a C++ type and differ only in their marker in the Record. Both become nothing when
// absent from an object, but in the array form c may be left out while b may not.
struct Defaults {
    std::string a;
    std::optional<std::string> b;     // nothing: needs its array element
    std::optional<std::string> c;     // default nothing
    std::string d;                    // required, fourth
};

// Each field has a default in its Record, so a test body can name just the one field it is
// probing. Refusals call the u64 field's type usize, while the other integers are named after
// their width.
struct Numbers {
    std::uint8_t u8 = 0;
    std::int32_t i32 = 0;
    std::uint32_t u32 = 0;
    std::int64_t i64 = 0;
    std::uint64_t u64 = 0;
    float f = 0;
    char32_t ch = 0;
};

struct AnyHolder {
    std::optional<json::Value> any;
};

} // namespace

// The name given here, not the C++ type's name, is what refusals print: "expected struct LoginBody
// with 3 elements". Changing it changes the expected texts below.
template <> struct json::Record<Login> {
    static constexpr std::string_view name = "LoginBody";
    static constexpr auto fields =
        std::make_tuple(json::field("username", &Login::username), json::field("password", &Login::password),
                        json::field("remember_me", &Login::remember_me, json::default_to(false)));
};
template <> struct json::Record<Inner> {
    static constexpr std::string_view name = "Inner";
    static constexpr auto fields = std::make_tuple(json::field("levels", &Inner::levels),
                                                   json::field("note", &Inner::note, json::default_nothing));
};
template <> struct json::Record<Outer> {
    static constexpr std::string_view name = "Outer";
    static constexpr auto fields =
        std::make_tuple(json::field("name", &Outer::name), json::field("inner", &Outer::inner),
                        json::field("by_key", &Outer::by_key, json::default_empty),
                        json::field("limit", &Outer::limit, json::default_nothing),
                        json::field("x", &Outer::x, json::default_to(0.0f)));
};
// The order of this tuple sets the positions in the array form and the index reported for a
// missing element. Reordering it would break the lengths expected in ArrayFormAndDefaults.
template <> struct json::Record<Defaults> {
    static constexpr std::string_view name = "Defaults";
    static constexpr auto fields =
        std::make_tuple(json::field("a", &Defaults::a), json::field("b", &Defaults::b, json::nothing),
                        json::field("c", &Defaults::c, json::default_nothing), json::field("d", &Defaults::d));
};
template <> struct json::Record<Numbers> {
    static constexpr std::string_view name = "Numbers";
    static constexpr auto fields = std::make_tuple(
        json::field("u8", &Numbers::u8, json::default_to(std::uint8_t{0})),
        json::field("i32", &Numbers::i32, json::default_to(0)), json::field("u32", &Numbers::u32, json::default_to(0u)),
        json::field("i64", &Numbers::i64, json::default_to(std::int64_t{0})),
        json::field("u64", &Numbers::u64, json::default_to(std::uint64_t{0})),
        json::field("f", &Numbers::f, json::default_to(0.0f)), json::field("ch", &Numbers::ch, json::default_to(U'a')));
};
template <> struct json::Record<AnyHolder> {
    static constexpr std::string_view name = "AnyHolder";
    static constexpr auto fields = std::make_tuple(json::field("any", &AnyHolder::any, json::default_nothing));
};

namespace {

// Success is turned into the marker "<ok>", so a body that is wrongly accepted shows up as a text
// mismatch and error() is never asked of a successful result.
template <class T> std::string body_error(std::string_view text) {
    auto r = json::read_body<T>(text);
    if (r) return "<ok>";
    return r.error().text();
}

// syntax is the expected is_syntax(): true when the text is malformed JSON, false when it is
// well-formed so far but does not fit the record. The text "<ok>" marks a body that must be read.
struct ErrCase {
    std::string body;
    std::string text;
    bool syntax;
};

TEST(JsonBodyReader, RefusalTexts) {
    // Columns count from 1, and a wrong value is reported at its last character: null in the
    // remember_me case fills columns 46 to 49 and gives 49. A missing field is noticed at the
    // closing brace, a repeated one at the end of its second key. The key prefixes the text once
    // it has been read, even when its colon is absent; missing and duplicate fields of the outer
    // record get no prefix. A newline restarts the column, so the 5 on the third line is at column
    // 1.
    const std::vector<ErrCase> cases = {
        {R"({"username":"a"})", "missing field `password` at line 1 column 16", false},
        {"{}", "missing field `username` at line 1 column 2", false},
        {R"({"username":5})", "username: invalid type: integer `5`, expected a string at line 1 column 13", false},
        {R"({"username":"a","username":"b","password":"p"})", "duplicate field `username` at line 1 column 26", false},
        {"", "EOF while parsing a value at line 1 column 0", true},
        {"   ", "EOF while parsing a value at line 1 column 3", true},
        {R"({"username":"a","password":"b"}x)", "trailing characters at line 1 column 32", true},
        {R"({"username":"a","password":"b","remember_me":null})",
         "remember_me: invalid type: null, expected a boolean at line 1 column 49", false},
        {R"(["a"])", "invalid length 1, expected struct LoginBody with 3 elements at line 1 column 5", false},
        {R"(["a","b",true,4])", "trailing characters at line 1 column 15", true},
        {R"(["a","b",true,])", "trailing comma at line 1 column 15", true},
        {R"([1])", "[0]: invalid type: integer `1`, expected a string at line 1 column 2", false},
        {"null", "invalid type: null, expected struct LoginBody at line 1 column 4", false},
        {R"({"username":"a",})", "trailing comma at line 1 column 17", true},
        {R"({"username" "a"})", "username: expected `:` at line 1 column 13", true},
        {R"({"username":"a" "password":"b"})", "expected `,` or `}` at line 1 column 17", true},
        {R"({1:2})", "key must be a string at line 1 column 2", true},
        {R"({"username":"a)", "username: EOF while parsing a string at line 1 column 14", true},
        {R"({"username":"a\q"})", "username: invalid escape at line 1 column 16", true},
        {"{\"username\":\"a\x01\"}",
         "username: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 15", true},
        {"{\"username\":\"\xff\"}", "username: invalid unicode code point at line 1 column 15", true},
        {R"({"username":nul})", "username: expected ident at line 1 column 16", true},
        {R"({"username":"a",)", "EOF while parsing a value at line 1 column 16", true},
        {R"({"username":"a")", "EOF while parsing an object at line 1 column 15", true},
        {"{\n\"username\":\n5}", "username: invalid type: integer `5`, expected a string at line 3 column 1", false},
        // Unknown keys (letter case counts) are skipped whatever they hold.
        {R"({"Username":"x","username":"a","extra":[{"deep":[1,2,{"x":null}]}],"password":"b"})", "<ok>", false},
        {R"({"Username":"x","password":"b"})", "missing field `username` at line 1 column 31", false},
        {R"({"extra":[1,}],"username":"a","password":"b"})", "extra: expected value at line 1 column 13", true},
    };
    for (const auto& c : cases) {
        auto r = json::read_body<Login>(c.body);
        // Accepted bodies leave the loop step here, because the checks below ask for error(),
        // which a successful result does not have.
        if (c.text == "<ok>") {
            EXPECT_TRUE(r.has_value()) << c.body << " -> " << r.error().text();
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error().text(), c.text) << c.body;
        EXPECT_EQ(r.error().is_syntax(), c.syntax) << c.body;
    }
}

// The length in a refusal is the index of the first field that has neither an element nor a
// default. For ["a",null] the elements fill a and b, c at index 2 takes its default, and d at
// index 3 is missing, so the text says 3 although the array holds 2. With ["a"] it stops at b,
// index 1.
TEST(JsonBodyReader, ArrayFormAndDefaults) {
    auto r = json::read_body<Login>(R"(["u","p"])");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->username, "u");
    EXPECT_FALSE(r->remember_me);

    // `b` has no default: its element is needed even though it may be null.
    EXPECT_EQ(body_error<Defaults>(R"(["a"])"),
              "invalid length 1, expected struct Defaults with 4 elements at line 1 column 5");
    // The number names the field that is missing, not the array's length.
    EXPECT_EQ(body_error<Defaults>(R"(["a",null])"),
              "invalid length 3, expected struct Defaults with 4 elements at line 1 column 10");
    auto full = json::read_body<Defaults>(R"(["a",null,null,"d"])");
    ASSERT_TRUE(full.has_value());
    EXPECT_FALSE(full->b.has_value());
    EXPECT_EQ(full->d, "d");
    // Object form: absent `b` is simply nothing.
    auto obj = json::read_body<Defaults>(R"({"a":"x","d":"y"})");
    ASSERT_TRUE(obj.has_value());
    EXPECT_FALSE(obj->b.has_value());
}

TEST(JsonBodyReader, PlacesThroughNesting) {
    // Object and map keys are joined with dots and array elements add an index, as in
    // inner.levels[2]. When a comma is missing inside a nested object the next key is not known
    // yet, so its place is written as ?; in an array the same mistake names only the array. A
    // missing field is placed at the record that lacks it, hence "inner: missing field".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"name":"n","inner":{"levels":[1,2,300]}})",
         "inner.levels[2]: invalid value: integer `300`, expected u8 at line 1 column 38"},
        {R"({"name":"n","inner":{"levels":[]},"by_key":{"k":{"levels":"x"}}})",
         "by_key.k.levels: invalid type: string \"x\", expected a sequence at line 1 column 61"},
        {R"({"name":"n","inner":null})", "inner: invalid type: null, expected struct Inner at line 1 column 24"},
        {R"({"name":"n","inner":{}})", "inner: missing field `levels` at line 1 column 22"},
        {R"({"name":"n","inner":{"levels":[1] "x":1}})", "inner.?: expected `,` or `}` at line 1 column 35"},
        {R"({"name":"n","inner":{"levels":[1 2]}})", "inner.levels: expected `,` or `]` at line 1 column 34"},
        {R"({"name":"n","inner":{"levels":[]},"limit":1.5})",
         "limit: invalid type: floating point `1.5`, expected i64 at line 1 column 45"},
        {R"({"name":"n","inner":{"levels":[]},"x":1e39})", "x: number out of range at line 1 column 42"},
        {R"({"name":"n","inner":["a"]})",
         "inner[0]: invalid type: string \"a\", expected a sequence at line 1 column 24"},
    };
    for (const auto& [body, text] : cases) EXPECT_EQ(body_error<Outer>(body), text) << body;
}

// Repeated keys are treated differently in maps and records: a repeated record field is refused,
// while a map entry is replaced. The later entry replaces the whole value, so levels ends as {2}
// and not {1, 2}.
TEST(JsonBodyReader, MapKeyRepeatKeepsLater) {
    auto r = json::read_body<Outer>(
        R"({"name":"n","inner":{"levels":[]},"by_key":{"k":{"levels":[1]},"k":{"levels":[2]}}})");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->by_key.size(), 1u);
    EXPECT_EQ(r->by_key.at("k").levels, std::vector<std::uint8_t>{2});
}

TEST(JsonBodyReader, IntegerRangesAndFloatForms) {
    struct C {
        std::string body;
        std::string error; // empty: reads
    };
    // An integer that fits 64 bits but not the field is an invalid value (256 for u8). One beyond
    // 64 bits is already a float when the field sees it, so 2^64 and -2^63 - 1 are refused as an
    // invalid type. A point or exponent also makes a float, even for whole numbers such as 1e2,
    // and so does -0. For f, overflow is refused but underflow such as 1e-60 is accepted. A
    // character is exactly one code point: e followed by a combining accent is two and is refused.
    // Columns count bytes there, which gives 11.
    const std::vector<C> cases = {
        {R"({"u8":255})", ""},
        {R"({"u8":256})", "u8: invalid value: integer `256`, expected u8 at line 1 column 9"},
        {R"({"u8":-1})", "u8: invalid value: integer `-1`, expected u8 at line 1 column 8"},
        {R"({"u8":1.0})", "u8: invalid type: floating point `1.0`, expected u8 at line 1 column 9"},
        {R"({"u8":1e2})", "u8: invalid type: floating point `100.0`, expected u8 at line 1 column 9"},
        {R"({"u8":"1"})", "u8: invalid type: string \"1\", expected u8 at line 1 column 9"},
        {R"({"i32":-2147483648})", ""},
        {R"({"i32":2147483648})", "i32: invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
        {R"({"u32":4294967296})", "u32: invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        {R"({"i64":-9223372036854775808})", ""},
        {R"({"i64":-9223372036854775809})",
         "i64: invalid type: floating point `-9.223372036854776e+18`, expected i64 at line 1 column 27"},
        {R"({"u64":18446744073709551615})", ""},
        {R"({"u64":18446744073709551616})",
         "u64: invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 27"},
        {R"({"u64":-0})", "u64: invalid type: floating point `-0.0`, expected usize at line 1 column 9"},
        {R"({"u8":01})", "u8: invalid number at line 1 column 8"},
        {R"({"u8":1.})", "u8: invalid number at line 1 column 9"},
        {R"({"u8":-})", "u8: invalid number at line 1 column 8"},
        {R"({"f":5})", ""},
        {R"({"f":true})", "f: invalid type: boolean `true`, expected f32 at line 1 column 9"},
        {R"({"f":1e39})", "f: number out of range at line 1 column 9"},
        {R"({"f":1e-60})", ""},
        {R"({"f":1e400})", "f: number out of range at line 1 column 10"},
        {R"({"ch":"é"})", ""},
        {R"({"ch":"ab"})", "ch: invalid value: string \"ab\", expected a character at line 1 column 10"},
        {R"({"ch":""})", "ch: invalid value: string \"\", expected a character at line 1 column 8"},
        {"{\"ch\":\"e\xcc\x81\"}", "ch: invalid value: string \"e\xcc\x81\", expected a character at line 1 column 11"},
        {R"({"ch":1})", "ch: invalid type: integer `1`, expected a character at line 1 column 7"},
    };
    for (const auto& c : cases) {
        auto r = json::read_body<Numbers>(c.body);
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a successful read.
        if (c.error.empty()) EXPECT_TRUE(r.has_value()) << c.body << " -> " << r.error().text();
        else EXPECT_EQ(r ? std::string("<ok>") : r.error().text(), c.error) << c.body;
    }
    auto f = json::read_body<Numbers>(R"({"f":5,"ch":"é"})");
    EXPECT_EQ(f->f, 5.0f);
    EXPECT_EQ(f->ch, U'\u00e9');
    // Straight from the decimal text: no double rounding on the way.
    auto g = json::read_body<Numbers>(R"({"f":1.00000005960464477539062500001})");
    // The literal lies a hair above 1 + 2^-24, the midpoint between 1.0f and the next float.
    // Parsed as a double first, it would round to exactly that midpoint, and the tie would then go
    // to the even neighbour, 1.0f. Read directly, it must round up to 1 + 2^-23.
    EXPECT_EQ(g->f, std::nextafter(1.0f, 2.0f));
}

TEST(JsonBodyReader, EscapesAndSurrogates) {
    // The escapes d83d and de00 form one pair: 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, stored as
    // the four UTF-8 bytes f0 9f 98 80 and not as two three-byte sequences.
    auto r = json::read_body<Login>(R"({"username":"\u00e9\ud83d\ude00\n\/","password":""})");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->username, "\xc3\xa9\xf0\x9f\x98\x80\n/");
    // A leading surrogate is refused at the character where the second escape should start, here
    // the closing quote at column 20. A trailing surrogate on its own is refused at its last hex
    // digit, column 19, and a bad hex digit at that digit.
    EXPECT_EQ(body_error<Login>(R"({"username":"\ud83d"})"),
              "username: lone leading surrogate in hex escape at line 1 column 20");
    EXPECT_EQ(body_error<Login>(R"({"username":"\ude00"})"),
              "username: invalid unicode code point at line 1 column 19");
    EXPECT_EQ(body_error<Login>(R"({"username":"\u12x4"})"),
              "username: unexpected end of hex escape at line 1 column 18");
}

TEST(JsonBodyReader, NestingLimit) {
    // The record itself is the first level; 127 levels in all are allowed.
    auto nested = [](int levels) {
        // The record's own brace counts as one level, so both loops start at 1 and add levels - 1
        // arrays: nested(127) holds 126 brackets and nested(128) holds 127.
        std::string s = R"({"any":)";
        for (int i = 1; i < levels; ++i) s += "[";
        for (int i = 1; i < levels; ++i) s += "]";
        return s + "}";
    };
    EXPECT_TRUE(json::read_body<AnyHolder>(nested(127)).has_value());
    auto r = json::read_body<AnyHolder>(nested(128));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_syntax());
    // message is the bare reason without place or position, so this check does not depend on the
    // column where the limit was hit.
    EXPECT_EQ(r.error().message, "recursion limit exceeded");
    // Unknown keys are skipped without the limit and without recursion.
    std::string deep = R"({"skip":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
    EXPECT_TRUE(json::read_body<AnyHolder>(deep).has_value());
    // Skipping still checks that the text is complete: with the closing brackets gone, the unknown
    // key's value is refused as an unfinished list.
    std::string unterminated = R"({"skip":)" + std::string(200000, '[');
    EXPECT_EQ(json::read_body<AnyHolder>(unterminated).error().message, "EOF while parsing a list");
}

// read_text refuses with the same reasons and positions as read_body but drops the leading
// "username:". Whitespace around the value is accepted, while a second value after it is refused
// at its first character, column 33.
TEST(JsonTextReader, NoPlaceButPosition) {
    auto r = json::read_text<Login>(R"({"username":5})");
    EXPECT_EQ(r.error().text(), "invalid type: integer `5`, expected a string at line 1 column 13");
    EXPECT_TRUE(json::read_text<Login>(" \n{\"username\":\"a\",\"password\":\"b\"}\t ").has_value());
    EXPECT_EQ(json::read_text<Login>(R"({"username":"a","password":"b"} {})").error().text(),
              "trailing characters at line 1 column 33");
}

// Records are read here from an already parsed value, so refusals carry neither place nor
// position. A surplus array element, which is a syntax error in a body, becomes an invalid length,
// since the array itself was parsed without trouble.
TEST(JsonValueReader, DifferencesFromText) {
    auto v = [](std::string_view t) { return json::parse_value(t).value(); };
    // The unnamed pointer is never read. Its type alone lets the compiler deduce T, which spares
    // the calls from spelling out the lambda's template operator.
    auto err = [&]<class T>(std::string_view t, T*) {
        auto r = json::read_value<T>(v(t));
        return r ? std::string("<ok>") : r.error().text();
    };
    EXPECT_EQ(err(R"(["a","b",false,4])", (Login*)nullptr), "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(err(R"({"username":5})", (Login*)nullptr), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(err(R"({"u8":3.0})", (Numbers*)nullptr), "invalid type: floating point `3.0`, expected u8");
    EXPECT_EQ(err(R"({"u8":"007"})", (Numbers*)nullptr), "invalid type: string \"007\", expected u8");
    EXPECT_EQ(err(R"({"u8":256})", (Numbers*)nullptr), "invalid value: integer `256`, expected u8");
    EXPECT_EQ(err(R"({"username":"a"})", (Login*)nullptr), "missing field `password`");
    auto big = json::read_value<Numbers>(v(R"({"f":1e39})"));
    ASSERT_TRUE(big.has_value());
    // 1e39 fits the value's double, so parsing accepts it, and narrowing to the float field then
    // gives infinity. A body with the same number is refused as out of range.
    EXPECT_TRUE(std::isinf(big->f));
    // This decimal is slightly above the largest float but still rounds to it, so the narrowing
    // must give a finite number. It guards the border between rounding and overflow.
    auto just = json::read_value<Numbers>(v(R"({"f":3.4028235e38})"));
    EXPECT_FALSE(std::isinf(just->f));
}

TEST(ParseValue, WholeText) {
    // The repeated b also changes type, from an array to 0, which shows that the later value
    // replaces the earlier one outright.
    auto v = json::parse_value(R"( {"b":[1,-2,2.5,"x",null,true],"a":{},"b":0} )");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v->find("b"), json::Value(0)); // later key wins
    EXPECT_TRUE(v->find("a")->is_object());
    // An integer cannot hold the sign of minus zero, so the value has to be a float.
    auto n = json::parse_value("-0");
    EXPECT_TRUE(n->is_float());
    // The largest 64-bit unsigned number must stay an exact integer; as a double it would round to
    // 2^64.
    EXPECT_EQ(json::parse_value("18446744073709551615")->as_unsigned(), 18446744073709551615ull);
    EXPECT_EQ(json::parse_value("1 2").error().text(), "trailing characters at line 1 column 3");
    EXPECT_EQ(json::parse_value("[1,]").error().text(), "trailing comma at line 1 column 4");
    EXPECT_EQ(json::parse_value("1e999").error().text(), "number out of range at line 1 column 5");
    EXPECT_EQ(json::parse_value("x").error().text(), "expected value at line 1 column 1");
}

} // namespace

namespace {
TEST(JsonBodyReader, UnexpectedStringIsEscaped) {
    EXPECT_EQ(json::unexpected_string("a\"\\\n\r\t\x01\x7f\xc2\x85\xc3\xa9"),
              "string \"a\\\"\\\\\\n\\r\\t\\u{1}\\u{7f}\\u{85}\xc3\xa9\"");
    EXPECT_EQ(json::unexpected_string(std::string_view("\0", 1)), "string \"\\0\"");
}
} // namespace
