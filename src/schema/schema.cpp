// Compilation runs in two passes. Indexing walks every document (the
// schema, the registered documents, and built-in meta-schemas on demand) and
// records each schema resource by URI with its anchors, and for every schema
// value its resource, draft and vocabularies. Building then turns schema
// values into Nodes, memoised by address so references (cycles included)
// become plain pointers. Evaluation walks Nodes and the instance together;
// annotations for unevaluatedProperties/Items are gathered only below a node
// that has one of those keywords.

#include "schema/schema.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "schema/formats.hpp"
#include "schema/metaschemas.hpp"
#include "schema/regex.hpp"
#include "schema/uri.hpp"
#include "util/encoding.hpp"

namespace velmora::schema {

using json::Kind;
using json::Value;

std::string SchemaError::message() const {
    if (location.empty()) return text;
    return text + " (at " + location + ")";
}

std::string Violation::message() const {
    // The JSON Pointer of the whole instance is the empty string, which would leave the message
    // starting with a bare colon, so the root gets a visible name.
    return (instance_location.empty() ? std::string("(root)") : instance_location) + ": " + text;
}

Registry::Registry() = default;

// The document moves into shared, immutable storage. compile() copies the pointer into the
// SchemaImpl it builds, so a compiled schema keeps its documents alive on its own. Duplicate URIs
// are not checked here; register_uri settles them during indexing.
void Registry::add(std::string uri, json::Value document) {
    entries_.push_back({std::move(uri), std::make_shared<const json::Value>(std::move(document))});
}

namespace {

// ---------------------------------------------------------------- vocabularies

enum Vocab : unsigned {
    // Each vocabulary is one bit, so a meta-schema's "$vocabulary" becomes a mask that build()
    // tests before it reads a group of keywords.
    kCore = 1,
    kApplicator = 2,
    kUnevaluated = 4,
    kValidation = 8,
    kMetaData = 16,
    kFormatAnnotation = 32,
    kFormatAssertion = 64,
    kContent = 128,
    // Format assertion is left out of the default set: 0xFF without 64 is 191. Unless Options
    // decides otherwise, a 2019-09 or 2020-12 schema therefore asserts "format" only when its
    // meta-schema lists the assertion vocabulary.
    kAllVocabs = 0xFF & ~kFormatAssertion,
};

struct DraftInfo {
    Draft draft;
    unsigned vocab = kAllVocabs;
};

std::optional<Draft> known_draft(std::string_view u) {
    // One trailing "#" is dropped, so the draft URIs match with or without their empty fragment.
    // The draft 4 to 7 URIs are accepted under http and https, the two later ones under https
    // alone.
    if (u.ends_with("#")) u.remove_suffix(1);
    if (u == "http://json-schema.org/draft-04/schema" || u == "https://json-schema.org/draft-04/schema")
        return Draft::Draft4;
    if (u == "http://json-schema.org/draft-06/schema" || u == "https://json-schema.org/draft-06/schema")
        return Draft::Draft6;
    if (u == "http://json-schema.org/draft-07/schema" || u == "https://json-schema.org/draft-07/schema")
        return Draft::Draft7;
    if (u == "https://json-schema.org/draft/2019-09/schema") return Draft::Draft2019_09;
    if (u == "https://json-schema.org/draft/2020-12/schema") return Draft::Draft2020_12;
    return std::nullopt;
}

// Maps a vocabulary URI to its bit by suffix, which makes the lookup independent of the draft in
// the URI's path. No suffix in the table is the ending of another, so the order of entries does
// not matter. An unknown vocabulary yields 0 and adds nothing to the mask.
unsigned vocab_bit(std::string_view u) {
    struct Entry {
        std::string_view suffix;
        unsigned bits;
    };
    static const Entry table[] = {
        {"/vocab/core", kCore},
        {"/vocab/applicator", kApplicator},
        {"/vocab/unevaluated", kUnevaluated},
        {"/vocab/validation", kValidation},
        {"/vocab/meta-data", kMetaData},
        {"/vocab/format-annotation", kFormatAnnotation},
        {"/vocab/format-assertion", kFormatAssertion},
        {"/vocab/format", kFormatAnnotation},
        {"/vocab/content", kContent},
    };
    for (auto& e : table) {
        if (u.ends_with(e.suffix)) return e.bits;
    }
    return 0;
}

// Carries a SchemaError out of the nested walk and build calls. compile() catches it and turns it
// into the unexpected result, so it does not leave this translation unit as an exception.
struct CompileFailure {
    SchemaError error;
};

[[noreturn]] void fail_compile(SchemaError::Kind kind, std::string location, std::string text) {
    throw CompileFailure{SchemaError{kind, std::move(location), std::move(text)}};
}

// Escapes in a single pass over the input, so the "~" written for one character is not escaped
// again: "a/b~c" becomes "a~1b~0c". follow_pointer reverses this.
std::string escape_pointer_token(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out.push_back(c);
    }
    return out;
}

// ---------------------------------------------------------------- values

std::string render(const Value& v) {
    // Values appear in messages as JSON cut to at most 60 bytes plus an ellipsis. The cut moves
    // back while it would land on a UTF-8 continuation byte (10xxxxxx), so a multi-byte character
    // is dropped whole instead of being split.
    std::string s = json::to_json(v);
    constexpr std::size_t kMax = 60;
    if (s.size() > kMax) {
        std::size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
        s = s.substr(0, cut) + "...";
    }
    return s;
}

std::string render_string(std::string_view s) { return render(Value(s)); }

// Numbers compare by value across the three stored forms, exactly for
// integers (a double converted to an integer only when it is integral and in
// range).
int compare_numbers(const Value& a, const Value& b) {
    // Returns -1, 0 or 1. Pairs stored in the same form compare directly, and a Negative sorts
    // below an Unsigned without looking at the values. Mixed float and integer pairs take the
    // longer path below, since converting a 64-bit integer to double could round it and make
    // unequal numbers look equal.
    auto sign3 = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    Kind ka = a.kind(), kb = b.kind();
    if (ka == Kind::Unsigned && kb == Kind::Unsigned) return sign3(a.as_unsigned(), b.as_unsigned());
    if (ka == Kind::Negative && kb == Kind::Negative) return sign3(a.as_negative(), b.as_negative());
    if (ka == Kind::Negative && kb == Kind::Unsigned) return -1;
    if (ka == Kind::Unsigned && kb == Kind::Negative) return 1;
    if (ka == Kind::Float && kb == Kind::Float) return sign3(a.as_float(), b.as_float());
    // One float and one integer.
    bool flip = ka != Kind::Float;
    // From here the comparison is float against integer, in that order. When the integer was the
    // first argument, the result is negated at the end.
    double d = flip ? b.as_float() : a.as_float();
    const Value& i = flip ? a : b;
    int r;
    // NaN is placed above every integer, which also keeps it away from the integer casts below,
    // where it would have no defined result.
    if (std::isnan(d)) {
        r = 1;
    } else if (i.is_unsigned()) {
        std::uint64_t u = i.as_unsigned();
        if (d < 0) r = -1;
        else if (d >= 18446744073709551616.0) r = 1;
        else {
            // The range tests above guarantee that the floor fits in 64 bits, so the cast is
            // defined. If the whole parts are equal, a leftover fraction makes the float larger:
            // 2.5 against 2 gives floor 2, equal, then 2.5 > 2, so 1.
            double fl = std::floor(d);
            auto fu = static_cast<std::uint64_t>(fl);
            r = fu < u ? -1 : (fu > u ? 1 : (d > fl ? 1 : 0));
        }
    } else {
        std::int64_t n = i.as_negative();
        if (d >= 0) r = 1;
        else if (d < -9223372036854775808.0) r = -1;
        else {
            // floor rounds towards minus infinity, so the fraction rule also holds below zero. For
            // -2.5 the floor is -3: against -3 the whole parts tie and the fraction makes the
            // float larger, while against -2 it is already smaller.
            double fl = std::floor(d);
            auto fi = static_cast<std::int64_t>(fl);
            r = fi < n ? -1 : (fi > n ? 1 : (d > fl ? 1 : 0));
        }
    }
    return flip ? -r : r;
}

// The three numeric kinds share rank 2, so compare_values sends 1 and 1.0 to compare_numbers
// instead of ordering them by how they are stored.
int kind_rank(const Value& v) {
    switch (v.kind()) {
    case Kind::Null: return 0;
    case Kind::Bool: return 1;
    case Kind::Unsigned:
    case Kind::Negative:
    case Kind::Float: return 2;
    case Kind::String: return 3;
    case Kind::Array: return 4;
    case Kind::Object: return 5;
    }
    return 0;
}

// A total order in which equal JSON values (1 and 1.0 included) compare
// equal; it lets uniqueItems sort instead of comparing every pair.
int compare_values(const Value& a, const Value& b) {
    int ra = kind_rank(a), rb = kind_rank(b);
    if (ra != rb) return ra < rb ? -1 : 1;
    switch (ra) {
    case 0: return 0;
    case 1: return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
    case 2: return compare_numbers(a, b);
    case 3: {
        int c = a.as_string().compare(b.as_string());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    case 4: {
        auto& x = a.as_array();
        auto& y = b.as_array();
        // Lexicographic order: the first differing element decides, and if one array is a prefix
        // of the other the shorter comes first, so [1] < [1, 0] < [2].
        for (std::size_t k = 0; k < x.size() && k < y.size(); ++k) {
            if (int c = compare_values(x[k], y[k])) return c;
        }
        return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
    }
    default: {
        auto& x = a.as_object();
        auto& y = b.as_object();
        auto ix = x.begin();
        auto iy = y.begin();
        // Walks both objects in step, comparing key and then value. This gives equality
        // independent of member order only because the object type iterates in key order; an
        // insertion-ordered container would break uniqueItems, enum and const.
        for (; ix != x.end() && iy != y.end(); ++ix, ++iy) {
            int c = ix->first.compare(iy->first);
            if (c) return c < 0 ? -1 : 1;
            if (int d = compare_values(ix->second, iy->second)) return d;
        }
        if (ix == x.end() && iy == y.end()) return 0;
        return ix == x.end() ? -1 : 1;
    }
    }
}

bool equal_values(const Value& a, const Value& b) { return compare_values(a, b) == 0; }

// Decides whether a number counts as "integer" in the given draft. 1.0 passes from draft 6 on but
// not in draft 4, while 1e300 passes in both because its magnitude is at least 2^63. Infinity and
// NaN are rejected before the floor test.
bool is_integral(const Value& v, Draft draft) {
    if (v.is_integer()) return true;
    if (!v.is_float()) return false;
    double d = v.as_float();
    if (!std::isfinite(d) || std::floor(d) != d) return false;
    if (draft != Draft::Draft4) return true;
    // Draft 4 calls 1.0 a number, not an integer. Integers within 64 bits are
    // read as integers, so an integral float inside that range was written
    // with a fraction or exponent; beyond it, it is an integer too big to hold.
    return std::fabs(d) >= 9223372036854775808.0;
}

std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) {
        // Counts the bytes that are not UTF-8 continuation bytes, which is one per encoded
        // character: a two-byte "é" adds 1. Length limits are thus measured in code points, not
        // bytes.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// Requires m > 0, which build_validation enforces; the integer branch would otherwise divide by
// zero. Two integers are tested exactly, and any float involved switches to a tolerance on the
// quotient.
bool is_multiple_of(const Value& x, const Value& m) {
    if (x.is_integer() && m.is_integer()) {
        // Takes the magnitude in unsigned arithmetic. Negating the most negative 64-bit value as a
        // signed number would overflow, whereas 0 minus its unsigned image gives 2^63. The sign
        // has no bearing on divisibility.
        std::uint64_t xm = x.is_unsigned() ? x.as_unsigned() : 0 - static_cast<std::uint64_t>(x.as_negative());
        std::uint64_t mm = m.as_unsigned(); // multipleOf is positive
        return xm % mm == 0;
    }
    double xd = x.as_double();
    double md = m.as_double();
    if (!std::isfinite(xd)) return false;
    double q = xd / md;
    if (std::isfinite(q)) {
        // Decimal divisors are not exact in binary (0.0075 / 0.0001 is
        // 75.00000000000001), so a quotient within rounding noise of an
        // integer counts as one. Beyond 2^53 every double is an integer.
        double r = std::round(q);
        // The tolerance is relative above 1 and absolute below it. For 0.0075 / 0.0001 the
        // quotient misses 75 by about 1e-14, well inside 7.5e-8, so it passes; 0.00751 / 0.0001 is
        // about 75.1 and fails.
        return std::fabs(q - r) <= 1e-9 * std::max(1.0, std::fabs(q));
    }
    // The quotient overflows: only exact remainder arithmetic can tell.
    return std::fmod(xd, md) == 0.0;
}

// ---------------------------------------------------------------- compiled form

struct Node;
struct Resource;

enum TypeBit : unsigned {
    kNull = 1,
    kBoolean = 2,
    kInteger = 4,
    kNumber = 8,
    kString = 16,
    kArray = 32,
    kObject = 64,
};

// A regular expression compiled once with the schema, along with its source text for messages. The
// node stays null when the rule comes from "pattern", which has no subschema.
struct PatternRule {
    std::string source;
    Regex regex;
    const Node* node = nullptr; // patternProperties
};

// One compiled schema. Null pointers, empty containers and unset optionals mean that the keyword
// is absent or does not apply in this draft or vocabulary, so the evaluator skips it without
// checking the draft again. Pointers to Value lead into the documents and pointers to Node into
// the deque, both owned by SchemaImpl; a Node must not outlive it.
struct Node {
    std::string location;
    const Resource* resource = nullptr;
    Draft draft = Draft::Draft2020_12;

    bool is_bool = false;
    bool bool_value = true;

    const Node* ref = nullptr;
    const Node* dynamic_ref = nullptr;
    std::string dynamic_name; // set when the reference may be redirected
    const Node* recursive_ref = nullptr;
    bool recursive_dynamic = false;

    // Mask of TypeBit values. Zero means that no "type" was given and every value passes, so a
    // schema that admits no type needs a nonzero mask.
    unsigned types = 0;
    const Value* enum_values = nullptr;
    const Value* const_value = nullptr;

    // The bounds point at the schema's own number instead of a converted double, so comparisons
    // stay exact for 64-bit integers and messages show the value as the schema has it.
    const Value* maximum = nullptr;
    const Value* minimum = nullptr;
    const Value* exclusive_maximum = nullptr;
    const Value* exclusive_minimum = nullptr;
    const Value* multiple_of = nullptr;

    std::optional<std::uint64_t> max_length, min_length;
    std::optional<PatternRule> pattern;
    std::string format;
    FormatCheck format_check = nullptr;
    std::string content_encoding, content_media_type;

    std::optional<std::uint64_t> max_items, min_items, max_contains, min_contains;
    bool unique_items = false;
    std::vector<const Node*> prefix_items;
    const Node* items = nullptr; // every item after the prefix
    const Node* contains = nullptr;
    const Node* unevaluated_items = nullptr;
    // Set for 2020-12 nodes, where items matched by "contains" count as evaluated for
    // unevaluatedItems.
    bool contains_annotates = false;

    std::optional<std::uint64_t> max_properties, min_properties;
    std::vector<std::string> required;
    std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
    std::vector<std::pair<std::string, const Node*>> dependent_schemas;
    // eval_object searches this by binary search, so the order is a requirement.
    std::vector<std::pair<std::string, const Node*>> properties; // sorted by name
    std::vector<PatternRule> pattern_properties;
    const Node* additional_properties = nullptr;
    const Node* property_names = nullptr;
    const Node* unevaluated_properties = nullptr;

    std::vector<const Node*> all_of, any_of, one_of;
    const Node* not_ = nullptr;
    const Node* if_ = nullptr;
    const Node* then_ = nullptr;
    const Node* else_ = nullptr;

    bool has_unevaluated() const { return unevaluated_items || unevaluated_properties; }
};

// A schema resource: a document, or a part of one that has its own "$id". Relative references,
// anchors and pointers are resolved against it. During evaluation its address also stands for one
// entry of the dynamic scope.
struct Resource {
    std::string uri;
    const Value* root = nullptr;
    Draft draft = Draft::Draft2020_12;
    unsigned vocab = kAllVocabs;
    std::map<std::string, const Value*, std::less<>> anchors;
    std::map<std::string, const Value*, std::less<>> dynamic_anchors;
    bool recursive_anchor = false;
    bool in_root = false; // part of the schema being compiled, not a registered document

    // Filled while compiling.
    bool touched = false;
    const Node* root_node = nullptr;
    // Compiled counterparts of dynamic_anchors, filled by finish_dynamic. The evaluator reads only
    // this map, so an anchor missing from it cannot redirect a reference.
    std::map<std::string, const Node*, std::less<>> dynamic_nodes;
};

// Where a schema value sits: its resource and its pointer within it.
struct Place {
    Resource* resource = nullptr;
    Draft draft = Draft::Draft2020_12;
    unsigned vocab = kAllVocabs;
    std::string pointer;
};

} // namespace

// Owns everything a compiled schema points to. The documents are kept because nodes refer to their
// values by address. Resources and nodes sit in deques since appending to a deque leaves existing
// elements in place; a vector would move them and break the pointers between nodes.
struct SchemaImpl {
    std::vector<std::shared_ptr<const Value>> documents;
    std::deque<Resource> resources;
    std::deque<Node> nodes;
    const Node* root = nullptr;
    Draft draft = Draft::Draft2020_12;
    Options options;
};

namespace {

// ---------------------------------------------------------------- built-in documents

struct ParsedBuiltin {
    std::string uri;
    std::shared_ptr<const Value> document;
};

const std::vector<ParsedBuiltin>& parsed_builtins() {
    // Parsed once, on first use, and shared by later compilations; initialisation of a
    // function-level static is guarded by the language against concurrent first calls. A text that
    // fails to parse is left out of the list.
    static const std::vector<ParsedBuiltin> docs = [] {
        std::vector<ParsedBuiltin> out;
        for (auto& d : builtin_documents()) {
            auto v = json::parse_value(d.text);
            if (v) out.push_back({std::string(d.uri), std::make_shared<const Value>(std::move(*v))});
        }
        return out;
    }();
    return docs;
}

// ---------------------------------------------------------------- indexing

class Compiler {
public:
    Compiler(SchemaImpl& impl, const Options& options) : impl_(impl), options_(options) {}

