#pragma once
// Result rows, read by column name or by position.
//
// A Row owns its values. The typed getters check the value's SQL type against
// the form the dialect stores the logical value in, and fail with
// DbError::Driver naming the column when the column is missing, NULL where
// the getter does not allow it, or of another type:
//
// | getter      | SQLite value            | PostgreSQL value        |
// |-------------|-------------------------|-------------------------|
// | text        | TEXT                    | TEXT, VARCHAR           |
// | i32, i64    | INTEGER                 | INT2, INT4 (i64: INT8)  |
// | flag        | INTEGER, non-zero true  | BOOL                    |
// | f64         | REAL (or INTEGER)       | FLOAT8, FLOAT4          |
// | json_text   | TEXT holding JSON       | JSON, JSONB (as text)   |
// | blob        | BLOB                    | BYTEA                   |
//
// The opt_ variants give std::nullopt for NULL. A TIMESTAMPTZ column is none
// of these: select it as "col::text AS col".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/sql.hpp"

namespace velmora::db {

// One value as the driver delivered it.
struct Cell {
    enum class Type { Null, Integer, Real, Text, Blob, Bool, Json, Other };
    Type type = Type::Null;
    std::int64_t integer = 0; // Integer, Bool (0 or 1)
    double real = 0.0;        // Real
    std::string text;         // Text, Json (its text), Blob (its bytes)
    // The SQL type as the driver names it ("TEXT", "INT4", "TIMESTAMPTZ"...),
    // for the messages of a type mismatch. Points at a static text.
    std::string_view sql_type = "NULL";
    // PostgreSQL's width of an integer type (2, 4 or 8); 8 on SQLite.
    int int_width = 8;
};

class Row {
public:
    Row(Dialect dialect, std::shared_ptr<const std::vector<std::string>> columns, std::vector<Cell> cells)
        : dialect_(dialect), columns_(std::move(columns)), cells_(std::move(cells)) {}

    Dialect dialect() const noexcept { return dialect_; }
    std::size_t size() const noexcept { return cells_.size(); }
    const std::vector<std::string>& columns() const noexcept { return *columns_; }

    // By column name (the first column with exactly that name).
    [[nodiscard]] std::expected<std::string, DbError> text(std::string_view column) const;
    [[nodiscard]] std::expected<std::optional<std::string>, DbError> opt_text(std::string_view column) const;
    [[nodiscard]] std::expected<std::int64_t, DbError> i64(std::string_view column) const;
    [[nodiscard]] std::expected<std::optional<std::int64_t>, DbError> opt_i64(std::string_view column) const;
    [[nodiscard]] std::expected<std::int32_t, DbError> i32(std::string_view column) const;
    [[nodiscard]] std::expected<std::optional<std::int32_t>, DbError> opt_i32(std::string_view column) const;
    [[nodiscard]] std::expected<bool, DbError> flag(std::string_view column) const;
    [[nodiscard]] std::expected<double, DbError> f64(std::string_view column) const;
    [[nodiscard]] std::expected<std::optional<double>, DbError> opt_f64(std::string_view column) const;
    [[nodiscard]] std::expected<std::string, DbError> json_text(std::string_view column) const;
    [[nodiscard]] std::expected<std::optional<std::string>, DbError> opt_json_text(std::string_view column) const;
    [[nodiscard]] std::expected<std::string, DbError> blob(std::string_view column) const;

    // By position, 0 for the first selected column.
    [[nodiscard]] std::expected<std::string, DbError> text(std::size_t index) const;
    [[nodiscard]] std::expected<std::optional<std::string>, DbError> opt_text(std::size_t index) const;
    [[nodiscard]] std::expected<std::int64_t, DbError> i64(std::size_t index) const;
    [[nodiscard]] std::expected<std::optional<std::int64_t>, DbError> opt_i64(std::size_t index) const;
    [[nodiscard]] std::expected<std::int32_t, DbError> i32(std::size_t index) const;
    [[nodiscard]] std::expected<bool, DbError> flag(std::size_t index) const;
    [[nodiscard]] std::expected<std::optional<double>, DbError> opt_f64(std::size_t index) const;
    [[nodiscard]] std::expected<std::optional<std::string>, DbError> opt_json_text(std::size_t index) const;

    // The raw value, for callers with needs of their own; nullptr when
    // there is no such column.
    const Cell* cell(std::string_view column) const noexcept;

private:
    [[nodiscard]] std::expected<std::size_t, DbError> find(std::string_view column) const;
    [[nodiscard]] std::expected<std::size_t, DbError> at(std::size_t index) const;

    Dialect dialect_;
    std::shared_ptr<const std::vector<std::string>> columns_;
    std::vector<Cell> cells_;
};

using Rows = std::vector<Row>;

// Every row of a fetch_all through one conversion, in order; the first
// failure (of the fetch or of a row) is the answer.
template <class T, class Convert>
[[nodiscard]] std::expected<std::vector<T>, DbError> convert_rows(std::expected<Rows, DbError> rows, Convert convert) {
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<T> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        std::expected<T, DbError> item = convert(row);
        if (!item) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

} // namespace velmora::db
