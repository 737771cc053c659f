#pragma once
// Header fields of a request or response. Names compare case-insensitively
// (ASCII), values are kept byte for byte; the order of insertion is kept so
// repeated fields go out as they came in.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ascii.hpp"

namespace velmora::http {

// Header names and tokens compare by the ASCII rule.
using util::ascii::iequals;

class Headers {
public:
    using Field = std::pair<std::string, std::string>;

    // The first value of the field, if present.
    std::optional<std::string_view> get(std::string_view name) const;
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    // Replace every field of that name by one field with this value.
    void set(std::string_view name, std::string_view value);
    // Add one more field, keeping those already present.
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);

    std::size_t size() const noexcept { return fields_.size(); }
    bool empty() const noexcept { return fields_.empty(); }
    auto begin() const noexcept { return fields_.begin(); }
    auto end() const noexcept { return fields_.end(); }

private:
    std::vector<Field> fields_;
};

// True when the text can be sent as a header value as it is: no control
// character other than TAB (bytes from 0x80 are sent as they are).
bool is_header_value(std::string_view value) noexcept;

// The elements of a comma-separated header value, blanks around each
// removed, empty elements skipped ("a, ,b" gives a and b).
std::vector<std::string_view> header_list(std::string_view value);
// Does the comma-separated value hold this token (case-insensitively)?
bool header_has_token(std::string_view value, std::string_view token);

} // namespace velmora::http
