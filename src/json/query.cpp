/*
 * Turns a URL query into key and value pairs, both decoded to valid UTF-8.
 */
#include "json/query.hpp"

#include "util/encoding.hpp"
#include "util/unicode.hpp"

namespace velmora::json {

using util::unicode::is_valid_utf8;
using util::unicode::to_valid_utf8;

std::string form_decode(std::string_view s) {
    std::string bytes = util::percent_decode(s, true);
    // Checked after unescaping, since an escape such as %FF can yield a stray byte.
    if (is_valid_utf8(bytes)) return bytes;
    return to_valid_utf8(bytes);
}

std::vector<std::pair<std::string, std::string>> decode_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    // Split before decoding, so an escaped %26 stays in its value.
    for (auto [k, v] : util::split_query(query)) pairs.emplace_back(form_decode(k), form_decode(v));
    return pairs;
}

} // namespace velmora::json
