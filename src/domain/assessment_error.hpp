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

namespace velmora::domain::assessment {

class AssessmentError {
public:
    enum class Kind { BadRequest, NotFound, Load, Db };

    static AssessmentError bad_request(std::string text) { return AssessmentError(Kind::BadRequest, std::move(text)); }
    static AssessmentError not_found(std::string version) { return AssessmentError(Kind::NotFound, std::move(version)); }
    static AssessmentError load(std::string text) { return AssessmentError(Kind::Load, std::move(text)); }
    static AssessmentError db(db::DbError error) {
        AssessmentError e(Kind::Db, {});
        e.db_.emplace(std::move(error));
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // The carried text (empty for Db): what an answer shows, never the
    // display text.
    const std::string& text() const noexcept { return text_; }
    // Set exactly for Db.
    const std::optional<db::DbError>& db_error() const noexcept { return db_; }

    // The display text: the text itself, "Diesen Fragebogen gibt es nicht:
    // <version>", "Der Fragebogen konnte nicht geladen werden: <text>", or
    // the database error's text.
    std::string message() const {
        switch (kind_) {
        case Kind::BadRequest: return text_;
        case Kind::NotFound: return "Diesen Fragebogen gibt es nicht: " + text_;
        case Kind::Load: return "Der Fragebogen konnte nicht geladen werden: " + text_;
        case Kind::Db: return db_->message();
        }
        return text_;
    }
    // Only the database variant has causes below its text.
    std::vector<std::string> causes() const { return db_ ? db_->causes() : std::vector<std::string>{}; }

private:
    AssessmentError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
    std::optional<db::DbError> db_;
};

} // namespace velmora::domain::assessment
