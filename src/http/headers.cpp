/*
 * Keeps header fields in one vector and answers every lookup by a linear, case-insensitive scan.
 * The getters hand out views into the stored strings, so a result holds only until the fields
 * change. The free functions work on a single value: the token test walks the list that the comma
 * splitter builds.
 */
#include "http/headers.hpp"

#include <algorithm>

namespace velmora::http {

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (iequals(n, name)) return std::string_view(v);
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_)
        if (iequals(n, name)) out.emplace_back(v);
    return out;
}

void Headers::set(std::string_view name, std::string_view value) {
    // The old fields go first, so the replacement stands last in the order, not where the old one
    // was.
    remove(name);
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return iequals(f.first, name); });
}

bool is_header_value(std::string_view value) noexcept {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        // With a signed char, bytes from 0x80 would be negative and fall under the 0x20 test.
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

std::vector<std::string_view> header_list(std::string_view value) {
    std::vector<std::string_view> out;
    while (!value.empty()) {
        auto comma = value.find(',');
        // Without a comma, find gives npos and substr takes all that is left.
        std::string_view item = util::ascii::trim(value.substr(0, comma));
        if (!item.empty()) out.push_back(item);
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return out;
}

bool header_has_token(std::string_view value, std::string_view token) {
    for (std::string_view item : header_list(value))
        if (iequals(item, token)) return true;
    return false;
}

} // namespace velmora::http
