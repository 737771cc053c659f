// The validator's own interface: violation texts and locations, compile
// errors, registered documents, reference cycles and the regular-expression
// engine's behaviour on hostile patterns.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.hpp"
#include "schema/regex.hpp"
#include "schema/schema.hpp"

namespace schema = velmora::schema;
using velmora::json::Value;

namespace {

// Bad JSON in a test literal is recorded as a failure, with the text, and a default Value is
// returned so that the caller can go on.
Value parse(std::string_view text) {
    auto v = velmora::json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : Value();
}

// Compiles with the default options, so "$schema" chooses the draft and 2020-12 applies without
// it. The check is EXPECT rather than ASSERT because googletest's fatal assertions return from the
// function without a value, which a function returning a Schema cannot do.
schema::Schema compile_ok(std::string_view text, const schema::Registry& registry = {}) {
    auto s = schema::compile(parse(text), registry);
    EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error().message());
    return std::move(*s);
}

// One row of the table below: a schema and an instance that breaks it, both as JSON text, with the
// expected place and full message. The place is a JSON Pointer into the instance; it is empty for
// the instance itself, which the message prints as "(root)".
struct MessageCase {
    const char* schema;
    const char* instance;
    const char* location;
    const char* message;
};

class FirstViolation : public testing::TestWithParam<MessageCase> {};

// Compares the complete message, so any rewording of a violation has to be made in the table as
// well.
TEST_P(FirstViolation, NamesPlaceAndProblem) {
    const MessageCase& c = GetParam();
    auto s = compile_ok(c.schema);
    auto r = s.validate(parse(c.instance));
    ASSERT_FALSE(r.has_value()) << c.instance;
    EXPECT_EQ(r.error().instance_location, c.location);
    EXPECT_EQ(r.error().message(), c.message);
}

// Some rows pin details that are easy to lose. The key "a/b~c" appears in the pointer as
// "a~1b~0c", since JSON Pointer writes "~" as "~0" and "/" as "~1". The type list is written as
// string, null but reported as "null or string", so the message does not follow the schema's
// order. In the oneOf row, 5 is an integer and also at least 0, so alternatives 0 and 1 both
// match.
INSTANTIATE_TEST_SUITE_P(
    Messages, FirstViolation,
    testing::Values(
        MessageCase{R"({"required": ["slug"]})", R"({})", "", R"((root): missing required property "slug")"},
        MessageCase{R"({"properties": {"slug": {"pattern": "^[a-z-]+$"}}})", R"({"slug": "Bäcker"})", "/slug",
                    R"(/slug: "Bäcker" does not match pattern "^[a-z-]+$")"},
        MessageCase{R"({"properties": {"tags": {"items": {"type": "string"}}}})", R"({"tags": ["a", 3]})", "/tags/1",
                    "/tags/1: expected string, found integer"},
        MessageCase{R"({"type": ["string", "null"]})", "1.5", "", "(root): expected null or string, found number"},
        MessageCase{R"({"additionalProperties": false, "properties": {"a": true}})", R"({"a": 1, "b": 2})", "",
                    R"((root): property "b" is not allowed)"},
        MessageCase{R"({"properties": {"a/b~c": {"minimum": 3}}})", R"({"a/b~c": 2})", "/a~1b~0c",
                    "/a~1b~0c: 2 is less than the minimum 3"},
        MessageCase{R"({"$schema": "http://json-schema.org/draft-07/schema#", "format": "date"})", R"("2024-02-30")",
                    "", R"((root): "2024-02-30" is not a valid date)"},
        MessageCase{R"({"enum": ["red", "green"]})", R"("blue")", "",
                    R"((root): "blue" is not one of the allowed values)"},
        MessageCase{R"({"maxLength": 2})", R"("äöü")", "", "(root): string is longer than 2 characters"},
        MessageCase{R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "5", "",
                    "(root): matches more than one alternative in oneOf (0 and 1)"},
        MessageCase{R"({"items": {"$ref": "#/$defs/n"}, "$defs": {"n": {"type": "integer"}}})", R"([1, "x"])", "/1",
                    "/1: expected integer, found string"},
        MessageCase{R"({"unevaluatedProperties": false, "allOf": [{"properties": {"a": true}}]})",
                    R"({"a": 1, "z": 2})", "", R"((root): property "z" is not allowed)"}));

