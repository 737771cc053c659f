/*
 * Turns a content directory into profession, hall and dialogue records and checks how they refer
 * to each other. The loaders list their candidate files in sorted order and hand each one to
 * load_yaml_record, which takes it from bytes to a decoded record. The first failure travels up as
 * a ContentError and ends the load, so a caller gets either the records or one error.
 * validate_hall_assignments works on the results of load_professions and load_halls, so both must
 * come first. validate_dialog stands apart: it checks a tree already in memory and answers with a
 * ProfessionError.
 */
#include "domain/content.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "domain/stored_text.hpp"
#include "json/reader.hpp"
#include "util/unicode.hpp"
#include "json/yaml.hpp"
#include "util/file.hpp"
#include "util/report.hpp"

namespace velmora::domain::content {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- errors

ContentError ContentError::missing_dir(fs::path path) {
    // The constructor is private, so an error is built from a kind only through these factories.
    // Each fills just the fields its kind uses and leaves the others empty or zero.
    ContentError e(Kind::MissingDir);
    e.path_ = std::move(path);
    return e;
}
ContentError ContentError::missing_profession(std::string slug, fs::path path) {
    ContentError e(Kind::MissingProfession);
    e.slug_ = std::move(slug);
    e.path_ = std::move(path);
    return e;
}
ContentError ContentError::schema_io(fs::path path, std::string source) {
    ContentError e(Kind::SchemaIo);
    e.path_ = std::move(path);
    e.detail_ = std::move(source);
    return e;
}
ContentError ContentError::schema_parse(fs::path path, std::string source) {
    ContentError e(Kind::SchemaParse);
    e.path_ = std::move(path);
    e.detail_ = std::move(source);
    return e;
}
ContentError ContentError::schema_compile(fs::path path, std::string message) {
    ContentError e(Kind::SchemaCompile);
    e.path_ = std::move(path);
    e.detail_ = std::move(message);
    return e;
}
ContentError ContentError::profession_io(fs::path path, std::string source) {
    ContentError e(Kind::ProfessionIo);
    e.path_ = std::move(path);
    e.detail_ = std::move(source);
    return e;
}
ContentError ContentError::yaml_parse(fs::path path, std::string source) {
    ContentError e(Kind::YamlParse);
    e.path_ = std::move(path);
    e.detail_ = std::move(source);
    return e;
}
ContentError ContentError::schema_validation(fs::path path, std::string message) {
    ContentError e(Kind::SchemaValidation);
    e.path_ = std::move(path);
    e.detail_ = std::move(message);
    return e;
}
ContentError ContentError::decode(fs::path path, std::string source) {
    ContentError e(Kind::Decode);
    e.path_ = std::move(path);
    e.detail_ = std::move(source);
    return e;
}
ContentError ContentError::dialog_decode(fs::path path, std::string source) {
    ContentError e(Kind::DialogDecode);
    e.path_ = std::move(path);
    e.detail_ = std::move(source);
    return e;
}
// The record's own slug goes into slug_ and the expected name into detail_, the order message()
// relies on. A directory `baker` whose file says `cook` reads: slug `cook` does not match booth
// directory `baker`.
ContentError ContentError::slug_mismatch(fs::path path, std::string slug, std::string stem) {
    ContentError e(Kind::SlugMismatch);
    e.path_ = std::move(path);
    e.slug_ = std::move(slug);
    e.detail_ = std::move(stem);
    return e;
}
ContentError ContentError::list_dir(fs::path path, std::string source) {
    ContentError e(Kind::ListDir);
    e.path_ = std::move(path);
    e.detail_ = std::move(source);
    return e;
}
// The hall assignment errors carry no path, because validate_hall_assignments sees decoded records
// and not the files they came from.
ContentError ContentError::unknown_hall(std::string slug, std::string hall) {
    ContentError e(Kind::UnknownHall);
    e.slug_ = std::move(slug);
    e.detail_ = std::move(hall);
    return e;
}
ContentError ContentError::booth_without_hall(std::string slug) {
    ContentError e(Kind::BoothWithoutHall);
    e.slug_ = std::move(slug);
    return e;
}
// Here slug_ holds the hall's slug, not a profession's, and max is the capacity after the cap of
// 50 has been applied.
ContentError ContentError::hall_over_capacity(std::string hall, std::size_t count, std::int32_t max) {
    ContentError e(Kind::HallOverCapacity);
    e.slug_ = std::move(hall);
    e.count_ = count;
    e.max_ = max;
    return e;
}

// The switch has no default label, so a compiler with switch warnings on can point at a Kind added
// without a text. For kinds without a path, p is empty and unused.
std::string ContentError::message() const {
    const std::string p = path_.string();
    switch (kind_) {
    case Kind::MissingDir: return "content directory not found: " + p;
    case Kind::MissingProfession: return "booth `" + slug_ + "` missing profession.yaml at " + p;
    case Kind::SchemaIo: return "failed to read schema at " + p + ": " + detail_;
    case Kind::SchemaParse: return "failed to parse schema at " + p + ": " + detail_;
    case Kind::SchemaCompile: return "invalid JSON Schema at " + p + ": " + detail_;
    case Kind::ProfessionIo: return "failed to read profession file " + p + ": " + detail_;
    case Kind::YamlParse: return "failed to parse YAML at " + p + ": " + detail_;
    case Kind::SchemaValidation: return "schema validation failed for " + p + ": " + detail_;
    case Kind::Decode: return "failed to decode profession at " + p + ": " + detail_;
    case Kind::DialogDecode: return "failed to decode dialog at " + p + ": " + detail_;
    case Kind::SlugMismatch: return "slug `" + slug_ + "` does not match booth directory `" + detail_ + "` in " + p;
    case Kind::ListDir: return "failed to list booths in " + p + ": " + detail_;
    case Kind::UnknownHall: return "profession `" + slug_ + "` references unknown hall `" + detail_ + "`";
    case Kind::BoothWithoutHall: return "profession `" + slug_ + "` has a booth but no hall";
    case Kind::HallOverCapacity:
        return "hall `" + slug_ + "` has " + std::to_string(count_) + " booths but max_booths is " +
               std::to_string(max_);
    }
    return {};
}

// Kinds such as SchemaValidation and SlugMismatch also fill detail_, but with no wrapped error, so
// they fall to the default. A new Kind that wraps a lower error must be listed here to hand out
// its cause.
std::vector<std::string> ContentError::causes() const {
    switch (kind_) {
    case Kind::SchemaIo:
    case Kind::SchemaParse:
    case Kind::ProfessionIo:
    case Kind::YamlParse:
    case Kind::Decode:
    case Kind::DialogDecode:
    case Kind::ListDir: return {detail_};
    default: return {};
    }
}

// ---------------------------------------------------------------- files

// The text a failed read reports when the bytes are no UTF-8.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Failures come back as plain text so that the caller can choose the variant: load_schema makes it
// SchemaIo, load_yaml_record makes it ProfessionIo.
std::expected<std::string, std::string> read_utf8_file(const fs::path& path) {
    auto out = util::read_whole_file(path);
    if (!out) return std::unexpected(os_error_text(out.error()));
    // Checked before parsing, so the JSON and YAML readers called by these loaders get valid UTF-8
    // only.
    if (!util::unicode::is_valid_utf8(*out)) return std::unexpected(std::string(kNotUtf8));
    // *out is an lvalue, so returning it without the move would copy the whole text.
    return std::move(*out);
}

namespace {

using util::is_dir;
using util::is_file;

// The entry's file name as UTF-8 text, nothing when it is not UTF-8.
std::optional<std::string> utf8_name(const fs::path& p) {
    // POSIX file names are arbitrary bytes, while this name becomes BoothDir::slug and is later
    // compared with slugs and put into messages.
    std::string name = p.filename().string();
    if (!util::unicode::is_valid_utf8(name)) return std::nullopt;
    return name;
}

// The hall and catalogue files of a directory by file name, byte-wise.
[[nodiscard]] Result<std::vector<fs::path>> list_yaml_files(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ContentError::list_dir(dir, os_error_text(ec)));
    std::vector<fs::path> files;
    // increment(ec) stands in for ++, which would throw on a read error and bypass the Result
    // return.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break; // an entry that cannot be read ends the listing quietly
        if (content_yaml_filter(*it)) files.push_back(it->path());
    }
    // Directory iteration has no specified order. Sorting makes the outcome repeatable, including
    // which file is named when several are bad. `a.yaml` comes before `a.yml`, since 'a' sorts
    // before 'm'.
    std::stable_sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    return files;
}

