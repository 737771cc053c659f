#pragma once
// Seeding the sample content of a content directory into the database and
// the content store.

#include <expected>
#include <filesystem>

#include "content_store/content_store.hpp"
#include "db/db.hpp"
#include "util/report.hpp"

namespace velmora::seed {

// Loads and validates the content directory, then seeds halls, professions,
// dialogues, booth media and career-world packages. The error carries its
// own context messages.
std::expected<void, Report> seed_content(const db::Db& db, const content_store::ContentStore& store,
                                         const std::filesystem::path& content_dir);

} // namespace velmora::seed
