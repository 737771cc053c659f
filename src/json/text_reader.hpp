#pragma once
// The streaming core shared by the JSON body reader, the JSON text reader and
// the whole-text value parser. It walks the text once, front to back, and
// keeps just enough state to report a failure well: the byte offset (turned
// into line and column only when something fails), the nesting depth and, for
// request bodies, the place inside the document.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"

namespace velmora::json {

// A number as the text spelled it: an integer that fits 64 bits, or a
// 64-bit float for everything else. The text span lets a 32-bit float field
// convert the decimal digits directly instead of going through a double.
struct Number {
    enum class Kind { Unsigned, Negative, Float } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    std::size_t begin = 0, end = 0;
};

class TextReader {
public:
    // Arrays and objects inside one another; opening one more fails. The
    // record's own object counts as the first. Skipped values do not count.
    static constexpr int max_depth = 127;

    TextReader(std::string_view text, bool track_place) noexcept : text_(text), track_place_(track_place) {}

    std::string_view text() const noexcept { return text_; }
    std::size_t pos() const noexcept { return pos_; }
    bool at_end() const noexcept { return pos_ >= text_.size(); }
    // The next byte, or -1 at the end of the text.
    int peek() const noexcept { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
    // Skips JSON white space, then peeks.
    int peek_ws() noexcept {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
            ++pos_;
        }
        return peek();
    }
    void bump() noexcept { ++pos_; }

    // ---- failures: each records the first failure and returns false ----
    bool syntax(std::string_view msg);       // positioned at the byte in view
    bool syntax_here(std::string_view msg);  // positioned after the last byte taken
    bool data(std::string msg);              // data error after the last byte taken
    // Invalid-type message for the value at hand: scalars are read to
    // describe them, an array or object is left in place.
    bool invalid_type(std::string_view expecting);
    bool invalid_value(std::string_view unexpected, std::string_view expecting);
    bool invalid_length(std::size_t n, std::string_view expecting);
    bool eof_value() { return syntax("EOF while parsing a value"); }
    bool failed() const noexcept { return failed_; }
    ReadError take_error() { return std::move(error_); }

    // ---- place ----
    void push_key(std::string_view key) {
        if (track_place_) steps_.push_back({Step::Key, std::string(key), 0});
    }
    void push_index(std::size_t i) {
        if (track_place_) steps_.push_back({Step::Index, {}, i});
    }
    void push_unknown() {
        if (track_place_) steps_.push_back({Step::Unknown, {}, 0});
    }
    void pop() {
        if (track_place_) steps_.pop_back();
    }

    // ---- building blocks ----
    // Consumes the opening bracket or brace in view and counts one level.
    bool enter();
    void leave() noexcept { --depth_; }
    // A string starting at the double quote in view, escapes decoded.
    bool parse_string(std::string& out);
    // A number starting at the '-' or digit in view, validated and classified.
    bool parse_number(Number& out);
    // The literal null / true / false starting at the byte in view.
    bool parse_literal(std::string_view word);
    // Any well-formed value, skipped without recursion and without the
    // nesting limit, so no input can exhaust the stack.
    bool skip_value();
    // Any value, built into the value model (nesting-limited).
    bool parse_value(Value& out);
    // A number in view converted straight from its decimal text to the
    // nearest 32-bit float.
    bool parse_f32(float& out);

    // ---- objects and arrays ----
    // Inside an object (after enter()): moves to the next key. Returns 1 with
    // the key read, 0 at the closing brace (consumed), -1 on failure.
    int next_key(bool& first, std::string& key);
    // Between a key and its value.
    bool colon();
    // Inside an array (after enter()): 1 when an element follows, 0 at the
    // closing bracket (consumed), -1 on failure.
    int next_element(bool& first);
    // After the last field of a record's array form: the closing bracket.
    bool end_record_array();
    // After a whole document: only white space may follow.
    bool end_document();

private:
    struct Step {
        enum Kind { Key, Index, Unknown } kind;
        std::string key;
        std::size_t index;
    };
    bool fail(ErrorClass cls, std::string msg, std::size_t at, bool unknown_step);
    bool skip_string();
    bool scan_number(bool& is_float, std::size_t& int_end);
    bool describe_scalar(std::string& unexpected);
    bool parse_value_at(Value& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    bool track_place_;
    bool failed_ = false;
    std::vector<Step> steps_;
    ReadError error_;
};

// Text for the invalid-type/invalid-value messages ("string \"a\"",
// "floating point `1.5`", ...).
std::string unexpected_string(std::string_view s);
std::string unexpected_float(double d);
std::string unexpected_of(const Value& v);

} // namespace velmora::json