// The expected slug of a hall or catalogue file: its stem, or the empty text
// when the stem is not UTF-8.
std::string file_stem(const fs::path& p) {
    // stem() drops the last extension only: `baker.v2.yaml` gives `baker.v2`, and the record's
    // slug must then equal that.
    std::string stem = p.stem().string();
    return util::unicode::is_valid_utf8(stem) ? stem : std::string();
}

// The first existing file among <dir>/<base>.yaml and <dir>/<base>.yml.
std::optional<fs::path> yaml_or_yml(const fs::path& dir, std::string_view base) {
    // Finding neither file is no error at this level: load_professions turns it into
    // MissingProfession, while load_dialogs skips the booth.
    fs::path yaml = dir / (std::string(base) + ".yaml");
    if (is_file(yaml)) return yaml;
    fs::path yml = dir / (std::string(base) + ".yml");
    if (is_file(yml)) return yml;
    return std::nullopt;
}

// ---------------------------------------------------------------- YAML records

enum class RecordKind { Profession, Hall, Dialog };

// Dialogues have a decode variant of their own; professions and halls share Decode.
ContentError decode_error(RecordKind kind, const fs::path& path, std::string text) {
    return kind == RecordKind::Dialog ? ContentError::dialog_decode(path, std::move(text))
                                      : ContentError::decode(path, std::move(text));
}