    // A lazy document is indexed only when its URI is first looked up; the
    // built-in meta-schemas are, so compiling a plain schema does not walk
    // them all.
    void add_document(std::string uri, std::shared_ptr<const Value> doc, bool is_root, bool lazy) {
        // The document must be stored in impl_ because pending_ keeps just a raw pointer to it.
        // Add documents before run(): index_pending holds a reference into pending_, which a later
        // push_back could invalidate.
        impl_.documents.push_back(doc);
        pending_.push_back({std::move(uri), doc.get(), is_root, lazy});
    }

    const Node* run(const Value* root_value) {
        // Registered documents first (their embedded "$id"s must be known),
        // so a root "$schema" may name one of them.
        for (std::size_t k = 0; k < pending_.size(); ++k) {
            if (!pending_[k].lazy) index_pending(k);
        }
        // walk records booleans and objects alone, so a root that is a number, string, array or
        // null has no place and is rejected here.
        auto place = places_.find(root_value);
        if (place == places_.end()) {
            fail_compile(SchemaError::Kind::InvalidKeyword, "#", "a schema must be an object or a boolean");
        }
        impl_.draft = place->second.draft;
        const Node* root = node_for(root_value);
        // Must come after the root is built, because building is what discovers which resources
        // are reachable.
        finish_dynamic();
        return root;
    }

private:
    // A document waiting to be indexed. "indexing" is set while its walk is under way, so a lookup
    // that leads back to the same document, for instance a "$schema" that names itself, returns
    // instead of recursing without end.
    struct PendingDoc {
        std::string uri;
        const Value* doc;
        bool is_root;
        bool lazy;
        bool indexed = false;
        bool indexing = false;
    };

