/*
 * Parses a whole text into one Value, or gives the reader's error.
 */
#include "json/reader.hpp"

#include "json/text_reader.hpp"

namespace velmora::json {

std::expected<Value, ReadError> parse_value(std::string_view text) {
    TextReader r(text, false);
    Value v;
    // The end check runs only once a value has parsed.
    if (!r.parse_value(v) || !r.end_document()) return std::unexpected(r.take_error());
    return v;
}

} // namespace velmora::json
