// Compact JSON text: string escapes, the number layout of 32- and 64-bit
// floats, and the two ways a record comes out (declaration order directly,
// ascending keys through the value model).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "json/reader.hpp"
#include "json/writer.hpp"

namespace json = velmora::json;

namespace {
// Two members of the same optional type let the tests compare the two ways of writing an absent
// value.
struct Placement {
    float x = 0;
    float rot_y = 0;
    std::string avatar_id;
    std::optional<std::string> hash;
    std::optional<std::string> note;
};
} // namespace

// The specialisation has to stand outside the unnamed namespace, which does not enclose the json
// namespace, and before the first use of Placement as a record.
template <> struct json::Record<Placement> {
    static constexpr std::string_view name = "Placement";
    // The tuple's order is the order of the keys in direct output. A default applies when the key
    // is missing from the input. An empty hash drops its key from the output, while an empty note
    // is written as null.
    static constexpr auto fields =
        std::make_tuple(json::field("x", &Placement::x, json::default_to(0.0f)),
                        json::field("rot_y", &Placement::rot_y, json::default_to(0.0f)),
                        json::field("avatar_id", &Placement::avatar_id, json::default_to("a")),
                        json::field("hash", &Placement::hash, json::default_nothing, json::omitted_when_nothing),
                        json::field("note", &Placement::note, json::default_nothing, json::null_when_nothing));
};