    void index_pending(std::size_t k) {
        PendingDoc& p = pending_[k];
        if (p.indexed || p.indexing) return;
        p.indexing = true;
        index_document(p.uri, *p.doc, p.is_root);
        p.indexed = true;
        p.indexing = false;
    }

    // The draft and vocabularies "$schema" selects; a registered document
    // used as meta-schema lends its own draft and "$vocabulary".
    std::optional<DraftInfo> draft_of(std::string_view schema_uri) {
        // The standard drafts are recognised by URI alone, so naming one does not cause its
        // built-in meta-schema to be indexed.
        if (auto d = known_draft(schema_uri)) return DraftInfo{*d, kAllVocabs};
        Resource* found = find_resource(uri::split_fragment(schema_uri).uri);
        if (!found) return std::nullopt;
        const Resource& meta = *found;
        DraftInfo info{meta.draft, kAllVocabs};
        if (const Value* vocab = meta.root->find("$vocabulary"); vocab && vocab->is_object()) {
            // Listing vocabularies narrows the default set: the mask starts from the core bit and
            // gains one bit per known entry. An entry counts whether its value is true or false,
            // and an unknown one adds nothing. A meta-schema with only core and validation gives 1
            // | 8 = 9, so "properties" and other applicators are ignored.
            info.vocab = kCore;
            for (auto& [u, required] : vocab->as_object()) info.vocab |= vocab_bit(u);
            // 2019-09 keeps the unevaluated keywords in its applicator vocabulary.
            if (info.draft == Draft::Draft2019_09 && (info.vocab & kApplicator)) info.vocab |= kUnevaluated;
        }
        return info;
    }

    Resource* find_resource(const std::string& u) {
        auto it = by_uri_.find(u);
        if (it != by_uri_.end()) return it->second;
        // On a miss, documents registered under this URI are indexed now and the lookup is
        // repeated. This is what brings in the lazy built-ins. The root is excluded, since run()
        // indexes it last, after the documents it may depend on.
        for (std::size_t k = 0; k < pending_.size(); ++k) {
            if (!pending_[k].indexed && !pending_[k].is_root && pending_[k].uri == u) index_pending(k);
        }
        it = by_uri_.find(u);
        return it == by_uri_.end() ? nullptr : it->second;
    }

    void index_document(const std::string& uri_text, const Value& doc, bool is_root) {
        DraftInfo info{options_.default_draft, kAllVocabs};
        if (const Value* s = doc.find("$schema"); s && s->is_string()) {
            // An unknown "$schema" is an error only in the schema being compiled. A registered
            // document falls back to the default draft, so one unusual document does not block
            // schemas that never use it.
            auto d = draft_of(s->as_string());
            if (d) info = *d;
            else if (is_root)
                fail_compile(SchemaError::Kind::UnknownDraft, "#/$schema", "unknown meta-schema " + render(*s));
        }
        // Saved and restored because indexing nests: a "$schema" on an embedded resource can pull
        // in another document in the middle of this walk. Without the restore, resources found
        // afterwards would carry the wrong in_root flag and register_uri would settle clashes
        // wrongly.
        bool saved = indexing_root_;
        indexing_root_ = is_root;
        Resource* res = new_resource(uri::split_fragment(uri_text).uri, &doc, info);
        walk(doc, res, info, "", true);
        indexing_root_ = saved;
    }

    Resource* new_resource(const std::string& u, const Value* root, DraftInfo info) {
        auto& r = impl_.resources.emplace_back();
        // in_root must be set before register_uri runs, as that is what it uses to rank two claims
        // on the same URI.
        r.in_root = indexing_root_;
        r.uri = u;
        r.root = root;
        r.draft = info.draft;
        r.vocab = info.vocab;
        register_uri(u, &r);
        return &r;
    }

    void register_uri(const std::string& u, Resource* r) {
        // A URI that is already taken is handled in one of three ways: a root resource replaces a
        // registered one, two root resources are an error, and a registered newcomer is left out
        // of the map.
        auto [it, inserted] = by_uri_.emplace(u, r);
        if (inserted || it->second == r) return;
        // The schema being compiled overrides registered documents; among
        // registered documents the first one registered keeps the URI. Only
        // a schema that claims one URI twice is in error.
        if (r->in_root && !it->second->in_root) it->second = r;
        else if (r->in_root) fail_compile(SchemaError::Kind::DuplicateId, u, "two schema resources share the URI " + u);
    }

    // Visits a schema and its subschemas, recording a Place for each by address and creating a
    // Resource wherever an identifier changes the base URI. info and ptr are passed by value, so a
    // change of draft or base applies to this subtree and not to its siblings.
    void walk(const Value& v, Resource* res, DraftInfo info, std::string ptr, bool doc_root) {
        if (v.is_bool()) {
            places_.emplace(&v, Place{res, info.draft, info.vocab, ptr});
            return;
        }
        if (!v.is_object()) return;
        // Draft comparisons such as this one depend on the Draft enumerators being declared from
        // oldest to newest.
        const bool legacy = info.draft <= Draft::Draft7;
        const char* id_key = info.draft == Draft::Draft4 ? "id" : "$id";
        const Value* id = v.find(id_key);
        // Up to draft 7 "$ref" hides its siblings, "$id" included.
        if (legacy && v.find("$ref")) id = nullptr;
        if (id && id->is_string()) {
            const std::string& text = id->as_string();
            // In the older drafts an identifier of the form "#name" names a location inside the
            // current resource. It becomes an anchor and leaves the base URI alone.
            if (legacy && text.starts_with("#")) {
                res->anchors.emplace(text.substr(1), &v);
            } else {
                auto full = uri::split_fragment(uri::resolve(res->uri, text));
                // An identifier that resolves to the URI already in force starts nothing new.
                // Creating a resource for it would claim the same URI twice.
                if (full.uri != res->uri) {
                    // The draft has to be switched before new_resource, which copies it into the
                    // resource. The document root is excluded because index_document has already
                    // handled its "$schema"; an unknown one keeps the enclosing draft.
                    if (const Value* s = v.find("$schema"); s && s->is_string() && !doc_root) {
                        if (auto d = draft_of(s->as_string())) info = *d;
                    }
                    if (doc_root) {
                        // The document's own "$id" names the resource too.
                        res->uri = full.uri;
                        // The URI the document was added under stays in the map, so the resource
                        // can be found by either name. Relative references inside it resolve
                        // against its own identifier.
                        register_uri(full.uri, res);
                    } else {
                        res = new_resource(full.uri, &v, info);
                        // Pointers are relative to the nearest resource. For a subschema at
                        // "/$defs/item" with its own "$id", the property "a" below it is recorded
                        // as "/properties/a" under the new URI.
                        ptr.clear();
                    }
                }
                if (legacy && !full.fragment.empty()) res->anchors.emplace(full.fragment, &v);
            }
        }
        if (!legacy) {
            if (const Value* a = v.find("$anchor"); a && a->is_string()) res->anchors.emplace(a->as_string(), &v);
            if (info.draft == Draft::Draft2020_12) {
                if (const Value* a = v.find("$dynamicAnchor"); a && a->is_string()) {
                    // A dynamic anchor also serves as a plain one, so an ordinary "$ref" to
                    // "#name" finds it. In both maps the first declaration of a name wins, since
                    // emplace does not overwrite.
                    res->anchors.emplace(a->as_string(), &v);
                    res->dynamic_anchors.emplace(a->as_string(), &v);
                }
            }
            // "$recursiveAnchor" is honoured only at the root of a resource. The test has to
            // follow the identifier handling above, which may just have made this value the root
            // of a new resource.
            if (info.draft == Draft::Draft2019_09 && res->root == &v) {
                if (const Value* a = v.find("$recursiveAnchor"); a && a->is_bool())
                    res->recursive_anchor = a->as_bool();
            }
        }
        // Recorded after the identifier has been applied, so a schema with its own "$id" belongs
        // to the resource it opens and not to the enclosing one. A value already recorded keeps
        // its first place.
        places_.emplace(&v, Place{res, info.draft, info.vocab, ptr});

        // Extends the pointer by the keyword and, for maps and lists, by the member name or index:
        // the property "a/b" becomes "/properties/a~1b".
        auto child = [&](const Value& c, std::string_view k1, const std::string* k2 = nullptr) {
            std::string p = ptr + "/" + escape_pointer_token(k1);
            if (k2) p += "/" + escape_pointer_token(*k2);
            walk(c, res, info, std::move(p), false);
        };
        for (auto& [key, sub] : v.as_object()) {
            // Descends only through keywords that hold schemas. Data under "enum", "const" or an
            // unknown keyword is not visited, so an "$id" that happens to occur there does not
            // register a resource.
            switch (subschema_shape(key, info.draft)) {
            case Shape::None: break;
            case Shape::Single: child(sub, key); break;
            case Shape::Map:
                if (sub.is_object()) {
                    for (auto& [name, s] : sub.as_object()) child(s, key, &name);
                }
                break;
            case Shape::List:
                if (sub.is_array()) {
                    auto& arr = sub.as_array();
                    for (std::size_t k = 0; k < arr.size(); ++k) {
                        std::string index = std::to_string(k);
                        child(arr[k], key, &index);
                    }
                } else {
                    // "items" may hold a single schema instead of an array, and then the pointer
                    // has no index.
                    child(sub, key);
                }
                break;
            }
        }
    }

    // How a keyword holds its subschemas: directly, as the values of an object, or as the elements
    // of an array. The Map shape also covers "dependencies", whose array-valued members are passed
    // over because walk ignores arrays.
    enum class Shape { None, Single, Map, List };