// One content file: read, parse, validate, decode, compare the slug. The
// library calls are fenced so that no file, however odd, can bring the
// start-up down with an exception instead of an error naming the file.
template <class T> [[nodiscard]] Result<T> load_yaml_record(const fs::path& path, std::string_view expected_slug,
                                                            const schema::Schema* validator, RecordKind kind) {
    // The kind matters only for a decode failure; the other steps report the same variants for all
    // three record kinds.
    auto text = read_utf8_file(path);
    if (!text) return std::unexpected(ContentError::profession_io(path, std::move(text.error())));

    // Starts out as an error so that it has a defined state before the try block; either the parse
    // result or the caught exception replaces it.
    std::expected<json::Value, json::YamlError> value = std::unexpected(json::YamlError{"YAML reader failed"});
    try {
        value = json::parse_yaml(*text);
    } catch (const std::exception& ex) {
        value = std::unexpected(json::YamlError{ex.what()});
    }
    if (!value) return std::unexpected(ContentError::yaml_parse(path, std::move(value.error().message)));
    // Content is stored as it is read: a text PostgreSQL would keep cut short
    // at a NUL (or refuse) stops the seeding with the file named instead.
    if (auto refusal = nul_refusal_in(*value)) return std::unexpected(ContentError::schema_validation(path, *refusal));

    // load_halls passes null when there is no hall schema, and then decoding alone checks the
    // record's shape. The schema judges the parsed value before decoding, so a file that would
    // fail both reports the schema's message.
    if (validator) {
        std::expected<void, schema::Violation> verdict;
        try {
            verdict = validator->validate(*value);
        } catch (const std::exception& ex) {
            // An exception is turned into a violation and so leaves through the same exit as an
            // ordinary refusal.
            verdict = std::unexpected(schema::Violation{"", "", ex.what()});
        }
        if (!verdict) return std::unexpected(ContentError::schema_validation(path, verdict.error().message()));
    }

    std::expected<T, json::ReadError> record = std::unexpected(json::ReadError{});
    try {
        record = json::read_value<T>(*value);
    } catch (const std::exception& ex) {
        json::ReadError e;
        e.message = ex.what();
        record = std::unexpected(std::move(e));
    }
    if (!record) return std::unexpected(decode_error(kind, path, record.error().text()));

    // This ties a record to its place on disk. As expected_slug is the directory name or the file
    // stem, two booth directories cannot yield the same slug.
    if (record->slug != expected_slug)
        return std::unexpected(ContentError::slug_mismatch(path, record->slug, std::string(expected_slug)));
    // Moves the record out of the expected instead of copying it, which matters for large dialogue
    // trees.
    return std::move(*record);
}

