#include "domain/content_dir.hpp"

#include <string>

#include "domain/slug.hpp"
#include "util/unicode.hpp"

namespace velmora::domain::content {

namespace fs = std::filesystem;

Report content_dir_default_error(const fs::path& joined, const std::error_code& ec) {
    return Report("CONTENT_DIR not set and default missing: " + joined.string(), {os_error_text(ec)});
}

std::expected<fs::path, Report> resolve_content_dir(const ContentDirSetting& setting) {
    if (setting.configured) return *setting.configured;
    std::error_code ec;
    auto canonical = fs::canonical(setting.builtin, ec);
    if (ec) return std::unexpected(content_dir_default_error(setting.builtin, ec));
    return canonical;
}

fs::path default_content_dir(const ContentDirSetting& setting) {
    if (setting.configured) return *setting.configured;
    return setting.builtin;
}

bool booth_exists(std::string_view slug, const ContentDirSetting& setting) {
    auto dir = resolve_content_dir(setting);
    if (!dir) return false;
    return booth_exists(slug, std::optional<fs::path>(std::move(*dir)));
}

bool booth_exists(std::string_view slug, const std::optional<fs::path>& content_dir) {
    std::string_view s = util::unicode::trim(slug);
    if (!content_dir || !is_booth_dir_name(s)) return false;
    std::error_code ec;
    return fs::is_regular_file(*content_dir / "booths" / std::string(s) / "profession.yaml", ec);
}

} // namespace velmora::domain::content
