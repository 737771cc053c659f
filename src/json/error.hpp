#pragma once
// The error every JSON/YAML reader hands back. A read stops at its first
// failure; the error then carries the message, where in the text it arose
// (line and byte column, when the reader works on text) and where in the
// document (the place, for the request-body reader only).

#include <cstddef>
#include <string>

namespace velmora::json {

enum class ErrorClass {
    Data,   // well-formed JSON that does not fit the record (answered 422)
    Syntax, // malformed text, early end, nesting limit (answered 400)
};

struct ReadError {
    std::string message;          // the message alone, without place or position
    ErrorClass cls = ErrorClass::Data;
    bool has_position = false;
    std::size_t line = 0;
    std::size_t column = 0;
    std::string place;            // rendered place ("stats.interest[2]"), empty when none

    // The message followed by " at line L column C" when the position is known.
    std::string message_with_position() const;
    // The full text: "place: message at line L column C"; the place is left
    // out when empty.
    std::string text() const;
    bool is_syntax() const { return cls == ErrorClass::Syntax; }
};

} // namespace velmora::json
