/*
 * Writes the content directory into the database and the content store. Halls, professions and
 * dialogues are loaded and checked first; then come halls, stub rows for career worlds, each booth
 * with its package, profession, images and dialogue, and last the professions that have no booth.
 * Files go into the store before the rows that point at them. The first failure ends the run and
 * travels up as a Report, gaining context on the way. Repeated runs are expected, so the writes
 * are upserts or updates keyed on a slug.
 */
#include "seed/seed.hpp"

#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "db/booth_media.hpp"
#include "db/catalogue.hpp"
#include "json/reader.hpp"
#include "util/diagnostics.hpp"
#include "util/unicode.hpp"
#include "log/log.hpp"
#include "util/file.hpp"
#include "util/time.hpp"

namespace velmora::seed {

namespace fs = std::filesystem;
using domain::content::BoothDir;
using domain::content::ContentError;
using records::Profession;

namespace {

// The seed's log. A line per row written goes out at debug: every start
// writes each row again, and at info those lines would push the start's own
// lines out of `systemctl status` and `journalctl -n 20`. The seed's first
// line and its last, with the counts, stay at info.
constexpr std::string_view kTarget = "velmora::seed";

// ---------------------------------------------------------------- errors

// An error value's display text and its own causes, under a context message.
Report under(std::string context, std::string message, const std::vector<std::string>& causes = {}) {
    // The error's own message goes ahead of its causes, so the chain reads from the nearest
    // failure down to the root one.
    std::vector<std::string> chain;
    chain.reserve(causes.size() + 1);
    chain.push_back(std::move(message));
    chain.insert(chain.end(), causes.begin(), causes.end());
    return Report(std::move(context), std::move(chain));
}
Report under(std::string context, const ContentError& e) { return under(std::move(context), e.message(), e.causes()); }
Report under(std::string context, const db::DbError& e) { return under(std::move(context), e.message(), e.causes()); }
Report under(std::string context, const content_store::ContentStoreError& e) {
    return under(std::move(context), e.message(), e.causes());
}

// GCC 12 at -O2 reports an overlap in the inlined string copy of this
// concatenation that cannot happen (a false -Wrestrict inside libstdc++).
VELMORA_GCC_SUPPRESS("-Wrestrict")
std::string backtick(std::string_view s) { return "`" + std::string(s) + "`"; }
VELMORA_GCC_RESTORE

// ---------------------------------------------------------------- files

using util::is_file;

// Shared by failures of the operating system and by text that is not UTF-8, so both read as a
// failure to read the same path.
Report read_failure(const fs::path& path, std::string cause) {
    return Report("read " + path.string(), {std::move(cause)});
}

[[nodiscard]] std::expected<std::string, Report> read_file(const fs::path& path) {
    auto bytes = util::read_whole_file(path);
    if (!bytes) return std::unexpected(read_failure(path, os_error_text(bytes.error())));
    return std::move(*bytes);
}

// career-world.json read as UTF-8 text and decoded.
[[nodiscard]] std::expected<records::PackMeta, Report> read_pack_meta(const fs::path& json_path) {
    auto text = read_file(json_path);
    if (!text) return std::unexpected(std::move(text.error()));
    // Checked before parsing, so bad bytes are reported as a read failure and not as a JSON syntax
    // error.
    if (!util::unicode::is_valid_utf8(*text))
        return std::unexpected(read_failure(json_path, "stream did not contain valid UTF-8"));
    auto meta = json::read_text<records::PackMeta>(*text);
    if (!meta) return std::unexpected(Report("parse " + json_path.string(), {meta.error().text()}));
    return std::move(*meta);
}

// ---------------------------------------------------------------- steps

[[nodiscard]] std::expected<void, Report> seed_halls(const db::Executor& db, const std::vector<records::Hall>& halls) {
    // Stops at the first hall that fails, and the error names that hall.
    for (const auto& hall : halls) {
        if (auto r = db::upsert_hall(db, hall); !r)
            return std::unexpected(under("failed to upsert hall " + backtick(hall.slug), r.error()));
        log::debug(kTarget, "upserted hall", {{"slug", hall.slug}, {"floor", static_cast<int>(hall.floor)}});
    }
    return {};
}

struct MediaSlot {
    db::MediaKind kind;
    // File name looked for directly inside the booth's directory.
    std::string_view file;
    // How log lines and error texts name the slot.
    std::string_view word;
};
// In this order: the logo is linked before the advertisement is looked at.
constexpr MediaSlot kMediaSlots[] = {
    {db::MediaKind::Logo, "logo.png", "logo"},
    {db::MediaKind::Advertisement, "advertisement.png", "advertisement"},
};

} // namespace

// Makes sure that each scene slug named by a profession has a career world row, adding a stub
// where there is none. For the slug "lab" the stub has version "bundled", content hash
// "bundled:lab" and path "bundled/lab"; no file is stored for it.
std::expected<void, Report> seed_career_world_stubs(const db::Executor& db,
                                                    const std::vector<Profession>& professions) {
    std::set<std::string, std::less<>> seen;
    for (const auto& p : professions) {
        // A profession without a scene refers to no career world and needs no row.
        if (!p.career_world_scene_slug) continue;
        const std::string& slug = *p.career_world_scene_slug;
        // Several professions may share one scene; the set limits the work to one lookup and at
        // most one write per slug.
        if (!seen.insert(slug).second) continue;

        auto existing = db::fetch_career_world(db, slug);
        // Passed up without a context of its own; seed_content adds the one for the whole stub
        // step.
        if (!existing) return std::unexpected(Report(existing.error().message(), existing.error().causes()));
        if (*existing) continue; // an uploaded package or an earlier stub: left as it is

        records::CareerWorldRow row{slug, "bundled", "bundled:" + slug, "bundled/" + slug, util::now_rfc3339()};
        if (auto r = db::upsert_career_world(db, row); !r)
            return std::unexpected(under("upsert bundled career world " + backtick(slug), r.error()));
        log::debug(kTarget, "upserted bundled career world stub", {{"slug", slug}});
    }
    return {};
}

// Returns how many career world rows were written for the booth. Without career-world.json the
// count is 0. With it, either a career-world.pck is stored and linked, or the description is
// marked as bundled and gets a row without a file; both count 1. A description with neither is an
// error.
std::expected<std::uint64_t, Report> seed_career_world_for_booth(const db::Executor& db,
                                                                 const content_store::ContentStore& store,
                                                                 const BoothDir& booth) {
    const fs::path json_path = booth.path / "career-world.json";
    const fs::path pck_path = booth.path / "career-world.pck";
    // A package without its description is not offered: the row needs the
    // slug and version that only career-world.json gives.
    if (!is_file(json_path)) return 0;

    // The package file decides before the flag does: when it exists, it is stored and linked, and
    // `bundled` is not looked at.
    if (is_file(pck_path)) {
        auto meta = read_pack_meta(json_path);
        if (!meta) return std::unexpected(std::move(meta.error()));
        auto bytes = read_file(pck_path);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        // Refused before hashing, so an empty file reaches neither the store nor the table.
        if (bytes->empty()) return std::unexpected(Report("pack " + pck_path.string() + " is empty"));

        // The hash is taken from the bytes just read and serves twice, as the key given to the
        // store and as the content hash in the row. Unchanged bytes therefore give the same hash
        // on every start.
        const std::string hash = content_store::sha256_hex(*bytes);
        // Storing comes before the row, because the row needs the path that the store returns. If
        // storing fails, no row is written that would point at a missing file.
        auto rel_path = store.put_pack(hash, *bytes);
        if (!rel_path) return std::unexpected(under("store pack " + meta->slug, rel_path.error()));

        // The row takes its slug from career-world.json, not from the booth's directory, and the
        // two may differ. The log line below therefore gives both.
        records::CareerWorldRow row{meta->slug, meta->version, hash, *rel_path, util::now_rfc3339()};
        if (auto r = db::upsert_career_world(db, row); !r)
            return std::unexpected(under("upsert career world " + meta->slug, r.error()));
        log::debug(kTarget, "upserted career world pack", {{"slug", meta->slug}, {"booth", booth.slug}});
        return 1;
    }

    auto meta = read_pack_meta(json_path);
    if (!meta) return std::unexpected(std::move(meta.error()));
    // A missing flag counts as false and leads to the error at the end.
    if (meta->bundled.value_or(false)) {
        // Same hash and path markers as a stub, but with the version from the description: slug
        // "lab" with version "2" gives "2", "bundled:lab" and "bundled/lab". Unlike a stub, it is
        // written without looking for an existing row first, so each start writes it again.
        records::CareerWorldRow row{meta->slug, meta->version, "bundled:" + meta->slug, "bundled/" + meta->slug,
                                    util::now_rfc3339()};
        if (auto r = db::upsert_career_world(db, row); !r)
            return std::unexpected(under("upsert bundled career world " + meta->slug, r.error()));
        log::debug(kTarget, "upserted bundled career world", {{"slug", meta->slug}, {"booth", booth.slug}});
        return 1;
    }
    // A description that leads to no scene stops the seed instead of being skipped like a missing
    // one; the text names both ways to put the content right.
    return std::unexpected(Report("booth " + backtick(booth.slug) + " has " + json_path.string() +
                                  " but no matching career-world.pck (set bundled: true for client scenes)"));
}

// Stores the images the booth has and links them to the profession of the same slug. The count is
// 0, 1 or 2, one for each slot that was written. If the advertisement fails, the logo has already
// been linked.
std::expected<std::uint64_t, Report> seed_booth_media(const db::Executor& db, const content_store::ContentStore& store,
                                                      const BoothDir& booth) {
    std::uint64_t count = 0;
    for (const auto& slot : kMediaSlots) {
        const fs::path path = booth.path / slot.file;
        if (!is_file(path)) continue; // a removed image leaves its columns as they were
        auto bytes = read_file(path);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (bytes->empty()) return std::unexpected(Report("booth media " + path.string() + " is empty"));

        // Booth images are taken as authored: the content directory is
        // trusted and always ships PNGs.
        const std::string hash = content_store::sha256_hex(*bytes);
        // As with packages, the store comes first and supplies the path that the row will hold.
        auto rel_path = store.put_media(hash, "png", *bytes);
        if (!rel_path) return std::unexpected(under("store booth media " + path.string(), rel_path.error()));

        if (auto r = db::set_booth_media(db, slot.kind, booth.slug, hash, "image/png", *rel_path); !r)
            return std::unexpected(
                under("set " + std::string(slot.word) + " media for profession " + booth.slug, r.error()));
        log::debug(kTarget, "upserted booth media", {{"slug", booth.slug}, {"kind", slot.word}});
        ++count;
    }
    return count;
}

// Runs the whole seed. Halls, professions and dialogues are loaded, and hall assignments checked,
// before the first database write, so a mistake found there leaves the database as it was.
// Packages and images are read booth by booth later on, and an error in one of those comes after
// earlier rows have been written.
std::expected<SeedSummary, Report> seed_content(const db::Db& db, const content_store::ContentStore& store,
                                                const fs::path& content_dir) {
    log::info(kTarget, "seeding booths", {{"backend", db.backend_name()}, {"content_dir", content_dir.string()}});

    auto booths = domain::content::list_booth_dirs(content_dir);
    if (!booths) return std::unexpected(under("list booth directories", booths.error()));
    // Used only in the error text for a booth without a profession; the file is not opened here.
    const fs::path schema_path = content_dir / "schema.json";
    auto halls = domain::content::load_halls(content_dir);
    if (!halls) return std::unexpected(under("failed to load hall content", halls.error()));
    auto professions = domain::content::load_professions(content_dir);
    if (!professions) return std::unexpected(under("failed to load profession content", professions.error()));
    if (auto ok = domain::content::validate_hall_assignments(*professions, *halls); !ok)
        return std::unexpected(under("hall assignment validation failed", ok.error()));
    auto dialogs = domain::content::load_dialogs(content_dir);
    if (!dialogs) return std::unexpected(under("failed to load dialog content", dialogs.error()));

    // Both indexes hold views of slugs and pointers into the loaded vectors, so those vectors must
    // not be changed or moved from while the indexes are in use. If a slug occurs twice, emplace
    // keeps the first entry.
    std::unordered_map<std::string_view, const Profession*> profession_index;
    for (const auto& p : *professions) profession_index.emplace(p.slug, &p);
    std::unordered_map<std::string_view, const records::DialogTree*> dialog_index;
    for (const auto& d : *dialogs) dialog_index.emplace(d.slug, &d);

    // Halls and stubs first: professions reference both, and the foreign
    // keys are enforced.
    if (auto r = seed_halls(db, *halls); !r) return std::unexpected(std::move(r.error()));
    if (auto r = seed_career_world_stubs(db, *professions); !r)
        return std::unexpected(std::move(r.error()).context("seed bundled career world stubs"));

    SeedSummary summary;
    // Counts every loaded profession, with or without a booth, while the other totals grow as rows
    // are written. With 5 professions and 3 booths this is 5, though the booth loop writes only 3
    // of them.
    summary.professions = professions->size();
    // Remembers which professions the booth loop handles, so the last loop can skip them. The
    // views point into `booths`, which outlives the set.
    std::unordered_set<std::string_view> booth_slugs;
    for (const auto& booth : *booths) {
        booth_slugs.insert(booth.slug);

        // Every scene named by a profession already has a row by now, so this step adds only what
        // the booth itself brings.
        auto packs = seed_career_world_for_booth(db, store, booth);
        if (!packs)
            return std::unexpected(
                std::move(packs.error()).context("seed career world for booth " + backtick(booth.slug)));
        summary.packs += *packs;

        auto found = profession_index.find(booth.slug);
        // A booth directory has to have a profession of the same slug; without one there is
        // nothing to attach its images and dialogue to, so the seed stops.
        if (found == profession_index.end())
            return std::unexpected(Report("booth " + backtick(booth.slug) +
                                          " missing from loaded professions (schema at " + schema_path.string() + ")"));
        const Profession& profession = *found->second;
        if (auto r = db::upsert_profession(db, profession); !r)
            return std::unexpected(under("failed to upsert profession " + backtick(profession.slug), r.error()));
        log::debug(kTarget, "upserted profession",
                   {{"slug", profession.slug}, {"has_booth", profession.booth.has_value()}});

        // Images and dialogue belong to the profession, so they follow its upsert; on a new
        // database its row would not exist any earlier.
        auto media = seed_booth_media(db, store, booth);
        if (!media)
            return std::unexpected(std::move(media.error()).context("seed media for booth " + backtick(booth.slug)));
        summary.media += *media;

        // A dialogue is optional. A booth without one is left as it is and adds nothing to the
        // count.
        if (auto d = dialog_index.find(booth.slug); d != dialog_index.end()) {
            const auto& tree = *d->second;
            if (auto r = db::set_profession_dialog(db, tree.slug, tree); !r)
                return std::unexpected(under("set dialog for " + tree.slug, r.error()));
            log::debug(kTarget, "upserted dialog tree", {{"slug", tree.slug}});
            ++summary.dialogs;
        }
    }

    // Professions without a booth directory still belong in the catalogue. They get their row
    // here, with no package, image or dialogue step.
    for (const auto& p : *professions) {
        if (booth_slugs.contains(p.slug)) continue;
        if (auto r = db::upsert_profession(db, p); !r)
            return std::unexpected(under("failed to upsert catalog profession " + backtick(p.slug), r.error()));
        log::debug(kTarget, "upserted catalog profession", {{"slug", p.slug}, {"has_booth", false}});
    }

    log::info(kTarget, "seed complete",
              {{"packs", summary.packs},
               {"professions", summary.professions},
               {"media", summary.media},
               {"dialogs", summary.dialogs}});
    return summary;
}

} // namespace velmora::seed
