#pragma once
// Compact JSON text: no white space between tokens, strings escaped only where
// JSON requires it (non-ASCII stays UTF-8), numbers in their shortest
// round-trip digits. The same layout serves records (written field by field in
// declaration order) and values (object keys ascending).

#include <cstdint>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace velmora::json {

class Writer {
public:
    Writer() { out_.reserve(128); }

    void raw(char c) { out_.push_back(c); }
    void raw(std::string_view s) { out_.append(s); }
    void null() { out_.append("null"); }
    void boolean(bool b) { out_.append(b ? "true" : "false"); }
    void integer(std::int64_t i);
    void unsigned_integer(std::uint64_t u);
    void f32(float f);
    void f64(double d);
    void string(std::string_view s);
    void value(const Value& v);

    std::string& str() noexcept { return out_; }
    std::string take() noexcept { return std::move(out_); }

private:
    std::string out_;
};

// Shortest round-trip decimal in the system's layout (0.0, 12.5, 1e+13,
// 1.5e-7); an infinity or not-a-number becomes "null".
std::string format_f32(float f);
std::string format_f64(double d);
void append_f32(std::string& out, float f);
void append_f64(std::string& out, double d);
void append_escaped(std::string& out, std::string_view s); // with the quotes

// A JSON value as compact text, object keys ascending.
std::string to_json(const Value& v);

} // namespace velmora::json
