#pragma once
// The two shapes the rule errors of the domain share. Each error class names
// its own kinds and writes its own display text; what it carries and hands
// out is kept here once:
//   TextOrDbError       a text (a slug, a rule's message) or a database failure
//   TextDbOrAuthError   a text, a database failure or a session-store failure

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "auth/error.hpp"
#include "db/error.hpp"

namespace velmora::domain {

// `db_kind` is the kind of the database failure; every other kind carries a
// text, empty where it needs none.
template <class KindT, KindT db_kind> class TextOrDbError {
public:
    using Kind = KindT;

    Kind kind() const noexcept { return kind_; }
    // The carried text; empty for a database failure.
    const std::string& text() const noexcept { return text_; }
    // Set exactly for the database failure.
    const std::optional<db::DbError>& db_error() const noexcept { return db_; }
    // Only the database failure has causes below its text.
    std::vector<std::string> causes() const { return db_ ? db_->causes() : std::vector<std::string>{}; }

protected:
    TextOrDbError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    explicit TextOrDbError(db::DbError error) : kind_(db_kind), db_(std::move(error)) {}

private:
    Kind kind_;
    std::string text_;
    std::optional<db::DbError> db_;
};

// A failure of the database or of the session store converts on its own, so
// a rule can hand either on as it came.
template <class KindT, KindT db_kind, KindT auth_kind> class TextDbOrAuthError {
public:
    using Kind = KindT;

    TextDbOrAuthError(db::DbError e) : kind_(db_kind), inner_(std::move(e)) {}
    TextDbOrAuthError(auth::AuthError e) : kind_(auth_kind), inner_(std::move(e)) {}

    Kind kind() const noexcept { return kind_; }
    // The carried text, or the wrapped error's display text.
    std::string message() const {
        if (auto* d = db_error()) return d->message();
        if (auto* a = auth_error()) return a->message();
        return std::get<std::string>(inner_);
    }
    // Only a database error hands out a further cause (its own).
    std::vector<std::string> causes() const {
        if (auto* d = db_error()) return d->causes();
        return {};
    }

    const db::DbError* db_error() const noexcept { return std::get_if<db::DbError>(&inner_); }
    const auth::AuthError* auth_error() const noexcept { return std::get_if<auth::AuthError>(&inner_); }

protected:
    TextDbOrAuthError(Kind kind, std::string text) : kind_(kind), inner_(std::move(text)) {}

private:
    Kind kind_;
    std::variant<std::string, db::DbError, auth::AuthError> inner_;
};

} // namespace velmora::domain
