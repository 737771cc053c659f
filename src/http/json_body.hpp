#pragma once
// Reading a JSON request body into a record, with the plain-text refusals
// clients get before a handler runs: 415 for a body that is not declared as
// JSON, 413 over the route's body limit, 400 for a failed read or malformed
// JSON, 422 for JSON of the wrong shape. The record reader is plugged in as
// a callable, so this layer stays free of any one JSON library.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "http/request.hpp"
#include "http/response.hpp"

namespace velmora::http {

// "application/json", "application/ld+json; charset=utf-8", ... (type
// application with subtype json or a +json suffix, any parameters).
bool is_json_content_type(std::string_view content_type);

struct JsonReadFailure {
    enum class Kind { Syntax, Data };
    Kind kind;
    std::string message;  // the reader's text, with its place and position
};

// The buffered body text of a JSON request, or the refusal to answer.
[[nodiscard]] std::expected<std::string, Response> json_body_text(Request& req);
// The refusal for a body the reader could not turn into the record.
Response json_read_refusal(const JsonReadFailure& failure);
// The refusal for a query string the reader could not turn into the record.
Response query_refusal(std::string_view message);
// The answer to a body read failure (413 over the limit, else 400).
Response body_read_refusal(const BodyError& error);

// reader: (std::string_view json_text) -> std::expected<T, JsonReadFailure>
template <class T, class Reader>
[[nodiscard]] std::expected<T, Response> read_json_body(Request& req, Reader&& reader) {
    auto text = json_body_text(req);
    if (!text) return std::unexpected(std::move(text.error()));
    std::expected<T, JsonReadFailure> record = std::forward<Reader>(reader)(std::string_view(*text));
    if (!record) return std::unexpected(json_read_refusal(record.error()));
    return std::move(*record);
}

} // namespace velmora::http
