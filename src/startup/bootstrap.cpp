/*
 * Prepares the database rows and the AI state in a fixed order: admin account, staff check,
 * questionnaire, AI settings, sample content. The staff check only logs; an error in another step
 * comes back as a Report with a context line on top, and the later steps are not tried. Nothing
 * here undoes what the earlier steps wrote.
 */
#include "startup/bootstrap.hpp"

#include "ai/state.hpp"
#include "db/users.hpp"
#include "domain/ai_settings_store.hpp"
#include "domain/content_dir.hpp"
#include "domain/questionnaire.hpp"
#include "domain/users.hpp"
#include "log/log.hpp"
#include "seed/seed.hpp"
#include "startup/config.hpp"

namespace velmora::startup {

namespace {
constexpr const char* kTarget = "velmora::startup";

// Turns an error that offers message() and causes() into a Report, so that the callers can put a
// context line on top.
template <class E> Report error_report(const E& e) { return Report(e.message(), e.causes()); }

// Only reports: a server without staff accounts still starts.
void check_staff_accounts(const db::Db& db) {
    auto rows = db::list_user_rows(db);
    if (!rows) {
        log::warn(kTarget, "could not count staff accounts", {{"err", rows.error().message()}});
        return;
    }
    if (rows->empty()) {
        log::warn(kTarget, "no staff accounts exist — every login will be refused; set BOOTSTRAP_ADMIN_USERNAME and "
                           "BOOTSTRAP_ADMIN_PASSWORD and restart");
        return;
    }
    // Three rows of which one holds the role "admin" log staff 3 and admins 1; three rows without
    // it end in the warning instead.
    std::size_t admins = 0;
    for (const auto& u : *rows)
        if (u.role == "admin") ++admins;
    if (admins > 0) log::info(kTarget, "staff accounts ready", {{"staff", rows->size()}, {"admins", admins}});
    else
        log::warn(kTarget, "no account holds the admin role — the admin panel stays closed", {{"staff", rows->size()}});
}

// The AI-settings row from the environment when it is missing, then the
// row's settings into the running state.
[[nodiscard]] std::expected<void, Report> seed_and_load_ai_settings(AppState& state) {
    if (!state.ai->vault().seals())
        log::warn(kTarget, "PROGRESS_HMAC_SECRET unset — the AI provider key is stored unencrypted");
    if (auto seeded =
            domain::ai_settings::seed_ai_settings(*state.db, state.ai->vault(), state.ai->environment_settings());
        !seeded)
        return std::unexpected(error_report(seeded.error()).context("failed to seed AI settings"));
    // Loading follows seeding so that a row written just now takes effect in this run too.
    if (auto loaded = ai::load_ai_state(*state.db, *state.ai); !loaded)
        return std::unexpected(error_report(loaded.error()).context("failed to seed AI settings"));
    return {};
}

[[nodiscard]] std::expected<void, Report> seed_sample_content(const AppState& state) {
    // The fallback counts only while RUN_SEED is unset: SQLite then seeds and PostgreSQL does not.
    // RUN_SEED=0 skips the seed on SQLite as well.
    const bool fallback_on = state.db->dialect() == db::Dialect::Sqlite;
    if (!run_seed_enabled(*state.config, fallback_on)) {
        log::info(kTarget, "skipping content seed (RUN_SEED disabled or Postgres without RUN_SEED=1)");
        return {};
    }
    auto dir = domain::content::resolve_content_dir(state.config->content_dir);
    if (!dir) return std::unexpected(std::move(dir.error()).context("failed to resolve CONTENT_DIR for seed"));
    if (auto seeded = seed::seed_content(*state.db, *state.content, *dir); !seeded)
        return std::unexpected(std::move(seeded.error()).context("failed to seed sample content"));
    return {};
}
} // namespace

std::expected<void, Report> bootstrap(AppState& state) {
    // This runs before the staff check so that an account created in this run is already counted
    // there.
    if (auto admin =
            domain::users::bootstrap_admin(*state.db, state.auth->passwords, state.config->bootstrap_admin_username,
                                           state.config->bootstrap_admin_password);
        !admin)
        return std::unexpected(error_report(admin.error()).context("failed to bootstrap admin user"));

    check_staff_accounts(*state.db);

    // The questionnaire row, from the seed file when absent: a first start
    // needs a readable, valid seed file even with RUN_SEED off.
    if (auto seeded = domain::assessment::seed_questionnaire_if_missing(
            *state.db, domain::content::default_content_dir(state.config->content_dir));
        !seeded)
        return std::unexpected(error_report(seeded.error()).context("failed to seed assessment questionnaire"));

    if (auto ai = seed_and_load_ai_settings(state); !ai) return ai;

    // A failed seed still fails the whole bootstrap, although the admin, questionnaire and AI
    // settings steps have succeeded by then.
    return seed_sample_content(state);
}

} // namespace velmora::startup