// Tests only that the named nodes exist: loops and nodes that nothing leads to pass. An empty node
// map fails at the start test.
[[nodiscard]] Result<void> check_dialog_links(const records::DialogTree& tree, const fs::path& path) {
    if (!tree.nodes.contains(tree.start))
        return std::unexpected(
            ContentError::schema_validation(path, "start node `" + tree.start + "` missing from nodes"));
    for (const auto& [id, node] : tree.nodes) {
        for (const auto& choice : node.choices) {
            // A choice without a goto is accepted; the first operand also guards the dereference
            // in the second.
            if (choice.goto_ && !tree.nodes.contains(*choice.goto_))
                return std::unexpected(ContentError::schema_validation(path, "node `" + id + "` choice goto `" +
                                                                                 *choice.goto_ + "` not found"));
        }
    }
    return {};
}

} // namespace

// ---------------------------------------------------------------- loaders

bool content_yaml_filter(const fs::directory_entry& entry) {
    // extension() includes the dot and the comparison is case-sensitive, so `east.YAML` is
    // skipped. A file named just `.yaml` has no extension by the std::filesystem rules and is
    // skipped too. `hall_schema.json` drops out as well, which lets it lie among the hall files.
    const std::string ext = entry.path().extension().string();
    return ext == ".yaml" || ext == ".yml";
}

Result<std::vector<BoothDir>> list_booth_dirs(const fs::path& content_dir) {
    const fs::path dir = content_dir / "booths";
    // Tested before opening, so that an absent directory gives MissingDir and one that exists but
    // cannot be opened gives ListDir.
    if (!is_dir(dir)) return std::unexpected(ContentError::missing_dir(dir));
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ContentError::list_dir(dir, os_error_text(ec)));
    std::vector<BoothDir> booths;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        auto name = utf8_name(it->path());
        // The order of the tests matters: the name must exist before it is dereferenced, and
        // front() needs a non-empty string.
        if (!name || name->empty() || name->front() == '.') continue;
        if (!is_dir(it->path())) continue;
        booths.push_back(BoothDir{*name, dir / *name});
    }
    // Byte order puts `Zoo` before `art`. load_dialogs returns its trees in this order without
    // sorting again.
    std::stable_sort(booths.begin(), booths.end(),
                     [](const BoothDir& a, const BoothDir& b) { return a.slug < b.slug; });
    return booths;
}

// Each step has its own variant: unreadable is SchemaIo, not JSON is SchemaParse, and JSON that
// does not compile as a schema is SchemaCompile.
Result<schema::Schema> load_schema(const fs::path& path) {
    auto text = read_utf8_file(path);
    if (!text) return std::unexpected(ContentError::schema_io(path, std::move(text.error())));
    auto doc = json::parse_value(*text);
    if (!doc) return std::unexpected(ContentError::schema_parse(path, doc.error().text()));
    try {
        auto compiled = schema::compile(*doc);
        if (!compiled) return std::unexpected(ContentError::schema_compile(path, compiled.error().message()));
        return std::move(*compiled);
    } catch (const std::exception& ex) {
        return std::unexpected(ContentError::schema_compile(path, ex.what()));
    }
}

Result<records::Profession> load_profession_file(const fs::path& path, std::string_view expected_slug,
                                                 const schema::Schema& validator) {
    // The validator comes in as a reference, so a profession, unlike a hall, cannot be loaded
    // without a schema.
    return load_yaml_record<records::Profession>(path, expected_slug, &validator, RecordKind::Profession);
}

