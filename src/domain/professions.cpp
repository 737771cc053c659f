/*
 * Reads, checks, stores and deletes professions through the database layer, turning its failures
 * into ProfessionError. A write runs through prepare_profession, the upsert, the dialogue and a
 * fresh read, so the caller gets what the database holds, not what was sent. The checks normalise
 * one by-value copy of the record as they go, and nothing is written until they have all passed.
 * No state is kept between calls.
 */
#include "domain/professions.hpp"

#include <algorithm>
#include <utility>

#include "db/catalogue.hpp"
#include "db/db.hpp"
#include "domain/career_worlds.hpp"
#include "domain/content.hpp"
#include "domain/stored_text.hpp"
#include "util/unicode.hpp"

namespace velmora::domain::professions {
namespace {

using util::unicode::trim;

ProfessionError bad(std::string message) { return ProfessionError::bad_request(std::move(message)); }

// The booth's avatar as stored: one letter from a to r, whatever case and
// blanks the admin typed.
std::optional<std::string> normalised_avatar(std::string_view typed) {
    std::string lower = util::unicode::to_lower(trim(typed));
    // The size counts bytes, so an empty string stops here before lower[0] is read, and a
    // multi-byte letter such as "ä" is refused too. " C " comes out as "c", while "s" gives
    // nullopt.
    if (lower.size() != 1 || lower[0] < 'a' || lower[0] > 'r') return std::nullopt;
    return lower;
}

// Edits p in place and may leave it half normalised on an error, so the caller must drop the
// record then.
[[nodiscard]] std::expected<void, ProfessionError> check_hall(const db::Executor& db, records::Profession& p) {
    if (!p.booth) {
        p.hall.reset(); // a hall only places a booth
        return {};
    }
    auto avatar = normalised_avatar(p.booth->avatar_id);
    if (!avatar) return std::unexpected(bad("booth.avatar_id must be a letter a\u2013r"));
    p.booth->avatar_id = std::move(*avatar);

    // A missing hall and one made of blanks both become the empty string and get the same message.
    std::string hall = p.hall ? std::string(trim(*p.hall)) : std::string();
    if (hall.empty()) return std::unexpected(bad("hall is required when booth is set"));
    auto halls = db::fetch_halls(db);
    if (!halls) return std::unexpected(ProfessionError::db(std::move(halls.error())));
    bool known = std::any_of(halls->begin(), halls->end(), [&](const records::Hall& h) { return h.slug == hall; });
    if (!known) return std::unexpected(bad("hall `" + hall + "` does not exist"));
    // Moved only now, because the search and the message above still read it.
    p.hall = std::move(hall);
    return {};
}

[[nodiscard]] std::expected<void, ProfessionError> check_career_world(const db::Executor& db, records::Profession& p) {
    if (!p.career_world_scene_slug) return {};
    std::string slug(trim(*p.career_world_scene_slug));
    // A blank slug clears the link instead of being looked up and refused as unknown.
    if (slug.empty()) {
        p.career_world_scene_slug.reset();
        return {};
    }
    auto row = career_worlds::fetch_career_world(db, slug);
    if (!row) return std::unexpected(ProfessionError::db(std::move(row.error())));
    // The outer layer reports a failed query, the inner one a world that was not found; only the
    // latter is the client's mistake.
    if (!*row) return std::unexpected(bad("career world `" + slug + "` does not exist \u2014 upload it first"));
    p.career_world_scene_slug = std::move(slug);
    return {};
}

[[nodiscard]] std::expected<void, ProfessionError> write_dialog(const db::Executor& db, const records::Profession& p) {
    if (!p.dialog) return {}; // a PUT without a dialogue keeps the stored one
    auto r = db::set_profession_dialog(db, p.slug, *p.dialog);
    if (!r) return std::unexpected(ProfessionError::db(std::move(r.error())));
    return {};
}

} // namespace

std::expected<std::vector<records::Profession>, ProfessionError> list_professions(const db::Executor& db) {
    auto professions = db::fetch_professions(db);
    if (!professions) return std::unexpected(ProfessionError::db(std::move(professions.error())));
    // Dereferencing gives an lvalue, so without the move the whole list would be copied.
    return std::move(*professions);
}

std::expected<records::Profession, ProfessionError> profession_detail(const db::Executor& db, std::string_view slug) {
    // Answered without a query, with the same error as a missing row.
    if (names_nothing_stored(slug)) return std::unexpected(ProfessionError::not_found(std::string(slug)));
    auto p = db::fetch_profession(db, slug);
    if (!p) return std::unexpected(ProfessionError::db(std::move(p.error())));
    if (!*p) return std::unexpected(ProfessionError::not_found(std::string(slug)));
    return std::move(**p);
}

json::Value profession_json(const records::Profession& profession, bool from_content) {
    json::Value v = records::profession_to_value(profession);
    // The key is added only when true; otherwise it is absent, not false.
    if (from_content && v.is_object()) v.as_object()["from_content"] = true;
    return v;
}

void write_profession_json(json::Writer& w, const records::Profession& profession, bool from_content) {
    if (!from_content) return json::write_value_form(w, profession);
    // The extra key goes through the record writer because it has to land in its sorted place
    // among the record's own keys, as in profession_json.
    json::ValueFormRecord<records::Profession>::write(w, profession, "from_content",
                                                      [](json::Writer& out) { out.boolean(true); });
}

std::expected<records::Profession, ProfessionError> prepare_profession(const db::Executor& db,
                                                                       std::string_view path_slug,
                                                                       records::Profession p) {
    // Runs before the lookups below, so a record refused here causes no query.
    if (auto refusal = nul_refusal_in(p)) return std::unexpected(bad(std::move(*refusal)));
    std::string_view wanted = trim(path_slug);
    p.slug = std::string(trim(p.slug));
    if (p.slug.empty()) return std::unexpected(bad("slug is required"));
    if (p.slug != wanted) return std::unexpected(bad("path slug must match body slug"));
    if (!content::is_valid_slug(p.slug)) return std::unexpected(bad("slug must be lowercase kebab-case"));
    // Trimmed for the test only: both texts are kept with their outer blanks.
    if (trim(p.title).empty() || trim(p.description).empty())
        return std::unexpected(bad("title and description are required"));
    // The matching relies on this range: its difficulty term is 1.0 at 3 and falls by 0.25 a step,
    // to 0.5 at 1 or 5.
    if (p.stats.difficulty < 1 || p.stats.difficulty > 5)
        return std::unexpected(bad("difficulty must be between 1 and 5"));
    if (p.stats.interest.empty()) return std::unexpected(bad("at least one interest tag is required"));
    // The checks that may query the database come after the plain ones.
    if (auto r = check_hall(db, p); !r) return std::unexpected(std::move(r.error()));
    if (auto r = check_career_world(db, p); !r) return std::unexpected(std::move(r.error()));
    if (p.dialog) {
        if (auto r = content::validate_dialog(*p.dialog, p.slug); !r) return std::unexpected(std::move(r.error()));
    }
    return p;
}

std::expected<records::Profession, ProfessionError> put_profession(const db::Executor& db, std::string_view path_slug,
                                                                   records::Profession body) {
    auto p = prepare_profession(db, path_slug, std::move(body));
    if (!p) return std::unexpected(std::move(p.error()));
    // Two statements, not one transaction: an upsert that succeeded stays
    // written even when the dialogue update fails after it.
    if (auto r = db::upsert_profession(db, *p); !r) return std::unexpected(ProfessionError::db(std::move(r.error())));
    if (auto r = write_dialog(db, *p); !r) return std::unexpected(std::move(r.error()));
    // Reads by the trimmed slug, since path_slug may still carry blanks and the lookup takes it as
    // given. If the row is deleted in between, this gives NotFound although the write succeeded.
    return profession_detail(db, p->slug);
}

std::expected<void, ProfessionError> delete_profession(const db::Executor& db, std::string_view slug) {
    if (names_nothing_stored(slug)) return std::unexpected(ProfessionError::not_found(std::string(slug)));
    auto n = db::delete_profession(db, slug);
    if (!n) return std::unexpected(ProfessionError::db(std::move(n.error())));
    // Deleting the same slug twice therefore gives NotFound the second time.
    if (*n == 0) return std::unexpected(ProfessionError::not_found(std::string(slug)));
    return {};
}

} // namespace velmora::domain::professions