    static Shape subschema_shape(std::string_view k, Draft d) {
        // A keyword the draft does not know returns None, so its contents are not indexed as
        // schemas up front. A reference can still point into it, in which case resolve_target
        // walks the target on demand.
        const bool modern = d >= Draft::Draft2019_09;
        if (k == "additionalProperties" || k == "not" || k == "propertyNames" || k == "contains" ||
            k == "additionalItems")
            return Shape::Single;
        if (k == "if" || k == "then" || k == "else") return d >= Draft::Draft7 ? Shape::Single : Shape::None;
        if (k == "unevaluatedItems" || k == "unevaluatedProperties" || k == "contentSchema")
            return modern ? Shape::Single : Shape::None;
        if (k == "properties" || k == "patternProperties" || k == "definitions" || k == "dependencies")
            return Shape::Map;
        if (k == "$defs" || k == "dependentSchemas") return modern ? Shape::Map : Shape::None;
        if (k == "allOf" || k == "anyOf" || k == "oneOf" || k == "items") return Shape::List;
        if (k == "prefixItems") return d == Draft::Draft2020_12 ? Shape::List : Shape::None;
        return Shape::None;
    }

    // ------------------------------------------------------------ references

    const Value* follow_pointer(const Value* v, std::string_view pointer, const std::string& where) {
        // The fragment is percent-decoded as a whole before it is split, since the "~" escapes
        // belong to the pointer syntax underneath the URI encoding. An empty pointer returns v
        // itself.
        std::string p = uri::percent_decode(pointer);
        std::size_t i = 0;
        while (i < p.size()) {
            if (p[i] != '/')
                fail_compile(SchemaError::Kind::UnresolvedRef, where, "invalid JSON pointer " + render_string(p));
            std::size_t end = p.find('/', i + 1);
            if (end == std::string::npos) end = p.size();
            std::string token;
            for (std::size_t k = i + 1; k < end; ++k) {
                // Each escape is consumed in one left-to-right step. "~01" therefore gives "~1",
                // which two separate replacements could wrongly turn into "/".
                if (p[k] == '~' && k + 1 < end && (p[k + 1] == '0' || p[k + 1] == '1')) {
                    token.push_back(p[k + 1] == '0' ? '~' : '/');
                    ++k;
                } else {
                    token.push_back(p[k]);
                }
            }
            if (v->is_object()) {
                v = v->find(token);
            } else if (v->is_array()) {
                auto& arr = v->as_array();
                // An array step must consist of digits. Tokens of ten or more digits are treated
                // as out of range, which keeps std::stoul from overflowing. With two elements, "1"
                // finds the second, while "2" and "x" give null.
                bool digits = !token.empty() &&
                              std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
                std::size_t idx = digits && token.size() < 10 ? std::stoul(token) : arr.size();
                v = idx < arr.size() ? &arr[idx] : nullptr;
            } else {
                v = nullptr;
            }
            // A well-formed pointer that leads nowhere returns null, and resolve_target reports it
            // together with the original reference. Malformed syntax fails directly, above.
            if (!v) return nullptr;
            i = end;
        }
        return v;
    }

    const Node* resolve_ref(const std::string& ref, const Place& from, const std::string& where) {
        return node_for(resolve_target(ref, from, where));
    }

    // The schema value a reference in the schema at `from` leads to.
    const Value* resolve_target(const std::string& ref, const Place& from, const std::string& where) {
        // The reference is resolved against the URI of the resource it appears in, which need not
        // be that of the document. The fragment then selects the root when empty, a JSON Pointer
        // when it starts with "/", and an anchor otherwise.
        auto full = uri::split_fragment(uri::resolve(from.resource->uri, ref));
        // May index a pending document as a side effect, adding resources and places in the middle
        // of the build pass.
        Resource* res = find_resource(full.uri);
        if (!res)
            fail_compile(SchemaError::Kind::UnresolvedRef, where, "cannot resolve reference " + render_string(ref));
        const Value* target = nullptr;
        if (full.fragment.empty()) {
            target = res->root;
        } else if (full.fragment.front() == '/') {
            target = follow_pointer(res->root, full.fragment, where);
        } else {
            auto a = res->anchors.find(uri::percent_decode(full.fragment));
            if (a != res->anchors.end()) target = a->second;
        }
        if (!target)
            fail_compile(SchemaError::Kind::UnresolvedRef, where, "cannot resolve reference " + render_string(ref));
        if (!places_.count(target)) {
            // A pointer into a place the index did not visit as a schema (an
            // unknown keyword, say): it is a schema of the same resource.
            walk(*target, res, DraftInfo{res->draft, res->vocab}, uri::percent_decode(full.fragment), false);
        }
        return target;
    }

    // ------------------------------------------------------------ nodes

    const Node* node_for(const Value* v) {
        // Each schema value yields one Node however many references lead to it.
        if (auto it = memo_.find(v); it != memo_.end()) return it->second;
        auto pit = places_.find(v);
        if (pit == places_.end()) fail_compile(SchemaError::Kind::InvalidKeyword, "", "internal: schema not indexed");
        // This reference stays valid although building may add entries to places_: unordered_map
        // keeps its elements in place when it rehashes. The same is true of n, which lives in a
        // deque.
        const Place& place = pit->second;
        Node& n = impl_.nodes.emplace_back();
        // The node has to be in the memo before build() runs. With {"properties": {"child":
        // {"$ref": "#"}}}, building the root reaches "#" again; the memo then returns the root's
        // address while its fields are still being filled, which closes the cycle. Registering it
        // afterwards would recurse without end.
        memo_.emplace(v, &n);
        n.location = place.resource->uri + "#" + place.pointer;
        n.resource = place.resource;
        n.draft = place.draft;
        // The first node of a resource queues that resource for finish_dynamic. Resources that are
        // indexed but never reached are not compiled.
        if (!place.resource->touched) {
            place.resource->touched = true;
            touched_.push_back(place.resource);
        }
        if (v->is_bool()) {
            n.is_bool = true;
            n.bool_value = v->as_bool();
            return &n;
        }
        if (!v->is_object())
            fail_compile(SchemaError::Kind::InvalidKeyword, n.location, "a schema must be an object or a boolean");
        build(n, *v, place);
        return &n;
    }

    // Compiles the dynamic anchors (and recursive roots) of every resource
    // evaluation may enter, so "$dynamicRef" can redirect at run time.
    void finish_dynamic() {
        // Indexed, not a range-for, because node_for can reach further resources and append to
        // touched_ during the loop. They are handled in later iterations, and the loop ends once
        // nothing new turns up.
        for (std::size_t k = 0; k < touched_.size(); ++k) {
            Resource* r = touched_[k];
            for (auto& [name, v] : r->dynamic_anchors) r->dynamic_nodes.emplace(name, node_for(v));
            // A resource with a recursive or dynamic anchor gets its root compiled even if no
            // reference led there. For the others the root is noted only if it has been built
            // already.
            if (r->recursive_anchor || !r->dynamic_anchors.empty()) r->root_node = node_for(r->root);
            else if (auto it = memo_.find(r->root); it != memo_.end()) r->root_node = it->second;
        }
    }

    [[noreturn]] void bad(const Node& n, std::string_view kw, std::string text) {
        fail_compile(SchemaError::Kind::InvalidKeyword, n.location + "/" + escape_pointer_token(kw), std::move(text));
    }

    // Accepts a number written as 3.0 or 1e2 as long as it has no fraction; -1 and 2.5 are
    // refused.
    std::uint64_t count(const Node& n, std::string_view kw, const Value& v) {
        if (v.is_unsigned()) return v.as_unsigned();
        if (v.is_float() && v.as_float() >= 0 && std::floor(v.as_float()) == v.as_float()) {
            // Very large floats saturate to the greatest 64-bit value, since casting a double
            // outside the target's range is undefined.
            return v.as_float() >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(v.as_float());
        }
        bad(n, kw, "must be a non-negative integer");
    }

    const Node* sub(const Value& v) { return node_for(&v); }

    std::vector<const Node*> sub_list(const Node& n, std::string_view kw, const Value& v) {
        if (!v.is_array() || v.as_array().empty()) bad(n, kw, "must be a non-empty array of schemas");
        std::vector<const Node*> out;
        for (auto& s : v.as_array()) out.push_back(sub(s));
        return out;
    }

    PatternRule pattern_rule(const Node& n, std::string_view kw, const std::string& source) {
        auto re = Regex::compile(source);
        if (!re) {
            fail_compile(SchemaError::Kind::InvalidPattern, n.location + "/" + escape_pointer_token(kw),
                         "invalid regular expression " + render_string(source) + ": " + re.error());
        }
        // The node is left null; build_applicators sets it for "patternProperties".
        return PatternRule{source, std::move(*re), nullptr};
    }

    std::vector<std::string> string_list(const Node& n, std::string_view kw, const Value& v) {
        if (!v.is_array()) bad(n, kw, "must be an array of strings");
        std::vector<std::string> out;
        for (auto& s : v.as_array()) {
            if (!s.is_string()) bad(n, kw, "must be an array of strings");
            out.push_back(s.as_string());
        }
        return out;
    }

