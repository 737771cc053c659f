#pragma once
// Catalogue rules: reading, administering and viewing professions.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/error.hpp"
#include "domain/rule_error.hpp"
#include "json/value.hpp"
#include "records/professions.hpp"

namespace velmora::db {
class Db;
class Executor;
} // namespace velmora::db

namespace velmora::domain::professions {

// What can go wrong with a profession request. Kinds in this order:
// NotFound (the slug asked for), BadRequest (a rule's message for the
// client), Db (the database failure).
// text(): NotFound the slug, BadRequest the message, Db empty.
enum class ProfessionErrorKind { NotFound, BadRequest, Db };

class ProfessionError : public TextOrDbError<ProfessionErrorKind, ProfessionErrorKind::Db> {
public:
    static ProfessionError not_found(std::string slug) { return ProfessionError(Kind::NotFound, std::move(slug)); }
    static ProfessionError bad_request(std::string message) {
        return ProfessionError(Kind::BadRequest, std::move(message));
    }
    static ProfessionError db(db::DbError error) { return ProfessionError(std::move(error)); }

    // "Diesen Beruf gibt es nicht: <slug>", the message, or the database
    // error's text.
    std::string message() const {
        switch (kind()) {
        case Kind::NotFound: return "Diesen Beruf gibt es nicht: " + text();
        case Kind::BadRequest: return text();
        case Kind::Db: return db_error()->message();
        }
        return text();
    }

private:
    using TextOrDbError::TextOrDbError;
};

// Every profession without its dialogue, by slug ascending.
[[nodiscard]] std::expected<std::vector<records::Profession>, ProfessionError> list_professions(const db::Executor& db);

// One profession with its dialogue; the slug is used exactly as given.
[[nodiscard]] std::expected<records::Profession, ProfessionError> profession_detail(const db::Executor& db,
                                                                                    std::string_view slug);

// The public view: the record's value form (keys ascending at every level)
// with `from_content` true when the content directory has a booth file for
// it. Whether it has one is the caller's to find out, so this stays free of
// configuration and file-system access.
json::Value profession_json(const records::Profession& profession, bool from_content);
// The text of profession_json, written straight into `w` (the catalogue
// answers are written this way, without the value in between).
void write_profession_json(json::Writer& w, const records::Profession& profession, bool from_content);

// Checks and normalises an admin's profession against the path it was sent
// to and the halls and career worlds that exist; the first broken rule is a
// BadRequest with its message. Returns the record as it is to be stored.
[[nodiscard]] std::expected<records::Profession, ProfessionError> prepare_profession(const db::Executor& db,
                                                                                     std::string_view path_slug,
                                                                                     records::Profession body);

// Create or replace a profession (dialogue written only when sent; stored
// booth images and an unsent dialogue stay) and read it back.
[[nodiscard]] std::expected<records::Profession, ProfessionError> put_profession(const db::Executor& db,
                                                                                 std::string_view path_slug,
                                                                                 records::Profession body);

// Remove the row of exactly this slug; NotFound when there is none.
[[nodiscard]] std::expected<void, ProfessionError> delete_profession(const db::Executor& db, std::string_view slug);

} // namespace velmora::domain::professions
