/*
 * Reads and writes the questionnaire and the AI settings through an Executor, turning rows into
 * records and back. A load passes on a failed fetch, answers a missing row with an empty optional,
 * and otherwise decodes column by column, returning at the first column that fails. A save binds
 * the record's fields by position to an upsert on row 1. The dialects part only over the
 * questionnaire's scale and items, which SQLite handles as JSON text and PostgreSQL as parsed JSON
 * values. No state is kept here between calls, so whether a save belongs to a transaction depends
 * on the executor passed in.
 */
#include "db/orientation.hpp"

#include <utility>

#include "db/json_column.hpp"

namespace velmora::db::orientation {

std::expected<std::optional<records::AssessmentQuestionnaire>, DbError> load_questionnaire(const Executor& db) {
    auto row = db.fetch_optional(sql::kLoadQuestionnaire);
    if (!row) return std::unexpected(std::move(row.error()));
    // Two layers: the expected was checked above, and this looks at the optional inside it, so a
    // missing row is a success without a value, not an error.
    if (!*row) return std::nullopt;
    const Row& r = **row;
    auto version = r.text("version");
    if (!version) return std::unexpected(std::move(version.error()));
    auto title = r.text("title");
    if (!title) return std::unexpected(std::move(title.error()));
    auto description = r.text("description");
    if (!description) return std::unexpected(std::move(description.error()));
    auto scale = r.json_text("scale");
    if (!scale) return std::unexpected(std::move(scale.error()));
    auto items = r.json_text("items");
    if (!items) return std::unexpected(std::move(items.error()));

    // Starts out holding an empty questionnaire, so each branch has to assign it before the check
    // below means anything.
    std::expected<records::AssessmentQuestionnaire, json::ReadError> q;
    if (db.is_sqlite()) {
        q = records::questionnaire_from_text_columns(std::move(*version), std::move(*title), *description, *scale,
                                                     *items);
    } else {
        auto scale_value = json_column::parse(*scale);
        if (!scale_value) return std::unexpected(std::move(scale_value.error()));
        auto items_value = json_column::parse(*items);
        if (!items_value) return std::unexpected(std::move(items_value.error()));
        q = records::questionnaire_from_json_columns(std::move(*version), std::move(*title), *description, *scale_value,
                                                     *items_value);
    }
    // Both decoders report a json::ReadError, which is converted here to the DbError callers
    // expect; the parse failures above need no such step.
    if (!q) return std::unexpected(json_column::error(q.error()));
    return std::optional<records::AssessmentQuestionnaire>(std::move(*q));
}

std::expected<void, DbError> upsert_questionnaire(const Executor& db, const records::AssessmentQuestionnaire& q,
                                                  std::string_view updated_at) {
    std::string scale = records::assessment_scale_to_json(q.scale);
    std::string items = records::assessment_items_to_json(q.items);
    if (db.is_postgres()) {
        // Parsed back into values and stored as JSONB; the database keeps its
        // own normalised form of them.
        auto scale_value = json_column::parse(scale);
        if (!scale_value) return std::unexpected(std::move(scale_value.error()));
        auto items_value = json_column::parse(items);
        if (!items_value) return std::unexpected(std::move(items_value.error()));
        scale = json_column::render(*scale_value);
        items = json_column::render(*items_value);
    }
    // The values bind by position, so their order must follow the placeholders in the SQL: the
    // scale is fourth, hence ?4 or $4.
    auto r = db.execute(sql::kUpsertQuestionnaire,
                        {q.version, q.title, q.description.value_or(std::string()), Param::json(std::move(scale)),
                         Param::json(std::move(items)), updated_at});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

std::expected<std::optional<records::AiSettings>, DbError> load_ai_settings(const Executor& db) {
    auto row = db.fetch_optional(sql::kLoadAiSettings);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::nullopt;
    const Row& r = **row;
    records::AiSettings s;
    auto enabled = r.flag("enabled"); // SQLite: any non-zero integer
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    s.enabled = *enabled;
    // Pairs each column with the field it fills. The pointers lead into the local record, so it
    // may be moved out only after the loop.
    std::pair<const char*, std::string*> texts[] = {{"provider", &s.provider},
                                                    {"base_url", &s.base_url},
                                                    {"model", &s.model},
                                                    {"api_key", &s.api_key},
                                                    {"system_prompt", &s.system_prompt}};
    for (auto& [column, target] : texts) {
        auto v = r.text(column);
        if (!v) return std::unexpected(std::move(v.error()));
        *target = std::move(*v);
    }
    return std::optional<records::AiSettings>(std::move(s));
}

std::expected<void, DbError> upsert_ai_settings(const Executor& db, const records::AiSettings& s,
                                                std::string_view updated_at) {
    // A conflict on id 1 overwrites all seven columns, so to change one setting a caller must pass
    // the current values of the others too.
    auto r = db.execute(sql::kUpsertAiSettings,
                        {s.enabled, s.provider, s.base_url, s.model, s.api_key, s.system_prompt, updated_at});
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}

} // namespace velmora::db::orientation
