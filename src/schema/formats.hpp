#pragma once
// The "format" checks. Each takes the string value; unknown format names are
// not checks at all (nullopt), so they only annotate.

#include <optional>
#include <string_view>

namespace velmora::schema {

using FormatCheck = bool (*)(std::string_view);

// The check for `name`, or nullptr when the name is not a known format.
FormatCheck find_format(std::string_view name);

// Individual checks the validator also uses for content keywords.
bool is_base64(std::string_view s);

} // namespace velmora::schema
