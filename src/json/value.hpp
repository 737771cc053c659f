#pragma once
// The JSON value model shared by the readers, the writer, the YAML reader and
// the schema validator. Numbers keep the three forms a JSON reader can produce
// (non-negative integer, negative integer, finite float); objects keep their
// keys in ascending byte order, so whatever is written from a Value comes out
// sorted.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::json {

class Value;
using Array = std::vector<Value>;
// std::string compares through char_traits<char>, which orders bytes as
// unsigned char: exactly the ascending byte order the model promises.
using Object = std::map<std::string, Value, std::less<>>;

enum class Kind { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

class Value {
public:
    Value() noexcept : v_(nullptr) {}
    Value(std::nullptr_t) noexcept : v_(nullptr) {}
    Value(bool b) noexcept : v_(b) {}
    // Integers are normalised: non-negative values are always held unsigned,
    // so 5 read as i64 and 5 read as u64 compare and print alike.
    Value(int i) noexcept : Value(static_cast<long long>(i)) {}
    Value(long i) noexcept : Value(static_cast<long long>(i)) {}
    Value(long long i) noexcept {
        if (i < 0) v_ = static_cast<std::int64_t>(i);
        else v_ = static_cast<std::uint64_t>(i);
    }
    Value(unsigned i) noexcept : v_(static_cast<std::uint64_t>(i)) {}
    Value(unsigned long i) noexcept : v_(static_cast<std::uint64_t>(i)) {}
    Value(unsigned long long i) noexcept : v_(static_cast<std::uint64_t>(i)) {}
    Value(double d) noexcept : v_(d) {}
    Value(float f) noexcept : v_(static_cast<double>(f)) {}
    Value(std::string s) noexcept : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) noexcept : v_(std::move(a)) {}
    Value(Object o) noexcept : v_(std::move(o)) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }

    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_bool() const noexcept { return kind() == Kind::Bool; }
    bool is_unsigned() const noexcept { return kind() == Kind::Unsigned; }
    bool is_negative() const noexcept { return kind() == Kind::Negative; }
    bool is_integer() const noexcept { return is_unsigned() || is_negative(); }
    bool is_float() const noexcept { return kind() == Kind::Float; }
    bool is_number() const noexcept { return is_integer() || is_float(); }
    bool is_string() const noexcept { return kind() == Kind::String; }
    bool is_array() const noexcept { return kind() == Kind::Array; }
    bool is_object() const noexcept { return kind() == Kind::Object; }

    // Accessors; calling the wrong one is a programming error (bad_variant_access).
    bool as_bool() const { return std::get<bool>(v_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
    std::int64_t as_negative() const { return std::get<std::int64_t>(v_); }
    double as_float() const { return std::get<double>(v_); }
    // Any number as a double (integers converted, possibly rounded).
    double as_double() const {
        switch (kind()) {
        case Kind::Unsigned: return static_cast<double>(as_unsigned());
        case Kind::Negative: return static_cast<double>(as_negative());
        default: return as_float();
        }
    }
    const std::string& as_string() const { return std::get<std::string>(v_); }
    std::string& as_string() { return std::get<std::string>(v_); }
    const Array& as_array() const { return std::get<Array>(v_); }
    Array& as_array() { return std::get<Array>(v_); }
    const Object& as_object() const { return std::get<Object>(v_); }
    Object& as_object() { return std::get<Object>(v_); }

    // Object member lookup; nullptr when this is not an object or lacks the key.
    const Value* find(std::string_view key) const {
        if (!is_object()) return nullptr;
        auto& o = as_object();
        auto it = o.find(key);
        return it == o.end() ? nullptr : &it->second;
    }

    // Structural equality: same kind and same contents (1 and 1.0 differ).
    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

private:
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

} // namespace velmora::json
