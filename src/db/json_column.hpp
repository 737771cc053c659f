#pragma once
// Reading and writing stored JSON columns (internal to src/db).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/error.hpp"
#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace velmora::db::json_column {

// A JSON reader's failure as the database layer reports it.
inline DbError error(const json::ReadError& e) { return DbError::json(e.message_with_position()); }

// The whole text as one JSON value (white space around it allowed).
[[nodiscard]] inline std::expected<json::Value, DbError> parse(std::string_view text) {
    auto v = json::parse_value(text);
    if (!v) return std::unexpected(error(v.error()));
    return std::move(*v);
}

// A record read from the whole text.
template <class T> [[nodiscard]] std::expected<T, DbError> read_text(std::string_view text) {
    auto r = json::read_text<T>(text);
    if (!r) return std::unexpected(error(r.error()));
    return std::move(*r);
}

// A record read from a value.
template <class T> [[nodiscard]] std::expected<T, DbError> read_value(const json::Value& value) {
    auto r = json::read_value<T>(value);
    if (!r) return std::unexpected(error(r.error()));
    return std::move(*r);
}

// PostgreSQL delivers JSONB as the text of a valid value: parse it, then
// read the record from the value, the way a JSON value column is decoded.
// A JSON null gives none.
template <class T>
[[nodiscard]] std::expected<std::optional<T>, DbError> read_jsonb(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto v = json_column::parse(*text);
    if (!v) return std::unexpected(std::move(v.error()));
    if (v->is_null()) return std::nullopt;
    auto r = json_column::read_value<T>(*v);
    if (!r) return std::unexpected(std::move(r.error()));
    return std::move(*r);
}

// Compact JSON text of a value.
inline std::string render(const json::Value& v) { return json::to_json(v); }

} // namespace velmora::db::json_column
