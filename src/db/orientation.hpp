#pragma once
// The two single-row tables of the orientation features: the editable
// interest questionnaire and the AI-advice settings. Each holds at most the
// row with id 1; a load without a row gives none and the caller decides
// whether to seed.

#include <expected>
#include <optional>
#include <string_view>

#include "db/db.hpp"
#include "db/error.hpp"
#include "records/ai_settings.hpp"
#include "records/assessment.hpp"

namespace velmora::db::orientation {

using records::AiSettings;
using records::AssessmentQuestionnaire;

namespace sql {
inline constexpr Sql kLoadQuestionnaire{
    "SELECT version, title, description, scale, items FROM assessment_questionnaire WHERE id = 1"};

// version, title, description, scale, items, updated_at.
inline constexpr Sql kUpsertQuestionnaire{
    "INSERT INTO assessment_questionnaire (id, version, title, description, scale, items, updated_at) VALUES (1, ?1,"
    " ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET version = excluded.version, title = excluded.title,"
    " description = excluded.description, scale = excluded.scale, items = excluded.items, updated_at ="
    " excluded.updated_at",
    "INSERT INTO assessment_questionnaire (id, version, title, description, scale, items, updated_at) VALUES (1, $1,"
    " $2, $3, $4, $5, $6) ON CONFLICT(id) DO UPDATE SET version = EXCLUDED.version, title = EXCLUDED.title,"
    " description = EXCLUDED.description, scale = EXCLUDED.scale, items = EXCLUDED.items, updated_at ="
    " EXCLUDED.updated_at"};

inline constexpr Sql kLoadAiSettings{
    "SELECT enabled, provider, base_url, model, api_key, system_prompt FROM ai_settings WHERE id = 1"};

// enabled, provider, base_url, model, api_key, system_prompt, updated_at.
inline constexpr Sql kUpsertAiSettings{
    "INSERT INTO ai_settings (id, enabled, provider, base_url, model, api_key, system_prompt, updated_at) VALUES (1,"
    " ?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET enabled = excluded.enabled, provider ="
    " excluded.provider, base_url = excluded.base_url, model = excluded.model, api_key = excluded.api_key,"
    " system_prompt = excluded.system_prompt, updated_at = excluded.updated_at",
    "INSERT INTO ai_settings (id, enabled, provider, base_url, model, api_key, system_prompt, updated_at) VALUES (1,"
    " $1, $2, $3, $4, $5, $6, $7) ON CONFLICT(id) DO UPDATE SET enabled = EXCLUDED.enabled, provider ="
    " EXCLUDED.provider, base_url = EXCLUDED.base_url, model = EXCLUDED.model, api_key = EXCLUDED.api_key,"
    " system_prompt = EXCLUDED.system_prompt, updated_at = EXCLUDED.updated_at"};
} // namespace sql

// The stored questionnaire; an empty description reads as none. A scale or
// item list that does not decode is DbError::Json.
[[nodiscard]] std::expected<std::optional<AssessmentQuestionnaire>, DbError> load_questionnaire(const Executor& db);
// Create or replace the row; no description is stored as ''. No content
// checks here: those are the caller's.
[[nodiscard]] std::expected<void, DbError> upsert_questionnaire(const Executor& db,
                                                                const AssessmentQuestionnaire& questionnaire,
                                                                std::string_view updated_at);

[[nodiscard]] std::expected<std::optional<AiSettings>, DbError> load_ai_settings(const Executor& db);
// Create or replace the row, every column (the API key included) as given.
[[nodiscard]] std::expected<void, DbError> upsert_ai_settings(const Executor& db, const AiSettings& settings,
                                                              std::string_view updated_at);

} // namespace velmora::db::orientation