    // Fills n from the keywords its draft and vocabularies recognise. References come first,
    // because up to draft 7 a "$ref" ends the build and leaves the other fields at their defaults.
    // After that, a vocabulary missing from the mask means its keywords are never read.
    void build(Node& n, const Value& v, const Place& place) {
        const Draft d = place.draft;
        const unsigned vocab = place.vocab;
        const bool legacy = d <= Draft::Draft7;
        auto get = [&](std::string_view k) { return v.find(k); };

        if (const Value* r = get("$ref")) {
            if (!r->is_string()) bad(n, "$ref", "must be a string");
            n.ref = resolve_ref(r->as_string(), place, n.location + "/$ref");
            if (legacy) return; // siblings of "$ref" are ignored up to draft 7
        }
        if (d == Draft::Draft2020_12) {
            if (const Value* r = get("$dynamicRef")) {
                if (!r->is_string()) bad(n, "$dynamicRef", "must be a string");
                // The target is kept as a value and not just as a node, since the test below has
                // to look at its own "$dynamicAnchor".
                const Value* target = resolve_target(r->as_string(), place, n.location + "/$dynamicRef");
                n.dynamic_ref = node_for(target);
                auto frag = uri::split_fragment(r->as_string()).fragment;
                // Only a reference to a plain name whose first target is itself
                // a dynamic anchor of that name is looked up in the dynamic scope.
                if (!frag.empty() && frag.front() != '/') {
                    const Value* a = target->find("$dynamicAnchor");
                    if (a && a->is_string() && a->as_string() == frag) n.dynamic_name = frag;
                }
            }
        }
        if (d == Draft::Draft2019_09) {
            if (const Value* r = get("$recursiveRef")) {
                if (!r->is_string()) bad(n, "$recursiveRef", "must be a string");
                const Value* target = resolve_target(r->as_string(), place, n.location + "/$recursiveRef");
                n.recursive_ref = node_for(target);
                const Resource* res = n.recursive_ref->resource;
                // Redirection needs both conditions: the target is the root of its resource, and
                // that resource has "$recursiveAnchor": true. Otherwise the reference behaves like
                // a plain "$ref".
                n.recursive_dynamic = res->recursive_anchor && res->root == target;
            }
        }

        if (vocab & kValidation) build_validation(n, v, d);
        if (vocab & kApplicator) build_applicators(n, v, d);
        if (vocab & kUnevaluated) {
            if (d >= Draft::Draft2019_09) {
                if (const Value* s = get("unevaluatedItems")) n.unevaluated_items = sub(*s);
                if (const Value* s = get("unevaluatedProperties")) n.unevaluated_properties = sub(*s);
            }
        }
        if (const Value* f = get("format"); f && f->is_string()) {
            // An explicit option wins over everything. Without one, formats are asserted up to
            // draft 7, and later only if the meta-schema has the assertion vocabulary. When
            // nothing is asserted, format_check stays null and the evaluator passes over the
            // keyword.
            bool assert =
                options_.assert_formats ? *options_.assert_formats : (d <= Draft::Draft7 || (vocab & kFormatAssertion));
            if (assert) {
                n.format = f->as_string();
                n.format_check = find_format(n.format);
            }
        }
        // Content checks need both draft 7 and the option. The two strings otherwise stay empty,
        // which eval_string takes as nothing to check.
        if (d == Draft::Draft7 && options_.assert_content) {
            if (const Value* e = get("contentEncoding"); e && e->is_string()) n.content_encoding = e->as_string();
            if (const Value* m = get("contentMediaType"); m && m->is_string()) n.content_media_type = m->as_string();
        }
    }

    // Reads the assertion keywords and rejects malformed ones now, so the evaluator can rely on
    // their shape: enum_values is an array, the bounds are numbers, and multiple_of is above zero.
    void build_validation(Node& n, const Value& v, Draft d) {
        auto get = [&](std::string_view k) { return v.find(k); };
        if (const Value* t = get("type")) {
            auto bit = [&](const Value& name) -> unsigned {
                if (!name.is_string()) bad(n, "type", "must name types");
                const std::string& s = name.as_string();
                if (s == "null") return kNull;
                if (s == "boolean") return kBoolean;
                if (s == "integer") return kInteger;
                if (s == "number") return kNumber;
                if (s == "string") return kString;
                if (s == "array") return kArray;
                if (s == "object") return kObject;
                bad(n, "type", "unknown type " + render(name));
            };
            if (t->is_array()) {
                for (auto& e : t->as_array()) n.types |= bit(e);
                // The bit 0x80 lies outside the seven type bits. The mask is nonzero, so the check
                // runs, yet no kind of value matches it, and type_list words it as "nothing".
                if (n.types == 0) n.types = 0x80; // "type": [] admits nothing
            } else {
                n.types = bit(*t);
            }
        }
        if (const Value* e = get("enum")) {
            if (!e->is_array()) bad(n, "enum", "must be an array");
            n.enum_values = e;
        }
        if (d >= Draft::Draft6) {
            if (const Value* c = get("const")) n.const_value = c;
        }
        auto number = [&](std::string_view kw) -> const Value* {
            const Value* x = get(kw);
            if (x && !x->is_number()) bad(n, kw, "must be a number");
            return x;
        };
        n.maximum = number("maximum");
        n.minimum = number("minimum");
        if (d == Draft::Draft4) {
            // Draft 4 spells exclusive bounds as booleans beside the bound.
            auto flag = [&](std::string_view kw) {
                const Value* x = get(kw);
                if (x && !x->is_bool()) bad(n, kw, "must be a boolean");
                return x && x->as_bool();
            };
            // Moves the bound to the exclusive field. With "maximum": 5 and "exclusiveMaximum":
            // true, exclusive_maximum points at 5 and maximum becomes null, so only the strict
            // test runs. A flag without its bound swaps two null pointers and has no effect.
            if (flag("exclusiveMaximum")) std::swap(n.maximum, n.exclusive_maximum);
            if (flag("exclusiveMinimum")) std::swap(n.minimum, n.exclusive_minimum);
        } else {
            n.exclusive_maximum = number("exclusiveMaximum");
            n.exclusive_minimum = number("exclusiveMinimum");
        }
        if ((n.multiple_of = number("multipleOf"))) {
            // is_multiple_of depends on this: zero would be a division by zero, and a negative
            // divisor could not be read as unsigned.
            if (compare_numbers(*n.multiple_of, Value(0)) <= 0) bad(n, "multipleOf", "must be greater than 0");
        }
        auto cnt = [&](std::string_view kw, std::optional<std::uint64_t>& out) {
            if (const Value* x = get(kw)) out = count(n, kw, *x);
        };
        cnt("maxLength", n.max_length);
        cnt("minLength", n.min_length);
        cnt("maxItems", n.max_items);
        cnt("minItems", n.min_items);
        cnt("maxProperties", n.max_properties);
        cnt("minProperties", n.min_properties);
        if (d >= Draft::Draft2019_09) {
            cnt("maxContains", n.max_contains);
            cnt("minContains", n.min_contains);
        }
        if (const Value* p = get("pattern")) {
            if (!p->is_string()) bad(n, "pattern", "must be a string");
            n.pattern = pattern_rule(n, "pattern", p->as_string());
        }
        if (const Value* u = get("uniqueItems")) {
            if (!u->is_bool()) bad(n, "uniqueItems", "must be a boolean");
            n.unique_items = u->as_bool();
        }
        if (const Value* r = get("required")) n.required = string_list(n, "required", *r);
        if (d >= Draft::Draft2019_09) {
            if (const Value* dr = get("dependentRequired")) {
                if (!dr->is_object()) bad(n, "dependentRequired", "must be an object");
                for (auto& [name, list] : dr->as_object()) {
                    n.dependent_required.emplace_back(name, string_list(n, "dependentRequired", list));
                }
            }
        }
    }

    // Builds the child nodes for keywords that apply subschemas. Each sub() call may recurse
    // through node_for and may return a node whose own fields are still being filled, so the code
    // here stores pointers and never reads the child's contents.
    void build_applicators(Node& n, const Value& v, Draft d) {
        auto get = [&](std::string_view k) { return v.find(k); };
        if (const Value* s = get("allOf")) n.all_of = sub_list(n, "allOf", *s);
        if (const Value* s = get("anyOf")) n.any_of = sub_list(n, "anyOf", *s);
        if (const Value* s = get("oneOf")) n.one_of = sub_list(n, "oneOf", *s);
        if (const Value* s = get("not")) n.not_ = sub(*s);
        // "then" and "else" are read only beside an "if"; without one they have no effect.
        if (d >= Draft::Draft7) {
            if (const Value* s = get("if")) {
                n.if_ = sub(*s);
                if (const Value* t = get("then")) n.then_ = sub(*t);
                if (const Value* e = get("else")) n.else_ = sub(*e);
            }
        }
        if (const Value* p = get("properties")) {
            if (!p->is_object()) bad(n, "properties", "must be an object");
            // Members are appended in the object's iteration order, and that alone keeps the list
            // sorted for the binary search in eval_object. No separate sort is done.
            for (auto& [name, s] : p->as_object()) n.properties.emplace_back(name, sub(s));
        }
        if (const Value* p = get("patternProperties")) {
            if (!p->is_object()) bad(n, "patternProperties", "must be an object");
            for (auto& [source, s] : p->as_object()) {
                PatternRule rule = pattern_rule(n, "patternProperties", source);
                rule.node = sub(s);
                n.pattern_properties.push_back(std::move(rule));
            }
        }
        if (const Value* s = get("additionalProperties")) n.additional_properties = sub(*s);
        if (d >= Draft::Draft6) {
            if (const Value* s = get("propertyNames")) n.property_names = sub(*s);
            if (const Value* s = get("contains")) n.contains = sub(*s);
        }
        // Set whether or not "contains" is present; eval_array consults it only when there is a
        // contains node.
        n.contains_annotates = d == Draft::Draft2020_12;
        if (d >= Draft::Draft2019_09) {
            if (const Value* ds = get("dependentSchemas")) {
                if (!ds->is_object()) bad(n, "dependentSchemas", "must be an object");
                for (auto& [name, s] : ds->as_object()) n.dependent_schemas.emplace_back(name, sub(s));
            }
        }
        // "dependencies" mixes both forms; later drafts split it in two but
        // schemas written for draft 7 still use it, so it is honoured throughout.
        if (const Value* deps = get("dependencies"); deps && deps->is_object()) {
            for (auto& [name, dep] : deps->as_object()) {
                // An array names further required properties, while anything else is a schema for
                // the whole object. Both join the lists of the newer keywords, so the evaluator
                // needs no separate case.
                if (dep.is_array()) n.dependent_required.emplace_back(name, string_list(n, "dependencies", dep));
                else n.dependent_schemas.emplace_back(name, sub(dep));
            }
        }
        if (d == Draft::Draft2020_12) {
            if (const Value* p = get("prefixItems")) n.prefix_items = sub_list(n, "prefixItems", *p);
            if (const Value* s = get("items")) {
                if (s->is_array()) bad(n, "items", "must be a schema (use prefixItems for tuples)");
                n.items = sub(*s);
            }
        } else if (const Value* s = get("items")) {
            // The older tuple form is mapped onto the 2020-12 fields: the array becomes
            // prefix_items and "additionalItems" becomes items. eval_array thus handles one layout
            // for every draft. "additionalItems" beside a single-schema "items" is not read.
            if (s->is_array()) {
                for (auto& e : s->as_array()) n.prefix_items.push_back(sub(e));
                if (const Value* a = get("additionalItems")) n.items = sub(*a);
            } else {
                n.items = sub(*s);
            }
        }
    }

