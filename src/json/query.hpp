#pragma once
// Records read from a URL query string (application/x-www-form-urlencoded)
// instead of JSON. Every field of such a record is text; a parameter that
// names an already set field is refused, other parameters are ignored.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.hpp"

namespace velmora::json {

// Splits at '&' (skipping empty pieces) and at the first '=', decoding '+'
// and percent escapes; bytes that are not UTF-8 become U+FFFD.
std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query);
std::string form_decode(std::string_view s);

// A refused query becomes the HTTP front's plain-text 400 through
// api::read_record_query.
template <class T> [[nodiscard]] std::expected<T, ReadError> read_query(std::string_view query) {
    using R = RecordCodec<T>;
    T out{};
    std::array<bool, R::N> seen{};
    for (auto& [key, value] : decode_query(query)) {
        std::size_t idx = R::index_of(key);
        if (idx == R::N) continue;
        if (seen[idx]) {
            ReadError e;
            value_fail(e, msg_duplicate(key));
            return std::unexpected(std::move(e));
        }
        seen[idx] = true;
        R::dispatch(idx, [&](const auto& f) {
            R::member(out, f) = std::move(value);
            return true;
        });
    }
    ReadError e;
    if (!R::finish(out, seen, [&](std::string m) { return value_fail(e, std::move(m)); }))
        return std::unexpected(std::move(e));
    return out;
}

} // namespace velmora::json
