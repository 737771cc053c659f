// Content files: YAML turned into the value model. Scalar resolution decides
// whether the content author's 007, 3.0 or yes is text or a number.

#include <gtest/gtest.h>

#include <string>

#include "json/writer.hpp"
#include "json/yaml.hpp"

namespace json = velmora::json;

namespace {

// A parse error becomes text as well, so a failed comparison shows the reason instead of reading a
// value that is not there.
std::string yaml_json(std::string_view text) {
    auto v = json::parse_yaml(text);
    if (!v) return "error: " + v.error().message;
    return json::to_json(*v);
}

TEST(JsonYaml, PlainScalarResolution) {
    // Null and the booleans are known in particular spellings, so nULL stays text. A leading zero
    // keeps 007 as text, while prefixes select a base: 0x1F is 16 + 15 = 31 and 0o17 is 8 + 7 =
    // 15. 1e400 overflows a double and stays text. The infinities and NaN show as null because
    // JSON cannot write them.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "null"},
        {"~", "null"},
        {"null", "null"},
        {"NULL", "null"},
        {"Null", "null"},
        {"nULL", "\"nULL\""},
        {"true", "true"},
        {"False", "false"},
        {"yes", "\"yes\""},
        {"no", "\"no\""},
        {"5", "5"},
        {"-5", "-5"},
        {"+5", "5"},
        {"007", "\"007\""},
        {"0", "0"},
        {"0x1F", "31"},
        {"0o17", "15"},
        {"0b101", "5"},
        {"3.0", "3.0"},
        {"1e2", "100.0"},
        {"-1.5e-3", "-0.0015"},
        {".5", "0.5"},
        {".inf", "null"},
        {"-.Inf", "null"},
        {".NaN", "null"},
        {"1e400", "\"1e400\""},
        {"12abc", "\"12abc\""},
        {"1_000", "\"1_000\""},
        {"18446744073709551615", "18446744073709551615"},
        {"-9223372036854775808", "-9223372036854775808"},
    };
    for (auto& [in, out] : cases) {
        auto v = json::resolve_plain_scalar(in);
        ASSERT_TRUE(v.has_value()) << in;
        EXPECT_EQ(json::to_json(*v), out) << in;
    }
    // Integers one past the unsigned maximum or one below the signed minimum are errors; they fall
    // back neither to text, as 1e400 does, nor to a rounded float.
    EXPECT_EQ(json::resolve_plain_scalar("18446744073709551616").error().message, "JSON number out of range");
    EXPECT_EQ(json::resolve_plain_scalar("-9223372036854775809").error().message, "JSON number out of range");
}

TEST(JsonYaml, QuotedScalarsStayText) {
    // Quotes and the !!str tag bypass scalar resolution. The quoted empty string stays text,
    // whereas an empty plain scalar is null.
    EXPECT_EQ(yaml_json("a: '5'\nb: \"true\"\nc: !!str 7\nd: ''\n"), R"({"a":"5","b":"true","c":"7","d":""})");
}

TEST(JsonYaml, MappingsSequencesAndRepeatedKeys) {
    // A repeated key is no error and the last value wins, so b is 3.
    EXPECT_EQ(yaml_json("b: 1\na: [x, 2]\nb: 3\n"), R"({"a":["x",2],"b":3})");
    EXPECT_EQ(yaml_json("- a: 1\n  b:\n- null\n"), R"([{"a":1,"b":null},null])");
    // Object keys must be text, so scalar keys that resolve to a number or boolean are turned back
    // into strings.
    EXPECT_EQ(yaml_json("1: a\ntrue: b\n"), R"({"1":"a","true":"b"})");
}

TEST(JsonYaml, Anchors) {
    EXPECT_EQ(yaml_json("base: &b {x: 1}\ncopy: *b\n"), R"({"base":{"x":1},"copy":{"x":1}})");
    // Each later list holds ten aliases of the one before. Fully expanded, a has 10 elements, b
    // 100 and j ten thousand million, from a text of a few hundred bytes. The parser has to stop
    // at its node limit while expanding.
    std::string bomb = "a: &a [1,1,1,1,1,1,1,1,1,1]\n";
    std::string prev = "a";
    for (char c = 'b'; c <= 'j'; ++c) {
        std::string name(1, c);
        bomb += name + ": &" + name + " [";
        for (int i = 0; i < 10; ++i) bomb += (i ? ",*" : "*") + prev;
        bomb += "]\n";
        prev = name;
    }
    auto r = json::parse_yaml(bomb);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("node limit"), std::string::npos);
    EXPECT_FALSE(json::parse_yaml("a: *nope\n").has_value());
}

TEST(JsonYaml, DocumentsDepthAndSyntax) {
    EXPECT_EQ(json::parse_yaml("a: 1\n---\nb: 2\n").error().message,
              "deserializing from YAML containing more than one document is not supported");
    // A leading marker opens the one document and is accepted; the refusal above comes from the
    // second document.
    EXPECT_EQ(yaml_json("---\na: 1\n"), R"({"a":1})");
    EXPECT_EQ(yaml_json(""), "null");
    // A default string view has a null data pointer as well as length zero, and must read like
    // empty text.
    EXPECT_EQ(yaml_json(std::string_view{}), "null");
    // The brackets are balanced, so the refusal comes from the depth and not from the syntax.
    std::string deep(200, '[');
    EXPECT_FALSE(json::parse_yaml(deep + std::string(200, ']')).has_value());
    auto bad = json::parse_yaml("a: [1, 2\n");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message.find("line"), std::string::npos);
    // A sequence as a key is valid YAML but has no text form for an object key, so it is refused.
    EXPECT_FALSE(json::parse_yaml("? [a]\n: 1\n").has_value());
}

} // namespace

namespace {
// The alias resolves to 5 and is then turned into the key "5", which sorts before "k". The blank
// before the colon keeps the colon out of the alias name.
TEST(JsonYaml, AliasAsKey) { EXPECT_EQ(yaml_json("k: &n 5\n*n : x\n"), R"({"5":"x","k":5})"); }
} // namespace
