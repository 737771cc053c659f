#pragma once
// The one interest questionnaire: its content rules, the seed file of the
// content directory and the single stored row. Every read goes to the
// database; the seed file is read only while the row is absent, so once the
// row exists a changed or broken seed file has no effect.

#include <expected>
#include <filesystem>

#include "records/assessment.hpp"
#include "domain/assessment_error.hpp"

namespace velmora::db {
class Executor;
} // namespace velmora::db

namespace velmora::domain::assessment {

// Exactly 60 items, every dimension one of R I A S E C (upper case), ten per
// letter; the first broken rule is a Load error with its rule text. Nothing
// else is checked: ids may repeat, texts may be empty, min need not be below
// max.
[[nodiscard]] std::expected<void, AssessmentError> validate_questionnaire(
    const records::AssessmentQuestionnaire& questionnaire);

// <content_dir>/assessment/riasec_v1.yaml, unresolved.
std::filesystem::path seed_questionnaire_path(const std::filesystem::path& content_dir);

// The seed file read, parsed as YAML, checked against
// <content_dir>/assessment_schema.json when that file reads, parses and
// compiles (otherwise the check is skipped silently), decoded and
// validated. Every failure is a Load error naming the seed file.
[[nodiscard]] std::expected<records::AssessmentQuestionnaire, AssessmentError> load_seed_questionnaire(
    const std::filesystem::path& content_dir);

// The stored questionnaire as it is (not validated again). Without a row it
// is seeded on demand from the seed file and the seeded one is returned. A
// failing read, and a failing write of the seeded row, are Db errors.
[[nodiscard]] std::expected<records::AssessmentQuestionnaire, AssessmentError> load_or_seed_questionnaire(
    const db::Executor& db, const std::filesystem::path& content_dir);

// The start-up step: writes the row from the seed file when it is absent
// and logs "seeded assessment_questionnaire"; a present row is left alone
// and the seed file is not read. A failing read is a Db error, a failing
// write a Load error with the database's text.
[[nodiscard]] std::expected<void, AssessmentError> seed_questionnaire_if_missing(
    const db::Executor& db, const std::filesystem::path& content_dir);

// The admin's replacement: validated, then written whole with the current
// time. A rule violation is a Load error with the rule text; a failing
// write a Db error.
[[nodiscard]] std::expected<void, AssessmentError> replace_questionnaire(
    const db::Executor& db, const records::AssessmentQuestionnaire& questionnaire);

} // namespace velmora::domain::assessment
