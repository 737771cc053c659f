#pragma once
// The shapes of content identifiers. Slugs are lowercase kebab-case by
// convention, but three places hold them to different rules, each named
// after what it checks:
//   is_valid_slug      profession slugs stored by the administration
//   is_kebab_slug      career-world slugs of uploaded scene packages (looser)
//   is_booth_dir_name  a slug about to become a directory name below the
//                      content directory
// Slugs read from the content directory only have to equal their directory
// name or file stem; their syntax is the content schemas' business.

#include <string_view>

namespace velmora::domain {

// Lowercase ASCII letters and digits joined by single hyphens: the first
// character a letter or digit, no doubled hyphen, no trailing hyphen. No
// trimming, no length limit.
bool is_valid_slug(std::string_view text) noexcept;

// Lowercase ASCII letters, digits and '-', the first character a letter or
// digit; doubled and trailing hyphens are allowed ("a--b", "a-"). No
// trimming, no length limit.
bool is_kebab_slug(std::string_view text) noexcept;

// 1 to 80 bytes of '-', '0'-'9' and 'a'-'z' (hyphens anywhere), so the
// name can be joined into a path without escaping: no "..", no separator.
bool is_booth_dir_name(std::string_view text) noexcept;

} // namespace velmora::domain