// The instance breaks three rules at once: "title" is missing, 12 exceeds 9, and 7 is not a
// string. The comparison covers the order too: the object's own violation comes first, then /floor
// before /slug, although both the schema and the instance name slug first.
TEST(ValidateAll, ReportsEveryViolationWithItsLocation) {
    auto s = compile_ok(R"({
        "type": "object",
        "required": ["slug", "title"],
        "properties": {"slug": {"type": "string"}, "floor": {"type": "integer", "maximum": 9}}
    })");
    auto found = s.validate_all(parse(R"({"slug": 7, "floor": 12})"));
    std::vector<std::string> messages;
    for (auto& v : found) messages.push_back(v.message());
    EXPECT_EQ(messages, (std::vector<std::string>{
                            R"((root): missing required property "title")",
                            "/floor: 12 is greater than the maximum 9",
                            "/slug: expected string, found integer",
                        }));
    EXPECT_TRUE(s.validate_all(parse(R"({"slug": "a", "title": "b"})")).empty());
}

TEST(ValidateAll, SchemaLocationNamesTheFailingKeyword) {
    auto s = compile_ok(R"({"$id": "https://example.test/hall.json", "properties": {"floor": {"type": "integer"}}})");
    auto r = s.validate(parse(R"({"floor": "x"})"));
    ASSERT_FALSE(r.has_value());
    // The location is the schema's "$id", then "#", then the pointer down to the keyword itself,
    // here "type", and not merely to the subschema that holds it.
    EXPECT_EQ(r.error().schema_location, "https://example.test/hall.json#/properties/floor/type");
}

// Pairs a schema that must not compile with the kind of error expected; the wording is checked
// separately in MessageNamesTheProblemAndWhere.
struct CompileErrorCase {
    const char* schema;
    schema::SchemaError::Kind kind;
};

class CompileErrors : public testing::TestWithParam<CompileErrorCase> {};

// The error must come back as a value; an exception leaving compile would fail the test too. Only
// the kind and a non-empty message are required here.
TEST_P(CompileErrors, AreReportedNotThrown) {
    auto s = schema::compile(parse(GetParam().schema));
    ASSERT_FALSE(s.has_value()) << GetParam().schema;
    EXPECT_EQ(s.error().kind, GetParam().kind) << s.error().message();
    EXPECT_FALSE(s.error().message().empty());
}

using K = schema::SchemaError::Kind;
// Each row breaks one rule. "[z-a]" is a range that runs backwards, 42 is neither an object nor a
// boolean, "multipleOf" must be greater than zero and "allOf" needs at least one entry. The
// reference to another document stays unresolved because no registry is passed. In the last row
// two subschemas claim the same "$id", which would leave a reference to it ambiguous.
INSTANTIATE_TEST_SUITE_P(
    Schemas, CompileErrors,
    testing::Values(CompileErrorCase{R"({"pattern": "(abc"})", K::InvalidPattern},
                    CompileErrorCase{R"({"patternProperties": {"[z-a]": true}})", K::InvalidPattern},
                    // Backreferences cannot be matched without backtracking.
                    CompileErrorCase{R"({"pattern": "(a)\\1"})", K::InvalidPattern},
                    CompileErrorCase{R"({"$ref": "#/$defs/missing"})", K::UnresolvedRef},
                    CompileErrorCase{R"({"$ref": "https://example.test/elsewhere.json"})", K::UnresolvedRef},
                    CompileErrorCase{R"({"$schema": "https://example.test/my-meta"})", K::UnknownDraft},
                    CompileErrorCase{R"(42)", K::InvalidKeyword},
                    CompileErrorCase{R"({"minLength": -1})", K::InvalidKeyword},
                    CompileErrorCase{R"({"type": "text"})", K::InvalidKeyword},
                    CompileErrorCase{R"({"multipleOf": 0})", K::InvalidKeyword},
                    CompileErrorCase{R"({"allOf": []})", K::InvalidKeyword},
                    CompileErrorCase{
                        R"({"$defs": {"a": {"$id": "https://x.test/a"}, "b": {"$id": "https://x.test/a"}}})",
                        K::DuplicateId}));

TEST(CompileErrors, MessageNamesTheProblemAndWhere) {
    auto s = schema::compile(parse(R"({"properties": {"slug": {"pattern": "(a"}}})"));
    ASSERT_FALSE(s.has_value());
    // Position 2 is the end of the two-character pattern "(a", where the closing parenthesis is
    // missed. Without an "$id" the location starts at "#"; the second half of the test shows it
    // prefixed with the document's "$id".
    EXPECT_EQ(s.error().message(),
              R"(invalid regular expression "(a": unterminated group at position 2 (at #/properties/slug/pattern))");
    auto r = schema::compile(parse(R"({"$id": "https://example.test/p.json", "items": {"$ref": "#/$defs/nope"}})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              R"(cannot resolve reference "#/$defs/nope" (at https://example.test/p.json#/items/$ref))");
}

TEST(Drafts, SchemaKeywordSelectsTheDraft) {
    // In draft 4 "exclusiveMaximum" is a boolean that changes how "maximum" is read: with a limit
    // of 3, the value 3 itself fails while 2.5 passes.
    auto d4 =
        compile_ok(R"({"$schema": "http://json-schema.org/draft-04/schema#", "maximum": 3, "exclusiveMaximum": true})");
    EXPECT_EQ(d4.draft(), schema::Draft::Draft4);
    EXPECT_FALSE(d4.is_valid(Value(3)));
    EXPECT_TRUE(d4.is_valid(Value(2.5)));
    EXPECT_EQ(compile_ok(R"({})").draft(), schema::Draft::Draft2020_12);
    // Draft 7 ignores the siblings of "$ref"; 2020-12 applies them.
    auto d7 = compile_ok(R"({"$schema": "http://json-schema.org/draft-07/schema#", "$ref": "#/definitions/a",
                             "maximum": 1, "definitions": {"a": {"type": "integer"}}})");
    // 5 is an integer but exceeds the "maximum" of 1 beside the reference, so this result shows
    // which of the two rules was applied. The 2020-12 schema below has the same content and must
    // reject the same value.
    EXPECT_TRUE(d7.is_valid(Value(5)));
    auto d2020 = compile_ok(R"({"$ref": "#/$defs/a", "maximum": 1, "$defs": {"a": {"type": "integer"}}})");
    EXPECT_FALSE(d2020.is_valid(Value(5)));
}

TEST(Formats, AssertByDraftUnlessTheOptionsSay) {
    // February has 29 days in 2024, so this text has the shape of a date but names no day;
    // "2024-02-29", used further down, does exist.
    Value bad("2024-02-30");
    const char* d7 = R"({"$schema": "http://json-schema.org/draft-07/schema#", "format": "date"})";
    const char* d2020 = R"({"format": "date"})";
    EXPECT_FALSE(compile_ok(d7).is_valid(bad));
    EXPECT_TRUE(compile_ok(d2020).is_valid(bad));
    // The option has three states. Left unset, the draft decides: draft 7 asserts formats and
    // 2020-12 does not. Set to true or false, it overrides the draft in either direction, which
    // this block and the next one check.
    schema::Options on;
    on.assert_formats = true;
    EXPECT_FALSE(schema::compile(parse(d2020), {}, on)->is_valid(bad));
    EXPECT_TRUE(schema::compile(parse(d2020), {}, on)->is_valid(Value("2024-02-29")));
    schema::Options off;
    off.assert_formats = false;
    EXPECT_TRUE(schema::compile(parse(d7), {}, off)->is_valid(bad));
    // Unknown formats never fail.
    EXPECT_TRUE(schema::compile(parse(R"({"format": "favourite-colour"})"), {}, on)->is_valid(Value("x")));
}

TEST(Drafts, MetaSchemasAreBuiltIn) {
    for (const char* uri : {"http://json-schema.org/draft-04/schema#", "http://json-schema.org/draft-06/schema#",
                            "http://json-schema.org/draft-07/schema#", "https://json-schema.org/draft/2019-09/schema",
                            "https://json-schema.org/draft/2020-12/schema"}) {
        // The wrapper contains nothing but a reference to the meta-schema, and compile_ok passes
        // an empty registry, so the reference resolves only if the library itself carries the
        // document. The wrapper has no "$schema" and is therefore a 2020-12 schema pointing at a
        // document of another draft in most rounds.
        auto meta = compile_ok(std::string(R"({"$ref": ")") + uri + R"("})");
        EXPECT_TRUE(meta.is_valid(parse(R"({"type": "object", "properties": {"a": {"minLength": 1}}})"))) << uri;
        // The negative minLength sits one level down, under "properties", so rejecting it requires
        // the meta-schema's references back to itself to be followed.
        EXPECT_FALSE(meta.is_valid(parse(R"({"properties": {"a": {"minLength": -1}}})"))) << uri;
    }
}

TEST(Registry, RegisteredDocumentsResolveAndAreKeptAlive) {
    // Declared outside the block so that the schema outlives the registry, which is destroyed at
    // the closing brace. The validations after it must then work from what the compiled schema
    // keeps itself.
    std::optional<schema::Schema> s;
    {
        schema::Registry registry;
        registry.add("https://example.test/defs.json", parse(R"({"$defs": {"slug": {"pattern": "^[a-z]+$"}}})"));
        s = compile_ok(R"({"properties": {"slug": {"$ref": "https://example.test/defs.json#/$defs/slug"}}})", registry);
    }
    EXPECT_TRUE(s->is_valid(parse(R"({"slug": "abc"})")));
    auto r = s->validate(parse(R"({"slug": "ABC"})"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().instance_location, "/slug");
}

// The first schema refers to itself; the second goes from a to b and through "allOf" back to a.
// Neither moves on to a smaller part of the instance, so following them would never end. They
// still compile, and the problem shows up during validation as a violation whose text contains
// "too deep".
TEST(References, CyclesWithoutProgressFailInsteadOfRecursingForever) {
    for (const char* text : {R"({"$ref": "#"})", R"({"$ref": "#/$defs/a", "$defs": {"a": {"$ref": "#/$defs/b"},
                                                                             "b": {"allOf": [{"$ref": "#/$defs/a"}]}}})"}) {
        auto s = compile_ok(text);
        auto r = s.validate(Value(1));
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_NE(r.error().text.find("too deep"), std::string::npos) << r.error().text;
    }
}

// Here every pass through the reference goes one array deeper into the instance, so the recursion
// ends with the data. The 120 levels must also stay below the limit that stops the cycles in the
// test above.
TEST(References, RecursiveSchemaFollowsDeepInstances) {
    auto s = compile_ok(R"({"type": "array", "items": {"$ref": "#"}})");
    std::string deep = std::string(120, '[') + std::string(120, ']');
    EXPECT_TRUE(s.is_valid(parse(deep)));
    std::string bad = std::string(120, '[') + "1" + std::string(120, ']');
    auto r = s.validate(parse(bad));
    ASSERT_FALSE(r.has_value());
    // The 1 sits in the innermost of 120 arrays, always as element 0, so its pointer is "/0"
    // repeated 120 times, which makes 240 characters.
    EXPECT_EQ(r.error().instance_location.size(), 120u * 2); // "/0" per level
}

TEST(Numbers, CompareByValueAcrossForms) {
    auto s = compile_ok(R"({"enum": [1, 2.5], "multipleOf": 0.5})");
    EXPECT_TRUE(s.is_valid(Value(1.0)));
    EXPECT_TRUE(s.is_valid(Value(1)));
    // 2 is a multiple of 0.5, so it is the enum that rejects it. The 1.0 and 1 above pass because
    // the enum's 1 is compared by value, whether the number is written as an integer or not.
    EXPECT_FALSE(s.is_valid(Value(2)));
    auto unique = compile_ok(R"({"uniqueItems": true})");
    // The two objects differ only in 1.0 against 1 inside a nested array, so equality has to
    // compare numbers by value at every depth. The next line shows the opposite: 1, true, "1" and
    // [1] stay distinct, because values of different types are not converted.
    EXPECT_FALSE(unique.is_valid(parse("[1, {\"a\": [1.0]}, {\"a\": [1]}]")));
    EXPECT_TRUE(unique.is_valid(parse("[1, true, \"1\", [1], {\"1\": 1}]")));
    // The limit is 2^64 - 1, which a double cannot hold: it rounds to 2^64, the very value tested
    // as 1.8446744073709552e19. Converting both sides to double would make them equal and let the
    // larger one pass.
    auto big = compile_ok(R"({"maximum": 18446744073709551615})");
    EXPECT_TRUE(big.is_valid(Value(18446744073709551615ull)));
    EXPECT_FALSE(big.is_valid(Value(1.8446744073709552e19)));
}

// ---------------------------------------------------------------- regular expressions

struct RegexCase {
    const char* pattern;
    const char* subject;
    // Whether the pattern is found anywhere in the subject; a pattern that must cover the whole
    // subject carries its own ^ and $.
    bool matches;
};

class RegexSearch : public testing::TestWithParam<RegexCase> {};

// A pattern that fails to compile ends the case here with the engine's error text, so it is not
// mistaken for a search without a match.
TEST_P(RegexSearch, FollowsEcmaScript) {
    auto re = schema::Regex::compile(GetParam().pattern);
    ASSERT_TRUE(re.has_value()) << GetParam().pattern << ": " << re.error();
    EXPECT_EQ(re->search(GetParam().subject), GetParam().matches) << GetParam().pattern << " on " << GetParam().subject;
}

// A few rows need a second look. "[]" is an empty class that matches no character, while "[^]"
// matches any. "." refuses a newline but takes a four-byte UTF-8 character as one. In "$42" the
// only word boundary before a digit is in front of the 4, and the lookbehind rejects it because of
// the "$", so nothing matches.
INSTANTIATE_TEST_SUITE_P(
    Patterns, RegexSearch,
    testing::Values(RegexCase{"^[a-z0-9]+(-[a-z0-9]+)*$", "mechatroniker-in", true},
                    RegexCase{"^[a-z0-9]+(-[a-z0-9]+)*$", "mechatroniker--in", false}, RegexCase{"b+", "aabbb", true},
                    RegexCase{"^a{2,3}$", "aaaa", false}, RegexCase{"^a{2,}$", "aaaa", true},
                    RegexCase{"^(cat|dog)s?$", "dogs", true}, RegexCase{"^.$", "\n", false},
                    RegexCase{"^.$", "\xF0\x9F\x90\xB2", true}, // one code point outside the BMP
                    RegexCase{"\\bword\\b", "a word here", true}, RegexCase{"\\bword\\b", "swordfish", false},
                    RegexCase{"^(?=.*\\d)[a-z\\d]+$", "abc1", true}, RegexCase{"^(?=.*\\d)[a-z\\d]+$", "abc", false},
                    RegexCase{"^(?!admin$)[a-z]+$", "admin", false}, RegexCase{"^(?!admin$)[a-z]+$", "admins", true},
                    RegexCase{"(?<=\\$)\\d+", "costs $42", true}, RegexCase{"(?<!\\$)\\b\\d+", "$42", false},
                    RegexCase{"^\\p{Lu}\\p{Ll}+$", "Ärztin", true},
                    RegexCase{"^[\\p{L}\\- ]+$", "Kauffrau für Büromanagement", true},
                    RegexCase{"^[^\\d]+$", "abc", true}, RegexCase{"^\\u00e4$", "ä", true},
                    RegexCase{"^\\u{1F432}$", "\xF0\x9F\x90\xB2", true}, RegexCase{"[]", "a", false},
                    RegexCase{"^[^]$", "x", true}));

TEST(RegexSearch, HostilePatternsRunInLinearTime) {
    // Each of these makes a backtracking engine take exponential time or
    // overflow its stack on a long subject; here they finish at once.
    std::string long_a(20000, 'a');
    // Each pattern asks for a character the subject does not contain, so none can match and a
    // backtracking engine would try every way of dividing the text. For "(a|aa)+" the number of
    // divisions grows like the Fibonacci numbers. No time is measured: an engine that backtracks
    // would show itself by not finishing.
    for (const char* p : {"(a*)*b", "^(a|a)*$b", "(a+)+$x", "^(a|aa)+c$", "(.*a){20}z"}) {
        auto re = schema::Regex::compile(p);
        ASSERT_TRUE(re.has_value()) << p;
        EXPECT_FALSE(re->search(long_a)) << p;
    }
    // This one must succeed, with the lookahead evaluated again before each of the 20000
    // characters.
    auto lookahead = schema::Regex::compile("^(?:(?=a)a)*$");
    ASSERT_TRUE(lookahead.has_value());
    EXPECT_TRUE(lookahead->search(long_a));
}

TEST(RegexCompile, RefusesWhatEcmaScriptRefuses) {
    // Both entry points have to refuse these. They are not interchangeable, though: the checks
    // further down show is_valid_regex to be stricter about escapes, and compile to be stricter
    // about what it can run.
    for (const char* p : {"(abc", "abc)", "[abc", "a{2,1}", "*a", "a**", "\\a", "(?P<n>x)", "(?i)abc", "a{", "x]",
                          "\\p{NoSuchProperty}", "(?<n>a)(?<n>b)", "\\k<missing>", "[\\d-z]", "\\"}) {
        EXPECT_FALSE(schema::is_valid_regex(p)) << p;
        EXPECT_FALSE(schema::Regex::compile(p).has_value()) << p;
    }
    // Patterns may escape punctuation that strict Unicode mode refuses to see escaped.
    EXPECT_FALSE(schema::is_valid_regex("^\\d{4}\\-\\d{2}$"));
    // The same kind of pattern compiles, with "\-" and "\#" standing for the plain characters.
    auto dashed = schema::Regex::compile("^\\d{4}\\-\\d{2}\\#$");
    ASSERT_TRUE(dashed.has_value());
    EXPECT_TRUE(dashed->search("2024-05#"));
    // is_valid_regex judges syntax alone. "(a)\1" is accepted here, although compiling a schema
    // with that pattern fails with InvalidPattern in the CompileErrors table.
    for (const char* p : {"(?<name>x)\\k<name>", "(a)\\1", "(?<=a+)b", "\\cA", "[\\b]", "\\/", "a{0}"}) {
        EXPECT_TRUE(schema::is_valid_regex(p)) << p;
    }
    // Repeating an empty group a billion times costs nothing.
    auto empty = schema::Regex::compile("^(?:){1000000000}a$");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->search("a"));
    // The parentheses are balanced, so this pattern is refused for its nesting depth and not for
    // its syntax.
    std::string nested(1000, '(');
    nested += std::string(1000, ')');
    EXPECT_FALSE(schema::Regex::compile(nested).has_value());
    // Written out, the nested counts mean a million copies of "a", and compile refuses that. The
    // billion repetitions above are accepted because the repeated group is empty.
    EXPECT_FALSE(schema::Regex::compile("(a{1000}){1000}").has_value());
}

} // namespace
