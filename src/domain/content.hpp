#pragma once
// The content directory: halls, professions and attendant dialogues authored
// as YAML files, each kind checked against a JSON Schema lying beside it.
//
//   schema.json            schema of every profession file (needed)
//   dialog_schema.json     schema of dialogue files; without it no dialogue loads
//   booths/<slug>/         one directory per booth, named after its profession
//     profession.yaml|yml  the booth's profession (".yaml" wins)
//     dialog.yaml|yml      the attendant's dialogue (".yaml" wins)
//   halls/<slug>.yaml|yml  one file per hall; halls/hall_schema.json optional
//   catalog/<slug>.yaml|yml  professions without a booth
//
// The loaders read the directory afresh on every call, stop at the first
// problem and name the offending file in it; they never write anything.
// The stricter rules for what an admin stores through the profession
// administration (is_valid_slug, validate_dialog) live here too.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "records/dialogs.hpp"
#include "domain/halls.hpp"
#include "domain/professions.hpp"
#include "domain/slug.hpp"
#include "schema/schema.hpp"

namespace velmora::domain::content {

using records::DialogTree;
using records::Hall;
using records::Profession;

// Why loading the content directory failed. Every path is shown as the
// platform displays it. The variants that wrap a lower error (an I/O, JSON
// or YAML error) repeat its text in their own and hand it out as their
// cause; the others have none.
class ContentError {
public:
    enum class Kind {
        MissingDir,        // path
        MissingProfession, // slug, path
        SchemaIo,          // path, source
        SchemaParse,       // path, source
        SchemaCompile,     // path, message
        ProfessionIo,      // path, source
        YamlParse,         // path, source
        SchemaValidation,  // path, message
        Decode,            // path, source
        DialogDecode,      // path, source
        SlugMismatch,      // path, slug, stem
        ListDir,           // path, source
        UnknownHall,       // slug, hall
        BoothWithoutHall,  // slug
        HallOverCapacity,  // hall, count, max
    };

    static ContentError missing_dir(std::filesystem::path path);
    static ContentError missing_profession(std::string slug, std::filesystem::path path);
    static ContentError schema_io(std::filesystem::path path, std::string source);
    static ContentError schema_parse(std::filesystem::path path, std::string source);
    static ContentError schema_compile(std::filesystem::path path, std::string message);
    static ContentError profession_io(std::filesystem::path path, std::string source);
    static ContentError yaml_parse(std::filesystem::path path, std::string source);
    static ContentError schema_validation(std::filesystem::path path, std::string message);
    static ContentError decode(std::filesystem::path path, std::string source);
    static ContentError dialog_decode(std::filesystem::path path, std::string source);
    static ContentError slug_mismatch(std::filesystem::path path, std::string slug, std::string stem);
    static ContentError list_dir(std::filesystem::path path, std::string source);
    static ContentError unknown_hall(std::string slug, std::string hall);
    static ContentError booth_without_hall(std::string slug);
    static ContentError hall_over_capacity(std::string hall, std::size_t count, std::int32_t max);

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    // The profession slug (MissingProfession, UnknownHall, BoothWithoutHall),
    // the record's slug (SlugMismatch) or the hall slug (HallOverCapacity).
    const std::string& slug() const { return slug_; }
    // The lower error's text, the validator's or compiler's message, the
    // expected stem (SlugMismatch) or the hall named (UnknownHall).
    const std::string& detail() const { return detail_; }
    std::size_t count() const { return count_; }
    std::int32_t max() const { return max_; }

    // The display text, e.g. "booth `x` missing profession.yaml at ...".
    std::string message() const;
    // The wrapped I/O, JSON or YAML error's text; empty for the others.
    std::vector<std::string> causes() const;

private:
    ContentError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::filesystem::path path_;
    std::string slug_;
    std::string detail_;
    std::size_t count_ = 0;
    std::int32_t max_ = 0;
};

template <class T> using Result = std::expected<T, ContentError>;

// One booth directory: its name (the profession's slug) and its path.
struct BoothDir {
    std::string slug;
    std::filesystem::path path;
};

// A hall holds at most this many booths, whatever its max_booths says: the
// hub's hall scene has no more booth places than this.
inline constexpr std::int32_t max_booths_per_hall = 50;

// The directories under <content_dir>/booths by name, byte-wise. Entries that
// are no directory (links followed), whose name is empty, not UTF-8 or
// starts with "." are skipped, as are entries that cannot be read.
// MissingDir / ListDir name the booths directory.
[[nodiscard]] Result<std::vector<BoothDir>> list_booth_dirs(const std::filesystem::path& content_dir);

// The whole file as UTF-8 text, or the error's display text. POSIX calls, so
// that a directory named like a content file fails with the system's own
// "Is a directory" instead of reading as empty.
[[nodiscard]] std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// A compiled validator of the schema file, with the validator's defaults.
[[nodiscard]] Result<schema::Schema> load_schema(const std::filesystem::path& path);

// One profession file: read, parse, validate, decode, and compare its slug
// with the expected one (exactly, byte for byte).
[[nodiscard]] Result<records::Profession> load_profession_file(const std::filesystem::path& path,
                                                               std::string_view expected_slug,
                                                               const schema::Schema& validator);

// Booth professions, then the catalogue's, sorted stably by slug. A slug may
// appear once only, across booths and catalogue; catalogue professions have
// no booth.
[[nodiscard]] Result<std::vector<records::Profession>> load_professions(const std::filesystem::path& content_dir);

// The halls by floor, then slug; empty without a "halls" directory.
[[nodiscard]] Result<std::vector<records::Hall>> load_halls(const std::filesystem::path& content_dir);

// The booths' dialogue trees in booth order; empty without
// "dialog_schema.json". `start` and every `goto` must name a node.
[[nodiscard]] Result<std::vector<records::DialogTree>> load_dialogs(const std::filesystem::path& content_dir);

// Every profession with a booth stands in an existing hall, and no hall gets
// more booths than min(max_booths, 50). Professions without a booth need no
// hall.
[[nodiscard]] Result<void> validate_hall_assignments(const std::vector<records::Profession>& professions,
                                                     const std::vector<records::Hall>& halls);

// Whether a directory entry is a hall or catalogue file: its extension is
// exactly "yml" or "yaml". Whether it is a file is not tested.
bool content_yaml_filter(const std::filesystem::directory_entry& entry);

// The profession slug rule (domain/slug.hpp).
using domain::is_valid_slug;

// The dialogue rules of the profession administration, which are stricter
// than the loader's: a BadRequest naming the first rule broken.
[[nodiscard]] std::expected<void, professions::ProfessionError> validate_dialog(const records::DialogTree& tree,
                                                                                std::string_view profession_slug);

} // namespace velmora::domain::content
