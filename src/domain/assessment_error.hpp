#pragma once
// What can go wrong with the interest questionnaire and its scoring. Kinds in
// this order: BadRequest (a scoring refusal), NotFound (the questionnaire
// version a client named), Load (a broken rule or seed file), Db (reading or
// writing the row).

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/error.hpp"
#include "domain/rule_error.hpp"

namespace velmora::domain::assessment {

// text() is the carried text (empty for Db): what an answer shows, never
// the display text.
enum class AssessmentErrorKind { BadRequest, NotFound, Load, Db };

class AssessmentError : public TextOrDbError<AssessmentErrorKind, AssessmentErrorKind::Db> {
public:
    static AssessmentError bad_request(std::string text) { return AssessmentError(Kind::BadRequest, std::move(text)); }
    static AssessmentError not_found(std::string version) {
        return AssessmentError(Kind::NotFound, std::move(version));
    }
    static AssessmentError load(std::string text) { return AssessmentError(Kind::Load, std::move(text)); }
    static AssessmentError db(db::DbError error) { return AssessmentError(std::move(error)); }

    // The display text: the text itself, "Diesen Fragebogen gibt es nicht:
    // <version>", "Der Fragebogen konnte nicht geladen werden: <text>", or
    // the database error's text.
    std::string message() const {
        switch (kind()) {
        case Kind::BadRequest: return text();
        case Kind::NotFound: return "Diesen Fragebogen gibt es nicht: " + text();
        case Kind::Load: return "Der Fragebogen konnte nicht geladen werden: " + text();
        case Kind::Db: return db_error()->message();
        }
        return text();
    }

private:
    using TextOrDbError::TextOrDbError;
};

} // namespace velmora::domain::assessment
