#include "seed/seed.hpp"

#include "log/log.hpp"

namespace velmora::seed {

// Placeholder until the content loader lands: nothing is seeded.
std::expected<void, Report> seed_content(const db::Db&, const content_store::ContentStore&,
                                         const std::filesystem::path& content_dir) {
    log::warn("velmora::seed", "content seeding not available in this build", {{"dir", content_dir.string()}});
    return {};
}

} // namespace velmora::seed
