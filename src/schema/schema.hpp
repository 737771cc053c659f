#pragma once
// JSON Schema validation over the shared JSON value model: drafts 4, 6, 7,
// 2019-09 and 2020-12. A schema is compiled once (references resolved, regular
// expressions built) and can then validate any number of values, from any
// number of threads.
//
// References are resolved within the schema itself and within documents the
// caller has registered by URI beforehand; nothing is ever fetched. The
// standard meta-schemas of the five drafts are always known.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace velmora::schema {

enum class Draft { Draft4, Draft6, Draft7, Draft2019_09, Draft2020_12 };

struct SchemaError {
    enum class Kind {
        UnknownDraft,      // "$schema" names no known draft or registered meta-schema
        InvalidKeyword,    // a keyword whose value has the wrong shape
        InvalidPattern,    // a regular expression that does not compile
        UnresolvedRef,     // a reference that leads nowhere
        DuplicateId,       // two resources claim one URI
    };
    Kind kind;
    std::string location; // where in the schema, "uri#/json/pointer"
    std::string text;

    // "{text} (at {location})", for example "invalid regular expression
    // \"(a\": unterminated group at position 2 (at #/properties/slug/pattern)".
    std::string message() const;
};

// One failed assertion.
struct Violation {
    std::string instance_location; // JSON pointer into the validated value
    std::string schema_location;   // "uri#/json/pointer" of the failing keyword
    std::string text;              // short English description

    // "{instance location}: {text}", the root shown as "(root)", for example
    // "/slug: \"Foo\" does not match pattern \"^[a-z]+$\"" or
    // "(root): missing required property \"slug\"".
    std::string message() const;
};

struct Options {
    // The draft of a schema without "$schema".
    Draft default_draft = Draft::Draft2020_12;
    // Whether "format" asserts (true) or only annotates (false). Unset, it
    // follows the draft: drafts 4 to 7 assert, 2019-09 and 2020-12 annotate
    // unless the meta-schema asks for the format-assertion vocabulary.
    std::optional<bool> assert_formats;
    // Whether draft-7 "contentEncoding"/"contentMediaType" assert (they only
    // annotate from 2019-09 on).
    bool assert_content = true;
};

struct SchemaImpl;

// Documents that references may point to, by their URI. The caller fills it
// before compiling; a compiled schema keeps what it uses alive.
class Registry {
public:
    Registry();
    // Registers `document` under `uri` (its own "$id"s are indexed as well).
    void add(std::string uri, json::Value document);
    struct Entry {
        std::string uri;
        std::shared_ptr<const json::Value> document;
    };
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
};

class Schema {
public:
    // The first violation, or success.
    [[nodiscard]] std::expected<void, Violation> validate(const json::Value& instance) const;
    // Every violation found (empty when valid). Alternatives that fail inside
    // anyOf/oneOf/not are reported once as the combinator's own violation.
    std::vector<Violation> validate_all(const json::Value& instance) const;
    bool is_valid(const json::Value& instance) const { return validate(instance).has_value(); }

    Draft draft() const;

private:
    Schema() = default;
    friend std::expected<Schema, SchemaError> compile(const json::Value&, const Registry&, const Options&);
    std::shared_ptr<const SchemaImpl> impl_;
};

[[nodiscard]] std::expected<Schema, SchemaError> compile(const json::Value& schema, const Registry& registry = {},
                                                         const Options& options = {});

} // namespace velmora::schema