namespace {

TEST(JsonWriter, F32Layout) {
    // The rows bracket the switch to exponents: 1e12 is still spelled out and 1e13 is not,
    // 0.000001 is spelled out and 1.5e-7 is not. Whole numbers keep a ".0", negative zero keeps
    // its sign, and infinity and NaN become null, since JSON has no number for them.
    const std::vector<std::pair<float, std::string>> cases = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {0.1f, "0.1"},
        {1.1f, "1.1"},
        {12.5f, "12.5"},
        {2.0f, "2.0"},
        {100.0f, "100.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {0.001f, "0.001"},
        {0.000001f, "0.000001"},
        {0.00000015f, "1.5e-7"},
        {-3.0f, "-3.0"},
        {3.4028235e38f, "3.4028235e+38"},
        {std::numeric_limits<float>::infinity(), "null"},
        {std::nanf(""), "null"},
    };
    for (auto& [f, s] : cases) EXPECT_EQ(json::format_f32(f), s) << s;
}

TEST(JsonWriter, F64Layout) {
    // The limits differ from the 32-bit ones: 1e15 is still spelled out, and 0.000001 already
    // becomes 1e-6. The two cast floats show the digits that appear once a 32-bit value is
    // widened.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.0, "0.0"},
        {1e13, "10000000000000.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5, "1.5"},
        {100.0, "100.0"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {static_cast<double>(1.57f), "1.5700000524520874"},
        {18446744073709551616.0, "1.8446744073709552e+19"},
        {-9.223372036854776e18, "-9.223372036854776e+18"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (auto& [d, s] : cases) EXPECT_EQ(json::format_f64(d), s) << s;
}

TEST(JsonWriter, StringEscapes) {
    std::string out;
    json::append_escaped(out, "a\nb\"c\\d\x1f\b\f\r\t/\x7f\xc3\xa9");
    EXPECT_EQ(out, "\"a\\nb\\\"c\\\\d\\u001f\\b\\f\\r\\t/\x7f\xc3\xa9\"");
    std::string zero;
    // The length is given because a string view built from the literal alone would end at the zero
    // byte and be empty.
    json::append_escaped(zero, std::string_view("\0", 1));
    EXPECT_EQ(zero, "\"\\u0000\"");

    // Long texts are scanned a word at a time: every character that needs
    // escaping is found at every place in and across words.
    for (char special : {'"', '\\', '\n', '\x01', '\x1f'}) {
        // The characters cover both named escapes and the lowest and highest control codes next to
        // them. With eight-byte words, 20 positions reach two full words and a tail of four bytes.
        for (std::size_t at = 0; at < 20; ++at) {
            std::string text(20, 'x');
            text[5] = '\xc3'; // bytes above 0x7f stay as they are
            // Set after the high byte, so at position 5 it replaces that byte and the text has no
            // byte above 0x7f in that round.
            text[at] = special;
            // The expected text is built one character at a time, so it does not depend on the
            // scan under test.
            std::string want = "\"";
            for (char c : text) {
                if (c == '"') want += "\\\"";
                else if (c == '\\') want += "\\\\";
                else if (c == '\n') want += "\\n";
                else if (c == '\x01') want += "\\u0001";
                else if (c == '\x1f') want += "\\u001f";
                else want += c;
            }
            want += '"';
            std::string got;
            json::append_escaped(got, text);
            EXPECT_EQ(got, want) << int(special) << " at " << at;
        }
    }
}

TEST(JsonWriter, ValuesSortKeysAndStayCompact) {
    // Keys are sorted at each level, the nested object included, while the array keeps its order
    // and 1 and -2 stay integers.
    auto v = json::parse_value(R"({ "b" : [1, -2, 2.5, true, null, "x"], "a" : {"z":{}, "y":[]} })").value();
    EXPECT_EQ(json::to_json(v), R"({"a":{"y":[],"z":{}},"b":[1,-2,2.5,true,null,"x"]})");
}

TEST(JsonWriter, RecordDirectVersusThroughValue) {
    // The direct path formats the 32-bit float and gives 1.57. The value model holds 64-bit
    // numbers, so the same member comes out there as 1.5700000524520874.
    Placement p{0.1f, 1.57f, "b", std::nullopt, std::nullopt};
    EXPECT_EQ(json::to_json(p), R"({"x":0.1,"rot_y":1.57,"avatar_id":"b","note":null})");
    EXPECT_EQ(json::to_json(json::to_value(p)),
              R"({"avatar_id":"b","note":null,"rot_y":1.5700000524520874,"x":0.10000000149011612})");
    // Once set, hash appears between avatar_id and note, its place in the declaration.
    p.hash = "h";
    p.x = std::numeric_limits<float>::infinity();
    EXPECT_EQ(json::to_json(p), R"({"x":null,"rot_y":1.57,"avatar_id":"b","hash":"h","note":null})");
    // Infinity is already null inside the value, not just when the value is written as text.
    EXPECT_TRUE(json::to_value(p).find("x")->is_null());
}

TEST(JsonWriter, ValueFormWrittenDirectlyIsTheValuesText) {
    const float inf = std::numeric_limits<float>::infinity();
    // The rows vary which optional is set. An empty string in hash counts as set, so its key is
    // written; text with escapes, non-finite floats and exponent forms must also agree on both
    // paths.
    const Placement cases[] = {
        {0.1f, 1.57f, "b", std::nullopt, std::nullopt},
        {-6.0f, 0.0f, "", std::string("h\"\n"), std::string("n\u00e4")},
        {inf, std::nanf(""), "r", std::nullopt, std::string("x")},
        {1e20f, -1e-7f, "a", std::string(""), std::nullopt},
    };
    for (const Placement& p : cases) {
        const std::string want = json::to_json(json::to_value(p));
        json::Writer plain;
        // Writes the record straight to the writer; sorted keys and widened floats must match the
        // text of the value built just above.
        json::write_value_form(plain, p);
        EXPECT_EQ(plain.str(), want);

        // One more key, at its sorted place or over the member of that name.
        for (std::string_view key : {"a", "hash", "m", "note", "zz"}) {
            json::Value v = json::to_value(p);
            // Assigning through the key adds a missing member or overwrites an existing one, which
            // gives the expected result for both situations.
            v.as_object()[std::string(key)] = true;
            json::Writer w;
            json::ValueFormRecord<Placement>::write(w, p, key, [](json::Writer& out) { out.boolean(true); });
            EXPECT_EQ(w.str(), json::to_json(v)) << key;
        }
    }
}

TEST(JsonWriter, EmptyObjectDefaultsRoundTrip) {
    auto p = json::read_body<Placement>("{}").value();
    EXPECT_EQ(json::to_json(p), R"({"x":0.0,"rot_y":0.0,"avatar_id":"a","note":null})");
    auto q = json::read_body<Placement>(R"({"avatar_id":""})").value();
    EXPECT_EQ(q.avatar_id, "");
    // An empty array is accepted because every field has a default; a record with required fields
    // refuses it with a length error.
    auto arr = json::read_body<Placement>("[]").value();
    EXPECT_EQ(arr.avatar_id, "a");
}

} // namespace
