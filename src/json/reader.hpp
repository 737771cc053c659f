#pragma once
// Entry points for reading JSON.
//
//   parse_value(text)        whole text -> Value (any JSON, nesting-limited)
//   read_body<T>(bytes)      request body -> record, error with place+position
//   read_text<T>(text)       JSON text (a stored column, an upload field) -> record
//   read_value<T>(value)     value model (content file, JSONB column) -> record
//
// A refused request body becomes the HTTP front's plain-text answer through
// api::read_record_body. The record readers are declared in json/record.hpp.

#include <expected>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace velmora::json {

// The whole text as one JSON value; only white space may surround it.
// Object keys given twice keep the later value.
[[nodiscard]] std::expected<Value, ReadError> parse_value(std::string_view text);

} // namespace velmora::json

#include "json/record.hpp"
