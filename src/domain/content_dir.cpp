/*
 * Locates the content directory and tells whether a booth is present in it. A configured path wins
 * and is returned without a check; otherwise the built-in one is used, which resolve_content_dir
 * requires to exist. The booth_exists overload taking a setting resolves the directory on each
 * call, then hands over to the other overload, which builds the path and asks the file system.
 */
#include "domain/content_dir.hpp"

#include <sys/stat.h>

#include <array>
#include <cstring>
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
    // canonical needs an existing path and resolves symbolic links; the error_code form reports
    // failure without throwing.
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
    // One stat of <dir>/booths/<slug>/profession.yaml, the name laid out in
    // a buffer on the stack: a catalogue answer asks this for every profession.
    constexpr std::string_view booths = "booths/";
    constexpr std::string_view file = "/profession.yaml";
    const std::string& dir = content_dir->native();
    // An empty directory gets no slash, which keeps the path relative instead of starting at the
    // root.
    const bool slash = !dir.empty() && dir.back() != '/';
    std::array<char, 4096> name;
    // For `/srv/content` and `baker` this is 12 + 1 + 7 + 5 + 16 = 41.
    const std::size_t length = dir.size() + (slash ? 1 : 0) + booths.size() + s.size() + file.size();
    // Equality is refused too, as the closing NUL needs a byte.
    if (length >= name.size()) return false;
    char* at = name.data();
    auto put = [&at](std::string_view part) {
        at = static_cast<char*>(std::memcpy(at, part.data(), part.size())) + part.size();
    };
    put(dir);
    if (slash) put("/");
    put(booths);
    put(s);
    put(file);
    *at = '\0';
    struct stat st;
    return ::stat(name.data(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace velmora::domain::content