    SchemaImpl& impl_;
    const Options& options_;
    std::vector<PendingDoc> pending_;
    // Finds a resource by its URI without fragment. One resource may appear under several URIs.
    std::map<std::string, Resource*, std::less<>> by_uri_;
    // Both tables are keyed by the address of a value, so the documents must not be copied or
    // changed while compiling.
    std::unordered_map<const Value*, Place> places_;
    std::unordered_map<const Value*, const Node*> memo_;
    std::vector<Resource*> touched_;
    bool indexing_root_ = false;
};

// ---------------------------------------------------------------- evaluation

// What an evaluation has looked at, for unevaluatedProperties/Items.
struct Annot {
    bool props_all = false;
    std::unordered_set<std::string_view> props;
    bool items_all = false;
    std::size_t items_prefix = 0;
    std::vector<std::size_t> items;

    void merge(Annot&& o) {
        props_all = props_all || o.props_all;
        // Once every property counts as evaluated, individual names carry no information, so they
        // are not merged.
        if (!props_all) {
            if (props.empty()) props = std::move(o.props);
            else props.insert(o.props.begin(), o.props.end());
        }
        items_all = items_all || o.items_all;
        items_prefix = std::max(items_prefix, o.items_prefix);
        items.insert(items.end(), o.items.begin(), o.items.end());
    }
};

std::string type_list(unsigned types) {
    static const char* names[] = {"null", "boolean", "integer", "number", "string", "array", "object"};
    std::string out;
    // The names are in the order of the TypeBit values, so bit k goes with names[k]. A mask of 17
    // (1 + 16) reads "null or string".
    for (int k = 0; k < 7; ++k) {
        if (types & (1u << k)) {
            if (!out.empty()) out += " or ";
            out += names[k];
        }
    }
    return out.empty() ? "nothing" : out;
}

const char* type_name(const Value& v) {
    switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Unsigned:
    case Kind::Negative: return "integer";
    case Kind::Float: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    }
    return "value";
}

// Walks compiled nodes against one instance. The report flag passed along separates real checks,
// whose failures go to the sink, from probes such as anyOf branches, where failing is an ordinary
// outcome. A run leaves its first entry on scope_, so an Evaluator is made for one run.
class Evaluator {
public:
    Evaluator(const SchemaImpl& impl, std::vector<Violation>* sink, bool all) : impl_(impl), sink_(sink), all_(all) {}

    bool run(const Value& v) {
        // The scope must not be empty, because eval compares each node's resource with
        // scope_.back().
        scope_.push_back(impl_.root->resource);
        return eval(*impl_.root, v, sink_ != nullptr, nullptr);
    }

private:
    // One step of the path to the current instance value, an object key or an array index. The key
    // is a view into the instance, so moving down a level copies no string.
    struct Segment {
        std::string_view key;
        std::size_t index = 0;
        bool is_index = false;
    };

    // Evaluations nest at most this deep: deep enough for any real document
    // and schema, shallow enough for a worker thread's stack, and the end of
    // a reference cycle that never descends into the instance.
    static constexpr int kMaxDepth = 1000;

    // Builds the JSON Pointer from the path when a violation is recorded; checks that pass never
    // pay for it. Key "a" followed by index 0 gives "/a/0", and the root gives an empty string.
    std::string pointer() const {
        std::string out;
        for (auto& s : path_) {
            out.push_back('/');
            if (s.is_index) out += std::to_string(s.index);
            else out += escape_pointer_token(s.key);
        }
        return out;
    }

    // Records a violation when reporting; answers whether evaluation should
    // go on (it does only when every violation is wanted).
    template <class Text> bool violated(bool report, const Node& n, std::string_view kw, Text&& text) {
        // The message arrives as a callable and is formatted only when reported. Probes fail
        // often, so building text for them would be wasted work.
        if (report) {
            sink_->push_back(
                Violation{pointer(), kw.empty() ? n.location : n.location + "/" + std::string(kw), text()});
        }
        // False means stop now. That holds when only the first violation is wanted and also in a
        // probe, where the first failure already settles the answer.
        return report && all_;
    }

    bool keep_going(bool report) const { return report && all_; }

    // Pops the path segment on every way out, including the many early returns, so that later
    // violations do not get a stale location.
    struct PathGuard {
        PathGuard(std::vector<Segment>& p, Segment s) : p_(p) { p_.push_back(s); }
        ~PathGuard() { p_.pop_back(); }
        std::vector<Segment>& p_;
    };

    // An in-place subschema: its annotations count only when it holds.
    bool in_place(const Node& c, const Value& v, bool report, Annot* ann) {
        if (!ann) return eval(c, v, report, nullptr);
        // The branch collects into its own record, which is merged on success alone. Writing
        // straight into ann would let a failed branch mark properties as evaluated and so hide
        // them from unevaluatedProperties.
        Annot mine;
        bool ok = eval(c, v, report, &mine);
        if (ok) ann->merge(std::move(mine));
        return ok;
    }

    bool child(const Node& c, const Value& v, bool report, Segment seg) {
        // A child lies at a different instance location, so it receives no annotation record: what
        // it evaluates says nothing about its parent's properties or items.
        PathGuard g(path_, seg);
        return eval(c, v, report, nullptr);
    }

    // Evaluates one node at one instance location. It guards the depth, keeps the dynamic scope up
    // to date, runs the keywords, and then applies the unevaluated ones, which need to know what
    // the rest has covered.
    bool eval(const Node& n, const Value& v, bool report, Annot* ann) {
        if (n.is_bool) {
            if (n.bool_value) return true;
            violated(report, n, "", [] { return std::string("no value is allowed here"); });
            return false;
        }
        // Reaching the limit counts as a failure of the value, so a "$ref" cycle that stays on the
        // same instance value ends with a violation and not with an exhausted stack.
        if (depth_ >= kMaxDepth) {
            violated(report, n, "", [] { return std::string("schema nesting too deep (reference cycle?)"); });
            return false;
        }
        ++depth_;
        // The scope grows only when evaluation enters another resource, so references within one
        // resource leave it unchanged.
        bool pushed = scope_.back() != n.resource;
        if (pushed) scope_.push_back(n.resource);
        Annot own;
        // A node with unevaluated keywords gathers into its own record. It must not see what its
        // parent's other keywords have covered, only what it and its in-place subschemas have. A
        // node without them passes the caller's record through, which may be null; then nothing is
        // gathered.
        Annot* local = n.has_unevaluated() ? &own : ann;
        bool ok = eval_body(n, v, report, local);
        // Runs last and only after success, since the record is complete only once references,
        // applicators and combinators have all contributed.
        if (ok && n.has_unevaluated()) ok = eval_unevaluated(n, v, report, own);
        if (ok && ann && local == &own) ann->merge(std::move(own));
        if (pushed) scope_.pop_back();
        --depth_;
        return ok;
    }

    bool eval_body(const Node& n, const Value& v, bool report, Annot* ann) {
        bool ok = true;
        // Notes a failure and tells whether to continue. When all violations are wanted the
        // evaluation goes on after a failure, and ok still makes the final answer false.
        auto step = [&](bool r) {
            if (!r) ok = false;
            return r || keep_going(report);
        };
        if (n.ref && !step(in_place(*n.ref, v, report, ann))) return false;
        if (n.dynamic_ref && !step(in_place(*dynamic_target(n), v, report, ann))) return false;
        if (n.recursive_ref && !step(in_place(*recursive_target(n), v, report, ann))) return false;
        if (!step(eval_generic(n, v, report))) return false;
        switch (v.kind()) {
        case Kind::Unsigned:
        case Kind::Negative:
        case Kind::Float:
            if (!step(eval_number(n, v, report))) return false;
            break;
        case Kind::String:
            if (!step(eval_string(n, v.as_string(), report))) return false;
            break;
        case Kind::Array:
            if (!step(eval_array(n, v.as_array(), report, ann))) return false;
            break;
        case Kind::Object:
            if (!step(eval_object(n, v, report, ann))) return false;
            break;
        default: break;
        }
        if (!step(eval_combinators(n, v, report, ann))) return false;
        return ok;
    }

    const Node* dynamic_target(const Node& n) const {
        if (!n.dynamic_name.empty()) {
            // scope_ runs from the outermost resource to the innermost, and the first one that
            // defines the name wins. If schema A enters schema B and both have a dynamic anchor
            // "node", a reference in B goes to A's version, which is how A extends B. With no
            // match the static target is used.
            for (const Resource* r : scope_) {
                auto it = r->dynamic_nodes.find(n.dynamic_name);
                if (it != r->dynamic_nodes.end()) return it->second;
            }
        }
        return n.dynamic_ref;
    }

    const Node* recursive_target(const Node& n) const {
        if (n.recursive_dynamic) {
            // Same outermost-first search, but by the recursive flag and without a name: the
            // target is the whole root of the first flagged resource.
            for (const Resource* r : scope_) {
                if (r->recursive_anchor && r->root_node) return r->root_node;
            }
        }
        return n.recursive_ref;
    }

    bool type_matches(unsigned types, const Value& v, Draft d) const {
        switch (v.kind()) {
        case Kind::Null: return types & kNull;
        case Kind::Bool: return types & kBoolean;
        case Kind::String: return types & kString;
        case Kind::Array: return types & kArray;
        case Kind::Object: return types & kObject;
        default:
            // "number" admits every numeric value, whereas "integer" depends on the value and the
            // draft. A mask with both bits set therefore passes without the integrality test.
            if (types & kNumber) return true;
            return (types & kInteger) && is_integral(v, d);
        }
    }