Result<std::vector<records::Profession>> load_professions(const fs::path& content_dir) {
    // Loaded first: without a usable schema.json the call fails before any booth is looked at.
    auto validator = load_schema(content_dir / "schema.json");
    if (!validator) return std::unexpected(std::move(validator.error()));

    std::set<std::string, std::less<>> seen;
    std::vector<records::Profession> professions;
    auto keep = [&](records::Profession p, const fs::path& file) -> Result<void> {
        // insert copies the slug into the set, so p is still whole for the error text and for the
        // move below. second is false when the slug was already there.
        if (!seen.insert(p.slug).second)
            return std::unexpected(ContentError::schema_validation(file, "duplicate profession slug `" + p.slug + "`"));
        professions.push_back(std::move(p));
        return {};
    };

    auto booths = list_booth_dirs(content_dir);
    if (!booths) return std::unexpected(std::move(booths.error()));
    for (const auto& booth : *booths) {
        auto file = yaml_or_yml(booth.path, "profession");
        // Either extension would have done; the error names the preferred one.
        if (!file) return std::unexpected(ContentError::missing_profession(booth.slug, booth.path / "profession.yaml"));
        auto p = load_profession_file(*file, booth.slug, *validator);
        if (!p) return std::unexpected(std::move(p.error()));
        if (auto k = keep(std::move(*p), *file); !k) return std::unexpected(std::move(k.error()));
    }

    const fs::path catalog = content_dir / "catalog";
    // The catalogue is optional, whereas a missing booths directory has already failed above.
    if (is_dir(catalog)) {
        auto files = list_yaml_files(catalog);
        if (!files) return std::unexpected(std::move(files.error()));
        for (const auto& file : *files) {
            // A catalogue file must be named after its slug. If booths/baker exists, its record
            // was kept first, so `catalog/baker.yaml` is the file reported as the duplicate.
            auto p = load_profession_file(file, file_stem(file), *validator);
            if (!p) return std::unexpected(std::move(p.error()));
            // Booths are placed from their own directories; a booth in a
            // catalogue file would be a second, unmanaged booth source.
            if (p->booth)
                return std::unexpected(ContentError::schema_validation(
                    file, "catalog professions must omit booth (Hub booths live under booths/)"));
            if (auto k = keep(std::move(*p), file); !k) return std::unexpected(std::move(k.error()));
        }
    }

    // Booth and catalogue records arrive as two groups, and this sort merges them: booth `tailor`
    // and catalogue `baker` come out as baker, tailor.
    std::stable_sort(professions.begin(), professions.end(),
                     [](const records::Profession& a, const records::Profession& b) { return a.slug < b.slug; });
    return professions;
}

Result<std::vector<records::Hall>> load_halls(const fs::path& content_dir) {
    const fs::path dir = content_dir / "halls";
    if (!is_dir(dir)) return std::vector<records::Hall>{};

    std::optional<schema::Schema> validator;
    // Only an absent schema switches validation off; one that is present but broken fails the
    // whole load.
    if (const fs::path schema_path = dir / "hall_schema.json"; is_file(schema_path)) {
        auto v = load_schema(schema_path);
        if (!v) return std::unexpected(std::move(v.error()));
        validator = std::move(*v);
    }

    auto files = list_yaml_files(dir);
    if (!files) return std::unexpected(std::move(files.error()));
    std::set<std::string, std::less<>> seen;
    std::vector<records::Hall> halls;
    for (const auto& file : *files) {
        // The pointer refers into the local optional, which outlives the loop.
        auto hall =
            load_yaml_record<records::Hall>(file, file_stem(file), validator ? &*validator : nullptr, RecordKind::Hall);
        if (!hall) return std::unexpected(std::move(hall.error()));
        // The slug check does not rule out duplicates: `a.yaml` and `a.yml` share the stem `a`.
        // The name order takes `a.yaml` first, so `a.yml` is the one reported.
        if (!seen.insert(hall->slug).second)
            return std::unexpected(ContentError::schema_validation(file, "duplicate hall slug `" + hall->slug + "`"));
        halls.push_back(std::move(*hall));
    }
    // The floor decides first: `west` on floor 1 comes before `east` on floor 2.
    std::stable_sort(halls.begin(), halls.end(), [](const records::Hall& a, const records::Hall& b) {
        if (a.floor != b.floor) return a.floor < b.floor;
        return a.slug < b.slug;
    });
    return halls;
}

