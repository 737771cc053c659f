/*
 * Turns rows of professions, halls and career worlds into records, and records back into statement
 * parameters, for SQLite and PostgreSQL alike. A read goes from the statement through a column
 * decoder to a typed row, and for a profession on through convert(), where the dialect picks how
 * each JSON column is read. A write renders its JSON first and then binds values by position, so
 * their order has to follow the numbered placeholders of the statement. Nothing is kept between
 * calls: the caller's executor supplies connection and dialect, and failures travel back as
 * DbError values.
 */
#include "db/catalogue.hpp"

#include <exception>
#include <utility>

#include "db/json_column.hpp"
#include "util/unicode.hpp"
#include "json/writer.hpp"

namespace velmora::db {
namespace {

using records::DialogTree;
using records::ProfessionStats;

// The fields that need no JSON, shared by the list and the detail forms.
records::Profession plain_fields(ProfessionRow& row) {
    records::Profession p;
    p.slug = std::move(row.slug);
    p.title = std::move(row.title);
    p.description = std::move(row.description);
    p.career_world_scene_slug = std::move(row.career_world_scene_slug); // an empty text stays empty
    // An empty slug counts as no hall, so the record holds either a non-empty hall or none; the
    // scene slug above gets no such treatment.
    if (row.hall_slug && !row.hall_slug->empty()) p.hall = std::move(row.hall_slug);
    p.booth = booth_from_columns(row.booth_x, row.booth_y, row.booth_z, row.booth_rot_y, std::move(row.booth_avatar_id),
                                 std::move(row.logo_content_hash), std::move(row.ad_content_hash));
    return p;
}

// Stats have no absent form: the text is a plain string, so even an empty one goes to the reader.
// SQLite's text is read straight into the record, PostgreSQL's is parsed into a JSON value first
// and the record is read from that.
[[nodiscard]] std::expected<ProfessionStats, DbError> read_stats(const std::string& text, Dialect dialect) {
    if (dialect == Dialect::Sqlite) return json_column::read_text<ProfessionStats>(text);
    auto v = json_column::parse(text);
    if (!v) return std::unexpected(std::move(v.error()));
    return json_column::read_value<ProfessionStats>(*v);
}

// The reward is any JSON value; the text null is a JSON null (written as
// null, like no reward), while an empty SQLite text is no JSON at all.
[[nodiscard]] std::expected<std::optional<json::Value>, DbError> read_reward(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    // A stored null comes out as a filled optional holding a JSON null, whereas a NULL column has
    // already left as an empty optional. The two stay distinct in the record.
    auto v = json_column::parse(*text);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<json::Value>(std::move(*v));
}

[[nodiscard]] std::expected<std::optional<records::ProfessionRiasec>, DbError> read_riasec(
    std::optional<std::string> text, Dialect dialect) {
    // SQLite goes through parse_json_column() for its extra forms of "no code", blank text and the
    // word null, which a plain TEXT column can hold.
    if (dialect == Dialect::Sqlite) return parse_json_column(std::move(text));
    return json_column::read_jsonb<records::ProfessionRiasec>(text);
}

[[nodiscard]] std::expected<std::optional<DialogTree>, DbError> read_dialog(const std::optional<std::string>& text,
                                                                            Dialect dialect) {
    if (dialect == Dialect::Postgres) return json_column::read_jsonb<DialogTree>(text);
    // Only a NULL or zero-length text means no dialogue here. Unlike the RIASEC column, a text of
    // spaces or the word null is handed to the reader.
    if (!text || text->empty()) return std::nullopt;
    auto tree = json_column::read_text<DialogTree>(*text);
    if (!tree) return std::unexpected(std::move(tree.error()));
    return std::optional<DialogTree>(std::move(*tree));
}

// Shared body of both conversions; the dialogue is read between reward and
// RIASEC code when asked for.
[[nodiscard]] std::expected<records::Profession, DbError> convert(ProfessionRow& row,
                                                                  const std::optional<std::string>* dialog,
                                                                  Dialect dialect) {
    // The first column that fails ends the conversion, so a row with both bad stats and a bad
    // RIASEC code reports the stats. Changing the order of these reads changes which error callers
    // see.
    auto stats = read_stats(row.stats, dialect);
    if (!stats) return std::unexpected(std::move(stats.error()));
    auto reward = read_reward(row.reward);
    if (!reward) return std::unexpected(std::move(reward.error()));
    std::optional<DialogTree> tree;
    // A null pointer means the dialogue was not asked for; a pointer to an empty optional means
    // the column was NULL. Both leave the record's dialogue empty, so a profession from a list
    // does not tell whether one is stored.
    if (dialog) {
        auto d = read_dialog(*dialog, dialect);
        if (!d) return std::unexpected(std::move(d.error()));
        tree = std::move(*d);
    }
    auto riasec = read_riasec(std::move(row.riasec), dialect);
    if (!riasec) return std::unexpected(std::move(riasec.error()));

    // This moves the strings out of the row, so the row is spent afterwards. It leaves the JSON
    // fields at their defaults, and the lines below fill them from the values already checked.
    records::Profession p = plain_fields(row);
    p.stats = std::move(*stats);
    p.reward = std::move(*reward);
    p.riasec = std::move(*riasec);
    p.dialog = std::move(tree);
    return p;
}

} // namespace

std::expected<records::Profession, DbError> profession_from_row(ProfessionRow row, Dialect dialect) {
    return convert(row, nullptr, dialect);
}

std::expected<records::Profession, DbError> profession_from_detail_row(ProfessionDetailRow row, Dialect dialect) {
    // The dialogue sits beside the base row, not in it, so moving the base's fields away leaves
    // the text behind this pointer intact.
    return convert(row.base, &row.dialog, dialect);
}

std::optional<records::BoothPlacement> booth_from_columns(std::optional<double> booth_x, std::optional<double> booth_y,
                                                          std::optional<double> booth_z,
                                                          std::optional<double> booth_rot_y,
                                                          std::optional<std::string> booth_avatar_id,
                                                          std::optional<std::string> logo_content_hash,
                                                          std::optional<std::string> ad_content_hash) {
    auto filled = [](const std::optional<std::string>& s) { return s && !s->empty(); };
    // Presence counts, not value: a booth at 0, 0, 0 is placed.
    bool placed = booth_x && booth_y && booth_z;
    // With x = 1, y = 2, no z and no avatar id there is no booth; the same columns with avatar id
    // "b" give a booth at 1, 2, 0. A rotation or a media hash alone never makes one, and is
    // dropped with the rest.
    if (!placed && !filled(booth_avatar_id)) return std::nullopt;
    // Narrowing can change a stored number: 0.1 as a double becomes the nearest float, about
    // 0.100000001. Writing it back stores that widened float, which then narrows to the same value
    // on later reads.
    auto narrow = [](const std::optional<double>& v) { return v ? static_cast<float>(*v) : 0.0f; };
    records::BoothPlacement b;
    b.x = narrow(booth_x);
    b.y = narrow(booth_y);
    b.z = narrow(booth_z);
    b.rot_y = narrow(booth_rot_y);
    if (filled(booth_avatar_id)) b.avatar_id = std::move(*booth_avatar_id); // not trimmed
    else b.avatar_id = std::string(records::default_avatar_id);
    if (filled(logo_content_hash)) b.logo_hash = std::move(logo_content_hash);
    if (filled(ad_content_hash)) b.advertisement_hash = std::move(ad_content_hash);
    return b;
}

std::expected<std::optional<records::ProfessionRiasec>, DbError> parse_json_column(std::optional<std::string> text) {
    if (!text) return std::nullopt;
    // Trimming serves only the blank test. The comparison with null is exact, so " null " with
    // spaces around it still goes to the reader.
    if (util::unicode::trim(*text).empty() || *text == "null") return std::nullopt;
    auto r = json_column::read_text<records::ProfessionRiasec>(*text);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<records::ProfessionRiasec>(std::move(*r));
}

BoothColumns booth_columns(const std::optional<records::BoothPlacement>& booth) {
    // The absent columns are bound as NULL, and the upsert copies them over the old row, so saving
    // a profession without a booth clears a placement stored earlier.
    if (!booth) return {};
    // Widening float to double is exact. All three coordinates are filled here, so a booth that
    // was written reads back as a booth whatever its avatar id.
    return BoothColumns{static_cast<double>(booth->x), static_cast<double>(booth->y), static_cast<double>(booth->z),
                        static_cast<double>(booth->rot_y), booth->avatar_id};
}

records::Hall hall_from_row(HallRow row) {
    // The values go by position, so this list has to follow the field order of Hall.
    return records::Hall{std::move(row.slug), std::move(row.title), row.floor, row.max_booths,
                         std::move(row.description)};
}

std::expected<Params, DbError> profession_upsert_params(const records::Profession& p) {
    // Through the value model, whose objects keep their keys in name order:
    // the stored stats read {"difficulty":..,"interest":[..]}.
    std::string stats = json_column::render(records::profession_stats_to_value(p.stats));
    std::optional<std::string> reward;
    // Only a missing reward leaves the column NULL; a reward that is itself a JSON null is still
    // rendered and bound as JSON.
    if (p.reward) reward = json_column::render(*p.reward);
    std::optional<std::string> riasec;
    if (p.riasec) riasec = json_column::render(records::profession_riasec_to_value(*p.riasec));
    BoothColumns booth = booth_columns(p.booth);
    // The position in this list is the placeholder number: slug is 1, the RIASEC code 7, the booth
    // 8 to 12 and the hall 13. A new column has to be added at the same place here and in both
    // dialects' texts of kUpsertProfession.
    return Params{p.slug,
                  p.title,
                  p.description,
                  Param::json(std::move(stats)),
                  Param::optional_json(std::move(reward)),
                  p.career_world_scene_slug,
                  Param::optional_json(std::move(riasec)),
                  booth.booth_x,
                  booth.booth_y,
                  booth.booth_z,
                  booth.booth_rot_y,
                  std::move(booth.booth_avatar_id),
                  p.hall};
}

std::expected<void, DbError> upsert_profession(const Executor& db, const records::Profession& profession) {
    // The parameters are complete before the database is asked, so an error here means that
    // nothing was written.
    auto params = profession_upsert_params(profession);
    if (!params) return std::unexpected(std::move(params.error()));
    auto r = db.execute(sql::kUpsertProfession, *params);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<void, DbError> upsert_career_world(const Executor& db, const records::CareerWorldRow& row) {
    auto r =
        db.execute(sql::kUpsertCareerWorld, {row.slug, row.version, row.content_hash, row.file_path, row.uploaded_at});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<std::vector<records::Hall>, DbError> fetch_halls(const Executor& db) {
    return convert_rows<records::Hall>(db.fetch_all(sql::kFetchHalls),
                                       [](const Row& row) -> std::expected<records::Hall, DbError> {
                                           // Two steps per row: decoding the columns can fail,
                                           // while turning the decoded row into a hall cannot.
                                           auto hall = read_hall_row(row);
                                           if (!hall) return std::unexpected(std::move(hall.error()));
                                           return hall_from_row(std::move(*hall));
                                       });
}

std::expected<std::optional<records::Profession>, DbError> fetch_profession(const Executor& db, std::string_view slug) {
    auto row = db.fetch_optional(sql::kFetchProfession, {slug});
    if (!row) return std::unexpected(std::move(row.error()));
    // The outer check above is for a failed query, this inner one for a query that found no row.
    // Callers get the same split: an error, an empty optional, or the profession.
    if (!*row) return std::nullopt;
    auto detail = read_profession_detail_row(**row);
    if (!detail) return std::unexpected(std::move(detail.error()));
    auto p = profession_from_detail_row(std::move(*detail), db.dialect());
    if (!p) return std::unexpected(std::move(p.error()));
    return std::optional<records::Profession>(std::move(*p));
}

std::expected<std::vector<records::Profession>, DbError> fetch_professions(const Executor& db) {
    // Read once and captured by value, as the dialect is the same for all rows of one result.
    const Dialect dialect = db.dialect();
    return convert_rows<records::Profession>(db.fetch_all(sql::kListProfessions),
                                             [dialect](const Row& row) -> std::expected<records::Profession, DbError> {
                                                 auto decoded = read_profession_row(row);
                                                 if (!decoded) return std::unexpected(std::move(decoded.error()));
                                                 return profession_from_row(std::move(*decoded), dialect);
                                             });
}

std::expected<void, DbError> set_profession_dialog(const Executor& db, std::string_view slug, const DialogTree& tree) {
    // SQLite keeps the record's own key order (slug, start, nodes); the
    // PostgreSQL column is JSONB and gets the document as a value.
    std::string text;
    // Rendering may throw, while callers expect failures as values, so an exception becomes a JSON
    // error. It happens before the statement runs, and the stored dialogue then stays as it was.
    try {
        text = db.is_sqlite() ? records::dialog_tree_to_json(tree) : json::to_json(records::dialog_tree_to_value(tree));
    } catch (const std::exception& ex) {
        return std::unexpected(DbError::json(ex.what()));
    }
    // The row count is not passed on: a slug that matches no profession updates nothing and still
    // returns success.
    auto r = db.execute(sql::kSetDialog, {Param::json(std::move(text)), slug});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<std::uint64_t, DbError> delete_profession(const Executor& db, std::string_view slug) {
    // The count goes straight to the caller, where 0 means that no profession had this slug.
    return db.execute(sql::kDeleteProfession, {slug});
}

std::expected<void, DbError> upsert_hall(const Executor& db, const records::Hall& hall) {
    auto r = db.execute(sql::kUpsertHall, {hall.slug, hall.title, static_cast<int>(hall.floor),
                                           static_cast<int>(hall.max_booths), hall.description});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<std::vector<records::CareerWorldRow>, DbError> fetch_career_worlds(const Executor& db) {
    // The decoded row already is the record, so the decoder is passed as it stands, without the
    // second step that halls and professions need.
    return convert_rows<records::CareerWorldRow>(db.fetch_all(sql::kFetchCareerWorlds), read_career_world_row);
}

std::expected<std::optional<records::CareerWorldRow>, DbError> fetch_career_world(const Executor& db,
                                                                                  std::string_view slug) {
    auto row = db.fetch_optional(sql::kFetchCareerWorld, {slug});
    if (!row) return std::unexpected(std::move(row.error()));
    // No such slug is an empty optional, not an error, as in fetch_profession().
    if (!*row) return std::nullopt;
    auto r = read_career_world_row(**row);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::optional<records::CareerWorldRow>(std::move(*r));
}

} // namespace velmora::db
