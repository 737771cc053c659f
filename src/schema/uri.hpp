#pragma once
// Just enough RFC 3986 to place schema identifiers: resolving a reference
// against a base and splitting off the fragment. Identifiers are compared as
// the strings this produces; no scheme-specific normalisation is attempted.

#include <string>
#include <string_view>

namespace velmora::schema::uri {

// `ref` resolved against `base` (RFC 3986 section 5.2, dot segments removed).
// An empty base leaves a relative reference relative.
std::string resolve(std::string_view base, std::string_view ref);

// The URI without its fragment, and the fragment (without '#'); has_fragment
// tells "x#" from "x".
struct Split {
    std::string uri;
    std::string fragment;
    bool has_fragment = false;
};
Split split_fragment(std::string_view u);

// Decodes %XX escapes; invalid escapes are kept as they are.
std::string percent_decode(std::string_view s);

} // namespace velmora::schema::uri
