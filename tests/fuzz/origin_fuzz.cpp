// Any bytes as an Origin header and as a configured origin (the two texts
// split at the first NUL): no crash; a text that reduces to an origin
// reduces to scheme://host[:port] in lower case, without the scheme's
// default port, and that origin reduces to itself; letter case and anything
// after the authority change nothing; and the allow check lets a header
// through only when it is blank or names exactly the configured origin,
// refusing "null" in any spelling.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "util/address.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"

namespace {

namespace ascii = velmora::util::ascii;
namespace unicode = velmora::util::unicode;
using velmora::util::normalize_origin;
using velmora::util::origin_allowed;

bool is_origin_shape(const std::string& o) {
    std::string_view rest = o;
    std::string_view scheme;
    if (rest.starts_with("http://")) scheme = "http";
    else if (rest.starts_with("https://")) scheme = "https";
    else return false;
    rest.remove_prefix(scheme.size() + 3);
    if (rest.empty()) return false;
    for (char c : rest) {
        if (c >= 'A' && c <= 'Z') return false;
        if (c == '/' || c == '?' || c == '#' || c == '@' || static_cast<unsigned char>(c) <= 0x20 ||
            static_cast<unsigned char>(c) >= 0x7F)
            return false;
    }
    const std::string_view default_port = scheme == "http" ? ":80" : ":443";
    return !rest.ends_with(default_port) && !rest.ends_with(':');
}

void check_origin(std::string_view text) {
    const auto origin = normalize_origin(text);
    if (!origin) return;
    if (!is_origin_shape(*origin)) std::abort();
    if (normalize_origin(*origin) != origin) std::abort();
    if (normalize_origin(ascii::upper(text)) != origin) std::abort();
    // A path, query or fragment after the authority is no part of the origin.
    if (unicode::trim(text) == text) {
        if (normalize_origin(std::string(text) + "/a/b?c#d") != origin) std::abort();
        if (normalize_origin(std::string(text) + "?x") != origin) std::abort();
    }
    // A header naming the configured origin always passes.
    if (!origin_allowed(origin, std::string(text))) std::abort();
}

void check_allowed(std::string_view configured_text, std::string_view header) {
    const std::optional<std::string> h{std::string(header)};
    // Nothing configured: every header passes.
    if (!origin_allowed(std::nullopt, h) || !origin_allowed(std::nullopt, std::nullopt)) std::abort();
    const auto configured = normalize_origin(configured_text);
    if (!configured) return;
    if (!origin_allowed(configured, std::nullopt)) std::abort();
    const std::string_view trimmed = unicode::trim(header);
    const bool allowed = origin_allowed(configured, h);
    if (trimmed.empty()) {
        if (!allowed) std::abort();
        return;
    }
    if (ascii::lower(trimmed) == "null" && allowed) std::abort();
    if (allowed != (normalize_origin(header) == configured)) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view all(reinterpret_cast<const char*>(data), size);
    const std::size_t nul = all.find('\0');
    const std::string_view header = all.substr(0, nul);
    const std::string_view configured = nul == std::string_view::npos ? header : all.substr(nul + 1);
    check_origin(header);
    check_origin(configured);
    check_allowed(configured, header);
    return 0;
}
