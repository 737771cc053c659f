#pragma once
// Seeding the sample content of a content directory into the database and
// the content store.
//
// The seed runs at every start (when RUN_SEED asks for it) and every write
// is an upsert or update keyed by slug, so each run brings the seeded rows
// back to what the content directory says; rows the directory no longer
// names stay, and nothing is ever deleted. There is no transaction: a
// failure stops the seed, and what was written before it stays.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content_store/content_store.hpp"
#include "db/db.hpp"
#include "domain/career_worlds.hpp"
#include "domain/content.hpp"
#include "domain/professions.hpp"
#include "util/report.hpp"

namespace velmora::seed {

// A booth's career-world.json; declared beside the career-world records.
using PackMeta = records::PackMeta;

// What one seed run wrote: career-world rows of booths, professions loaded,
// booth images linked and dialogues written.
struct SeedSummary {
    std::uint64_t packs = 0;
    std::uint64_t professions = 0;
    std::uint64_t media = 0;
    std::uint64_t dialogs = 0;
    friend bool operator==(const SeedSummary&, const SeedSummary&) = default;
};

// Loads and validates the content directory, then seeds halls,
// career-world stubs, booth by booth the career world, profession, images
// and dialogue, and last the catalogue professions. The error carries its
// own context messages, outermost first.
[[nodiscard]] std::expected<SeedSummary, Report> seed_content(const db::Db& db,
                                                              const content_store::ContentStore& store,
                                                              const std::filesystem::path& content_dir);

// A career_worlds row ("bundled" version, no package) for every scene slug a
// profession names that has no row yet, so the professions' references to
// career_worlds hold before they are written.
[[nodiscard]] std::expected<void, Report> seed_career_world_stubs(const db::Executor& db,
                                                                  const std::vector<records::Profession>& professions);

// The booth's career world: 1 when it wrote a career_worlds row, 0 when the
// booth has no career-world.json.
[[nodiscard]] std::expected<std::uint64_t, Report> seed_career_world_for_booth(const db::Executor& db,
                                                                               const content_store::ContentStore& store,
                                                                               const domain::content::BoothDir& booth);

// The booth's logo.png and advertisement.png stored and linked to its
// profession: the number of images (0 to 2).
[[nodiscard]] std::expected<std::uint64_t, Report> seed_booth_media(const db::Executor& db,
                                                                    const content_store::ContentStore& store,
                                                                    const domain::content::BoothDir& booth);

} // namespace velmora::seed