    bool eval_generic(const Node& n, const Value& v, bool report) {
        bool ok = true;
        if (n.types && !type_matches(n.types, v, n.draft)) {
            ok = false;
            if (!violated(report, n, "type",
                          [&] { return "expected " + type_list(n.types) + ", found " + type_name(v); }))
                return false;
        }
        if (n.enum_values) {
            auto& options = n.enum_values->as_array();
            // equal_values compares numbers by value, so an enum that lists 1 also accepts 1.0.
            bool found =
                std::any_of(options.begin(), options.end(), [&](const Value& e) { return equal_values(e, v); });
            if (!found) {
                ok = false;
                if (!violated(report, n, "enum", [&] { return render(v) + " is not one of the allowed values"; }))
                    return false;
            }
        }
        if (n.const_value && !equal_values(*n.const_value, v)) {
            ok = false;
            if (!violated(report, n, "const",
                          [&] { return render(v) + " is not the required value " + render(*n.const_value); }))
                return false;
        }
        return ok;
    }

    bool eval_number(const Node& n, const Value& v, bool report) {
        bool ok = true;
        // Yields true to carry on and false to return at once. pass receives the sign of the value
        // compared with the bound: for maximum 5 and value 7 the sign is 1, "c <= 0" fails, and a
        // violation is recorded.
        auto check = [&](const Value* bound, std::string_view kw, auto pass, const char* words) {
            if (!bound || pass(compare_numbers(v, *bound))) return true;
            ok = false;
            return violated(report, n, kw, [&] { return render(v) + " is " + words + " " + render(*bound); });
        };
        if (!check(
                n.maximum, "maximum", [](int c) { return c <= 0; }, "greater than the maximum"))
            return false;
        if (!check(
                n.minimum, "minimum", [](int c) { return c >= 0; }, "less than the minimum"))
            return false;
        if (!check(
                n.exclusive_maximum, "exclusiveMaximum", [](int c) { return c < 0; }, "not less than"))
            return false;
        if (!check(
                n.exclusive_minimum, "exclusiveMinimum", [](int c) { return c > 0; }, "not greater than"))
            return false;
        if (n.multiple_of && !is_multiple_of(v, *n.multiple_of)) {
            ok = false;
            if (!violated(report, n, "multipleOf",
                          [&] { return render(v) + " is not a multiple of " + render(*n.multiple_of); }))
                return false;
        }
        return ok;
    }

    bool eval_string(const Node& n, const std::string& s, bool report) {
        bool ok = true;
        if (n.max_length || n.min_length) {
            // The string is scanned once for both limits, and not at all when neither is set.
            std::size_t len = code_points(s);
            if (n.max_length && len > *n.max_length) {
                ok = false;
                if (!violated(report, n, "maxLength",
                              [&] { return "string is longer than " + std::to_string(*n.max_length) + " characters"; }))
                    return false;
            }
            if (n.min_length && len < *n.min_length) {
                ok = false;
                if (!violated(report, n, "minLength", [&] {
                        return "string is shorter than " + std::to_string(*n.min_length) + " characters";
                    }))
                    return false;
            }
        }
        // The pattern may match anywhere in the string, so "b" accepts "abc" unless the schema
        // anchors it.
        if (n.pattern && !n.pattern->regex.search(s)) {
            ok = false;
            if (!violated(report, n, "pattern", [&] {
                    return render_string(s) + " does not match pattern " + render_string(n.pattern->source);
                }))
                return false;
        }
        if (n.format_check && !n.format_check(s)) {
            ok = false;
            if (!violated(report, n, "format", [&] { return render_string(s) + " is not a valid " + n.format; }))
                return false;
        }
        if (!n.content_encoding.empty() || !n.content_media_type.empty()) {
            // eval_content has already recorded its violation, so here the failure is only noted.
            if (!eval_content(n, s, report)) {
                ok = false;
                if (!keep_going(report)) return false;
            }
        }
        return ok;
    }

    // Undoes the encoding first and then checks the media type on the result. Encodings other than
    // base64 leave the text as it is, and media types other than JSON are not checked. A failed
    // decoding returns early, because there is nothing meaningful left to parse.
    bool eval_content(const Node& n, const std::string& s, bool report) {
        std::string decoded;
        const std::string* text = &s;
        if (n.content_encoding == "base64") {
            if (!is_base64(s)) {
                violated(report, n, "contentEncoding", [] { return std::string("string is not valid base64"); });
                return false;
            }
            decoded = decode_base64(s);
            text = &decoded;
        }
        if (n.content_media_type == "application/json" && !json::parse_value(*text)) {
            violated(report, n, "contentMediaType", [] { return std::string("string is not valid JSON"); });
            return false;
        }
        return true;
    }

    static std::string decode_base64(std::string_view s) {
        std::string out;
        unsigned acc = 0;
        int bits = 0;
        for (char c : s) {
            int x = util::base64_value(c);
            if (x < 0) continue;
            // Six bits enter per character and a byte leaves whenever eight are available. "TWFu"
            // carries 24 bits and gives the three bytes of "Man"; "TQ" carries 12, which gives "M"
            // and leaves four bits that are dropped. High bits shifted out of acc have already
            // been written.
            acc = (acc << 6) | static_cast<unsigned>(x);
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                out.push_back(static_cast<char>((acc >> bits) & 0xFF));
            }
        }
        return out;
    }

