#pragma once
// Where the content directory is: CONTENT_DIR as configured, else the
// directory built into the program. The seed, the questionnaire seeding and
// the profession views all find it through these functions.

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "util/report.hpp"

namespace velmora::domain::content {

struct ContentDirSetting {
    // CONTENT_DIR exactly as set, untrimmed, even when empty; nothing when
    // unset.
    std::optional<std::filesystem::path> configured;
    // The directory compiled in (the repository's content/ folder).
    std::filesystem::path builtin;
};

// The error of an unresolvable built-in content directory:
// "CONTENT_DIR not set and default missing: <path>", with the file-system
// error as its cause.
Report content_dir_default_error(const std::filesystem::path& joined, const std::error_code& ec);

// The configured directory as written, else the built-in directory in
// canonical form, which must exist.
[[nodiscard]] std::expected<std::filesystem::path, Report> resolve_content_dir(const ContentDirSetting& setting);

// As resolve_content_dir, but the built-in directory is returned as it is,
// unresolved and unchecked; never fails.
std::filesystem::path default_content_dir(const ContentDirSetting& setting);

// Whether the content directory has a booth with this slug: the slug,
// trimmed, passes is_booth_dir_name (domain/slug.hpp), the directory resolves, and
// booths/<slug>/profession.yaml is a regular file. Every failure is false;
// a plain blocking file-system query.
bool booth_exists(std::string_view slug, const ContentDirSetting& setting);
// The same test against the directory resolved once at start (it cannot
// change while the server runs; nothing when it did not resolve): one stat.
bool booth_exists(std::string_view slug, const std::optional<std::filesystem::path>& content_dir);

} // namespace velmora::domain::content