Result<std::vector<records::DialogTree>> load_dialogs(const fs::path& content_dir) {
    // Listed before the schema test, so a missing booths directory is an error even where no
    // dialogue would be loaded.
    auto booths = list_booth_dirs(content_dir);
    if (!booths) return std::unexpected(std::move(booths.error()));

    const fs::path schema_path = content_dir / "dialog_schema.json";
    if (!is_file(schema_path)) return std::vector<records::DialogTree>{};
    auto validator = load_schema(schema_path);
    if (!validator) return std::unexpected(std::move(validator.error()));

    std::vector<records::DialogTree> trees;
    for (const auto& booth : *booths) {
        auto file = yaml_or_yml(booth.path, "dialog");
        // A booth may do without a dialogue, though not without a profession.
        if (!file) continue;
        auto tree = load_yaml_record<records::DialogTree>(*file, booth.slug, &*validator, RecordKind::Dialog);
        if (!tree) return std::unexpected(std::move(tree.error()));
        // Needs the decoded tree, so it runs after load_yaml_record has succeeded.
        if (auto links = check_dialog_links(*tree, *file); !links) return std::unexpected(std::move(links.error()));
        trees.push_back(std::move(*tree));
    }
    return trees;
}

Result<void> validate_hall_assignments(const std::vector<records::Profession>& professions,
                                       const std::vector<records::Hall>& halls) {
    // The keys are views into the slugs in halls, which must therefore stay in place while the map
    // is used. The mapped value is the hall's position, shared with counts.
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t i = 0; i < halls.size(); ++i) index.emplace(halls[i].slug, i);
    std::vector<std::size_t> counts(halls.size(), 0);

    for (const auto& p : professions) {
        // Skipped before the hall is looked at, so a hall named by a profession without a booth is
        // neither checked nor counted.
        if (!p.booth) continue;
        if (!p.hall) return std::unexpected(ContentError::booth_without_hall(p.slug));
        auto it = index.find(*p.hall);
        if (it == index.end()) return std::unexpected(ContentError::unknown_hall(p.slug, *p.hall));
        ++counts[it->second];
    }

    for (std::size_t i = 0; i < halls.size(); ++i) {
        // An empty hall passes whatever its max_booths says, even zero or less.
        if (counts[i] == 0) continue;
        // With max_booths 80 and 51 booths the capacity is min(80, 50) = 50, so the hall fails and
        // the error reports 50, not 80.
        const std::int32_t capacity = std::min(halls[i].max_booths, max_booths_per_hall);
        // Both sides are widened to a signed type. Compared as size_t, a negative capacity would
        // turn into a huge number and let the hall through.
        if (static_cast<std::int64_t>(capacity) < static_cast<std::int64_t>(counts[i]))
            return std::unexpected(ContentError::hall_over_capacity(halls[i].slug, counts[i], capacity));
    }
    return {};
}

// ---------------------------------------------------------------- rules

namespace {
bool chars_between(std::string_view text, std::size_t min, std::size_t max) {
    // Counted after trimming, so a text of nothing but blanks has length 0 and fails a minimum of
    // 1. Both bounds are inclusive.
    const std::size_t n = util::unicode::char_count(util::unicode::trim(text));
    return n >= min && n <= max;
}
} // namespace

std::expected<void, professions::ProfessionError> validate_dialog(const records::DialogTree& tree,
                                                                  std::string_view profession_slug) {
    auto fail = [](std::string m) { return std::unexpected(professions::ProfessionError::bad_request(std::move(m))); };
    // Blanks around the tree's slug are tolerated, but profession_slug is compared as given, so
    // the caller must pass it in its final form.
    if (util::unicode::trim(tree.slug) != profession_slug) return fail("dialog.slug must match profession slug");
    // Comes before the start test, which an empty map would also fail, but with a less helpful
    // message.
    if (tree.nodes.empty()) return fail("dialog must contain at least one node");
    if (!tree.nodes.contains(tree.start)) return fail("dialog start node `" + tree.start + "` missing from nodes");
    for (const auto& [id, node] : tree.nodes) {
        if (!chars_between(node.text, 1, 2000))
            return fail("dialog node `" + id + "` text must be 1\u20132000 characters");
        // Every node needs a choice, so a closing node must still offer one, which may leave out
        // its goto.
        if (node.choices.empty() || node.choices.size() > 8)
            return fail("dialog node `" + id + "` must have 1\u20138 choices");
        for (const auto& choice : node.choices) {
            if (!chars_between(choice.text, 1, 200))
                return fail("dialog node `" + id + "` choice text must be 1\u2013200 characters");
            if (choice.goto_ && !tree.nodes.contains(*choice.goto_))
                return fail("dialog node `" + id + "` choice goto `" + *choice.goto_ + "` not found");
        }
    }
    return {};
}

} // namespace velmora::domain::content
