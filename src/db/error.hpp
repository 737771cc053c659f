#pragma once
// The error of every database operation.
//
// Kinds, in this order: UnsupportedScheme (payload: the scheme), MissingUrl,
// Driver (an error of the SQL driver or the pool, a row that does not decode
// included), Migrate (an error of the migration runner), Json (a stored JSON
// value that cannot be written or read back into its record) and Message (a
// plain text made by the caller).
//
// Driver, Migrate and Json wrap another error: message() is the wrapped
// error's text unchanged and causes() is the wrapped error's own cause chain.
// Domain error types embed a DbError as their database variant and show the
// same text and causes.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmora::db {

// What kind of constraint a failed statement violated, when the driver said
// so; lets callers turn e.g. a duplicate key into their own domain error.
enum class Violation { None, Unique, ForeignKey, NotNull, Check };

class DbError {
public:
    enum class Kind { UnsupportedScheme, MissingUrl, Driver, Migrate, Json, Message };

    static DbError unsupported_scheme(std::string scheme) {
        return DbError(Kind::UnsupportedScheme, std::move(scheme), {});
    }
    static DbError missing_url() { return DbError(Kind::MissingUrl, {}, {}); }
    static DbError driver(std::string text, std::vector<std::string> causes = {}) {
        return DbError(Kind::Driver, std::move(text), std::move(causes));
    }
    static DbError migrate(std::string text, std::vector<std::string> causes = {}) {
        return DbError(Kind::Migrate, std::move(text), std::move(causes));
    }
    static DbError json(std::string text, std::vector<std::string> causes = {}) {
        return DbError(Kind::Json, std::move(text), std::move(causes));
    }
    static DbError message(std::string text) { return DbError(Kind::Message, std::move(text), {}); }

    // A driver error that came back from the database server or engine, with
    // its code (SQLSTATE on PostgreSQL, the extended result code on SQLite).
    static DbError database(std::string text, std::string code, Violation violation) {
        DbError e(Kind::Driver, std::move(text), {});
        e.code_ = std::move(code);
        e.violation_ = violation;
        return e;
    }

    Kind kind() const noexcept { return kind_; }
    // The display text.
    std::string message() const;
    // The causes below the display text, outermost first.
    const std::vector<std::string>& causes() const noexcept { return causes_; }
    // The variant's name with its payload in parentheses, e.g.
    // UnsupportedScheme("mysql"); MissingUrl alone.
    std::string debug() const;

    // The payload text (the scheme, the wrapped error's text or the message).
    const std::string& text() const noexcept { return text_; }
    const std::string& code() const noexcept { return code_; }
    Violation violation() const noexcept { return violation_; }
    bool is_unique_violation() const noexcept { return violation_ == Violation::Unique; }
    bool is_foreign_key_violation() const noexcept { return violation_ == Violation::ForeignKey; }

private:
    DbError(Kind kind, std::string text, std::vector<std::string> causes)
        : kind_(kind), text_(std::move(text)), causes_(std::move(causes)) {}

    Kind kind_;
    std::string text_;
    std::vector<std::string> causes_;
    std::string code_;
    Violation violation_ = Violation::None;
};

} // namespace velmora::db