    // Annotations are written here even if some item fails. That does no harm, because eval and
    // in_place pass a record upwards only after success.
    bool eval_array(const Node& n, const json::Array& a, bool report, Annot* ann) {
        bool ok = true;
        auto failed = [&]() {
            ok = false;
            return keep_going(report);
        };
        if (n.max_items && a.size() > *n.max_items) {
            ok = false;
            if (!violated(report, n, "maxItems",
                          [&] { return "array has more than " + std::to_string(*n.max_items) + " items"; }))
                return false;
        }
        if (n.min_items && a.size() < *n.min_items) {
            ok = false;
            if (!violated(report, n, "minItems",
                          [&] { return "array has fewer than " + std::to_string(*n.min_items) + " items"; }))
                return false;
        }
        if (n.unique_items && a.size() > 1) {
            std::vector<std::size_t> order(a.size());
            for (std::size_t k = 0; k < a.size(); ++k) order[k] = k;
            // Sorts indices instead of the items, so equal items end up next to each other and the
            // message can still name their positions. For [3, 1, 3.0] the order is 1, 0, 2; the
            // neighbours 0 and 2 are equal and get reported. One pair is enough, hence the break.
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t x, std::size_t y) { return compare_values(a[x], a[y]) < 0; });
            for (std::size_t k = 1; k < order.size(); ++k) {
                if (equal_values(a[order[k - 1]], a[order[k]])) {
                    ok = false;
                    auto [i, j] = std::minmax(order[k - 1], order[k]);
                    if (!violated(report, n, "uniqueItems", [&] {
                            return "array items " + std::to_string(i) + " and " + std::to_string(j) + " are equal";
                        }))
                        return false;
                    break;
                }
            }
        }
        // An array shorter than the tuple is acceptable: only positions that exist are checked,
        // and minItems governs the length.
        std::size_t prefix = std::min(n.prefix_items.size(), a.size());
        for (std::size_t k = 0; k < prefix; ++k) {
            if (!child(*n.prefix_items[k], a[k], report, {{}, k, true}) && !failed()) return false;
        }
        if (ann) ann->items_prefix = std::max(ann->items_prefix, prefix);
        if (n.items && a.size() > prefix) {
            // A false schema for the remaining items is reported once for the array, not once per
            // extra item. Since the array is longer than prefix here, prefix equals the length of
            // the tuple and is the right limit for the message.
            if (n.items->is_bool && !n.items->bool_value) {
                ok = false;
                if (!violated(report, n,
                              n.draft == Draft::Draft2020_12 || n.prefix_items.empty() ? "items" : "additionalItems",
                              [&] { return "array has more than " + std::to_string(prefix) + " items"; }))
                    return false;
            } else {
                for (std::size_t k = prefix; k < a.size(); ++k) {
                    if (!child(*n.items, a[k], report, {{}, k, true}) && !failed()) return false;
                }
            }
            if (ann) ann->items_all = true;
        }
        if (n.contains) {
            std::uint64_t min = n.min_contains.value_or(1);
            std::uint64_t matches = 0;
            // Counting may stop once the minimum is reached, unless an upper limit needs the exact
            // number or the matching indices are wanted as annotations. With a minimum of 2 and
            // neither of those, the third item is not tried if the first two match.
            bool need_all = n.max_contains.has_value() || (ann && n.contains_annotates);
            for (std::size_t k = 0; k < a.size(); ++k) {
                // A probe without reporting, because an item that does not match is no violation
                // in itself.
                if (eval(*n.contains, a[k], false, nullptr)) {
                    ++matches;
                    if (ann && n.contains_annotates) ann->items.push_back(k);
                    if (!need_all && matches >= min) break;
                }
            }
            if (matches < min) {
                ok = false;
                if (!violated(report, n, n.min_contains ? "minContains" : "contains", [&] {
                        if (min == 1) return std::string("array contains no matching item");
                        return "array contains fewer than " + std::to_string(min) + " matching items";
                    }))
                    return false;
            }
            if (n.max_contains && matches > *n.max_contains) {
                ok = false;
                if (!violated(report, n, "maxContains", [&] {
                        return "array contains more than " + std::to_string(*n.max_contains) + " matching items";
                    }))
                    return false;
            }
        }
        return ok;
    }

    // Takes the Value as well as reading its members, because dependent schemas apply to the
    // object as a whole and not to one of its properties.
    bool eval_object(const Node& n, const Value& v, bool report, Annot* ann) {
        const json::Object& o = v.as_object();
        bool ok = true;
        auto failed = [&]() {
            ok = false;
            return keep_going(report);
        };
        if (n.max_properties && o.size() > *n.max_properties) {
            ok = false;
            if (!violated(report, n, "maxProperties",
                          [&] { return "object has more than " + std::to_string(*n.max_properties) + " properties"; }))
                return false;
        }
        if (n.min_properties && o.size() < *n.min_properties) {
            ok = false;
            if (!violated(report, n, "minProperties",
                          [&] { return "object has fewer than " + std::to_string(*n.min_properties) + " properties"; }))
                return false;
        }
        for (auto& name : n.required) {
            if (!o.count(name)) {
                ok = false;
                if (!violated(report, n, "required",
                              [&] { return "missing required property " + render_string(name); }))
                    return false;
            }
        }
        for (auto& [name, needed] : n.dependent_required) {
            if (!o.count(name)) continue;
            for (auto& other : needed) {
                if (!o.count(other)) {
                    ok = false;
                    if (!violated(report, n, "dependentRequired", [&] {
                            return "property " + render_string(name) + " requires property " + render_string(other);
                        }))
                        return false;
                }
            }
        }
        for (auto& [name, dep] : n.dependent_schemas) {
            // The dependency is evaluated in place, so the properties it covers count as evaluated
            // for this object.
            if (o.count(name) && !in_place(*dep, v, report, ann) && !failed()) return false;
        }
        if (n.property_names) {
            for (auto& [key, value] : o) {
                // The name is wrapped in a string value so that an ordinary schema can check it.
                // It is evaluated without reporting, since no instance path leads to a property
                // name; one violation on the object stands for the failure.
                Value name(key);
                if (!eval(*n.property_names, name, false, nullptr)) {
                    ok = false;
                    if (!violated(report, n, "propertyNames",
                                  [&] { return "property name " + render_string(key) + " is not allowed"; }))
                        return false;
                }
            }
        }
        // With no property keywords left there is nothing to do, but failures found above still
        // have to be returned when all violations are collected.
        if (n.properties.empty() && n.pattern_properties.empty() && !n.additional_properties) return ok;
        for (auto& [key, value] : o) {
            bool matched = false;
            auto it = std::lower_bound(n.properties.begin(), n.properties.end(), key,
                                       [](const auto& p, const std::string& k) { return p.first < k; });
            if (it != n.properties.end() && it->first == key) {
                matched = true;
                if (!child(*it->second, value, report, {key}) && !failed()) return false;
            }
            // A property must satisfy its entry in "properties" and also every pattern it matches.
            // "additionalProperties" applies only if none of them did.
            for (auto& rule : n.pattern_properties) {
                if (rule.regex.search(key)) {
                    matched = true;
                    if (!child(*rule.node, value, report, {key}) && !failed()) return false;
                }
            }
            if (!matched && n.additional_properties) {
                matched = true;
                if (n.additional_properties->is_bool && !n.additional_properties->bool_value) {
                    ok = false;
                    if (!violated(report, n, "additionalProperties",
                                  [&] { return "property " + render_string(key) + " is not allowed"; }))
                        return false;
                } else if (!child(*n.additional_properties, value, report, {key}) && !failed()) {
                    return false;
                }
            }
            // Records any property that some keyword here applied to. One that nothing applied to
            // stays unrecorded, and unevaluatedProperties will look at it.
            if (matched && ann && !ann->props_all) ann->props.insert(key);
        }
        return ok;
    }

    bool eval_combinators(const Node& n, const Value& v, bool report, Annot* ann) {
        bool ok = true;
        auto failed = [&]() {
            ok = false;
            return keep_going(report);
        };
        // Branches of allOf report for themselves, so violations name the failing subschema. The
        // alternatives of anyOf, oneOf, not and if are probed without reporting and at most yield
        // one summary.
        for (const Node* c : n.all_of) {
            if (!in_place(*c, v, report, ann) && !failed()) return false;
        }
        if (!n.any_of.empty()) {
            bool any = false;
            for (const Node* c : n.any_of) {
                if (in_place(*c, v, false, ann)) {
                    any = true;
                    if (!ann) break; // annotations need every passing branch
                }
            }
            if (!any) {
                ok = false;
                if (!violated(report, n, "anyOf",
                              [] { return std::string("matches none of the alternatives in anyOf"); }))
                    return false;
            }
        }
        if (!n.one_of.empty()) {
            std::vector<std::size_t> passing;
            Annot chosen;
            // Stops at the second passing branch, which is already enough to fail and supplies the
            // two indices for the message.
            for (std::size_t k = 0; k < n.one_of.size() && passing.size() < 2; ++k) {
                Annot mine;
                if (eval(*n.one_of[k], v, false, ann ? &mine : nullptr)) {
                    passing.push_back(k);
                    // Held back until exactly one branch is known to have passed; merging at once
                    // would keep annotations from an ambiguous match.
                    if (ann) chosen = std::move(mine);
                }
            }
            if (passing.size() != 1) {
                ok = false;
                if (!violated(report, n, "oneOf", [&] {
                        if (passing.empty()) return std::string("matches none of the alternatives in oneOf");
                        return "matches more than one alternative in oneOf (" + std::to_string(passing[0]) + " and " +
                               std::to_string(passing[1]) + ")";
                    }))
                    return false;
            } else if (ann) {
                ann->merge(std::move(chosen));
            }
        }
        // No annotations are gathered, because the inner schema holding means that this node
        // fails.
        if (n.not_ && eval(*n.not_, v, false, nullptr)) {
            ok = false;
            if (!violated(report, n, "not", [] { return std::string("must not match the schema in not"); }))
                return false;
        }
        if (n.if_) {
            Annot cond;
            // A failing condition is no violation; it only selects "else". When it holds, what
            // "if" evaluated counts even without a "then". A missing branch accepts the value.
            bool holds = eval(*n.if_, v, false, ann ? &cond : nullptr);
            if (holds && ann) ann->merge(std::move(cond));
            const Node* branch = holds ? n.then_ : n.else_;
            if (branch && !in_place(*branch, v, report, ann) && !failed()) return false;
        }
        return ok;
    }

    bool eval_unevaluated(const Node& n, const Value& v, bool report, Annot& own) {
        bool ok = true;
        if (n.unevaluated_items && v.is_array() && !own.items_all) {
            auto& a = v.as_array();
            std::vector<char> seen(a.size(), 0);
            for (std::size_t k : own.items) {
                if (k < seen.size()) seen[k] = 1;
            }
            // Leading items are skipped through items_prefix and scattered ones through seen. With
            // a prefix of 1, index 2 marked and four items, the schema is applied to 1 and 3.
            for (std::size_t k = own.items_prefix; k < a.size(); ++k) {
                if (seen[k]) continue;
                if (n.unevaluated_items->is_bool && !n.unevaluated_items->bool_value) {
                    ok = false;
                    if (!violated(report, n, "unevaluatedItems",
                                  [&] { return "array item " + std::to_string(k) + " is not allowed"; }))
                        return false;
                } else if (!child(*n.unevaluated_items, a[k], report, {{}, k, true})) {
                    ok = false;
                    if (!keep_going(report)) return false;
                }
            }
            // All items are now covered, and eval merges this into the caller's record, so an
            // enclosing unevaluatedItems does not check them a second time.
            own.items_all = true;
        }
        if (n.unevaluated_properties && v.is_object() && !own.props_all) {
            for (auto& [key, value] : v.as_object()) {
                // Skips properties that an adjacent keyword or an in-place subschema has already
                // handled.
                if (own.props.count(key)) continue;
                if (n.unevaluated_properties->is_bool && !n.unevaluated_properties->bool_value) {
                    ok = false;
                    if (!violated(report, n, "unevaluatedProperties",
                                  [&] { return "property " + render_string(key) + " is not allowed"; }))
                        return false;
                } else if (!child(*n.unevaluated_properties, value, report, {key})) {
                    ok = false;
                    if (!keep_going(report)) return false;
                }
            }
            own.props_all = true;
        }
        return ok;
    }

    const SchemaImpl& impl_;
    // May be null, in which case run() evaluates without reporting.
    std::vector<Violation>* sink_;
    bool all_;
    int depth_ = 0;
    // The position in the instance, used for violation locations, whereas scope_ below holds the
    // resources entered through the schema, outermost first.
    std::vector<Segment> path_;
    std::vector<const Resource*> scope_;
};

} // namespace

std::expected<Schema, SchemaError> compile(const json::Value& schema, const Registry& registry,
                                           const Options& options) {
    auto impl = std::make_shared<SchemaImpl>();
    // Copied before the Compiler is made, since that keeps a reference to the options it is given.
    impl->options = options;
    try {
        Compiler c(*impl, impl->options);
        // Built-ins are lazy, registered documents are indexed in order, and the root comes last,
        // so its "$schema" and references find the others in place and its own URIs take
        // precedence.
        for (auto& b : parsed_builtins()) c.add_document(b.uri, b.document, false, true);
        for (auto& e : registry.entries()) c.add_document(e.uri, e.document, false, false);
        // Nodes point into the schema by address, so it is copied into storage that the result
        // owns. The caller may change or discard its own value afterwards.
        auto root = std::make_shared<const Value>(schema);
        c.add_document("", root, true, false);
        impl->root = c.run(root.get());
    } catch (const CompileFailure& f) {
        return std::unexpected(f.error);
    } catch (const std::bad_alloc&) {
        return std::unexpected(SchemaError{SchemaError::Kind::InvalidKeyword, "", "schema too large"});
    }
    Schema s;
    // From here on the compiled form is reached through Schema, whose validation methods read it
    // through a const reference.
    s.impl_ = std::move(impl);
    return s;
}

std::expected<void, Violation> Schema::validate(const json::Value& instance) const {
    std::vector<Violation> found;
    // Evaluation state lives in this local object and not in the Schema. With "all" false it stops
    // at the first violation, so found normally holds a single entry.
    Evaluator e(*impl_, &found, false);
    if (e.run(instance)) return {};
    // Makes sure that a failure always comes with a violation, even if nothing was recorded on the
    // way.
    if (found.empty()) found.push_back(Violation{"", impl_->root->location, "value is not valid"});
    return std::unexpected(std::move(found.front()));
}

std::vector<Violation> Schema::validate_all(const json::Value& instance) const {
    std::vector<Violation> found;
    Evaluator e(*impl_, &found, true);
    // The result is empty exactly when the instance is valid: a failed run without a recorded
    // violation gets a generic one, as in validate().
    if (!e.run(instance) && found.empty()) found.push_back(Violation{"", impl_->root->location, "value is not valid"});
    return found;
}

Draft Schema::draft() const { return impl_->draft; }

} // namespace velmora::schema
