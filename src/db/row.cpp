/*
 * Turns the cells of a fetched row into typed C++ values, or into a DbError that names the column.
 * A getter first resolves a name through find or a position through at, then hands the cell, its
 * column name and the row's dialect to a decoder. The decoders report SQL NULL as an empty
 * optional; the optional getters pass that on, while the others go through required, which makes
 * it an error. One index serves both columns_ and cells_, so the two must have the same length and
 * order.
 */
#include "db/row.hpp"

#include <limits>

namespace velmora::db {
namespace {

using Type = Cell::Type;

// Shared prefix for failures of a located column; the lookup errors of find and at are worded
// separately.
DbError decode_error(const std::string& column, const std::string& what) {
    return DbError::driver("error occurred while decoding column \"" + column + "\": " + what);
}

// `expected` is the type name in the dialect's own terms, chosen by the decoder; the found name
// comes from the cell.
DbError mismatch(const std::string& column, std::string_view expected, const Cell& cell) {
    return decode_error(column, "mismatched types; expected " + std::string(expected) + ", found " +
                                    std::string(cell.sql_type));
}

DbError unexpected_null(const std::string& column) {
    return decode_error(column, "unexpected NULL; the column is not optional");
}

// Three outcomes: an error, an empty optional for SQL NULL, or a value. Test the outer expected
// before looking into the optional.
template <class T> using Decoded = std::expected<std::optional<T>, DbError>;

// NULL is handled before the type check, here and in the other decoders, because a NULL cell has
// Type::Null and would otherwise be reported as a mismatch. So a NULL passes whatever type the
// column was declared with.
[[nodiscard]] Decoded<std::string> decode_text(const Cell& c, const std::string& col, Dialect) {
    if (c.type == Type::Null) return std::nullopt;
    if (c.type != Type::Text) return std::unexpected(mismatch(col, "TEXT", c));
    return c.text;
}

// The integer width is not checked: narrower integers fit an i64 without loss.
[[nodiscard]] Decoded<std::int64_t> decode_i64(const Cell& c, const std::string& col, Dialect) {
    if (c.type == Type::Null) return std::nullopt;
    if (c.type != Type::Integer) return std::unexpected(mismatch(col, "INTEGER", c));
    return c.integer;
}

[[nodiscard]] Decoded<std::int32_t> decode_i32(const Cell& c, const std::string& col, Dialect d) {
    if (c.type == Type::Null) return std::nullopt;
    // PostgreSQL states the width in the type; a BIGINT never fits an i32
    // field, whatever its value. SQLite has one integer type, so the value
    // decides.
    if (c.type != Type::Integer || (d == Dialect::Postgres && c.int_width > 4))
        return std::unexpected(mismatch(col, d == Dialect::Postgres ? "INT4" : "INTEGER", c));
    // Matters for SQLite, where the width test above does not apply: 2147483647 passes, 2147483648
    // is an error instead of wrapping to a negative number in the cast below.
    if (c.integer < std::numeric_limits<std::int32_t>::min() || c.integer > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(decode_error(col, "integer " + std::to_string(c.integer) + " out of range for i32"));
    return static_cast<std::int32_t>(c.integer);
}

[[nodiscard]] Decoded<bool> decode_flag(const Cell& c, const std::string& col, Dialect d) {
    if (c.type == Type::Null) return std::nullopt;
    // SQLite has no boolean type, so flags arrive as integers and any nonzero value counts as
    // true: 0 gives false, 1 and 2 give true. PostgreSQL must deliver a real BOOL; an integer
    // column is refused there.
    if (d == Dialect::Sqlite) {
        if (c.type != Type::Integer) return std::unexpected(mismatch(col, "INTEGER", c));
        return c.integer != 0;
    }
    if (c.type != Type::Bool) return std::unexpected(mismatch(col, "BOOL", c));
    // A Bool cell keeps its value in the integer field.
    return c.integer != 0;
}

[[nodiscard]] Decoded<double> decode_f64(const Cell& c, const std::string& col, Dialect d) {
    if (c.type == Type::Null) return std::nullopt;
    if (c.type == Type::Real) return c.real;
    // A REAL column of SQLite may hand back a whole number as INTEGER.
    if (c.type == Type::Integer && d == Dialect::Sqlite) return static_cast<double>(c.integer);
    // On PostgreSQL this also refuses integer columns, so a query has to cast them to a float type
    // itself.
    return std::unexpected(mismatch(col, d == Dialect::Postgres ? "FLOAT8" : "REAL", c));
}

[[nodiscard]] Decoded<std::string> decode_json(const Cell& c, const std::string& col, Dialect d) {
    if (c.type == Type::Null) return std::nullopt;
    // SQLite keeps JSON in TEXT columns, so any text is accepted and returned unparsed; malformed
    // JSON goes through to the caller. PostgreSQL must report a JSON type, and a plain TEXT column
    // is a mismatch there.
    if (d == Dialect::Sqlite) {
        if (c.type != Type::Text) return std::unexpected(mismatch(col, "TEXT", c));
        return c.text;
    }
    if (c.type != Type::Json) return std::unexpected(mismatch(col, "JSONB", c));
    return c.text;
}

// The bytes travel in the cell's text field. std::string carries its own length, so zero bytes
// inside a blob survive the copy.
[[nodiscard]] Decoded<std::string> decode_blob(const Cell& c, const std::string& col, Dialect d) {
    if (c.type == Type::Null) return std::nullopt;
    if (c.type != Type::Blob) return std::unexpected(mismatch(col, d == Dialect::Postgres ? "BYTEA" : "BLOB", c));
    return c.text;
}

// Turns a decoder's result into a mandatory value. The error is tested first, since dereferencing
// an expected that holds an error is undefined; only then can an empty optional be read as NULL.
// `v` is taken by value so that the string or error can be moved out.
template <class T> [[nodiscard]] std::expected<T, DbError> required(Decoded<T> v, const std::string& col) {
    if (!v) return std::unexpected(std::move(v.error()));
    if (!*v) return std::unexpected(unexpected_null(col));
    return std::move(**v);
}

} // namespace

// Linear, case-sensitive search. If a query returns two columns of the same name, the first one
// wins; the later one can be reached by index only.
std::expected<std::size_t, DbError> Row::find(std::string_view column) const {
    for (std::size_t i = 0; i < columns_->size(); ++i)
        if ((*columns_)[i] == column) return i;
    return std::unexpected(DbError::driver("no column found for name: " + std::string(column)));
}

// Bounds check for the index getters, which subscript without a check of their own. With 3 cells,
// index 2 is returned unchanged and index 3 is an error.
std::expected<std::size_t, DbError> Row::at(std::size_t index) const {
    if (index < cells_.size()) return index;
    return std::unexpected(DbError::driver("column index out of bounds: the len is " + std::to_string(cells_.size()) +
                                           ", but the index is " + std::to_string(index)));
}

// Raw access without decoding. nullptr means that the column does not exist; a NULL value still
// yields a pointer, to a cell of Type::Null. The pointer refers into this row, so it must not
// outlive it.
const Cell* Row::cell(std::string_view column) const noexcept {
    for (std::size_t i = 0; i < columns_->size(); ++i)
        if ((*columns_)[i] == column) return &cells_[i];
    return nullptr;
}

// Each getter: locate the column, decode the value with the dialect's rule,
// and (for the required forms) refuse NULL.
#define VELMORA_DB_GETTERS(T, name, decoder)                                                                           \
    std::expected<T, DbError> Row::name(std::string_view column) const {                                               \
        auto i = find(column);                                                                                         \
        if (!i) return std::unexpected(std::move(i.error()));                                                          \
        return required(decoder(cells_[*i], (*columns_)[*i], dialect_), (*columns_)[*i]);                              \
    }                                                                                                                  \
    std::expected<T, DbError> Row::name(std::size_t index) const {                                                     \
        auto i = at(index);                                                                                            \
        if (!i) return std::unexpected(std::move(i.error()));                                                          \
        return required(decoder(cells_[*i], (*columns_)[*i], dialect_), (*columns_)[*i]);                              \
    }
// Same lookup as above, but the decoder's result is returned as it is, so NULL reaches the caller
// as an empty optional and not as an error.
#define VELMORA_DB_OPT_GETTERS(T, name, decoder)                                                                       \
    std::expected<std::optional<T>, DbError> Row::name(std::string_view column) const {                                \
        auto i = find(column);                                                                                         \
        if (!i) return std::unexpected(std::move(i.error()));                                                          \
        return decoder(cells_[*i], (*columns_)[*i], dialect_);                                                         \
    }                                                                                                                  \
    std::expected<std::optional<T>, DbError> Row::name(std::size_t index) const {                                      \
        auto i = at(index);                                                                                            \
        if (!i) return std::unexpected(std::move(i.error()));                                                          \
        return decoder(cells_[*i], (*columns_)[*i], dialect_);                                                         \
    }

// Each line defines two overloads, by name and by index. The getters written out below exist by
// name only, which is why they don't use the macros.
VELMORA_DB_GETTERS(std::string, text, decode_text)
VELMORA_DB_OPT_GETTERS(std::string, opt_text, decode_text)
VELMORA_DB_GETTERS(std::int64_t, i64, decode_i64)
VELMORA_DB_OPT_GETTERS(std::int64_t, opt_i64, decode_i64)
VELMORA_DB_GETTERS(std::int32_t, i32, decode_i32)
VELMORA_DB_GETTERS(bool, flag, decode_flag)
VELMORA_DB_OPT_GETTERS(double, opt_f64, decode_f64)
VELMORA_DB_OPT_GETTERS(std::string, opt_json_text, decode_json)

#undef VELMORA_DB_GETTERS
#undef VELMORA_DB_OPT_GETTERS

std::expected<std::optional<std::int32_t>, DbError> Row::opt_i32(std::string_view column) const {
    auto i = find(column);
    if (!i) return std::unexpected(std::move(i.error()));
    // Without required, NULL stays an empty optional; width and range errors still come through.
    return decode_i32(cells_[*i], (*columns_)[*i], dialect_);
}

std::expected<double, DbError> Row::f64(std::string_view column) const {
    auto i = find(column);
    if (!i) return std::unexpected(std::move(i.error()));
    // Whole numbers from SQLite are converted by the decoder, so an INTEGER 3 reads as 3.0.
    return required(decode_f64(cells_[*i], (*columns_)[*i], dialect_), (*columns_)[*i]);
}

std::expected<std::string, DbError> Row::json_text(std::string_view column) const {
    auto i = find(column);
    if (!i) return std::unexpected(std::move(i.error()));
    return required(decode_json(cells_[*i], (*columns_)[*i], dialect_), (*columns_)[*i]);
}

std::expected<std::string, DbError> Row::blob(std::string_view column) const {
    auto i = find(column);
    if (!i) return std::unexpected(std::move(i.error()));
    return required(decode_blob(cells_[*i], (*columns_)[*i], dialect_), (*columns_)[*i]);
}

} // namespace velmora::db
