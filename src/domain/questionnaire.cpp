/*
 * Turns the seed file into a checked questionnaire and sees that the stored row exists. Loading is
 * a chain of steps: read, YAML parse, optional schema check, NUL check, decoding, content rules.
 * The first failure ends it. Both seeding functions look at the row first and run this chain only
 * when it is absent. The replacement takes its questionnaire from the caller and puts it through
 * just the NUL check and the content rules. Nothing is cached between calls.
 */
#include "domain/questionnaire.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "db/orientation.hpp"
#include "domain/content.hpp"
#include "domain/stored_text.hpp"
#include "json/reader.hpp"
#include "json/yaml.hpp"
#include "log/log.hpp"
#include "util/time.hpp"

namespace velmora::domain::assessment {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "velmora::domain::assessment";
// The position in this array is also the index into the counts of validate_questionnaire, so the
// order decides which letter is reported first. The comparison is exact: a lower-case r is an
// invalid dimension.
constexpr std::array<char32_t, 6> kLetters{U'R', U'I', U'A', U'S', U'E', U'C'};
constexpr std::size_t kItems = 60;
// Six letters times ten must equal kItems, or no questionnaire could pass. The error texts below
// spell out 60 and 10 themselves and have to change along with these constants.
constexpr std::size_t kItemsPerLetter = 10;

// Builds "step path: detail", so a step must read well before a path, as in "parse <path>:
// <detail>".
AssessmentError seed_error(std::string_view step, const fs::path& path, std::string_view detail) {
    return AssessmentError::load(std::string(step) + " " + path.string() + ": " + std::string(detail));
}

// The optional schema beside the seed file; anything short of a compiled
// schema means no schema check at all.
std::optional<schema::Schema> optional_seed_schema(const fs::path& content_dir) {
    const fs::path path = content_dir / "assessment_schema.json";
    // The overload with an error code reports a failed lookup as false instead of throwing, which
    // matters because this function has no try block of its own.
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::nullopt;
    auto compiled = content::load_schema(path);
    if (!compiled) return std::nullopt;
    return std::move(*compiled);
}

// The library calls are fenced so that no seed file, however odd, ends the
// start-up with an exception instead of an error naming the file.
[[nodiscard]] std::expected<json::Value, std::string> parse_seed_yaml(const std::string& text) {
    try {
        auto v = json::parse_yaml(text);
        if (!v) return std::unexpected(std::move(v.error().message));
        return std::move(*v);
    } catch (const std::exception& ex) {
        // An exception is reduced to its text and returned just like an ordinary parse error, so
        // the caller handles both in one place.
        return std::unexpected(std::string(ex.what()));
    }
}

[[nodiscard]] std::expected<void, std::string> check_seed_schema(const schema::Schema& validator,
                                                                 const json::Value& value) {
    try {
        auto verdict = validator.validate(value);
        if (!verdict) return std::unexpected(verdict.error().message());
        return {};
    } catch (const std::exception& ex) {
        return std::unexpected(std::string(ex.what()));
    }
}

// Maps the parsed tree onto the record. Item count and dimensions are not judged here, so
// validate_questionnaire has to follow.
[[nodiscard]] std::expected<records::AssessmentQuestionnaire, std::string> decode_seed(const json::Value& value) {
    try {
        auto q = json::read_value<records::AssessmentQuestionnaire>(value);
        if (!q) return std::unexpected(q.error().text());
        return std::move(*q);
    } catch (const std::exception& ex) {
        return std::unexpected(std::string(ex.what()));
    }
}

// There are three outcomes: an error when the read fails, an empty optional when there is no row,
// and the questionnaire itself. Callers test the outer layer before the inner one.
[[nodiscard]] std::expected<std::optional<records::AssessmentQuestionnaire>, AssessmentError> stored_questionnaire(
    const db::Executor& db) {
    auto stored = db::orientation::load_questionnaire(db);
    if (!stored) return std::unexpected(AssessmentError::db(std::move(stored.error())));
    return std::move(*stored);
}

} // namespace

std::expected<void, AssessmentError> validate_questionnaire(const records::AssessmentQuestionnaire& q) {
    // The total comes before anything else: 59 items with a bad dimension among them are reported
    // only as a wrong count.
    if (q.items.size() != kItems)
        return std::unexpected(AssessmentError::load("expected 60 items, got " + std::to_string(q.items.size())));
    std::array<std::size_t, kLetters.size()> counts{};
    for (const auto& item : q.items) {
        std::size_t letter = 0;
        while (letter < kLetters.size() && kLetters[letter] != item.dimension) ++letter;
        // Reaching the end of kLetters means no match. Returning here also keeps the index below
        // within counts.
        if (letter == kLetters.size()) return std::unexpected(AssessmentError::load("invalid dimension on " + item.id));
        ++counts[letter];
    }
    // As the total is already 60, a surplus in one letter means a lack in another. With 11 items
    // for R and 9 for I, the error names R, the first in letter order.
    for (std::size_t letter = 0; letter < kLetters.size(); ++letter) {
        if (counts[letter] != kItemsPerLetter)
            return std::unexpected(AssessmentError::load("dimension " + json::scalar_to_utf8(kLetters[letter]) +
                                                         " must have exactly 10 items"));
    }
    return {};
}

fs::path seed_questionnaire_path(const fs::path& content_dir) { return content_dir / "assessment/riasec_v1.yaml"; }

std::expected<records::AssessmentQuestionnaire, AssessmentError> load_seed_questionnaire(const fs::path& content_dir) {
    const fs::path path = seed_questionnaire_path(content_dir);
    auto text = content::read_utf8_file(path);
    if (!text) return std::unexpected(seed_error("read", path, text.error()));
    auto value = parse_seed_yaml(*text);
    if (!value) return std::unexpected(seed_error("parse", path, value.error()));
    // The schema judges the parsed tree, before it becomes a record.
    if (auto validator = optional_seed_schema(content_dir)) {
        if (auto verdict = check_seed_schema(*validator, *value); !verdict)
            return std::unexpected(seed_error("schema validation failed for", path, verdict.error()));
    }
    // A database would keep such a text cut short (or refuse it), so the
    // seed file is refused instead.
    if (auto refusal = nul_refusal_in(*value)) return std::unexpected(seed_error("decode", path, *refusal));
    auto q = decode_seed(*value);
    if (!q) return std::unexpected(seed_error("decode", path, q.error()));
    if (auto valid = validate_questionnaire(*q); !valid) return std::unexpected(std::move(valid.error()));
    return std::move(*q);
}

std::expected<records::AssessmentQuestionnaire, AssessmentError> load_or_seed_questionnaire(
    const db::Executor& db, const fs::path& content_dir) {
    auto stored = stored_questionnaire(db);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The first star opens the expected, the second the optional inside it.
    if (*stored) return std::move(**stored);

    // The row has gone since the start-up seeded it: seed it again. Requests
    // racing here each write the row; the upsert keeps the last one.
    auto seeded = load_seed_questionnaire(content_dir);
    if (!seeded) return std::unexpected(std::move(seeded.error()));
    // A failed write is the server's fault, not the client's: a database
    // error (500, the cause only in the log).
    if (auto written = db::orientation::upsert_questionnaire(db, *seeded, util::now_rfc3339()); !written)
        return std::unexpected(AssessmentError::db(std::move(written.error())));
    // The row is not read back, so a caller gets its own seeded copy even if another request has
    // written the row since.
    return std::move(*seeded);
}

std::expected<void, AssessmentError> seed_questionnaire_if_missing(const db::Executor& db,
                                                                   const fs::path& content_dir) {
    auto stored = stored_questionnaire(db);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) return {};

    auto seeded = load_seed_questionnaire(content_dir);
    if (!seeded) return std::unexpected(std::move(seeded.error()));
    if (auto written = db::orientation::upsert_questionnaire(db, *seeded, util::now_rfc3339()); !written)
        return std::unexpected(AssessmentError::load(written.error().message()));
    // Logged only after the write has succeeded. Seeding on demand in load_or_seed_questionnaire
    // does not write this line.
    log::info(kTarget, "seeded assessment_questionnaire",
              {{"version", seeded->version}, {"items", seeded->items.size()}});
    return {};
}

std::expected<void, AssessmentError> replace_questionnaire(const db::Executor& db,
                                                           const records::AssessmentQuestionnaire& questionnaire) {
    // Checked before the content rules, so a questionnaire that breaks both is answered as a bad
    // request and not as a Load error.
    if (auto refusal = nul_refusal_in(questionnaire))
        return std::unexpected(AssessmentError::bad_request(std::move(*refusal)));
    if (auto valid = validate_questionnaire(questionnaire); !valid) return std::unexpected(std::move(valid.error()));
    if (auto written = db::orientation::upsert_questionnaire(db, questionnaire, util::now_rfc3339()); !written)
        return std::unexpected(AssessmentError::db(std::move(written.error())));
    return {};
}

} // namespace velmora::domain::assessment
